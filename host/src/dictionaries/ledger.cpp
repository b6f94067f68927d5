#include "dictionaries/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/file.h>
#include <unistd.h>
#else
#include <io.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>

#include "mapping/file_status.hpp"

namespace flowhost {
namespace {

constexpr const char *kOrigins = ".flowhost-origins";
constexpr const char *kUses = ".flowhost-uses";
// Notes larger than this are not ours to trust (planted, or grown by hand): they are named, not read.
constexpr long long kMostRead = 16 << 20;
// Past this size, the next note rewrites the file compacted first (one line a name or an ID).
constexpr long long kCompactAt = 1 << 20;

std::string pathOf(const std::string &folder, const char *file) { return (std::filesystem::path(folder) / file).string(); }

// The whole text of an open notes file; "" and why not in `problem`.
std::string readOpen(int fd, std::string &problem) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    problem = std::strerror(errno);
    return "";
  }
  if (!S_ISREG(status.st_mode)) {
    problem = "it is not a regular file";
    return "";
  }
  if (status.st_size > kMostRead) {
    problem = "it holds " + std::to_string(status.st_size) + " bytes, more than notes ever grow to";
    return "";
  }
  std::string text(static_cast<size_t>(status.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
#if defined(_WIN32)
    const int n = _read(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
#else
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n < 0) {
      problem = std::strerror(errno);
      return "";
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return text;
}

// Never through a link, never blocked by a FIFO, only from a regular file.
std::string readNotes(const std::string &folder, const char *file, std::string &problem) {
#if defined(_WIN32)
  const int fd = _open(pathOf(folder, file).c_str(), _O_RDONLY | _O_BINARY);
#else
  const int fd = ::open(pathOf(folder, file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
#endif
  if (fd < 0) {
    if (errno != ENOENT) problem = std::strerror(errno); // no notes yet is no problem
    return "";
  }
  std::string text = readOpen(fd, problem);
#if defined(_WIN32)
  _close(fd);
#else
  ::close(fd);
#endif
  return text;
}

#if !defined(_WIN32)

// Opens the notes file to append to: created in the folder when absent, never through a link or into a
// FIFO or device; -1 when it cannot be.
int openToAppend(const std::string &path) {
  // Read and write: its last byte and, to compact it, its text are read through the same descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

#endif

// One write of whole lines at the end of the file: lines of processes sharing the folder never interleave.
// A file grown past its bound is compacted first, under a lock the processes sharing the folder take.
// `compacted`: the file's text rewritten one line a name or an ID.
void append(const std::string &folder, const char *file, const std::string &lines, std::string (*compacted)(const std::string &)) {
  if (lines.empty()) return;
  const std::string path = pathOf(folder, file);
#if defined(_WIN32)
  (void)compacted; // no lock to compact under
  const int fd = _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, 0644);
  if (fd < 0) return;
  (void)_write(fd, lines.data(), static_cast<unsigned>(lines.size()));
  _close(fd);
#else
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = openToAppend(path);
    if (fd < 0) return; // notes are a courtesy: a folder that takes none loses nothing else
    ::flock(fd, LOCK_EX);
    struct stat opened {}, named {};
    // Another process compacted it meanwhile: this one is no longer the folder's.
    if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    if (opened.st_size > kMostRead) { // not ours to read: set aside whole, and the notes begin anew
      ::rename(path.c_str(), (path + ".too-large").c_str());
      ::close(fd);
      continue;
    }
    if (opened.st_size > kCompactAt) {
      std::string problem;
      const std::string text = readOpen(fd, problem);
      if (problem.empty() && files::replaceWhole(path, compacted(text) + lines)) {
        ::close(fd); // the lock goes with it; the lines are in the new file
        return;
      }
    }
    // A file that does not end a line (cut short, or not ours) must not swallow the first of these.
    char last = '\n';
    const bool cut = opened.st_size > 0 && ::pread(fd, &last, 1, opened.st_size - 1) == 1 && last != '\n';
    const std::string whole = cut ? "\n" + lines : lines;
    (void)!::write(fd, whole.data(), whole.size());
    ::close(fd);
    return;
  }
#endif
}

std::map<std::string, std::string> originsOf(const std::string &text) {
  std::map<std::string, std::string> origins;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && tab > 0) origins[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return origins;
}

std::map<unsigned, DictionaryUses> usesOf(const std::string &text) {
  std::map<unsigned, DictionaryUses> uses;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long id = 0;
    long long messages = 0, bytes = 0;
    char end = 0;
    if (std::sscanf(line.c_str(), "%llu\t%lld\t%lld%c", &id, &messages, &bytes, &end) != 3 || id == 0 || id > 0xFFFFFFFFull ||
        messages < 0 || bytes < 0)
      continue; // a line cut short, or not ours
    DictionaryUses &use = uses[static_cast<unsigned>(id)];
    // Summed without overflow, whatever the lines say (a count that large is wrong anyway).
    const long most = std::numeric_limits<long>::max();
    use.messages = messages > most - use.messages ? most : use.messages + static_cast<long>(messages);
    use.bytes = bytes > std::numeric_limits<long long>::max() - use.bytes ? std::numeric_limits<long long>::max() : use.bytes + bytes;
  }
  return uses;
}

std::string usesLines(const std::map<unsigned, DictionaryUses> &uses) {
  std::string lines;
  for (const auto &[id, use] : uses) lines += std::to_string(id) + '\t' + std::to_string(use.messages) + '\t' + std::to_string(use.bytes) + '\n';
  return lines;
}

std::string compactedOrigins(const std::string &text) {
  std::string lines;
  for (const auto &[name, origin] : originsOf(text)) lines += name + '\t' + origin + '\n';
  return lines;
}

std::string compactedUses(const std::string &text) { return usesLines(usesOf(text)); }

} // namespace

void noteOrigin(const std::string &folder, const std::string &name, const std::string &origin) {
  std::string line = name + '\t' + origin;
  for (char &c : line)
    if (c == '\n' || c == '\r') c = ' ';
  append(folder, kOrigins, line + '\n', compactedOrigins);
}

void noteUses(const std::string &folder, const std::map<unsigned, DictionaryUses> &uses) { append(folder, kUses, usesLines(uses), compactedUses); }

std::map<std::string, std::string> originsIn(const std::string &folder, std::string *problem) {
  std::string why;
  std::map<std::string, std::string> origins = originsOf(readNotes(folder, kOrigins, why));
  if (problem != nullptr && !why.empty()) *problem = pathOf(folder, kOrigins) + " cannot be read (" + why + ")";
  return origins;
}

std::map<unsigned, DictionaryUses> usesIn(const std::string &folder, std::string *problem) {
  std::string why;
  std::map<unsigned, DictionaryUses> uses = usesOf(readNotes(folder, kUses, why));
  if (problem != nullptr && !why.empty()) *problem = pathOf(folder, kUses) + " cannot be read (" + why + ")";
  return uses;
}

} // namespace flowhost
