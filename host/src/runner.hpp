// Running input files through a flow: each file becomes a message, evaluated on one thread or several;
// each message that leaves is written to the output folder; a failing message ends only itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "flow.hpp"
#include "report.hpp"

namespace flowhost {

struct RunOptions {
  std::filesystem::path outputDirectory;
  int threads = 1;
  bool trees = false;      // write whole trees (*.tree.json) instead of the bytes at Root.BLOB.BLOB
  bool overwrite = true;   // replace existing output files (never an input file)
  bool quiet = false;      // no summary
};

struct Input {
  std::filesystem::path path;
  std::string outputName; // relative to the output folder, before any codec extension is added or removed
};

// Files and folders (taken whole, in name order) as inputs; throws InputError for a missing path.
std::vector<Input> listInputs(const std::vector<std::string> &paths);

// Runs every input; returns the number of failed messages.
long runInputs(Flow &flow, Catalogues &catalogues, const std::vector<Input> &inputs, const RunOptions &options);

} // namespace flowhost
