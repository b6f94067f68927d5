// What a run shows a person: a progress line on a terminal for runs of many messages, and a summary.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "flow/flow_graph.hpp"
#include "histogram.hpp"

namespace flowhost {

struct Totals {
  std::atomic<long> messagesIn{0};
  std::atomic<long> messagesOut{0};
  std::atomic<long> failed{0};
  std::atomic<long long> bytesIn{0};
  std::atomic<long long> bytesOut{0};
  // From a queue.
  std::atomic<long> redelivered{0};
  std::atomic<long> deadLettered{0};
  std::atomic<long> rejected{0};
  std::atomic<long> reconnects{0}; // connections made again after a lost one
  // Held: times a thread held its messages because the sink or the host could not take them, and the
  // seconds spent so.
  std::atomic<long> holds{0};
  std::atomic<long long> heldNanoseconds{0};
  // What the run's connections met: seconds blocked by servers (ended blocks), connections blocked now,
  // and how long publisher confirms took.
  std::atomic<long long> blockedNanoseconds{0};
  std::atomic<int> blockedNow{0};
  // From a dictionary stream: dictionaries added to the folder, and those it refused (not dictionaries, a
  // name or an ID taken by other bytes).
  std::atomic<long> dictionariesAdded{0};
  std::atomic<long> dictionariesRefused{0};
  std::atomic<long> dictionariesRetrained{0}; // new dictionaries this run trained and put in use
  kiv::Histogram confirmSeconds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
};

// Whether the run's sources and sinks are connected, for a readiness probe.
class Health {
public:
  void starting(int threads) { unconnected_ = threads; }
  void connected(bool &once) {
    if (!once) --unconnected_;
    once = true;
  }
  void failing(const std::string &why) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++failing_;
    why_ = why;
  }
  void recovered() { --failing_; }
  // A thread holds its messages: the sink or the host cannot take them now.
  void holding(const std::string &why) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++holding_;
    held_ = why;
  }
  void released() { --holding_; }
  // A connection the server blocks from publishing (a memory or disk alarm): nothing leaves meanwhile.
  void blocked(bool on, const std::string &why) {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ += on ? 1 : -1;
    if (on) blockedWhy_ = why;
  }
  // "" when ready; otherwise why not.
  std::string notReady() const {
    if (failing_ > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      return why_;
    }
    if (blocked_ > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      return blockedWhy_;
    }
    if (holding_ > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      return "holding messages: " + held_;
    }
    return unconnected_ > 0 ? "connecting" : "";
  }

private:
  std::atomic<int> unconnected_{0};
  std::atomic<int> failing_{0};
  std::atomic<int> holding_{0};
  std::atomic<int> blocked_{0};
  mutable std::mutex mutex_;
  std::string why_;
  std::string held_;
  std::string blockedWhy_;
};

std::string humanBytes(long long bytes);
// Text from messages (names, headers, inserts) as it may be printed to a terminal: control characters,
// escape sequences among them, written \xNN (new lines too, unless `lines`).
std::string printable(const std::string &text, bool lines = false);

// A status line on a terminal, drawn once the run has lasted half a second and then at most ten times a
// second: messages done and failed, bytes in, and what the current message is doing, so that one large
// file shows progress too. Nothing when standard error is not a terminal.
class Progress {
public:
  explicit Progress(const Totals &totals);
  ~Progress();
  void reading(const std::filesystem::path &input, size_t done, size_t size);
  void evaluating(const std::string &label, size_t bytes); // a message's label: a path, or "delivery N"
  void finished();
  void clear();

private:
  void set(std::string current, bool newStep);
  void drawLocked(std::chrono::steady_clock::time_point now);
  const Totals &totals_;
  bool shown_;
  bool drawn_ = false;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string current_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point stepStarted_;
  std::chrono::steady_clock::time_point last_;
  std::thread ticker_; // redraws while one long message is in the codec
};

// The summary: messages in, out and failed, bytes in and out with the ratio, throughput, time, and
// what each node sent on.
void printSummary(FILE *out, const Totals &totals, double seconds, const Flow &flow);
// The same figures as one JSON object: messages, bytes, ratio, seconds, and per node what it sent on.
nlohmann::json summaryFields(const Totals &totals, double seconds, const Flow &flow);

} // namespace flowhost
