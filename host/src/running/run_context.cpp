#include "running/run_context.hpp"

#include "running/interruption.hpp"
#include "running/log_lines.hpp"

namespace flowhost {

bool RunContext::stopping() const { return stopped_.load() || interruption::stopRequested() != 0; }

int RunContext::stopSignal() const { return interruption::stopRequested(); }

void RunContext::say(const char *level, const char *event, const std::string &line) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (speaker_) speaker_(level, event, line);
  else logLine(level, event, line);
}

void RunContext::speakThrough(Speaker speaker) {
  std::lock_guard<std::mutex> lock(mutex_);
  speaker_ = std::move(speaker);
}

} // namespace flowhost
