// What a run shows a person: a progress line on a terminal for runs of many messages, and a summary.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "flow.hpp"

namespace flowhost {

struct Totals {
  std::atomic<long> messagesIn{0};
  std::atomic<long> messagesOut{0};
  std::atomic<long> failed{0};
  std::atomic<long long> bytesIn{0};
  std::atomic<long long> bytesOut{0};
};

std::string humanBytes(long long bytes);

class Progress {
public:
  Progress(long total, const Totals &totals);
  ~Progress();
  void tick(); // after each message; redraws at most ten times a second
  void clear();

private:
  long total_;
  const Totals &totals_;
  bool shown_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_;
};

// The summary: messages in, out and failed, bytes in and out with the ratio, throughput, time, and
// what each node sent on.
void printSummary(FILE *out, const Totals &totals, double seconds, const Flow &flow);

} // namespace flowhost
