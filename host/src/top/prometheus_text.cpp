/*
 * Reads the Prometheus text format line by line into Samples. parsePrometheusText splits the text
 * on newlines, drops a trailing CR, skips blank lines and comments, and passes each remaining line
 * to parseLine. Lines that parseLine rejects are counted in unreadable. Samples::value and
 * Samples::all then search the vector from the start, in the order the lines came.
 */
#include "top/prometheus_text.hpp"

#include <cmath>
#include <cstdlib>

namespace flowhost {
namespace {

// Characters allowed in metric and label names; a digit is allowed anywhere except first.
bool nameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// One sample line; false when it is not one.
bool parseLine(const std::string &line, Sample &sample) {
  size_t i = 0;
  while (i < line.size() && nameChar(line[i], i == 0)) ++i;
  if (i == 0) return false;
  sample.name = line.substr(0, i);
  if (i < line.size() && line[i] == '{') {
    ++i;
    for (;;) {
      while (i < line.size() && (line[i] == ' ' || line[i] == ',')) ++i;
      if (i < line.size() && line[i] == '}') {
        ++i;
        break;
      }
      const size_t start = i;
      while (i < line.size() && nameChar(line[i], i == start)) ++i;
      // The key must be followed directly by =" with no spaces, so a="1" is read and a = "1"
      // rejects the line.
      if (i == start || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') return false;
      const std::string key = line.substr(start, i - start);
      i += 2;
      std::string value;
      for (;; ++i) {
        // A quote that is never closed rejects the whole line.
        if (i >= line.size()) return false;
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;
          value += line[i] == 'n' ? '\n' : line[i];
        } else {
          value += line[i];
        }
      }
      ++i;
      // A repeated key keeps its last value.
      sample.labels[key] = value;
    }
  }
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size()) return false;
  // The number ends at the next space, so a trailing timestamp is ignored; when there is no space,
  // find returns npos and substr takes the rest of the line.
  const std::string number = line.substr(i, line.find(' ', i) - i);
  char *end = nullptr;
  sample.value = std::strtod(number.c_str(), &end);
  // The whole token must be a number. NaN is rejected, while "+Inf" is accepted by strtod.
  return end != number.c_str() && *end == '\0' && !std::isnan(sample.value);
}

} // namespace

// The first sample that matches wins; an empty match returns the first sample with that name.
double Samples::value(const std::string &name, const std::map<std::string, std::string> &match, double otherwise) const {
  for (const Sample &sample : samples) {
    if (sample.name != name) continue;
    bool all = true;
    for (const auto &[key, wanted] : match) {
      const auto found = sample.labels.find(key);
      all = all && found != sample.labels.end() && found->second == wanted;
    }
    if (all) return sample.value;
  }
  return otherwise;
}

std::vector<const Sample *> Samples::all(const std::string &name) const {
  std::vector<const Sample *> found;
  for (const Sample &sample : samples)
    if (sample.name == name) found.push_back(&sample);
  return found;
}

Samples parsePrometheusText(const std::string &text) {
  Samples out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    Sample sample;
    if (parseLine(line, sample)) out.samples.push_back(std::move(sample));
    else ++out.unreadable;
  }
  return out;
}

} // namespace flowhost
