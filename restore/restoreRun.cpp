// restore/restoreRun.cpp - the restore run over the node and name streams.
//
// Divisions: start-up (streams, log, target, prefix), the record loop with its handling of
// damaged sets, and the creation of directories, files and links.
//
// How damaged sets are handled (each case writes one line to $errors, so the exit code is 3):
//   - a record deeper than one below the last placed entry (a level jump, or a first record
//     above level 0): there is no parent to place it in, so it is skipped together with the
//     records below it.
//   - a name that is empty, "." or "..", holds a separator, a zero byte, or cannot be turned
//     into a native name; a name line longer than 65,535 bytes; a path that would not fit the
//     buffers: the entry is skipped with everything below it.
//   - $fsnodes ending in a partial record, $fsnames ending before $fsnodes: the walk ends there.
//   - extents beyond $content, an extent list cut short, extents that do not cover the size, a
//     failed write: the file is left as far as it got and reported. Extents that add up to more
//     than the size are reported too, and the file gets no byte past its size.
//   - content whose CRC pair, computed while it is written, differs from the record's: the file
//     stays as written and is reported.
//
// What the target already holds is never written through: an existing file is replaced by a new
// one (the platform layer removes the name first), attributes and times go through the handle
// of the entry restore made, a set directory whose name the target holds as a file or link is
// refused with its subtree, and the run's own log is never replaced.
#include "restore/restoreRun.h"

#include <cerrno>
#include <cstring>

#include "format/names.h"
#include "platform/commandLine.h"

