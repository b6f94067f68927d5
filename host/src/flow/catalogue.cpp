#include "flow/catalogue.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

namespace flowhost {

void Catalogues::addDirectory(const std::filesystem::path &directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  directories_.push_back(directory);
}

const std::map<uint32_t, std::string> &Catalogues::load(const std::string &source) {
  auto found = loaded_.find(source);
  if (found != loaded_.end()) return found->second;
  std::map<uint32_t, std::string> texts;
  for (const auto &directory : directories_) {
    std::ifstream in(directory / (source + ".json"));
    if (!in) continue;
    const nlohmann::json catalogue = nlohmann::json::parse(in, nullptr, false);
    if (catalogue.is_discarded() || !catalogue.contains("messages")) continue;
    for (const auto &[code, message] : catalogue["messages"].items())
      if (message.is_string()) texts[static_cast<uint32_t>(std::stoul(code))] = message.get<std::string>();
    break;
  }
  return loaded_.emplace(source, std::move(texts)).first->second;
}

std::string Catalogues::text(const std::string &source, uint32_t number, const std::vector<std::string> &inserts) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto &texts = load(source);
  const auto found = texts.find(number & 0xFFFFu); // both flavours: with severity bits or bare
  if (found == texts.end()) return "";
  std::string text;
  const std::string &pattern = found->second;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      const size_t index = static_cast<size_t>(pattern[++i] - '1');
      text += index < inserts.size() ? inserts[index] : "";
    } else {
      text += pattern[i];
    }
  }
  return text;
}

std::string Catalogues::summary(const cci::Diagnostic &d) {
  char number[32];
  std::snprintf(number, sizeof number, d.number > 0xFFFF ? "0x%08X" : "%u", d.number);
  const std::string text = this->text(d.messageSourceUtf8(), d.number, d.inserts);
  return d.traceText + " (" + number + ", " + (text.empty() ? "no catalogue text" : text) + ")";
}

std::string Catalogues::describe(const cci::Diagnostic &d, const char *kind) {
  char number[32];
  std::snprintf(number, sizeof number, d.number > 0xFFFF ? "0x%08X" : "%u", d.number);
  const std::string source = d.messageSourceUtf8();
  std::string text = this->text(source, d.number, d.inserts);
  std::string out = std::string("  ") + kind + " " + number + (source.empty() ? "" : " " + source) + ": " +
                    (text.empty() ? "(no catalogue text)" : text) + "\n";
  out += "    trace:   " + d.traceText + "\n";
  if (!d.inserts.empty()) {
    out += "    inserts:";
    for (const std::string &insert : d.inserts) out += " \"" + insert + "\"";
    out += "\n";
  }
  out += "    raised:  " + d.function + " in " + d.file + ", line " + std::to_string(d.line) + " (type " + std::to_string(d.type) + ")\n";
  return out;
}

} // namespace flowhost
