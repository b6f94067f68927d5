// A run's options made once from where they come from: the command line over the flow file's "run"
// object over the defaults. The command line says only what it was given (absent otherwise), so that the
// merge is one function, tested as a table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "flow/flow_file.hpp"

namespace flowhost {

// What the command line gave for a run; absent where it said nothing.
struct GivenRun {
  std::vector<std::string> from, to; // empty: not given
  std::optional<std::string> fromQueue, toQueue, deadLetter, output, metrics, logFormat, passwordFile;
  std::optional<int> threads, prefetch;
  std::optional<double> retry, untilIdle;
  bool toStandardOutput = false; // -c: what leaves goes to standard output, not to the file's folder
};

// The run as it will be.
struct RunChoice {
  QueueArguments queues;           // addresses and queue names as given (no password read yet)
  int threads = 1;
  int prefetch = 64;
  double retrySeconds = 30;
  double untilIdleSeconds = 0;
  std::string metrics;             // "" for none
  std::string logFormat = "text";
  std::string passwordFile;        // "" for none
  std::string passwordFileBase = "."; // where a relative password file is looked for
  std::optional<std::string> output;  // the output folder, where one was named
};

// The command line over the flow file's "run" (from `flowFile`) over the defaults.
RunChoice chooseRun(const RunSettings &file, const std::string &flowFile, const GivenRun &given);

} // namespace flowhost
