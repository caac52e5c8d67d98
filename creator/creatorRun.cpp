// creator/creatorRun.cpp - the creator run: streams, indexes, walk, end of run.
#include "creator/creatorRun.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/names.h"
#include "platform/commandLine.h"

namespace creator {

namespace {

const char* const usageText =
    "Writes a snapshot set of SOURCE into OUTPUT-DIRECTORY (default \".\").\n"
    "SOURCE names a directory or file; with a trailing separator its content is taken instead.\n"
    "Streams of the previous set found in OUTPUT-DIRECTORY ($fshash_0, $fsnames_0, $fsnodes_0,\n"
    "$fstruct_0) are used to store only new content%s.\n"
    "--exclude-from FILE leaves out the entries that the patterns in FILE match (one a line,\n"
    "'#' comments; without '/' a name at any depth, with '/' a path below SOURCE, a trailing\n"
    "'/' directories only; wildcards * ? [...] and ** for any number of directories); an\n"
    "excluded directory is not entered. The option may be given more than once.\n"
    "Exit codes: 0 done; 1 usage or output error (also a failed write to standard output);\n"
    "3 done, but some entries could not be read.\n";

// The lines of entries taken over are printed unless the setting is "0".
bool entryLinesWanted(const char* setting) {
  return !(setting && std::strcmp(setting, "0") == 0);
}

}  // namespace

const char* CreatorRun::programName() const {
  return variant_ == Variant::full ? "snapshot-full" : "snapshot";
}

bool CreatorRun::takeExcludeOptions(int argc, const char* const* argv, const char** kept,
                                    int capacity, int& keptCount) {
  keptCount = 0;
  if (capacity > 0) kept[keptCount++] = argv[0];
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exclude-from") == 0) {
      if (i + 1 == argc) {
        std::fprintf(stderr, "%s: --exclude-from needs a FILE (see %s --help)\n", programName(),
                     programName());
        return false;
      }
      ++i;
    } else if (std::strncmp(argv[i], "--exclude-from=", 15) != 0 && keptCount < capacity) {
      kept[keptCount++] = argv[i];
    }
  }
  return true;
}

bool CreatorRun::loadExcludes(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const char* file = nullptr;
    if (std::strcmp(argv[i], "--exclude-from") == 0) {
      file = argv[++i];  // present: takeExcludeOptions checked it
    } else if (std::strncmp(argv[i], "--exclude-from=", 15) == 0) {
      file = argv[i] + 15;
    } else {
      continue;
    }
    if (!excludes_.load(file)) {
      std::fprintf(stderr, "%s: %s\n", programName(), excludes_.errorText());
      return false;
    }
  }
  return true;
}

int CreatorRun::fatal() {
  if (ahead_) ahead_->stop();
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", programName(), sink_.failureText());
  std::fflush(stderr);
  sink_.closeAll();
  return exitFailure;
}

void CreatorRun::setStreamName(const char* name) {
  streamPath_[dirEnd_] = os::narrowSeparator;
  std::memcpy(streamPath_ + dirEnd_ + 1, name, std::strlen(name) + 1);
}

bool CreatorRun::createStreams() {
  for (int i = 0; i < streamCount; ++i) {
    setStreamName(streamName(Stream(i)));
    os::File file;
    if (os::openStream(streamPath_, os::StreamMode::createTruncate, file) != os::Outcome::ok) {
      char text[256], line[1400];
      errorLine(os::lastError(), text, sizeof text);
      std::snprintf(line, sizeof line, "cannot create %s: %s", streamPath_, text);
      sink_.fail(line);
      return false;
    }
    sink_.attach(Stream(i), file);
  }
  return true;
}

bool CreatorRun::setUpIndexes() {
  os::File previousHash;
  setStreamName("$fshash_0");
  os::Outcome opened = os::openStream(streamPath_, os::StreamMode::openExisting, previousHash);
  if (opened == os::Outcome::notFound) {
    previousHash = os::File{};
  } else if (opened != os::Outcome::ok) {
    // A chunk list that is there but cannot be read would have this run number its content
    // from 0, over content the chain already holds.
    char text[256], line[1400];
    errorLine(os::lastError(), text, sizeof text);
    std::snprintf(line, sizeof line, "cannot open %s: %s", streamPath_, text);
    sink_.fail(line);
    return false;
  }
  extents_.init(&sink_);
  // The chain's index file, when there is one and it belongs to this $fshash_0, stands for the
  // preload; the lookups give the same answers either way.
  char hashPath[streamPathBytes];
  std::memcpy(hashPath, streamPath_, sizeof hashPath);
  setStreamName(fmt::indexStream);
  std::memcpy(indexPath_, streamPath_, sizeof indexPath_);
  chain_.open(indexPath_, hashPath);
  bool ok = chain_.usable() ? index_.initIndex(&sink_, &chain_)
                            : index_.initIndex(&sink_, previousHash);
  os::close(previousHash);
  chunker_.init(&index_, &extents_);
  if (!ok) return false;

  const char* previousNames[3] = {"$fsnames_0", "$fsnodes_0", "$fstruct_0"};
  os::File previous[3];
  bool all = true;
  for (int i = 0; i < 3; ++i) {
    setStreamName(previousNames[i]);
    if (os::openStream(streamPath_, os::StreamMode::openExisting, previous[i]) != os::Outcome::ok) {
      previous[i] = os::File{};
      all = false;
    }
  }
  if (all) previous_.loadPrevious(previous[0], previous[1], previous[2], stdout);
  for (os::File file : previous) os::close(file);
  if (os::posixMetadata && previous_.nodeCount() > 0) {
    posix_.loadPrevious(outputDir_, previous_.recordCount());
  }
  return true;
}

