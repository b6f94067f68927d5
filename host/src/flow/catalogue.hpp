// Message catalogues: the texts of the message numbers that a plug-in raises or logs, read from
// <message source>.json beside the plug-in, and the operator's view of an exception or log entry.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cci_exception.hpp"

namespace flowhost {

class Catalogues {
public:
  void addDirectory(const std::filesystem::path &directory);
  // The number's text with its inserts in place (%1, %2 ...), or "" when no catalogue has it.
  std::string text(const std::string &source, uint32_t number, const std::vector<std::string> &inserts);
  // One line: the trace text, then the number and the catalogue's text in brackets.
  std::string summary(const cci::Diagnostic &diagnostic);
  // Several lines: number and text, trace text, inserts, where it was raised.
  std::string describe(const cci::Diagnostic &diagnostic, const char *kind);

private:
  const std::map<uint32_t, std::string> &load(const std::string &source);
  std::mutex mutex_;
  std::vector<std::filesystem::path> directories_;
  std::map<std::string, std::map<uint32_t, std::string>> loaded_;
};

} // namespace flowhost
