#include "cli/secrets.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli/commands.hpp"
#include "mapping/file_status.hpp"

namespace flowhost {
namespace {

constexpr size_t kMostSecretBytes = 4096;

} // namespace

std::optional<std::string> readSecret(const std::string &file, const std::string &base) {
  if (file.empty()) {
    if (const char *fromEnvironment = std::getenv("FLOWHOST_AMQP_PASSWORD"); fromEnvironment != nullptr && *fromEnvironment != '\0')
      return std::string(fromEnvironment);
    return std::nullopt;
  }
  std::filesystem::path path = file;
  if (const char *credentials = std::getenv("CREDENTIALS_DIRECTORY"); credentials != nullptr && path.is_relative() &&
                                                                      std::filesystem::exists(std::filesystem::path(credentials) / path))
    path = std::filesystem::path(credentials) / path;
  else if (path.is_relative())
    path = std::filesystem::path(base) / path;
  // A regular file of a few KiB at most: not a FIFO (which would block the start for ever) nor a device
  // (/dev/zero would be read without end). Opened without blocking, then checked on the descriptor.
  const std::string shown = path.string();
#if defined(_WIN32)
  const int fd = files::openForReading(path);
#else
  const int fd = ::open(shown.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
#endif
  if (fd < 0) throw UsageError("cannot read the password file " + shown + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  files::Status st{};
  if (files::statusOf(fd, st) != 0 || !S_ISREG(st.st_mode)) throw UsageError("the password file " + shown + " is not a regular file");
  std::string secret(kMostSecretBytes + 1, '\0');
  size_t used = 0;
  for (;;) {
    const auto n = ::read(fd, secret.data() + used, secret.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UsageError("cannot read the password file " + shown + ": " + std::strerror(errno));
    if (n == 0 || (used += static_cast<size_t>(n)) == secret.size()) break;
  }
  if (used > kMostSecretBytes) throw UsageError("the password file " + shown + " holds more than " + std::to_string(kMostSecretBytes) + " bytes");
  secret.resize(used);
  secret.resize(std::min(secret.find('\n'), secret.size())); // its first line
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) throw UsageError("the password file " + shown + " holds no password on its first line");
  return secret;
}

} // namespace flowhost