bool CreatorRun::processEntry() {
  const os::FindData& data = walker_.findData();
  fmt::NodeRecord record;
  record.setSize(data.size);
  record.level = uint8_t(walker_.level());
  record.attr = uint16_t(data.attributes);
  record.t_cr = data.creationTime;
  record.t_wr = data.lastWriteTime;
  record.t_ac = data.lastAccessTime;

  // The name line: the leaf name, encoded, and a line feed, in one write.
  char* line = walker_.utf8();
  size_t length = 0;
  fmt::encodeName(data.name, line, TreeWalker::utf8Bytes - 1, length);
  line[length] = '\n';
  if (!sink_.write(Stream::names, line, uint32_t(length + 1))) return false;

  walker_.completePath();

  InheritOutcome outcome = InheritOutcome::notInherited;
  if (variant_ == Variant::snapshot) {
    outcome = inheritance_.inheritEntry(walker_, record);
    if (sink_.failed()) return false;
    if (outcome == InheritOutcome::directory) return true;
  }
  if (os::posixMetadata) {
    // The entry's POSIX metadata, beside its node record (a directory taken over whole has
    // had its own written with its subtree's).
    bool written;
    if (outcome == InheritOutcome::file) {
      written = posix_.writeTakenOver(data.posix, *inheritance_.takenOver(), walker_.directory(),
                                      walker_.path());
    } else if (const CapturedAttributes* captured =
                   ahead_ ? ahead_->capturedAttributes() : nullptr) {
      // Read by the worker that opened the file.
      written = posix_.writeCaptured(data.posix, *captured, walker_.path());
    } else {
      written = posix_.writeWalked(data.posix, walker_.directory(), walker_.path());
    }
    if (!written) return false;
  }
  if (outcome == InheritOutcome::notInherited && !record.isDirectory()) {
    if (!content_.contentPass(walker_.directory(), walker_.path(), data.size, record)) return false;
  }
  uint8_t bytes[fmt::nodeRecordSize];
  fmt::storeNode(record, bytes);
  return sink_.write(Stream::nodes, bytes, uint32_t(fmt::nodeRecordSize));
}

void statisticsLine(uint32_t preloaded, uint64_t sum, uint32_t x, char* out, size_t capacity) {
  // One decimal, cut off; with no chunk at all there is nothing to average.
  uint32_t q = x == 0 ? 0 : uint32_t(sum * 10 / x);
  std::snprintf(out, capacity, "preloaded=%i sum=%" PRId64 " x=%i avglen=%i.%i \n",
                int32_t(preloaded), int64_t(sum), int32_t(x), int32_t(q / 10), int32_t(q % 10));
}

void CreatorRun::printStatistics() {
  char line[160];
  statisticsLine(index_.preloadedCount(), index_.contentTotal(), index_.entryCount(), line,
                 sizeof line);
  std::fputs(line, stdout);
}

