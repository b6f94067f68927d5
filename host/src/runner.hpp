// Running inputs through a flow: each input becomes a message, evaluated on one thread or several; what
// leaves is written when the message has ended well; a failing message of any kind ends only itself.
#pragma once

#include <filesystem>
#include <string>

#include "catalogue.hpp"
#include "flow.hpp"
#include "input_source.hpp"
#include "output_files.hpp"
#include "report.hpp"

namespace flowhost {

struct RunOptions {
  int threads = 1;
  bool trees = false;   // write whole trees (*.tree.json) instead of the bytes at Root.BLOB.BLOB
  bool quiet = false;   // no summary
  bool verbose = false; // every failure and log entry with its trace, inserts and origin
};

// Runs every input of the source; returns the number of failed messages.
long runInputs(Flow &flow, Catalogues &catalogues, InputSource &inputs, OutputFiles &outputs, const RunOptions &options);

} // namespace flowhost
