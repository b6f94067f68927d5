#include "files/input_source.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mapping/file_status.hpp"
#include "mapping/message_files.hpp"

namespace flowhost {
namespace {

namespace fs = std::filesystem;

std::string reason(int error) { return std::strerror(error); }

// Entries of one folder in name order: folders are walked, regular files and links to them are inputs,
// anything else (links to folders, FIFOs, devices, sockets) is left out, as the standard tools do.
std::vector<std::string> entriesOf(const fs::path &folder, std::string &error) {
  std::vector<std::string> names;
  std::error_code code;
  for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) names.push_back(it->path().filename().string());
  if (code) error = "cannot read the folder: " + code.message();
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace

InputSource::InputSource(const std::vector<std::string> &paths) : given_(paths) {
  for (const std::string &given : paths) {
    files::Status st{};
    if (given == "-" || files::statusOf(given, st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      std::error_code code;
      const fs::path canonical = fs::canonical(given, code);
      if (!code) givenFolders_.push_back(canonical);
    } else if (const auto identity = files::identityOf(given, st)) {
      givenFiles_.push_back(*identity);
    }
  }
}

std::optional<Input> InputSource::next() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Input> input = nextLocked();
  if (input) input->last = exhaustedLocked();
  return input;
}

bool InputSource::exhaustedLocked() const {
  for (const Folder &folder : folders_)
    if (folder.next < folder.names.size()) return false;
  return nextGiven_ == given_.size();
}

std::optional<Input> InputSource::nextLocked() {
  while (!folders_.empty()) {
    Folder &folder = folders_.back();
    if (folder.next == folder.names.size()) {
      folders_.pop_back();
      continue;
    }
    const std::string name = folder.names[folder.next++];
    const fs::path path = folder.path / name;
    const std::string outputName = folder.prefix.empty() ? name : folder.prefix + "/" + name;
    files::Status link{};
    if (files::linkStatusOf(path, link) != 0) return Input{path, outputName, "cannot read: " + reason(errno)};
    if (S_ISDIR(link.st_mode)) {
      if (skipped_ && files::identityOf(path, link) == skipped_) continue;
      std::string error;
      Folder inner{path, outputName, entriesOf(path, error), 0};
      if (!error.empty()) return Input{path, outputName, error};
      folders_.push_back(std::move(inner));
      continue;
    }
    files::Status target{};
    if (S_ISREG(link.st_mode) || (files::isLink(link) && files::statusOf(path, target) == 0 && S_ISREG(target.st_mode)))
      return Input{path, outputName, ""};
  }
  if (nextGiven_ == given_.size()) return std::nullopt;
  const std::string given = given_[nextGiven_++];
  if (given == "-") return Input{"-", "stdin", ""};
  files::Status st{};
  if (files::statusOf(given, st) != 0) {
    const int error = errno;
    return Input{given, fs::path(given).filename().string(),
                 error == ENOENT ? "does not exist" : "cannot read: " + reason(error)};
  }
  if (S_ISDIR(st.st_mode)) {
    std::string error;
    Folder folder{given, "", entriesOf(given, error), 0};
    if (!error.empty()) return Input{given, fs::path(given).filename().string(), error};
    folders_.push_back(std::move(folder));
    return nextLocked();
  }
  return Input{given, fs::path(given).filename().string(), ""};
}

void InputSource::skipFolder(const fs::path &folder) {
  files::Status st{};
  if (files::statusOf(folder, st) == 0 && S_ISDIR(st.st_mode)) skipped_ = files::identityOf(folder, st);
}

bool InputSource::isInput(const fs::path &file) const {
  files::Status st{};
  if (files::statusOf(file, st) != 0) return false;
  if (const auto identity = files::identityOf(file, st))
    for (const auto &given : givenFiles_)
      if (given == *identity) return true;
  std::error_code code;
  const fs::path canonical = fs::weakly_canonical(file, code);
  if (code) return false;
  for (const fs::path &folder : givenFolders_) {
    const auto [end, ignored] = std::mismatch(folder.begin(), folder.end(), canonical.begin(), canonical.end());
    if (end == folder.end()) return true;
  }
  return false;
}

InputData readInput(const Input &input, size_t limit, const std::function<void(size_t, size_t)> &progress) {
  const bool standard = input.standardInput();
  const int fd = standard ? STDIN_FILENO : files::openForReading(input.path);
  if (fd < 0) throw InputError("cannot open: " + reason(errno));
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) ::close(fd);
    }
  } closer{fd, !standard};

  InputData data;
  files::Status st{};
  if (files::statusOf(fd, st) != 0) throw InputError("cannot read: " + reason(errno));
  if (S_ISDIR(st.st_mode)) throw InputError("is a folder");
  data.regularFile = S_ISREG(st.st_mode);
  const std::string tooLarge = "larger than a byte array can hold (" + std::to_string(limit) + " bytes)";
  size_t expected = 0;
  if (data.regularFile) {
    data.mode = st.st_mode & 07777;
    data.modified = files::modifiedOf(st);
    if (static_cast<unsigned long long>(st.st_size) > limit) throw InputError(tooLarge);
    expected = static_cast<size_t>(st.st_size);
  }
  if (data.regularFile && !isTreeFile(input.path))
    if (auto mapped = MappedInput::map(fd, expected)) {
      data.bytes = HeapBytes::lent(mapped->bytes(), mapped);
      data.mapped = std::move(mapped);
      if (progress) progress(expected, expected);
      return data;
    }
  // One byte more than expected shows a file that grew; a stream grows geometrically.
  // Read straight into the block the message takes over, which nothing fills first.
  data.bytes.reserve(data.regularFile ? expected + 1 : 64 * 1024);
  size_t used = 0;
  for (;;) {
    if (used == data.bytes.capacity()) {
      if (used > limit) throw InputError(tooLarge);
      data.bytes.reserve(std::min(limit + 1, used + std::max(used, size_t{64 * 1024})));
    }
    const auto n = ::read(fd, data.bytes.data() + used, static_cast<unsigned>(std::min<size_t>(data.bytes.capacity() - used, size_t{8} << 20)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw InputError("cannot read: " + reason(errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > limit) throw InputError(tooLarge);
    if (progress) progress(used, expected);
  }
  data.bytes.setSize(used);
  return data;
}

} // namespace flowhost
