#include "dictionaries/ledger.hpp"

#include <fcntl.h>
#if !defined(_WIN32)
#include <unistd.h>
#else
#include <io.h>
#endif

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <sstream>

namespace flowhost {
namespace {

constexpr const char *kOrigins = ".flowhost-origins";
constexpr const char *kUses = ".flowhost-uses";
// Notes beyond this are not read: a folder's notes cannot exhaust memory.
constexpr std::streamsize kMostRead = 16 << 20;

// One write of whole lines at the end of the file: lines of processes sharing the folder never interleave.
void append(const std::string &folder, const char *file, const std::string &lines) {
  if (lines.empty()) return;
  const std::string path = (std::filesystem::path(folder) / file).string();
#if defined(_WIN32)
  const int fd = _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, 0644);
  if (fd < 0) return;
  (void)_write(fd, lines.data(), static_cast<unsigned>(lines.size()));
  _close(fd);
#else
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return; // notes are a courtesy: a folder that takes none loses nothing else
  (void)!write(fd, lines.data(), lines.size());
  close(fd);
#endif
}

std::string readAll(const std::string &folder, const char *file) {
  std::ifstream in(std::filesystem::path(folder) / file, std::ios::binary);
  std::string text(static_cast<size_t>(kMostRead), '\0');
  in.read(text.data(), kMostRead);
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

} // namespace

void noteOrigin(const std::string &folder, const std::string &name, const std::string &origin) {
  std::string line = name + '\t' + origin;
  for (char &c : line)
    if (c == '\n' || c == '\r') c = ' ';
  append(folder, kOrigins, line + '\n');
}

void noteUses(const std::string &folder, const std::map<unsigned, DictionaryUses> &uses) {
  std::string lines;
  for (const auto &[id, use] : uses) lines += std::to_string(id) + '\t' + std::to_string(use.messages) + '\t' + std::to_string(use.bytes) + '\n';
  append(folder, kUses, lines);
}

std::map<std::string, std::string> originsIn(const std::string &folder) {
  std::map<std::string, std::string> origins;
  std::istringstream lines(readAll(folder, kOrigins));
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && tab > 0) origins[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return origins;
}

std::map<unsigned, DictionaryUses> usesIn(const std::string &folder) {
  std::map<unsigned, DictionaryUses> uses;
  std::istringstream lines(readAll(folder, kUses));
  for (std::string line; std::getline(lines, line);) {
    unsigned long long id = 0;
    long long messages = 0, bytes = 0;
    char end = 0;
    if (std::sscanf(line.c_str(), "%llu\t%lld\t%lld%c", &id, &messages, &bytes, &end) != 3 || id == 0 || id > 0xFFFFFFFFull ||
        messages < 0 || bytes < 0)
      continue; // a line cut short, or not ours
    DictionaryUses &use = uses[static_cast<unsigned>(id)];
    use.messages += static_cast<long>(messages);
    use.bytes += bytes;
  }
  return uses;
}

} // namespace flowhost
