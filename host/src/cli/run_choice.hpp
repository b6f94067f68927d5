// A run's settings made once, read-only from then on: the command line over the flow file's "run"
// object over the defaults. The command line says only what it was given (absent otherwise), so that the
// merge is one function, tested as a table. Each end's own options pass through as text; the end reads
// them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "flow/flow_file.hpp"

namespace flowhost {

// What the command line gave for a run; absent where it said nothing.
struct GivenRun {
  EndText from, to; // addresses (inputs, --from; -o, -c, --to) and the ends' options by key
  EndText dictionaries; // --dictionaries-from, with "queue" (--dictionaries-queue) and "wait" (--dictionary-wait)
  std::optional<std::string> metrics, logFormat, passwordFile, train;
  std::optional<int> threads;
  std::optional<double> retry;
  bool quiet = false, verbose = false;
};

// The run as it will be.
struct RunChoice {
  EndText from, to;
  EndText dictionaries; // no addresses: no dictionary stream followed
  int threads = 1;
  double retrySeconds = 30;
  bool quiet = false, verbose = false;
  std::string metrics;                // "" for none
  std::string logFormat = "text";
  std::string passwordFile;           // "" for none
  std::string train;                  // the dictionary kept up with the messages ("" for none)
  std::string passwordFileBase = "."; // where a relative password file is looked for
};

// Where a run writes when nothing names a destination.
inline constexpr const char *kDefaultOutputFolder = "flow-out";

// The command line over the flow file's "run" (from `flowFile`) over the defaults. An end named on the
// command line replaces the file's for that side; the file's options of that side stay only when its
// end is of the same kind (a queue's prefetch stays for another server, not for files).
RunChoice chooseRun(const RunSettings &file, const std::string &flowFile, const GivenRun &given);

} // namespace flowhost
