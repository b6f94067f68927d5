// `flowhost dict train`: a zstd dictionary trained from sample messages (files, or folders of them) with
// libzstd's trainer, measured on a share of the samples held back from training, and written whole or not
// at all.
#pragma once

#include <string>
#include <vector>

namespace flowhost {

struct TrainingOptions {
  std::vector<std::string> samples; // files and folders
  std::string output;
  size_t size = 112640; // zstd's own default
  bool force = false;   // replace an existing dictionary file
};

// Prints what it used and the ratios before and after; returns the exit status (throws UsageError).
int trainDictionary(const TrainingOptions &options);

} // namespace flowhost
