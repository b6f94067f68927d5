#include "cli/secrets.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/commands.hpp"

namespace flowhost {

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
  std::ifstream in(path, std::ios::binary);
  std::string secret;
  if (!in || !std::getline(in, secret)) throw UsageError("cannot read the password file " + path.string());
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return secret;
}

} // namespace flowhost
