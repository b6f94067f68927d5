#include "cli/run_choice.hpp"

#include <filesystem>

namespace flowhost {

RunChoice chooseRun(const RunSettings &file, const std::string &flowFile, const GivenRun &given) {
  RunChoice run;
  // The first of: what the command line gave, what the file carries (when it carries it), the default.
  const auto take = [](auto &field, const auto &fromCommandLine, const auto &fromFile, bool fileHasIt) {
    if (fromCommandLine) field = *fromCommandLine;
    else if (fileHasIt) field = fromFile;
  };
  run.queues.from = !given.from.empty() ? given.from : file.from;
  run.queues.to = !given.to.empty() ? given.to : file.to;
  take(run.queues.fromQueue, given.fromQueue, file.fromQueue, !file.fromQueue.empty());
  take(run.queues.toQueue, given.toQueue, file.toQueue, !file.toQueue.empty());
  take(run.queues.deadLetter, given.deadLetter, file.deadLetter, !file.deadLetter.empty());
  take(run.metrics, given.metrics, file.metrics, !file.metrics.empty());
  take(run.logFormat, given.logFormat, file.logFormat, !file.logFormat.empty());
  take(run.threads, given.threads, file.threads, file.threads > 0);
  take(run.prefetch, given.prefetch, file.prefetch, file.prefetch > 0);
  take(run.retrySeconds, given.retry, file.retry, file.retry >= 0);
  take(run.untilIdleSeconds, given.untilIdle, file.untilIdle, file.untilIdle >= 0);
  if (given.passwordFile) {
    run.passwordFile = *given.passwordFile; // relative to where flowhost was started
  } else if (!file.passwordFile.empty()) {
    run.passwordFile = file.passwordFile; // relative to the flow file
    const std::string folder = std::filesystem::path(flowFile).parent_path().string();
    run.passwordFileBase = folder.empty() ? "." : folder;
  }
  // The file's output folder only where the command line names no other destination.
  if (given.output) run.output = given.output;
  else if (!file.output.empty() && !given.toStandardOutput && run.queues.to.empty()) run.output = file.output;
  return run;
}

} // namespace flowhost
