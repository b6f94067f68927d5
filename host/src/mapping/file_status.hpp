// The few file-system calls whose POSIX and Windows forms differ, under one name each, below every folder
// that reads or writes files (the ends and the dictionaries alike): status with and without following a
// link, opening for reading and creating exclusively (binary on Windows) or without a name, times, a
// file's identity, and a file replaced whole.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace flowhost::files {

#if defined(_WIN32)
using Status = struct _stat64;
inline int statusOf(const std::filesystem::path &path, Status &st) { return _wstat64(path.c_str(), &st); }
inline int linkStatusOf(const std::filesystem::path &path, Status &st) { return _wstat64(path.c_str(), &st); }
inline int statusOf(int fd, Status &st) { return _fstat64(fd, &st); }
inline bool isLink(const Status &) { return false; } // the status above already follows links
inline timespec modifiedOf(const Status &st) { return {st.st_mtime, 0}; }
// Windows keeps a creation time in its place, which a rename keeps too: a file made by this run was
// made after the run started, either way.
inline timespec changedOf(const Status &st) { return {st.st_ctime, 0}; }
inline int openForReading(const std::filesystem::path &path) { return _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
inline int createExclusive(const std::filesystem::path &path) {
  return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
#else
using Status = struct stat;
inline int statusOf(const std::filesystem::path &path, Status &st) { return ::stat(path.c_str(), &st); }
inline int linkStatusOf(const std::filesystem::path &path, Status &st) { return ::lstat(path.c_str(), &st); }
inline int statusOf(int fd, Status &st) { return ::fstat(fd, &st); }
inline bool isLink(const Status &st) { return S_ISLNK(st.st_mode); }
inline timespec modifiedOf(const Status &st) { return st.st_mtim; }
inline timespec changedOf(const Status &st) { return st.st_ctim; }
inline int openForReading(const std::filesystem::path &path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }
inline int createExclusive(const std::filesystem::path &path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); // 0600 until it is whole
}
// `path` rewritten whole with `text`, put in place at once: a new file under a name no one can guess,
// made here (never through a link), renamed over it. False when it could not be (nothing changed then).
inline bool replaceWhole(const std::string &path, const std::string &text) {
  std::random_device random;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%08x%08x.new", random(), random());
  const std::string temporary = path + suffix;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}
#if defined(O_TMPFILE)
// A file without a name in `folder`, which gets one only once it is whole (nameUnnamed): one directory
// entry made instead of a temporary one made, then renamed. -1 where the file system or the system cannot
// (the name is given through /proc).
inline int createUnnamed(const std::filesystem::path &folder) {
  static const bool named = ::access("/proc/self/fd", X_OK) == 0;
  return named && !folder.empty() ? ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) : -1;
}
// Never replaces: EEXIST when `path` is there.
inline int nameUnnamed(int fd, const std::filesystem::path &path) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, link, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
}
#endif
#endif
#if defined(_WIN32) || !defined(O_TMPFILE)
inline int createUnnamed(const std::filesystem::path &) { return -1; }
inline int nameUnnamed(int, const std::filesystem::path &) {
  errno = ENOSYS;
  return -1;
}
#endif

// Which file a status is of: device and inode, or volume and file index on Windows (whose status has no
// inode numbers). Nothing when it cannot be told.
using Identity = std::pair<uint64_t, uint64_t>;
std::optional<Identity> identityOf(const std::filesystem::path &path, const Status &status);

} // namespace flowhost::files