namespace restore {

namespace {

// POSIX systems recreate symbolic links (attribute 0x400 with the target text as content) as
// links; elsewhere such a record is restored like any file.
constexpr bool restoreLinks = os::nativeByteNames;

/// True when a record is a symbolic link as a POSIX creator records it: the attribute word is
/// exactly 0x400, or 0x402 (hidden) for a name starting with '.'. Other words with 0x400 come
/// from Windows reparse points (cloud placeholders, de-duplicated files, file links read
/// through), whose content is the file's real data.
bool isPosixLink(uint16_t attr, const char* name, uint32_t length) {
  const bool dotName = length > 0 && name[0] == '.';
  return attr == (dotName ? os::attrReparsePoint | os::attrHidden : os::attrReparsePoint);
}

// Longest part of a refused name that is shown in a log line.
constexpr uint32_t maxLoggedName = 255;

}  // namespace

int RestoreRun::run(int argCount, const char* const* args, std::FILE* out, const char* logName) {
  out_ = out;
  int setup = setUp(argCount, args, logName);
  if (setup != exitOk) {
    // Nothing is left open behind a failed start-up.
    closeStreams();
    posix_.close();
    log_.close();
    os::releaseRoot();
    os::keepFile("");
    std::fflush(out_);
    return setup;
  }
  walk();
  os::releaseRoot();
  os::keepFile("");
  // The console lines are part of the result: a run whose output was lost does not succeed.
  if (!cli::finishStandardOutput("restore", out_)) return exitSetup;
  return log_.lines() > 0 ? exitIncomplete : exitOk;
}

// ---------------------------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------------------------

bool RestoreRun::openStream(const char* name, os::File& file) {
  // The stream name is written directly behind the base, over its terminator.
  uint32_t base = 0;
  while (streamPath_[base] != 0) ++base;
  uint32_t length = uint32_t(std::strlen(name));
  if (base + length + 1 > RestorePath::wideCapacity) {
    streamError_ = 0;  // no system error: the path does not fit
    return false;
  }
  for (uint32_t i = 0; i <= length; ++i) streamPath_[base + i] = char16_t(name[i]);
  os::Outcome outcome = os::openStreamWide(streamPath_, file);
  streamPath_[base] = 0;
  if (outcome == os::Outcome::ok && file.valid()) return true;
  streamError_ = outcome == os::Outcome::ok ? 0 : os::lastError();
  streamMissing_ = outcome == os::Outcome::notFound;
  return false;
}

bool RestoreRun::openContentForm(const char* base) {
  // A compressed $content comes with its frame table beside it.
  os::File table;
  if (!openStream(fmt::framesStream, table)) table = os::File{};
  const char* problem = nullptr;
  uint32_t error = 0;
  ContentForm form = loadContentForm(table, frames_, problem, error);
  if (table.valid()) os::close(table);
  packed_ = form == ContentForm::packed;
  if (form != ContentForm::failed) return true;
  char text[256] = "";
  if (error != 0) cli::errorText(error, text, sizeof text);
  std::fprintf(stderr, "restore: cannot use the frame table %s%s of the compressed %s: %s\n",
               base, fmt::framesStream, fmt::contentStream, problem ? problem : text);
  return false;
}

void RestoreRun::reportStream(const char* base, const char* name) {
  char text[256] = "path too long";
  if (streamError_ != 0) cli::errorText(streamError_, text, sizeof text);
  const char* hint = "";
  size_t length = std::strlen(base);
  if (length == 0) {
    hint = " (without a basepath the set is read from the current directory)";
  } else if (streamMissing_ && base[length - 1] != '/' && base[length - 1] != '\\' &&
             os::probeDirectory(streamPath_) == os::Outcome::ok) {
    // A directory named without its separator: the stream names were appended to its name.
    std::fprintf(stderr,
                 "restore: cannot open %s%s: %s; the basepath is a prefix of the stream names: "
                 "for the set in directory %s write %s%c\n",
                 base, name, text, base, base, os::narrowSeparator);
    return;
  }
  std::fprintf(stderr, "restore: cannot open %s%s: %s%s\n", base, name, text, hint);
}

int RestoreRun::setUp(int argCount, const char* const* args, const char* logName) {
  const char* base = argCount >= 1 ? args[0] : "";
  uint32_t baseLength = uint32_t(std::strlen(base));
  uint32_t units = os::argToWide(base, baseLength + 1, streamPath_, RestorePath::wideCapacity);
  std::fprintf(out_, "basepath=<%s>\n", base);
  std::fflush(out_);  // ahead of any message on standard error, on a terminal too
  if (units == 0) {
    std::fprintf(stderr, "restore: the basepath %s is too long\n", base);
    return exitSetup;
  }
  streamPath_[units - 1] = 0;
  baseUnits_ = units - 1;

  const struct {
    const char* name;
    os::File* file;
  } streams[] = {{fmt::contentStream, &content_},
                 {fmt::namesStream, &names_},
                 {fmt::nodesStream, &nodes_},
                 {fmt::structStream, &extents_}};
  for (const auto& stream : streams) {
    if (!openStream(stream.name, *stream.file)) {
      reportStream(base, stream.name);
      return exitSetup;
    }
  }

  if (!openContentForm(base)) return exitSetup;

  // The target must be a directory that exists: found here, before the log is created and
  // before anything is restored, instead of as one error per entry.
  const char* target = argCount >= 2 ? args[1] : ".";
  uint32_t targetLength = uint32_t(std::strlen(target));
  if (os::argToWide(target, targetLength + 1, scratch_, RestorePath::wideCapacity) == 0) {
    std::fprintf(stderr, "restore: the target path %s is too long\n", target);
    return exitSetup;
  }
  os::Outcome kind = os::probeDirectory(scratch_);
  if (kind != os::Outcome::ok) {
    if (kind == os::Outcome::notFound) {
      std::fprintf(stderr, "restore: the target directory %s does not exist\n", target);
    } else if (kind == os::Outcome::exists) {
      std::fprintf(stderr, "restore: the target %s is not a directory\n", target);
    } else {
      char text[256];
      cli::errorText(os::lastError(), text, sizeof text);
      std::fprintf(stderr, "restore: cannot use the target directory %s: %s\n", target, text);
    }
    return exitSetup;
  }
  // Room for the long-path prefix in front of the absolute path.
  char16_t* full = fullTarget_ + os::longPathPrefixLength;
  uint32_t fullLength = 0;
  if (os::fullPath(scratch_, full, RestorePath::wideCapacity - os::longPathPrefixLength,
                   fullLength) != os::Outcome::ok ||
      fullLength == 0) {
    std::fprintf(stderr, "restore: the full path of the target %s cannot be formed\n", target);
    return exitSetup;
  }
  // A path that already starts with two backslashes (a network path, or one with a device
  // prefix) takes no long-path prefix.
  char16_t* rooted = full;
  if (!(full[0] == u'\\' && full[1] == u'\\')) {
    rooted = fullTarget_;
    for (uint32_t i = 0; i < os::longPathPrefixLength; ++i) {
      fullTarget_[i] = char16_t(os::longPathPrefix[i]);
    }
    fullLength += os::longPathPrefixLength;
  }
  if (!path_.setTarget(rooted, fullLength)) {
    std::fprintf(stderr, "restore: the target path %s is too long\n", target);
    return exitSetup;
  }
  // The target is opened once; every entry is then resolved beneath that open directory.
  os::holdRoot(path_.wide(), path_.rootLength());

  if (argCount >= 3) {
    size_t length = std::strlen(args[2]);
    if (length >= prefixCapacity) {
      std::fprintf(stderr, "restore: the path prefix is longer than %u bytes\n",
                   prefixCapacity - 1);
      return exitSetup;
    }
    std::memcpy(prefix_, args[2], length + 1);
    prefixLength_ = uint32_t(length);
  }
  // The log comes last: a failed set-up leaves no log behind.
  if (!log_.open(logName)) {
    std::fprintf(stderr, "restore: cannot create the log %s in the current directory: %s\n",
                 logName, std::strerror(errno));
    return exitSetup;
  }
  // Whatever the set holds, the log is never replaced by an entry of it (a target that holds
  // the current directory, a set with a file named like the log).
  os::keepFile(logName);
  // The POSIX metadata beside the set; a file that does not match the set is reported in the
  // log and left unused.
  if (os::posixMetadata) {
    posix_.load(streamPath_, units - 1, scratch_, RestorePath::wideCapacity, nodes_, &log_);
  }
  return exitOk;
}

// ---------------------------------------------------------------------------------------------
// The record loop
// ---------------------------------------------------------------------------------------------

bool RestoreRun::openForWorker(void* context, const char* name, os::File& file) {
  return static_cast<RestoreRun*>(context)->openStream(name, file);
}

void RestoreRun::walk() {
  nameReader_.attach(names_);
  // Files are made by worker threads when more than one thread may be used; the streams they
  // need are opened once more for each. Where that fails, one thread does everything.
  const uint32_t threads = os::workerThreads();
  // The threads decode the frames of a compressed $content into one cache, each frame once.
  if (packed_ && threads > 1) {
    frameCache_.reset(
        new FrameCache(frameCacheSlots + threads + aheadThreads, frames_.largestFrame()));
  }
  copier_.attach(content_, extents_, &outbytes_, packed_ ? &frames_ : nullptr, frameCache_.get());
  if (threads > 1) {
    pipeline_.start(threads, &RestoreRun::openForWorker, this, posix_, streamPath_, baseUnits_,
                    packed_ ? &frames_ : nullptr, frameCache_.get());
  }
  if (frameCache_) {
    // The order in which the files will need the frames, from the set's extent list: the cache
    // keeps what is needed soon and decodes it ahead. The decode-ahead thread reads it while
    // the first directories and files are made; without it the cache still works.
    os::File contents[aheadThreads];
    uint32_t opened = 0;
    while (opened < aheadThreads && openStream(fmt::contentStream, contents[opened])) ++opened;
    os::File list;
    if (!openStream(fmt::structStream, list)) list = os::File();
    if (opened == 0 && list.valid()) {
      // No thread to read it aside: it is read here, before the files.
      frameCache_->plan(list, frames_);
      os::close(list);
      list = os::File();
    }
    frameCache_->startAhead(contents, opened, &frames_, list);
  }
  dirs_ = files_ = 0;
  outbytes_ = 0;
  previousLevel_ = 0;
  placedDepth_ = 0;
  skipping_ = false;
  fmt::ProgressFigures figures;
  figures.dirs = &dirs_;
  figures.files = &files_;
  figures.outbytes = &outbytes_;
  progress_.start(figures, out_);

  for (;;) {
    const uint8_t* record = nullptr;
    uint32_t got = nextNode(record);
    bool end = got != fmt::nodeRecordSize;
    // The last progress line shows every file's bytes.
    if (end) takeBack(true);
    progress_.poll(end);
    if (end) {
      if (nodeOutcome_ != os::Outcome::ok && nodeOutcome_ != os::Outcome::endOfData) {
        log_.text("stream error: reading $fsnodes after record %u failed: %s", recordNumber_,
                  log_.systemErrorText(nodeError_));
      } else if (got > 0) {
        log_.text("stream error: $fsnodes ends in a partial record of %u bytes after record %u",
                  got, recordNumber_);
      }
      leaveAll();
      finish();
      return;
    }
    node_ = fmt::loadNode(record);
    ++recordNumber_;
    leaveLevels(node_.level);
    NameLineReader::Result line = nameReader_.next();
    if (line == NameLineReader::Result::end) {
      if (nameReader_.failed()) {
        namesFailureLogged_ = true;
        log_.text("stream error: reading $fsnames failed at record %u: %s", recordNumber_,
                  log_.systemErrorText(nameReader_.readError()));
      } else {
        log_.text("stream error: $fsnames ends before $fsnodes, at record %u%s", recordNumber_,
                  nameReader_.danglingBytes() ? " (its last line has no line feed)" : "");
      }
      leaveAll();
      finish();
      return;
    }
    handleRecord(line == NameLineReader::Result::overlong);
    if (pipeline_.inFlight() > 0) takeBack(false);
  }
}

uint32_t RestoreRun::nextNode(const uint8_t*& record) {
  if (nodeFill_ - nodePosition_ < fmt::nodeRecordSize) {
    // Keep the bytes of a record cut by the end of the batch, then refill behind them.
    uint32_t rest = nodeFill_ - nodePosition_;
    std::memmove(nodeBatch_, nodeBatch_ + nodePosition_, rest);
    nodePosition_ = 0;
    nodeFill_ = rest;
    uint32_t got = 0;
    if (nodeOutcome_ == os::Outcome::ok || nodeOutcome_ == os::Outcome::endOfData) {
      nodeOutcome_ = os::read(nodes_, nodeBatch_ + rest, nodeBatchBytes - rest, got);
      if (nodeOutcome_ != os::Outcome::ok && nodeOutcome_ != os::Outcome::endOfData) {
        nodeError_ = os::lastError();  // the stream ends after the bytes that did arrive
      }
    }
    nodeFill_ += got;
  }
  record = nodeBatch_ + nodePosition_;
  uint32_t available = nodeFill_ - nodePosition_;
  if (available >= fmt::nodeRecordSize) {
    nodePosition_ += uint32_t(fmt::nodeRecordSize);
    return uint32_t(fmt::nodeRecordSize);
  }
  return available;
}

void RestoreRun::leaveLevels(uint32_t level) {
  // A directory's times are set when the walk leaves it: all entries inside exist by then.
  if (level <= previousLevel_) {
    for (uint32_t i = previousLevel_ + 1; i-- > level;) {
      if (pipeline_.inFlight() > 0) {
        deferClose(pending_[i]);
      } else {
        closePending(pending_[i], path_.wide());
      }
    }
  }
  previousLevel_ = level;
}

void RestoreRun::closePending(PendingDir& slot, const char16_t* path) {
  if (!slot.handle.valid()) return;
  if (slot.hasMeta) {
    // Owner, attributes and mode only now: the directory stayed open to its owner alone while
    // its entries were made, and a default ACL did not reach them.
    posix_.apply(slot.meta, slot.handle, path, slot.pathUnits, slot.attr, 0);
    slot.hasMeta = false;
  }
  if (os::setTimes(slot.handle, slot.t_cr, slot.t_ac, slot.t_wr) != os::Outcome::ok) {
    uint32_t code = os::lastError();
    log_.entry("times", path, slot.pathUnits, slot.attr, 0, log_.systemErrorText(code));
  }
  os::close(slot.handle);
  slot.handle = os::File{};
}

void RestoreRun::deferClose(PendingDir& pending) {
  if (!pending.handle.valid()) return;
  if (pipeline_.full()) takeBack(false);
  while (pipeline_.full()) takeBackThrough(pipeline_.at(0).sequence);
  if (pipeline_.inFlight() == 0) {
    closePending(pending, path_.wide());  // nothing is left beneath it
    return;
  }
  FilePipeline::Slot& slot = pipeline_.next();
  slot.kind = FilePipeline::Slot::Kind::directory;
  // The directory's path is still the front of the wide path: only deeper names were placed
  // since it was created.
  slot.path.assign(path_.wide(), path_.wide() + pending.pathUnits);
  slot.path.push_back(0);
  slot.pathKey = FilePipeline::pathKey(path_.wide(), pending.pathUnits);
  slot.dir = pending;
  pending.handle = os::File{};
  pending.hasMeta = false;
  pipeline_.submit(slot);
  lastOfPath_[slot.pathKey] = slot.sequence;
  log_.holdIn(&slot.after);
}

void RestoreRun::takeBack(bool all) {
  while (FilePipeline::Slot* slot = pipeline_.oldest(all)) {
    retire(*slot);
    pipeline_.release();
  }
  log_.holdIn(pipeline_.inFlight() > 0 ? &pipeline_.newest().after : nullptr);
}

void RestoreRun::takeBackThrough(uint64_t sequence) {
  while (pipeline_.inFlight() > 0 && pipeline_.at(0).sequence <= sequence) {
    retire(*pipeline_.oldest(true));
    pipeline_.release();
  }
  log_.holdIn(pipeline_.inFlight() > 0 ? &pipeline_.newest().after : nullptr);
}

void RestoreRun::retire(FilePipeline::Slot& slot) {
  // Everything handed out before this slot is in the log already.
  auto path = lastOfPath_.find(slot.pathKey);
  if (path != lastOfPath_.end() && path->second == slot.sequence) lastOfPath_.erase(path);
  if (slot.kind == FilePipeline::Slot::Kind::file && slot.order.wantIdentity) {
    auto inode = lastOfInode_.find({slot.order.meta.dev, slot.order.meta.ino});
    if (inode != lastOfInode_.end() && inode->second == slot.sequence) lastOfInode_.erase(inode);
  }
  if (slot.kind == FilePipeline::Slot::Kind::file) {
    log_.release(slot.own);
    outbytes_ += slot.made.extentBytes;
    if (slot.made.identified) {
      posix_.noteMade(slot.order.meta, slot.order.node, slot.path.data(), slot.order.units,
                      slot.made.dev, slot.made.ino);
    }
  } else {
    log_.holdIn(nullptr);
    closePending(slot.dir, slot.path.data());
  }
  log_.release(slot.after);
}

void RestoreRun::waitForPath() {
  if (pipeline_.inFlight() == 0) return;
  auto found = lastOfPath_.find(FilePipeline::pathKey(path_.wide(), path_.wideLength()));
  if (found != lastOfPath_.end()) takeBackThrough(found->second);
}

void RestoreRun::waitForInode(const fmt::PosixRecord& meta) {
  if (meta.nlink < 2 || (meta.mode & fmt::modeTypeMask) != fmt::modeRegular) return;
  auto found = lastOfInode_.find({meta.dev, meta.ino});
  if (found != lastOfInode_.end()) takeBackThrough(found->second);
}

FilePipeline::Slot& RestoreRun::nextSlot() {
  if (pipeline_.full()) takeBack(false);
  if (pipeline_.full()) takeBackThrough(pipeline_.at(0).sequence);
  FilePipeline::Slot& slot = pipeline_.next();
  slot.kind = FilePipeline::Slot::Kind::file;
  const uint32_t units = path_.wideLength();
  slot.path.assign(path_.wide(), path_.wide() + units);
  slot.path.push_back(0);
  slot.pathKey = FilePipeline::pathKey(path_.wide(), units);
  FileOrder& order = slot.order;
  order = FileOrder{};
  order.node = node_;
  order.path = slot.path.data();
  order.units = units;
  order.rootLength = path_.rootLength();
  return slot;
}

void RestoreRun::submitFile(const fmt::PosixRecord& meta, bool hasMeta) {
  FilePipeline::Slot& slot = nextSlot();
  FileOrder& order = slot.order;
  order.meta = meta;
  order.hasMeta = hasMeta;
  order.wantIdentity = hasMeta && posix_.wantsFirst(meta);
  pipeline_.submit(slot);
  lastOfPath_[slot.pathKey] = slot.sequence;
  if (order.wantIdentity) lastOfInode_[{meta.dev, meta.ino}] = slot.sequence;
  log_.holdIn(&slot.after);
}

void RestoreRun::leaveAll() {
  previousLevel_ = fmt::maxLevel;
  leaveLevels(0);
}

void RestoreRun::refuse(const char* kind, const char* message, Shown shown) {
  const uint32_t level = node_.level;
  if (shown == Shown::parentAndName) {
    const uint32_t length = nameReader_.length();
    log_.entry(kind, path_.wide(), path_.wideStart(level), node_.attr, node_.size(), message,
               nameReader_.line(), length < maxLoggedName ? length : maxLoggedName);
  } else {
    log_.entry(kind, path_.wide(), path_.wideLength(), node_.attr, node_.size(), message);
  }
  // The records below have no parent to go into: they go by silently.
  placedDepth_ = level;
  skipping_ = true;
}

void RestoreRun::handleRecord(bool overlong) {
  const uint32_t level = node_.level;
  if (level > placedDepth_) {
    // Records below a skipped entry go by silently; anything else deeper than a known parent
    // is a level jump (or a first record above level 0), reported once for its subtree.
    if (!skipping_) {
      log_.text("structure error: record %u has level %u where at most level %u can follow; "
                "skipped with the records below it",
                recordNumber_, level, placedDepth_);
      skipping_ = true;
    }
    return;
  }
  skipping_ = false;

  const char* line = nameReader_.line();
  const uint32_t lineLength = nameReader_.length();
  if (overlong || std::memchr(line, 0, lineLength) != nullptr) {
    refuse("name", nameProblemText(overlong ? NameProblem::tooLong : NameProblem::zero));
    return;
  }

  size_t units = 0;
  fmt::decodeName(line, name_, NameLineReader::bufferSize, units);

  // The relative path: native names on POSIX, the stored bytes elsewhere.
  bool placed;
  uint32_t nativeLength = 0;
  if constexpr (os::nativeByteNames) {
    if (units > 0) {
      nativeLength = os::wideToNative(name_, uint32_t(units), native_, nativeCapacity);
      if (nativeLength == 0) {
        refuse("name", nameProblemText(NameProblem::unconvertible));
        return;
      }
    }
    placed = path_.placeRelative(level, native_, nativeLength);
  } else {
    placed = path_.placeRelative(level, line, lineLength);
  }
  if (!placed) {
    refuse("path", "path refused: longer than 65535 bytes");
    return;
  }

  const char* relative = path_.relative();
  const uint32_t relativeLength = path_.relativeLength();
  std::fwrite(relative, 1, relativeLength, out_);
  std::fprintf(out_, " %i\n", comparePrefix(relative, relativeLength, prefix_, prefixLength_));
  placedDepth_ = level + 1;
  if (!selectedByPrefix(relative, relativeLength, prefix_, prefixLength_)) return;

  NameProblem problem = checkWideName(name_, units);
  if (problem == NameProblem::ok && os::nativeByteNames) {
    problem = checkNativeName(native_, nativeLength);
  }
  if (problem != NameProblem::ok) {
    refuse("name", nameProblemText(problem));
    return;
  }
  if (!path_.placeWide(level, name_, uint32_t(units))) {
    refuse("path", "path refused: longer than 32767 units");
    return;
  }

  if (node_.isDirectory()) {
    restoreDirectory();
  } else if (restoreLinks && isPosixLink(node_.attr, line, lineLength)) {
    restoreLink();
  } else {
    restoreFile();
  }
}

// ---------------------------------------------------------------------------------------------
// Creating entries
// ---------------------------------------------------------------------------------------------

void RestoreRun::restoreDirectory() {
  ++dirs_;
  const char16_t* wide = path_.wide();
  const uint32_t root = path_.rootLength();
  fmt::PosixRecord meta;
  const bool hasMeta = posix_.record(recordNumber_ - 1, fmt::modeDirectory, wide,
                                     path_.wideLength(), node_.attr, node_.size(), meta);
  waitForPath();
  os::File handle;
  os::Outcome outcome = os::createOpenDirectory(wide, root, hasMeta ? 0700 : 0777, handle);
  if (outcome == os::Outcome::exists) {
    // An existing directory is restored into as it is: no stored attributes, no stored times.
    // A file or link of that name is not a directory to restore into.
    if (os::openDirectory(wide, root, handle) != os::Outcome::ok || !handle.valid()) {
      refuse("createdir", "the target holds a file or link of this name; not restored, nor "
                          "anything below it", Shown::path);
      return;
    }
    os::close(handle);
    return;
  }
  if (outcome != os::Outcome::ok || !handle.valid()) {
    // The directory could not be made, or not opened once made.
    uint32_t code = os::lastError();
    log_.entry("createdir", wide, path_.wideLength(), node_.attr, node_.size(),
               log_.systemErrorText(code));
    return;
  }
  // The POSIX mode, where the set has it, replaces the attributes (set when the walk leaves the
  // directory).
  if (!hasMeta && os::setAttributes(handle, node_.attr) != os::Outcome::ok) {
    uint32_t code = os::lastError();
    log_.entry("attributes", wide, path_.wideLength(), node_.attr, node_.size(),
               log_.systemErrorText(code));
  }
  PendingDir& slot = pending_[node_.level];
  closePending(slot, path_.wide());  // the slot is empty in any walk; never leak a handle
  slot.handle = handle;
  slot.pathUnits = path_.wideLength();
  slot.attr = node_.attr;
  slot.t_cr = node_.t_cr;
  slot.t_wr = node_.t_wr;
  slot.t_ac = node_.t_ac;
  slot.meta = meta;
  slot.hasMeta = hasMeta;
}

void RestoreRun::restoreFile() {
  ++files_;
  const char16_t* wide = path_.wide();
  const uint32_t root = path_.rootLength();
  fmt::PosixRecord meta;
  const bool hasMeta = posix_.record(recordNumber_ - 1, fmt::modeRegular, wide,
                                     path_.wideLength(), node_.attr, node_.size(), meta);
  if (pipeline_.running()) {
    // A name given twice is made in set order; a later name of an inode is linked only once
    // the file of its first name is finished.
    waitForPath();
    if (hasMeta) waitForInode(meta);
  }
  if (hasMeta &&
      posix_.linkToFirst(meta, node_, wide, path_.wideLength(), root)) {
    copier_.toFile(node_, os::File{});  // the content is the first name's; counted all the same
    return;
  }
  if (pipeline_.running()) {
    submitFile(meta, hasMeta);
    return;
  }
  FileTools tools;
  tools.copier = &copier_;
  tools.posix = &posix_;
  tools.log = &log_;
  FileOrder order;
  order.node = node_;
  order.path = wide;
  order.units = path_.wideLength();
  order.rootLength = root;
  order.meta = meta;
  order.hasMeta = hasMeta;
  order.wantIdentity = hasMeta && posix_.wantsFirst(meta);
  // The copier adds the extent lengths to outbytes itself.
  FileMade made = writeFile(tools, order);
  if (made.identified) {
    posix_.noteMade(meta, node_, wide, path_.wideLength(), made.dev, made.ino);
  }
}

void RestoreRun::restoreLink() {
  ++files_;
  waitForPath();
  // A worker makes the link unless looking up its metadata has something to report: that line
  // belongs after the link is made, and only if it is made.
  if (pipeline_.running() && posix_.recordIsQuiet(recordNumber_ - 1, fmt::modeLink)) {
    submitLink();
    return;
  }
  FileTools tools;
  tools.copier = &copier_;
  tools.posix = &posix_;
  tools.log = &log_;
  FileOrder order;
  order.node = node_;
  order.path = path_.wide();
  order.units = path_.wideLength();
  order.rootLength = path_.rootLength();
  order.link = true;
  LinkRecordLookup lookUp;
  lookUp.lookUp = &RestoreRun::linkRecord;
  lookUp.context = this;
  writeLink(tools, order, link_, lookUp);
}

bool RestoreRun::linkRecord(void* context, fmt::PosixRecord& meta) {
  RestoreRun& run = *static_cast<RestoreRun*>(context);
  return run.posix_.record(run.recordNumber_ - 1, fmt::modeLink, run.path_.wide(),
                           run.path_.wideLength(), run.node_.attr, run.node_.size(), meta);
}

void RestoreRun::submitLink() {
  FilePipeline::Slot& slot = nextSlot();
  FileOrder& order = slot.order;
  order.link = true;
  order.hasMeta = linkRecord(this, order.meta);  // writes no line (recordIsQuiet)
  pipeline_.submit(slot);
  log_.holdIn(&slot.after);
  lastOfPath_[slot.pathKey] = slot.sequence;
}

void RestoreRun::closeStreams() {
  os::close(content_);
  os::close(names_);
  os::close(nodes_);
  os::close(extents_);
  content_ = names_ = nodes_ = extents_ = os::File{};
}

void RestoreRun::finish() {
  takeBack(true);
  pipeline_.stop();
  if (frameCache_) frameCache_->stopAhead();
  if (nameReader_.failed() && !namesFailureLogged_) {
    log_.text("stream error: reading $fsnames failed: %s",
              log_.systemErrorText(nameReader_.readError()));
  }
  closeStreams();
  posix_.close();
  if (!log_.close()) {
    // The log itself could not be written out: the run cannot claim success.
    std::fprintf(stderr, "restore: writing $errors failed\n");
    log_.text("%s", "");  // counts as a line, so the exit code says incomplete
  }
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace restore