int CreatorRun::main(int argc, const char* const* argv, Variant variant) {
  variant_ = variant;
  const char* program = programName();
  // The --exclude-from options are taken out first; every other argument goes through the
  // shared parser, so an unknown option is still a usage error. More arguments than `kept`
  // holds are a usage error either way (surplus or an unknown option).
  const char* kept[cli::maxPositional + 3];
  int keptCount = 0;
  if (!takeExcludeOptions(argc, argv, kept, cli::maxPositional + 3, keptCount)) {
    return exitFailure;
  }
  cli::CommandLine line = cli::parseCommandLine(keptCount, kept, 1, 2);
  if (line.action != cli::Action::run) {
    char usageLine[96], help[2048];
    std::snprintf(usageLine, sizeof usageLine,
                  "usage: %s SOURCE [OUTPUT-DIRECTORY] [--exclude-from FILE]...", program);
    std::snprintf(help, sizeof help, usageText,
                  variant_ == Variant::full ? "; every file is read again"
                                            : " and to take over unchanged entries");
    return cli::answerCommandLine(line, program, usageLine, help);
  }
  if (!loadExcludes(argc, argv)) return exitFailure;
  const char* source = line.positional[0];
  const char* outputDir = line.count > 1 ? line.positional[1] : ".";

  size_t dirLength = std::strlen(outputDir);
  if (dirLength > maxOutputDirBytes) {
    std::fprintf(stderr, "%s: output directory path longer than %u bytes\n", programName(),
                 maxOutputDirBytes);
    return exitFailure;
  }
  std::memcpy(streamPath_, outputDir, dirLength + 1);
  dirEnd_ = uint32_t(dirLength);
  outputDir_ = outputDir;

  if (!createStreams()) return fatal();
  if (os::posixMetadata) {
    posix_.init(&sink_, &problems_);
    if (!posix_.create(outputDir)) return fatal();
  }
  // One write per record would make a system call per name line, node and extent run.
  sink_.combineWrites(Stream::names, combinedWriteBytes);
  sink_.combineWrites(Stream::nodes, combinedWriteBytes);
  sink_.combineWrites(Stream::structure, combinedWriteBytes);
  sink_.combineWrites(Stream::content, combinedContentBytes);
  if (!setUpIndexes()) return fatal();

  walker_.setProblemLog(&problems_);
  if (!excludes_.empty()) {
    walker_.setExcludes(&excludes_);
    inheritance_.takeDirectoriesWhole(false);
  }
  // SNAPSHOT_WALK_EVERY_DIRECTORY=1: every directory is walked again, whatever its access time
  // (a caller that cannot trust access times to show a change below, as snapchain); unchanged
  // files are still taken over one by one.
  const char* everyDirectory = std::getenv("SNAPSHOT_WALK_EVERY_DIRECTORY");
  if (everyDirectory && std::strcmp(everyDirectory, "1") == 0) inheritance_.takeDirectoriesWhole(false);
  walker_.setConsole(stdout);
  content_.init(&chunker_, &extents_, &sink_, &problems_, &progress_, &outbytes_);
  // SNAPSHOT_ENTRY_LINES=0 leaves out the line of every entry taken over: a caller that reads
  // only the progress line (snapchain without --verbose) is spared a line per unchanged file.
  inheritance_.init(&previous_, &sink_, &extents_,
                    entryLinesWanted(std::getenv("SNAPSHOT_ENTRY_LINES")) ? stdout : nullptr);
  if (os::posixMetadata) inheritance_.setSidecar(&posix_);

  fmt::ProgressFigures figures;
  figures.dirs = &walker_.counters().dirs;
  figures.files = &walker_.counters().files;
  figures.bytes = &walker_.counters().bytes;
  figures.outbytes = &outbytes_;
  progress_.start(figures, stdout);
  const uint32_t threads = os::workerThreads();
  if (threads > 1) {
    // The walk lists and examines on a thread of its own and has files read and cut by
    // workers; everything below stays on this thread, in the walk's order.
    ahead_.reset(new WalkAhead);
    ahead_->init(&problems_, variant_ == Variant::snapshot ? &inheritance_ : nullptr,
                 excludes_.empty() ? nullptr : &excludes_);
    content_.setWalkAhead(ahead_.get());
    // With $fshash_0 in memory, the workers look each chunk up among its entries too.
    if (index_.hasPreloadTable()) ahead_->pool().lookUpIn(&index_);
    ahead_->start(source, threads, ReadAhead::defaultBudget);
    walker_.startFed(ahead_.get());
  } else {
    walker_.startWalk(source);
  }

  for (;;) {
    progress_.poll(!walker_.hasEntry());
    if (!walker_.hasEntry()) break;
    if (!processEntry()) return fatal();
    walker_.nextEntry();
  }
  if (ahead_) ahead_->stop();
  // The records still gathered for $fsnames, $fsnodes and $fstruct: a failure here ends the run
  // like any failed write during the walk.
  if (!sink_.flush()) return fatal();

  std::printf("\n");
  sink_.close(Stream::content);
  sink_.close(Stream::names);
  sink_.close(Stream::nodes);
  // The index file for the next run of the chain; a failure only costs that run the preload.
  chain_.update(index_, indexPath_);
  chain_.release();
  if (!index_.writeHashStream()) return fatal();
  printStatistics();
  sink_.close(Stream::hash);
  sink_.close(Stream::structure);
  sink_.close(Stream::posix);
  sink_.close(Stream::xattr);
  // The console lines are part of the result: a run whose output was lost does not succeed.
  if (!cli::finishStandardOutput(programName())) return exitFailure;
  return problems_.count() > 0 ? exitIncomplete : exitOk;
}

}  // namespace creator
