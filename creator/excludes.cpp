// creator/excludes.cpp - pattern matching and the exclude list of a creator run.
#include "creator/excludes.h"

#include <cstdio>
#include <cstring>

#include "creator/sink.h"

namespace creator {

namespace {

// The next character of a UTF-8 text at `i` as a code point, advancing `i`. A byte that does not
// begin a valid sequence stands for itself (0xDC00 + byte), so any byte string can be matched.
uint32_t nextChar(const char* s, size_t n, size_t& i) {
  uint8_t b = uint8_t(s[i]);
  uint32_t need = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xC2 && b <= 0xDF ? 1 : 0;
  if (need > 0 && i + need < n) {
    uint32_t cp = b & (0x3F >> need);
    size_t k = 1;
    for (; k <= need; ++k) {
      uint8_t c = uint8_t(s[i + k]);
      if ((c & 0xC0) != 0x80) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (k == need + 1) {
      i += k;
      return cp;
    }
  }
  i += 1;
  return b < 0x80 ? b : 0xDC00 + b;
}

// Matches the class that starts at pattern[p] == '[' against `c`. On return `p` is just behind
// the class; `ok` is false when the class is not closed (then '[' is an ordinary character).
bool matchClass(const char* pattern, size_t n, size_t& p, uint32_t c, bool& ok) {
  size_t i = p + 1;
  bool negate = i < n && (pattern[i] == '!' || pattern[i] == '^');
  if (negate) ++i;
  bool matched = false, first = true;
  while (i < n && (pattern[i] != ']' || first)) {
    first = false;
    if (pattern[i] == '\\' && i + 1 < n) ++i;
    uint32_t low = nextChar(pattern, n, i), high = low;
    if (i + 1 < n && pattern[i] == '-' && pattern[i + 1] != ']') {
      ++i;
      if (pattern[i] == '\\' && i + 1 < n) ++i;
      high = nextChar(pattern, n, i);
    }
    if (c >= low && c <= high) matched = true;
  }
  ok = i < n;
  if (!ok) return false;
  p = i + 1;
  return matched != negate;
}

}  // namespace

bool matchComponent(const char* pattern, size_t pn, const char* text, size_t tn) {
  // Greedy with one backtrack point: the last '*' seen and where its run ended. Within one
  // component this is exact, since an earlier '*' can never do better than the latest one.
  size_t p = 0, t = 0, starP = SIZE_MAX, starT = 0;
  while (t < tn) {
    if (p < pn && pattern[p] == '*') {
      while (p < pn && pattern[p] == '*') ++p;
      starP = p;
      starT = t;
      continue;
    }
    if (p < pn) {
      size_t pAfter = p, tAfter = t;
      bool matched = false;
      if (pattern[p] == '?') {
        nextChar(text, tn, tAfter);
        pAfter = p + 1;
        matched = true;
      } else {
        bool closed = false;
        uint32_t c = 0;
        if (pattern[p] == '[') {
          c = nextChar(text, tn, tAfter);
          size_t q = p;
          matched = matchClass(pattern, pn, q, c, closed);
          if (closed) pAfter = q;
        }
        if (!closed) {
          tAfter = t;
          pAfter = p;
          if (pattern[pAfter] == '\\' && pAfter + 1 < pn) ++pAfter;
          uint32_t want = nextChar(pattern, pn, pAfter);
          matched = nextChar(text, tn, tAfter) == want;
        }
      }
      if (matched) {
        p = pAfter;
        t = tAfter;
        continue;
      }
    }
    if (starP == SIZE_MAX) return false;
    // Let the last '*' take one more character and try again from there.
    p = starP;
    nextChar(text, tn, starT);
    t = starT;
  }
  while (p < pn && pattern[p] == '*') ++p;
  return p == pn;
}

bool matchPath(const char* pattern, size_t pn, const char* path, size_t tn) {
  size_t pEnd = 0;
  while (pEnd < pn && pattern[pEnd] != '/') ++pEnd;
  bool lastPattern = pEnd == pn;
  if (pEnd == 2 && pattern[0] == '*' && pattern[1] == '*') {
    if (lastPattern) return true;  // "**" at the end: everything below
    const char* rest = pattern + 3;
    size_t restLength = pn - 3;
    // Zero components, then one more each time.
    for (size_t t = 0;;) {
      if (matchPath(rest, restLength, path + t, tn - t)) return true;
      while (t < tn && path[t] != '/') ++t;
      if (t == tn) return false;
      ++t;
    }
  }
  size_t tEnd = 0;
  while (tEnd < tn && path[tEnd] != '/') ++tEnd;
  if (!matchComponent(pattern, pEnd, path, tEnd)) return false;
  bool lastPath = tEnd == tn;
  if (lastPattern || lastPath) return lastPattern && lastPath;
  return matchPath(pattern + pEnd + 1, pn - pEnd - 1, path + tEnd + 1, tn - tEnd - 1);
}

bool ExcludeList::load(const char* path) {
  os::File file;
  if (os::openStream(path, os::StreamMode::openExisting, file) != os::Outcome::ok) {
    char text[256];
    errorLine(os::lastError(), text, sizeof text);
    std::snprintf(error_, sizeof error_, "cannot read the exclude file %s: %s", path, text);
    return false;
  }
  // The whole file first, then its lines; the patterns are kept in text_.
  static char fileText[maxTextBytes];
  uint32_t used = 0;
  for (;;) {
    uint32_t got = 0;
    if (used == maxTextBytes) {
      os::close(file);
      std::snprintf(error_, sizeof error_, "the exclude file %s is longer than %u bytes", path,
                    maxTextBytes);
      return false;
    }
    os::Outcome outcome = os::read(file, fileText + used, maxTextBytes - used, got);
    if (outcome == os::Outcome::endOfData) break;
    if (outcome != os::Outcome::ok) {
      char text[256];
      errorLine(os::lastError(), text, sizeof text);
      os::close(file);
      std::snprintf(error_, sizeof error_, "cannot read the exclude file %s: %s", path, text);
      return false;
    }
    if (got == 0) break;
    used += got;
  }
  os::close(file);
  if (!addText(fileText, used)) {
    std::snprintf(error_, sizeof error_, "the exclude file %s holds more than %u patterns", path,
                  maxPatterns);
    return false;
  }
  return true;
}

bool ExcludeList::addText(const char* text, size_t length) {
  size_t at = 0;
  while (at < length) {
    size_t end = at;
    while (end < length && text[end] != '\n') ++end;
    size_t lineEnd = end;
    if (lineEnd > at && text[lineEnd - 1] == '\r') --lineEnd;
    const char* line = text + at;
    size_t n = lineEnd - at;
    at = end + 1;
    bool blank = true;
    for (size_t i = 0; i < n; ++i) blank = blank && (line[i] == ' ' || line[i] == '\t');
    if (blank || line[0] == '#') continue;

    Pattern pattern{};
    while (n > 0 && line[n - 1] == '/') {
      pattern.directoriesOnly = true;
      --n;
    }
    pattern.anchored = std::memchr(line, '/', n) != nullptr;
    while (n > 0 && line[0] == '/') {
      ++line;
      --n;
    }
    if (n == 0) continue;  // "/" alone names nothing below the start
    if (count_ == maxPatterns || textUsed_ + n > maxTextBytes) return false;
    std::memcpy(text_ + textUsed_, line, n);
    pattern.offset = textUsed_;
    pattern.length = uint32_t(n);
    textUsed_ += uint32_t(n);
    patterns_[count_++] = pattern;
    anyAnchored_ = anyAnchored_ || pattern.anchored;
  }
  return true;
}

bool ExcludeList::excludes(const char16_t* relativeDir, uint32_t dirUnits, const char16_t* name,
                           bool isDirectory, bool anchored) const {
  if (count_ == 0) return false;
  // The path in the bytes the file system stores: the directory part only when some pattern
  // needs it.
  uint32_t nameUnits = 0;
  while (name[nameUnits] != 0) ++nameUnits;
  uint32_t dirBytes = 0;
  if (anyAnchored_ && anchored && dirUnits > 0) {
    dirBytes = os::wideToNative(relativeDir, dirUnits, path_, sizeof path_ - 1);
    if (dirBytes == 0) return false;
    for (uint32_t i = 0; i < dirBytes; ++i) {
      if (path_[i] == char(os::pathSeparator)) path_[i] = '/';
    }
  }
  uint32_t nameBytes = nameUnits == 0 ? 0
                                      : os::wideToNative(name, nameUnits, path_ + dirBytes,
                                                         uint32_t(sizeof path_ - 1 - dirBytes));
  if (nameUnits != 0 && nameBytes == 0) return false;
  const char* leaf = path_ + dirBytes;
  for (uint32_t i = 0; i < count_; ++i) {
    const Pattern& p = patterns_[i];
    if ((p.directoriesOnly && !isDirectory) || (p.anchored && !anchored)) continue;
    const char* pattern = text_ + p.offset;
    bool hit = p.anchored ? matchPath(pattern, p.length, path_, dirBytes + nameBytes)
                          : matchComponent(pattern, p.length, leaf, nameBytes);
    if (hit) return true;
  }
  return false;
}

}  // namespace creator
