// nodedump/nodeDump.h - the node dump: every 48-byte node record of a node stream as one line.
//
// Usage: nodedump <node stream>. The stream ($fsnodes, or a previous set's $fsnodes_0) is
// opened with full sharing, so a stream that a running creator is still writing can be dumped.
// Records are read one at a time, 48 bytes per read; the first short read (the end of the file,
// a trailing partial record, or a read error) ends the dump with exit code 0.
//
// Exit code 1, with one line on standard error: no argument or a usage error, a file that
// cannot be opened (a missing file, a directory), or a failed write to standard output (the
// dump stops at the first one). Nothing is printed on standard output in the first two cases.
#pragma once

namespace nodedump {

/// The whole program: arguments, dump, exit code. Lines go to standard output.
int nodedumpMain(int argc, const char* const* argv);

}  // namespace nodedump
