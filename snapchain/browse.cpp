// snapchain/browse.cpp - the commands that look into sets: ls, find and diff.
//
// They read the committed streams of the sets directly (see setReader.h) and never take the
// repository's lock: a committed set does not change.
#include "snapchain/browse.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "creator/excludes.h"
#include "snapchain/fsutil.h"
#include "snapchain/repository.h"
#include "snapchain/setReader.h"

namespace snapchain {

// A const at namespace scope has internal linkage by default; the extern declarations in browse.h,
// included above, make the three usage texts visible to other sources.
const char* const usageLs =
    "usage: snapchain ls REPO N [PATH] [--long | --json]\n"
    "\n"
    "Lists the entries of set N (or PATH and the entries below it), one per line, in the\n"
    "order of the set: type (d directory, f file, l symbolic link), attributes (d r h s a l:\n"
    "directory, read-only, hidden, system, archive, link), size in bytes, last-write time\n"
    "(local, ISO 8601) and the path as restore creates it.\n"
    "\n"
    "  --long   also the attribute word, the time to 100 ns, the checksums and the extent count\n"
    "  --json   one JSON object per line: path, type, attributes, size, mtime, crc0, crc1\n";

const char* const usageFind =
    "usage: snapchain find REPO PATTERN\n"
    "\n"
    "Lists, set by set, the entries whose paths match PATTERN, with type, size and last-write\n"
    "time. A pattern without '/' matches a name at any depth (\"*.txt\"); with '/' it matches\n"
    "the whole path as ls prints it (\"src/docs/*.txt\"; \"**\" stands for any number of\n"
    "directories); with a trailing '/' only directories match. Wildcards: * ? [...]. Quote\n"
    "the pattern so that the shell leaves it alone.\n"
    "\n"
    "Exit code: 0 when some set holds a match, 1 when none does.\n";

const char* const usageDiff =
    "usage: snapchain diff REPO A B\n"
    "\n"
    "Lists what changed from set A to set B, one entry per line, sorted by path:\n"
    "  + path   added in B\n"
    "  - path   removed (in A, not in B)\n"
    "  M path   changed (what changed follows in brackets: size, time, content, attributes,\n"
    "           type). A directory counts as changed only when its attributes change; its\n"
    "           time follows the entries inside it, which are listed themselves.\n"
    "and a summary line with the counts.\n";

namespace {

// Reads set `text` of an open repository; false after a message.
bool loadSet(const Repository& repo, const char* text, std::vector<SetNode>& nodes,
             uint64_t& number) {
  // Set numbers start at 1, so 0 is refused here like text that is no number.
  if (!parseU64(text, number) || number == 0)
    return fail("%s is not a set number (1, 2, ...)", text);
  // The number must be listed in the manifest before its directory is read.
  if (!repo.manifest().find(number)) {
    const auto& sets = repo.manifest().sets;
    // This has to come before the next message, which calls front() and back() on the list; both
    // are undefined on an empty vector.
    if (sets.empty()) return fail("the repository %s has no sets yet", repo.root().c_str());
    // The range gives only the first and last number. Sets in between may have been forgotten, so
    // a number inside the range can end up here too.
    return fail("the repository %s has no set %llu (its sets are %llu to %llu)", repo.root().c_str(),
                (unsigned long long)number, (unsigned long long)sets.front().number,
                (unsigned long long)sets.back().number);
  }
  return readSet(repo.setDirectory(number), nodes);
}

// Length of the valid UTF-8 sequence at text[i], 0 when the byte does not begin one.
size_t utf8Sequence(const std::string& text, size_t i) {
  unsigned char b = (unsigned char)text[i];
  // `need` counts the continuation bytes after the lead byte. 0xC0 and 0xC1 could only begin
  // overlong forms and bytes from 0xF5 lie past U+10FFFF, so they get 0, as do ASCII and stray
  // continuation bytes.
  size_t need = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xC2 && b <= 0xDF ? 1 : 0;
  // The last byte wanted is text[i + need], so a sequence cut off by the end of the string is
  // refused before anything past it is read.
  if (need == 0 || i + need >= text.size()) return 0;
  // The shift leaves the payload bits of the lead byte: 5, 4 or 3 for need 1, 2 or 3. For C3 A9,
  // 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 gives U+00E9.
  uint32_t cp = b & (0x3F >> need);
  for (size_t k = 1; k <= need; ++k) {
    unsigned char c = (unsigned char)text[i + k];
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  // Two-byte forms need no test, as the lead byte range already excludes their overlong ones. E0
  // 80 80 decodes to 0 and fails here.
  bool shortest = need == 1 || (need == 2 && cp >= 0x800) || (need == 3 && cp >= 0x10000);
  // ED A0 80 would give the surrogate U+D800, and F4 90 80 80 gives 0x110000, one past the last
  // code point.
  if (!shortest || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return need + 1;
}

// A JSON string of a path. Bytes that are not valid UTF-8 (a POSIX name may hold any byte)
// become the escapes \udc80..\udcff, the lone surrogates that stand for such bytes elsewhere.
void jsonString(std::string& out, const std::string& text) {
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = (unsigned char)text[i];
    if (c >= 0x80) {
      size_t n = utf8Sequence(text, i);
      if (n == 0) {
        char e[8];
        std::snprintf(e, sizeof e, "\\udc%02x", c);
        out += e;
      } else {
        out.append(text, i, n);
        // The loop's own ++i takes the last step over the sequence.
        i += n - 1;
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      char e[8];
      std::snprintf(e, sizeof e, "\\u%04x", c);
      out += e;
    } else {
      out += char(c);
    }
  }
  out += '"';
}

const char* typeWord(char type) { return type == 'd' ? "dir" : type == 'l' ? "link" : "file"; }

void printEntry(const SetNode& n, bool longForm, bool json) {
  if (json) {
    std::string line = "{\"path\":";
    jsonString(line, n.path);
    // Only the short fields go through this fixed buffer. The path has no such bound and is
    // appended to the growing string instead.
    char rest[256];
    std::snprintf(rest, sizeof rest,
                  ",\"type\":\"%s\",\"attributes\":%u,\"size\":%llu,\"mtime\":\"%s\","
                  "\"crc0\":%u,\"crc1\":%u}\n",
                  typeWord(n.type()), unsigned(n.attr), (unsigned long long)n.size,
                  isoTime(n.writeTime, true).c_str(), n.crc0, n.crc1);
    line += rest;
    std::fputs(line.c_str(), stdout);
    return;
  }
  if (longForm) {
    std::printf("%c %s 0x%04x %15llu %s %08x:%08x %6u %s\n", n.type(), attributeLetters(n.attr).c_str(),
                unsigned(n.attr), (unsigned long long)n.size, isoTime(n.writeTime, true).c_str(),
                n.crc0, n.crc1, n.extents, displayPath(n.path).c_str());
    return;
  }
  std::printf("%c %s %12llu %s %s\n", n.type(), attributeLetters(n.attr).c_str(),
              (unsigned long long)n.size, isoTime(n.writeTime).c_str(), displayPath(n.path).c_str());
}

// Whether `path` is `under` or lies below it.
bool isUnder(const std::string& path, const std::string& under) {
  // An empty `under` stands for the whole set.
  if (under.empty()) return true;
  if (path.compare(0, under.size(), under) != 0) return false;
  // The character after the prefix must be a slash, so "src" takes in "src/a" but not "src2". The
  // size test comes first and covers the path that ends right there.
  return path.size() == under.size() || path[under.size()] == '/';
}

}  // namespace

int commandLs(int argc, char** argv) {
  if (wantsHelp(argc, argv, 2)) return printHelp(usageLs);
  bool longForm = false, json = false;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--long") == 0 || std::strcmp(argv[i], "-l") == 0) longForm = true;
    else if (std::strcmp(argv[i], "--json") == 0) json = true;
    else if (isOption(argv[i]))
      return usageError("ls", std::string("unknown option ") + argv[i]);
    else positional.push_back(argv[i]);
  }
  if (positional.size() < 2 || positional.size() > 3)
    return usageError("ls", "ls needs REPO and N");
  if (longForm && json) return usageError("ls", "--long and --json exclude each other");
  // "src/" is cut to "src", because isUnder looks for the slash itself. A lone "/" survives the
  // loop so that the next test can turn it, like ".", into the whole set.
  std::string under = positional.size() == 3 ? positional[2] : "";
  while (under.size() > 1 && under.back() == '/') under.pop_back();
  if (under == "/" || under == ".") under.clear();
  Repository repo;
  if (!repo.openForReading(positional[0])) return 1;
  std::vector<SetNode> nodes;
  uint64_t number = 0;
  if (!loadSet(repo, positional[1].c_str(), nodes, number)) return 1;
  size_t shown = 0;
  for (const SetNode& n : nodes) {
    if (!isUnder(n.path, under)) continue;
    printEntry(n, longForm, json);
    ++shown;
  }
  // Only a PATH that matched nothing is an error; listing a set without entries succeeds.
  if (!under.empty() && shown == 0) {
    fail("set %llu holds no entry %s", (unsigned long long)number, under.c_str());
    return 1;
  }
  // Output may still sit in the buffer, so a failed write can first show here. The comma drops the
  // result of failErrno, which as an exit code would not be 1.
  if (std::fflush(stdout) != 0) return failErrno("cannot write the listing"), 1;
  return 0;
}

int commandFind(int argc, char** argv) {
  if (wantsHelp(argc, argv, 2)) return printHelp(usageFind);
  if (argc != 4) return usageError("find", "find needs REPO and PATTERN");
  std::string pattern = argv[3];
  if (pattern.empty()) return usageError("find", "PATTERN is empty");
  bool directoriesOnly = false;
  // This must run before the search for a slash below: "docs/" becomes "docs" and still matches at
  // any depth, restricted to directories.
  while (pattern.size() > 1 && pattern.back() == '/') {
    pattern.pop_back();
    directoriesOnly = true;
  }
  // Decided before leading slashes are removed, so "/a.txt" stays anchored and matches only a.txt
  // at the top of the set.
  bool anchored = pattern.find('/') != std::string::npos;
  while (anchored && pattern.size() > 1 && pattern[0] == '/') pattern.erase(0, 1);
  Repository repo;
  if (!repo.openForReading(argv[2])) return 1;
  size_t matches = 0, sets = 0;
  // The nodes are declared inside the loop, so only one set is held in memory at a time.
  for (const SetEntry& set : repo.manifest().sets) {
    std::vector<SetNode> nodes;
    if (!readSet(repo.setDirectory(set.number), nodes)) return 1;
    bool header = false;
    for (const SetNode& n : nodes) {
      // `name` points into n.path at its last component. In "src/docs/a.txt" (14 bytes) the last
      // slash is at 8, so name starts at 9 and the length passed below is 14 - 9 = 5.
      const char* name = n.path.c_str();
      size_t slash = n.path.rfind('/');
      if (slash != std::string::npos) name += slash + 1;
      bool hit = anchored ? creator::matchPath(pattern.data(), pattern.size(), n.path.data(), n.path.size())
                          : creator::matchComponent(pattern.data(), pattern.size(), name,
                                                    n.path.size() - size_t(name - n.path.c_str()));
      if (!hit || (directoriesOnly && !n.isDirectory())) continue;
      // The header waits for the first hit, so sets without a match print nothing and are not
      // counted in `sets`.
      if (!header) {
        std::printf("set %llu (%s %s):\n", (unsigned long long)set.number, set.date.c_str(),
                    set.time.c_str());
        header = true;
        ++sets;
      }
      std::printf("  %c %12llu %s %s\n", n.type(), (unsigned long long)n.size,
                  isoTime(n.writeTime).c_str(), displayPath(n.path).c_str());
      ++matches;
    }
  }
  std::printf("%zu match%s in %zu set%s\n", matches, matches == 1 ? "" : "es", sets,
              sets == 1 ? "" : "s");
  if (std::fflush(stdout) != 0) return failErrno("cannot write the listing"), 1;
  return matches > 0 ? 0 : 1;
}

int commandDiff(int argc, char** argv) {
  if (wantsHelp(argc, argv, 2)) return printHelp(usageDiff);
  if (argc != 5) return usageError("diff", "diff needs REPO, A and B");
  Repository repo;
  if (!repo.openForReading(argv[2])) return 1;
  // Both vectors must stay alive and unchanged while `d` is in use, since its items refer to nodes
  // by pointer.
  std::vector<SetNode> a, b;
  uint64_t na = 0, nb = 0;
  // No order is required of A and B; a later set may be compared with an earlier one, which turns
  // additions into removals.
  if (!loadSet(repo, argv[3], a, na) || !loadSet(repo, argv[4], b, nb)) return 1;
  SetDifference d = compareSets(a, b);
  size_t added = 0, removed = 0, changed = 0;
  for (const SetDifference::Item& item : d.items) {
    // A removed entry has no `after`, so its old node is shown. For a changed one the new node
    // decides, including whether a slash follows the path.
    const SetNode& n = item.after ? *item.after : *item.before;
    const char* slash = n.isDirectory() ? "/" : "";
    if (item.kind == SetDifference::changed) {
      std::printf("M %s%s [%s]\n", displayPath(n.path).c_str(), slash, item.what.c_str());
      ++changed;
    } else {
      // The enumerator's value is itself the character printed, so the values of `added` and
      // `removed` are part of the output format.
      std::printf("%c %s%s\n", char(item.kind), displayPath(n.path).c_str(), slash);
      item.kind == SetDifference::added ? ++added : ++removed;
    }
  }
  std::printf("set %llu -> %llu: %zu added, %zu removed, %zu changed, %llu unchanged\n",
              (unsigned long long)na, (unsigned long long)nb, added, removed, changed,
              (unsigned long long)d.unchanged);
  if (std::fflush(stdout) != 0) return failErrno("cannot write the listing"), 1;
  // Differences do not affect the exit code, unlike find, where finding nothing gives 1.
  return 0;
}

}  // namespace snapchain
