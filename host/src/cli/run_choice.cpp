#include "cli/run_choice.hpp"

#include <filesystem>

#include "running/ends.hpp"

namespace flowhost {
namespace {

// Whether two lists of addresses name ends of one kind (both empty counts as one kind).
bool sameKind(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  if (a.empty() || b.empty()) return true;
  try {
    return &endFor(a) == &endFor(b);
  } catch (const EndError &) {
    return schemeOf(a.front()) == schemeOf(b.front());
  }
}

// One side: the command line's addresses over the file's; the file's options where the command line
// gave none and the end is of the file's kind.
EndText sideOf(const EndText &file, const EndText &given) {
  EndText side = given.addresses.empty() ? file : given;
  if (!given.addresses.empty() && sameKind(file.addresses, given.addresses)) {
    side.values = file.values;
    side.origins = file.origins;
  }
  for (const auto &[key, value] : given.values) {
    side.values[key] = value;
    const auto origin = given.origins.find(key);
    side.origins[key] = origin == given.origins.end() ? key : origin->second;
  }
  return side;
}

} // namespace

RunChoice chooseRun(const RunSettings &file, const std::string &flowFile, const GivenRun &given) {
  RunChoice run;
  // The first of: what the command line gave, what the file carries (when it carries it), the default.
  const auto take = [](auto &field, const auto &fromCommandLine, const auto &fromFile, bool fileHasIt) {
    if (fromCommandLine) field = *fromCommandLine;
    else if (fileHasIt) field = fromFile;
  };
  run.from = sideOf(file.from, given.from);
  run.to = sideOf(file.to, given.to);
  run.dictionaries = sideOf(file.dictionaries, given.dictionaries);
  if (run.to.addresses.empty()) run.to.addresses = {kDefaultOutputFolder};
  take(run.metrics, given.metrics, file.metrics, !file.metrics.empty());
  take(run.logFormat, given.logFormat, file.logFormat, !file.logFormat.empty());
  take(run.train, given.train, file.train, !file.train.empty());
  take(run.threads, given.threads, file.threads, file.threads > 0);
  take(run.retrySeconds, given.retry, file.retry, file.retry >= 0);
  run.quiet = given.quiet;
  run.verbose = given.verbose;
  if (given.passwordFile) {
    run.passwordFile = *given.passwordFile; // relative to where flowhost was started
  } else if (!file.passwordFile.empty()) {
    run.passwordFile = file.passwordFile; // relative to the flow file
    const std::string folder = std::filesystem::path(flowFile).parent_path().string();
    run.passwordFileBase = folder.empty() ? "." : folder;
  }
  return run;
}

} // namespace flowhost
