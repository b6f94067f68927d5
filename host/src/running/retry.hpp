// Trying a lost connection again: pauses of 0.1 s growing to 5 s, for at most a given time from the first
// failure in a row; then QueueGaveUp.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <functional>

namespace flowhost {

// The connection could not be made again within the retry time.
struct QueueGaveUp : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Retry {
public:
  using Say = std::function<void(const std::string &)>;
  Retry(double limitSeconds, Say say) : limit_(limitSeconds), say_(std::move(say)) {}
  bool failing() const { return failing_; }
  // Says so the first time in a row, waits, and throws QueueGaveUp once the time is up.
  void failed(const std::string &why) {
    if (!failing_) {
      failing_ = true;
      since_ = std::chrono::steady_clock::now();
      char limit[32];
      std::snprintf(limit, sizeof limit, "%g", limit_);
      say_(why + "; connecting again for up to " + limit + " s");
    }
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count() >= limit_)
      throw QueueGaveUp(why + " (gave up after " + std::to_string(static_cast<long>(limit_)) + " s of trying again)");
    std::this_thread::sleep_for(pause_);
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds(5000));
  }
  void succeeded() {
    if (failing_) say_("connected again");
    failing_ = false;
    pause_ = std::chrono::milliseconds(100);
  }

private:
  double limit_;
  Say say_;
  bool failing_ = false;
  std::chrono::steady_clock::time_point since_{};
  std::chrono::milliseconds pause_{100};
};

} // namespace flowhost
