#include "running/messages/ended_evaluations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "mapping/file_status.hpp"

namespace flowhost {
namespace {

constexpr size_t kMostRead = size_t{4} << 20; // a notes file larger than this is not ours to trust whole
constexpr long kMostNotes = 100000;           // notes appended before the file is written whole again

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The notes of the processes before: C (a count carried over), B (an evaluation begun), E (ended),
// F (settled: forgotten). Each B without its E is a process that ended during it.
std::unordered_map<uint64_t, int> countsFrom(std::string_view text) {
  std::unordered_map<uint64_t, int> counts, open;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    char what = 0;
    uint64_t digest = 0;
    int count = 0;
    const int fields = std::sscanf(line.c_str(), "%c %" SCNx64 " %d", &what, &digest, &count);
    if (fields < 2) continue; // a line cut short by the end of a process
    if (what == 'C' && fields == 3 && count > 0) counts[digest] = count;
    else if (what == 'B') ++open[digest];
    else if (what == 'E' && open[digest] > 0) --open[digest];
    else if (what == 'F') counts.erase(digest), open.erase(digest);
  }
  for (const auto &[digest, begun] : open)
    if (begun > 0) counts[digest] += begun;
  return counts;
}

} // namespace

std::string EndedEvaluations::stateFolder() {
  const char *folders = std::getenv("STATE_DIRECTORY");
  if (folders == nullptr) return "";
  const std::string_view all(folders);
  return std::string(all.substr(0, all.find(':')));
}

EndedEvaluations::~EndedEvaluations() {
  if (fd_ >= 0) ::close(fd_);
}

bool EndedEvaluations::rewrite(const std::string &text) {
  if (!files::replaceWhole(path_, text)) return false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  notes_ = 0;
  return fd_ >= 0;
}

namespace {

std::string linesOf(char what, const std::unordered_map<uint64_t, int> &counts, bool withCount) {
  std::string text;
  char line[64];
  for (const auto &[digest, count] : counts)
    for (int i = 0; i < (withCount ? 1 : count); ++i) {
      if (withCount) std::snprintf(line, sizeof line, "%c %016" PRIx64 " %d\n", what, digest, count);
      else std::snprintf(line, sizeof line, "%c %016" PRIx64 "\n", what, digest);
      text += line;
    }
  return text;
}

} // namespace

void EndedEvaluations::open(const std::string &folder, RunContext &context) {
  if (folder.empty()) return;
  path_ = folder + "/under-way";
  const auto cannot = [&](const std::string &what) {
    context.say("warning", "run", "cannot keep " + path_ + " (" + what + ": " + std::strerror(errno) +
                                      "); a message that ends the process is not counted against it");
  };
  // Read whole, never through a link or from anything but a regular file.
  std::string text;
  const int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in >= 0) {
    struct stat status {};
    if (::fstat(in, &status) == 0 && S_ISREG(status.st_mode)) {
      text.resize(std::min<size_t>(static_cast<size_t>(status.st_size), kMostRead));
      const ssize_t n = ::read(in, text.data(), text.size());
      text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(in);
  } else if (errno != ENOENT) {
    return cannot("reading it");
  }
  counts_ = countsFrom(text);
  if (!rewrite(linesOf('C', counts_, true))) cannot("writing it");
}

int EndedEvaluations::of(uint64_t digest) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = counts_.find(digest);
  return found == counts_.end() ? 0 : found->second;
}

void EndedEvaluations::note(char what, uint64_t digest) {
  if (fd_ < 0) return;
  if (++notes_ > kMostNotes) { // written whole again: what is carried over and what is under way now
    rewrite(linesOf('C', counts_, true) + linesOf('B', open_, false));
    if (fd_ < 0) return;
  }
  char line[32];
  const int size = std::snprintf(line, sizeof line, "%c %016" PRIx64 "\n", what, digest);
  writeAll(fd_, std::string_view(line, static_cast<size_t>(size)));
}

void EndedEvaluations::begin(uint64_t digest) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++open_[digest];
  note('B', digest);
}

void EndedEvaluations::end(uint64_t digest) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto found = open_.find(digest); found != open_.end() && --found->second == 0) open_.erase(found);
  note('E', digest);
}

void EndedEvaluations::settled(uint64_t digest) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (counts_.erase(digest) == 0) return;
  note('F', digest);
}

} // namespace flowhost
