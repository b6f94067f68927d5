// The Prometheus text format as /metrics serves it, read into samples: a name, its labels and a value.
// Comments and lines that are not samples are passed over; what cannot be read is counted, never a crash.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace flowhost {

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Samples {
  std::vector<Sample> samples;
  size_t unreadable = 0; // lines that were neither comments nor samples

  // The value of the sample of `name` whose labels include `match`, or `otherwise`.
  double value(const std::string &name, const std::map<std::string, std::string> &match = {}, double otherwise = 0) const;
  // Every sample of `name`.
  std::vector<const Sample *> all(const std::string &name) const;
};

Samples parsePrometheusText(const std::string &text);

} // namespace flowhost
