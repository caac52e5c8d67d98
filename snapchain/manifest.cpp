// snapchain/manifest.cpp - reading and writing the manifest text (see manifest.h).
#include "snapchain/manifest.h"

#include <cstdio>

#include "snapchain/fsutil.h"

namespace snapchain {

// Turns a list of sets into text and back. Writing puts down a fixed first line, the sets in list
// order and an end line with their count, so that text cut short can be told from a finished one.
// Reading takes each set line apart field by field, with one position moving along the line, and
// checks each set against the one before it. Paths pass through an escape and its inverse, which
// keeps a line feed in a path from splitting a line.
const char* const Manifest::firstLine = "snapchain-repository 1";

// The result points into `sets`, so it holds only until that vector changes. A number that was
// never given and one whose set was forgotten both yield nullptr.
const SetEntry* Manifest::find(uint64_t number) const {
  for (const SetEntry& entry : sets) {
    if (entry.number == number) return &entry;
  }
  return nullptr;
}

// Spaces and bytes from 0x80 up stay as they are; the source is the last field, so a space in it
// ends nothing. '%' itself becomes %25, or else a path that really contains "%41" would come back
// with an "A" there.
std::string escapePath(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    // As a signed char, a byte such as 0xC3 would be negative, pass for a control character and
    // index `hex` outside its digits.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Splits "key=value" fields of a set line; the source field takes the rest of the line.
bool field(const std::string& line, size_t& pos, const char* key, std::string& value,
           bool restOfLine) {
  std::string prefix = std::string(key) + "=";
  // A different key leaves `pos` and `value` untouched. That lets parse() try the optional
  // compression field and go on to the source from the same place.
  if (line.compare(pos, prefix.size(), prefix) != 0) return false;
  pos += prefix.size();
  size_t end = restOfLine ? line.size() : line.find(' ', pos);
  if (end == std::string::npos) end = line.size();
  value = line.substr(pos, end - pos);
  // Steps over the separating space but never past the end of the line, because compare() throws
  // for a position beyond it when the next field is looked for.
  pos = end < line.size() ? end + 1 : end;
  return true;
}

bool numberField(const std::string& line, size_t& pos, const char* key, uint64_t& value) {
  std::string text;
  return field(line, pos, key, text, false) && parseU64(text, value);
}

}  // namespace

bool unescapePath(const std::string& text, std::string& path) {
  path.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      path += text[i];
      continue;
    }
    // Two characters must follow the '%'. In "%4" i + 2 equals the size and the text is refused;
    // "%41" gives 4 * 16 + 1 = 65, an 'A'.
    if (i + 2 >= text.size()) return false;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    path += char(high * 16 + low);
    i += 2;
  }
  return true;
}

std::string Manifest::format() const {
  std::string out = std::string(firstLine) + "\n";
  char line[512];
  for (const SetEntry& e : sets) {
    std::snprintf(line, sizeof line,
                  "set=%llu date=%s time=%s mode=%s status=%d nodes=%llu new=%llu content=%llu "
                  "hash=%llu%s%s source=",
                  (unsigned long long)e.number, e.date.c_str(), e.time.c_str(),
                  e.full ? "full" : "incr", e.status, (unsigned long long)e.nodes,
                  (unsigned long long)e.newBytes, (unsigned long long)e.contentEnd,
                  (unsigned long long)e.hashEnd, e.compression == "off" ? "" : " compression=",
                  e.compression == "off" ? "" : e.compression.c_str());
    out += line;
    // Appended outside the fixed buffer, since a long path would be cut off there.
    out += escapePath(e.source);
    out += "\n";
  }
  if (prunePending) out += "prune-pending\n";
  // Writes the resolved number instead of `nextSet`, whose 0 only means "after the last set" and
  // would be refused by parse().
  std::snprintf(line, sizeof line, "end sets=%zu next=%llu\n", sets.size(),
                (unsigned long long)nextNumber());
  out += line;
  return out;
}

// Drops the old contents first. A failure leaves whatever was read up to that point in the
// members, so they count only after a true result.
bool Manifest::parse(const std::string& text, std::string& error) {
  sets.clear();
  nextSet = 0;
  prunePending = false;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      error = "the last line is not complete";
      return false;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty() || lines[0] != firstLine) {
    error = "it does not start with the line \"" + std::string(firstLine) + "\"";
    return false;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.compare(0, 4, "end ") == 0) {
      uint64_t count = 0;
      size_t pos = 4;
      bool ok = numberField(line, pos, "sets", count) && count == sets.size() &&
                i + 1 == lines.size();
      // Without a next field `nextSet` stays 0 and nextNumber() works from the last listed set.
      if (ok && pos < line.size()) {
        ok = numberField(line, pos, "next", nextSet) && pos == line.size() &&
             nextSet >= (sets.empty() ? 1 : sets.back().number + 1);
      }
      if (!ok) {
        error = "its end line does not match its set lines";
        return false;
      }
      return true;
    }
    // A second such line is not taken here; it falls through to the set fields and is refused
    // there.
    if (line == "prune-pending" && !prunePending) {
      prunePending = true;
      continue;
    }
    SetEntry e;
    size_t pos = 0;
    std::string mode, status, source;
    bool ok = numberField(line, pos, "set", e.number) && field(line, pos, "date", e.date, false) &&
              field(line, pos, "time", e.time, false) && field(line, pos, "mode", mode, false) &&
              field(line, pos, "status", status, false) &&
              numberField(line, pos, "nodes", e.nodes) &&
              numberField(line, pos, "new", e.newBytes) &&
              numberField(line, pos, "content", e.contentEnd) &&
              numberField(line, pos, "hash", e.hashEnd) &&
              (!field(line, pos, "compression", e.compression, false) ||
               e.compression == "off" || e.compression == "fast" ||
               e.compression == "default" || e.compression == "max") &&
              field(line, pos, "source", source, true) && unescapePath(source, e.source) &&
              (mode == "full" || mode == "incr") && (status == "0" || status == "3");
    if (ok) {
      e.full = mode == "full";
      e.status = status[0] - '0';
      // The first set is measured against zeros. If the previous set ended at 1000 and this one
      // has new=200, then content=1200 follows directly, 1500 leaves a gap of 300, and 1100 is
      // refused.
      uint64_t prevContent = sets.empty() ? 0 : sets.back().contentEnd;
      uint64_t prevHash = sets.empty() ? 0 : sets.back().hashEnd;
      uint64_t prevNumber = sets.empty() ? 0 : sets.back().number;
      // Forgotten sets may leave content between two listed sets until a prune.
      ok = !prunePending && e.number > prevNumber && e.contentEnd >= prevContent + e.newBytes &&
           e.hashEnd >= prevHash && e.hashEnd % 10 == 0;
    }
    if (!ok) {
      error = "line " + std::to_string(i + 1) + " is not a valid set line";
      return false;
    }
    sets.push_back(e);
  }
  error = "its end line is missing";
  return false;
}

}  // namespace snapchain
