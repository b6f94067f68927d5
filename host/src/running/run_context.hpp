// What the parts of one run share, handed to every end when it is made rather than reached for as
// globals: the counters that the summary and /metrics both read, readiness, whether the run is asked to
// stop, and how a part says something while the run's status line may be drawn.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "running/report.hpp"

namespace flowhost {

class RunContext {
public:
  using Speaker = std::function<void(const char *level, const char *event, const std::string &line)>;

  Totals totals;
  Health health;

  // Whether the run is asked to stop: a signal to a graceful run, or stop().
  bool stopping() const;
  void stop() { stopped_ = true; }
  // The signal that asked the run to stop, or 0.
  int stopSignal() const;
  // A line from any thread: through the runner while it runs (it clears the status line first),
  // straight to standard error before and after.
  void say(const char *level, const char *event, const std::string &line) const;
  // The runner's way of saying lines, for as long as it runs; null afterwards.
  void speakThrough(Speaker speaker);

private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  Speaker speaker_;
};

} // namespace flowhost
