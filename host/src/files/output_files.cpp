#include "files/output_files.hpp"

#if defined(_WIN32)
#include <sys/utime.h>
#endif
#include "windows_headers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "mapping/file_status.hpp"
#include "running/failures.hpp"
#include "running/interruption.hpp"

namespace flowhost {
namespace {

namespace fs = std::filesystem;

std::string reason(int error) { return std::strerror(error); }

constexpr size_t kWriteStep = size_t{8} << 20;

bool writeWhole(int fd, const char *bytes, size_t size) {
  while (size > 0) {
    // In steps: one write of a whole large message is much slower in the kernel than steps of a few MiB.
    const auto n = ::write(fd, bytes, static_cast<unsigned>(std::min<size_t>(size, kWriteStep)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string randomSuffix() {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string suffix(8, 'x');
  for (char &c : suffix) c = kLetters[generator() % (sizeof kLetters - 1)];
  return suffix;
}

#if !defined(_WIN32)
// Opens `path` and syncs it with `sync` (the file, or its whole file system); what fails is not durable
// yet: the messages are held, and the sync is tried again.
void syncOrHold(const char *path, int flags, int (*sync)(int), const std::string &what) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0 && sync(fd) != 0) error = errno;
  if (fd >= 0) ::close(fd);
  if (error != 0) throw CannotTakeNow(what + ": " + reason(error));
}
#endif

bool notBefore(const timespec &a, const timespec &b) { return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec); }

} // namespace

OutputFiles::Staged::Staged(Staged &&other) noexcept
    : target(std::move(other.target)), temporary(std::move(other.temporary)), unnamed(other.unnamed), size(other.size),
      slot(other.slot), published(other.published) {
  other.temporary.clear();
  other.unnamed = -1;
  other.slot = -1;
}

OutputFiles::Staged::~Staged() { // whatever did not make it into place goes (a file without a name by itself)
  if (unnamed >= 0) ::close(unnamed);
  if (!temporary.empty() && !published) ::unlink(temporary.c_str());
  interruption::untrack(slot);
}

template <class Make> int OutputFiles::temporaryName(Staged &staged, Make &&make) {
  // The temporary name stays within a file name's length whatever the target's. It is tracked before
  // the file exists, so an interruption at any moment finds every file this run made.
  std::string hidden = ".";
  hidden += staged.target.filename().string().substr(0, 200);
  const std::string stem = (staged.target.parent_path() / hidden).string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    staged.temporary = stem + ".flowhost-" + randomSuffix();
    staged.slot = interruption::track(staged.temporary.c_str());
    const int made = make(staged.temporary);
    if (made >= 0) return made;
    const int error = errno;
    interruption::untrack(staged.slot);
    staged.slot = -1;
    staged.temporary.clear();
    errno = error;
    if (error != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// A failure of the host rather than of the message is raised to be held; any other is the message's.
// Besides the host's resources, the output folder's own state is no message's fault: read-only (as a
// file system turns after an I/O error), not writable, gone or replaced; it is held until the operator
// mends it (a folder that is gone is not made again behind the operator's back).
std::string OutputFiles::failure(std::string what, int error) const {
  what += ": ";
  what += reason(error);
  const bool folderState = error == EROFS || error == EACCES || error == EPERM || error == ENOENT || error == ENOTDIR;
  if (hold_ && (hostCannotTakeNow(error) || folderState)) throw CannotTakeNow(what);
  return what;
}

OutputFiles::OutputFiles(fs::path folder, bool force, IsInput isInput, bool sync, bool hold)
    : folder_(std::move(folder)), force_(force), sync_(sync), hold_(hold), isInput_(std::move(isInput)) {
  // The clock the kernel stamps file times with: a file changed after this moment never looks older.
  // (A file changed in the same tick just before the run looks newer, and is then kept: the safe side.)
#if defined(_WIN32)
  started_ = {std::time(nullptr), 0}; // whole seconds, as the creation times it is compared with
#else
  clock_gettime(CLOCK_REALTIME_COARSE, &started_);
#endif
  umask_ = ::umask(0); // read once, before any thread: umask can only be read by setting it
  ::umask(umask_);
}

std::string OutputFiles::stage(const Leaving &output, const InputTraits &from, Staged &staged, bool unnamed) {
  staged.target = folder_ / output.name;
  std::error_code code;
  if (staged.target.parent_path() != folder_) fs::create_directories(staged.target.parent_path(), code); // the folder itself exists
  if (code) return failure("cannot make the folder " + staged.target.parent_path().string(), code.value());

  int fd = unnamed ? files::createUnnamed(staged.target.parent_path()) : -1;
  if (fd < 0) fd = temporaryName(staged, [](const std::string &name) { return files::createExclusive(name); });
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST) return "cannot create a file beside " + staged.target.string() + ": every temporary name was taken";
    return failure("cannot create a file beside " + staged.target.string(), error);
  }
  const std::string_view content = output.content();
  staged.size = content.size();
  bool ok = writeWhole(fd, content.data(), content.size());
  int error = ok ? 0 : errno;
  // The input's mode and time carry over; a stream's output gets the usual mode for new files. (Windows:
  // the time, set once the file is closed.)
#if !defined(_WIN32)
  if (ok) {
    ok = ::fchmod(fd, from.regularFile ? static_cast<mode_t>(from.mode) : (0666 & ~umask_)) == 0;
    if (ok && from.regularFile) {
      const timespec times[2] = {{0, UTIME_OMIT}, from.modified};
      ok = ::futimens(fd, times) == 0;
    }
    if (!ok) error = errno;
  }
#endif
#if defined(_WIN32) // no sync of a whole file system there: each file on its own
  if (ok && sync_ && ::_commit(fd) != 0) {
    ok = false;
    error = errno;
  }
#endif
  if (ok && staged.temporary.empty()) { // without a name: kept open until publish names it
    staged.unnamed = fd;
    return "";
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
#if defined(_WIN32)
  if (ok && from.regularFile) {
    __utimbuf64 times{from.modified.tv_sec, from.modified.tv_sec};
    ok = _wutime64(fs::path(staged.temporary).c_str(), &times) == 0;
    if (!ok) error = errno;
  }
#endif
  if (!ok) return failure("cannot write " + staged.target.string(), error);
  return "";
}

std::string OutputFiles::publish(Staged &staged) {
  // Without --force the rename never replaces: a file that appeared meanwhile (another message of this
  // run, another program) makes this message fail instead.
#if defined(_WIN32)
  // A move without MOVEFILE_REPLACE_EXISTING never replaces.
  if (MoveFileExW(fs::path(staged.temporary).c_str(), staged.target.c_str(), 0) != 0) {
    staged.published = true;
    return "";
  }
  const DWORD moveError = GetLastError();
  int error = moveError == ERROR_ALREADY_EXISTS || moveError == ERROR_FILE_EXISTS ? EEXIST : EIO;
#else
  if (staged.unnamed >= 0) {
    if (files::nameUnnamed(staged.unnamed, staged.target) == 0) {
      staged.published = true;
      if (::close(std::exchange(staged.unnamed, -1)) == 0) return "";
      const int error = errno;
      ::unlink(staged.target.c_str());
      staged.published = false;
      return failure("cannot write " + staged.target.string(), error);
    }
    if (const int error = errno; error != EEXIST) return failure("cannot put " + staged.target.string() + " in place", error);
    // The target is there: named beside it, the file can replace it in one rename, as any staged one.
    const int unnamed = staged.unnamed;
    if (temporaryName(staged, [unnamed](const std::string &name) { return files::nameUnnamed(unnamed, name); }) < 0) {
      const int error = errno;
      if (error == EEXIST) return "cannot create a file beside " + staged.target.string() + ": every temporary name was taken";
      return failure("cannot create a file beside " + staged.target.string(), error);
    }
    ::close(std::exchange(staged.unnamed, -1));
  }
  if (::renameat2(AT_FDCWD, staged.temporary.c_str(), AT_FDCWD, staged.target.c_str(), RENAME_NOREPLACE) == 0) {
    staged.published = true;
    return "";
  }
  int error = errno;
#endif
  if (error == EINVAL || error == ENOSYS) { // a file system without it: a hard link does not replace either
    std::error_code linked;
    fs::create_hard_link(staged.temporary, staged.target, linked);
    if (!linked) {
      ::unlink(staged.temporary.c_str());
      staged.published = true;
      return "";
    }
    error = linked.value();
  }
  if (error != EEXIST) return failure("cannot put " + staged.target.string() + " in place", error);
  files::Status existing{};
  const bool known = files::linkStatusOf(staged.target, existing) == 0;
  if (known && S_ISDIR(existing.st_mode)) return staged.target.string() + " is a folder"; // --force would not help
  // The output of an input without an extension to drop is named as the input: only another folder helps.
  const bool isAnInput = known && isInput_ && isInput_(staged.target);
  if (isAnInput) return "its output " + staged.target.string() + " would replace an input of this run (name another folder with -o)";
  if (!force_) return staged.target.string() + " exists (--force replaces it)";
  if (known) {
    if (notBefore(files::changedOf(existing), started_))
      return "its output " + staged.target.string() + " would replace a file written earlier in this run";
  }
#if defined(_WIN32)
  if (MoveFileExW(fs::path(staged.temporary).c_str(), staged.target.c_str(), MOVEFILE_REPLACE_EXISTING) == 0)
    return "cannot put " + staged.target.string() + " in place: error " + std::to_string(GetLastError());
#else
  if (::rename(staged.temporary.c_str(), staged.target.c_str()) != 0)
    return "cannot put " + staged.target.string() + " in place: " + reason(errno);
#endif
  staged.published = true;
  return "";
}

std::string OutputFiles::writeAll(const std::vector<Leaving> &outputs, const InputTraits &from, std::vector<Waiting> &waiting,
                                  const std::string &origin) {
  if (toStandardOutput()) {
    std::lock_guard<std::mutex> lock(standardOutput_);
    for (const Leaving &output : outputs)
      if (!writeWhole(STDOUT_FILENO, output.content().data(), output.content().size()))
        return std::string("cannot write to standard output: ") + reason(errno);
    return "";
  }
  // A message's one output, put in place at once, is written without a name where the file system can
  // (one directory entry made, none renamed); synced runs and several outputs keep theirs named while
  // they wait, so that they hold no descriptors.
  const bool unnamed = !sync_ && outputs.size() == 1;
  std::vector<Staged> staged(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i)
    if (std::string why = stage(outputs[i], from, staged[i], unnamed); !why.empty()) return why;
  if (sync_) { // put in place once they are on the disk
    waiting.push_back({origin, std::move(staged)});
    return "";
  }
  return publishAll(staged, false);
}

namespace {

// Removes what of one message's files is in place (its message fails, or comes again).
void takeBack(std::vector<OutputFiles::Staged> &staged) {
  for (OutputFiles::Staged &file : staged)
    if (file.published) {
      std::error_code ignored;
      fs::remove(file.target, ignored);
      file.published = false;
    }
}

} // namespace

std::string OutputFiles::publishAll(std::vector<Staged> &staged, bool heldAgain) {
  if (!heldAgain) interruption::naming(); // the message is counted finished with its outputs in place
  for (Staged &file : staged) {
    if (file.published) continue; // put in place by a call cut short
    std::string why;
    try {
      why = publish(file);
    } catch (const CannotTakeNow &) {
      // Written again from the message (put is asked again), or put in place from here (heldAgain).
      if (!heldAgain) {
        takeBack(staged);
        interruption::release();
      }
      throw;
    }
    if (why.empty()) continue;
    takeBack(staged);
    return why;
  }
  return "";
}

std::pair<long, long long> OutputFiles::putInPlace(std::vector<Waiting> &waiting, std::vector<std::pair<std::string, std::string>> &refused) {
  if (waiting.empty()) return {0, 0};
  syncData(waiting);
  // Messages leave `waiting` only once their folders are synced too: a call cut short by CannotTakeNow
  // finds them again, what is in place marked so.
  for (Waiting &message : waiting)
    if (std::string why = publishAll(message.files, true); !why.empty()) {
      refused.emplace_back(message.origin, why);
      message.files.clear();
    }
  syncFolders(waiting);
  long files = 0;
  long long bytes = 0;
  for (const Waiting &message : waiting)
    for (const Staged &file : message.files) {
      ++files;
      bytes += static_cast<long long>(file.size);
    }
  waiting.clear();
  return {files, bytes};
}

void OutputFiles::forget(std::vector<Waiting> &waiting) {
  for (Waiting &message : waiting) takeBack(message.files); // its message comes again and is written again
  waiting.clear();                                            // and the temporary files go
}

void OutputFiles::syncData(const std::vector<Waiting> &waiting) const {
#if !defined(_WIN32) // Windows: each file was committed as it was written
  // One sync of each file system written to: the data of every waiting file reaches the disk before any
  // of them is renamed into place.
  std::vector<dev_t> synced;
  for (const Waiting &message : waiting)
    for (const Staged &file : message.files) {
      if (file.published || file.temporary.empty()) continue;
      files::Status status{};
      if (files::linkStatusOf(file.temporary, status) != 0) continue; // gone: its rename will say so
      if (std::find(synced.begin(), synced.end(), status.st_dev) != synced.end()) continue;
      syncOrHold(file.temporary.c_str(), 0, ::syncfs, "cannot sync the files written to " + file.target.parent_path().string());
      synced.push_back(status.st_dev);
    }
#else
  (void)waiting;
#endif
}

void OutputFiles::syncFolders(const std::vector<Waiting> &done) const {
#if !defined(_WIN32) // NTFS makes a rename durable with the file
  std::vector<fs::path> folders;
  for (const Waiting &message : done)
    for (const Staged &file : message.files)
      if (std::find(folders.begin(), folders.end(), file.target.parent_path()) == folders.end()) folders.push_back(file.target.parent_path());
  for (const fs::path &folder : folders) syncOrHold(folder.c_str(), O_DIRECTORY, ::fsync, "cannot sync the folder " + folder.string());
#else
  (void)done;
#endif
}

} // namespace flowhost
