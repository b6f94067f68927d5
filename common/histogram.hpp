// A Prometheus histogram with fixed bucket bounds, safe to observe from many threads without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kiv {

class Histogram {
public:
  explicit Histogram(std::initializer_list<double> bounds) : bounds_(bounds), counts_(bounds.size() + 1) {}
  Histogram(const Histogram &) = delete;
  Histogram &operator=(const Histogram &) = delete;

  void observe(double value) {
    size_t bucket = 0;
    while (bucket < bounds_.size() && value > bounds_[bucket]) ++bucket;
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
  }
  // The text format's lines for `name` with `labels` ("" or `a="b",c="d"`): cumulative buckets, sum, count.
  std::string text(const std::string &name, const std::string &labels) const {
    std::string out;
    uint64_t total = 0;
    const std::string join = labels.empty() ? "" : labels + ",";
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      total += counts_[i].load(std::memory_order_relaxed);
      out += name + "_bucket{" + join + "le=\"" + (i < bounds_.size() ? number(bounds_[i]) : std::string("+Inf")) + "\"} " +
             std::to_string(total) + "\n";
    }
    const std::string braces = labels.empty() ? "" : "{" + labels + "}";
    out += name + "_sum" + braces + " " + number(sum_.load(std::memory_order_relaxed)) + "\n";
    out += name + "_count" + braces + " " + std::to_string(total) + "\n";
    return out;
  }
  uint64_t count() const {
    uint64_t total = 0;
    for (const auto &c : counts_) total += c.load(std::memory_order_relaxed);
    return total;
  }

  static std::string number(double value) {
    std::string text = std::to_string(value);
    while (text.size() > 1 && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
  }

private:
  std::vector<double> bounds_;
  std::vector<std::atomic<uint64_t>> counts_;
  std::atomic<double> sum_{0};
};

} // namespace kiv
