// Holding what the sink or the host cannot take now: the refused step is tried again with pauses growing
// from 0.1 s to 1.6 s while it keeps refusing (so that a sink with room again is tried within 2 s), without
// a time limit (or within the bound of a run that is to end),
// until it passes or the run is stopped. One line says so when a hold begins and one when it ends; while
// it lasts the run is not ready, naming the reason.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "running/failures.hpp"
#include "running/interruption.hpp"
#include "running/report.hpp"

namespace flowhost {

// The run was stopped while messages were held: they go back to their source unsettled.
struct StoppedWhileHolding : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A run that is to end (it ends when idle) held messages longer than its bound: they go back to their
// source unsettled, and the run ends saying so.
struct HeldTooLong : StoppedWhileHolding {
  using StoppedWhileHolding::StoppedWhileHolding;
};

class Hold {
public:
  static constexpr std::chrono::milliseconds kLongestPause{1600};
  using Say = std::function<void(const char *level, const std::string &)>;
  // `boundSeconds` > 0: a hold that lasts longer ends in HeldTooLong (a run that is to end does not
  // wait for ever).
  Hold(Totals &totals, Health &health, Say say, double boundSeconds = 0)
      : totals_(totals), health_(health), say_(std::move(say)), bound_(boundSeconds) {}
  ~Hold() { release(); }
  Hold(const Hold &) = delete;
  Hold &operator=(const Hold &) = delete;

  // Runs `step` until it passes: each CannotTakeNow it raises is waited out. Throws StoppedWhileHolding
  // when the run is asked to stop meanwhile; whatever else `step` throws goes through.
  template <class Step> auto operator()(Step &&step) -> decltype(step()) {
    for (;;) {
      try {
        if constexpr (std::is_void_v<decltype(step())>) {
          step();
          release();
          return;
        } else {
          auto result = step();
          release();
          return result;
        }
      } catch (const CannotTakeNow &refused) {
        wait(refused.what());
      }
    }
  }
  bool holding() const { return on_; }

private:
  void wait(const std::string &why) {
    if (!on_) {
      on_ = true;
      since_ = std::chrono::steady_clock::now();
      ++totals_.holds;
      health_.holding(why);
      say_("warning", why + "; holding the messages under way (not acknowledged, not dead-lettered) and trying again");
    }
    if (bound_ > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count() >= bound_) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", bound_);
      release("gave up after holding for ");
      throw HeldTooLong(why + "; held longer than the " + seconds + " s a run that ends when idle waits (--retry)");
    }
    // In slices, so that a stop is seen at once.
    auto resume = std::chrono::steady_clock::now() + pause_;
    if (bound_ > 0) resume = std::min(resume, since_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bound_)));
    while (std::chrono::steady_clock::now() < resume) {
      if (interruption::stopRequested() != 0) stopped(why);
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(resume - std::chrono::steady_clock::now(),
                                                                               std::chrono::milliseconds(50)));
    }
    if (interruption::stopRequested() != 0) stopped(why);
    pause_ = std::min(pause_ * 2, kLongestPause);
  }
  [[noreturn]] void stopped(const std::string &why) {
    release("stopped after holding for "); // nothing was taken: the messages go back unsettled
    throw StoppedWhileHolding(why);
  }
  void release(const char *said = "taken again after holding for ") {
    pause_ = std::chrono::milliseconds(100);
    if (!on_) return;
    on_ = false;
    const auto held = std::chrono::steady_clock::now() - since_;
    totals_.heldNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(held).count();
    health_.released();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(held).count());
    say_("info", std::string(said) + seconds + " s");
  }

  Totals &totals_;
  Health &health_;
  Say say_;
  double bound_;
  bool on_ = false;
  std::chrono::steady_clock::time_point since_{};
  std::chrono::milliseconds pause_{100};
};

} // namespace flowhost
