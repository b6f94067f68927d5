// Running inputs through a flow: each input becomes a message, evaluated on one thread or several; what
// leaves is written when the message has ended well; a failing message of any kind ends only itself.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flow/catalogue.hpp"
#include "flow/flow_graph.hpp"
#include "files/input_source.hpp"
#include "files/output_files.hpp"
#include "running/report.hpp"

namespace flowhost {

class QueuePublisher;

struct RunOptions {
  int threads = 1;
  bool trees = false;   // write whole trees (*.tree.json) instead of the bytes at the node's output path
  bool quiet = false;   // no summary
  bool verbose = false; // every failure and log entry with its trace, inserts and origin
  // Publishes what leaves to a queue instead of writing files: one publisher for each thread.
  std::function<std::unique_ptr<QueuePublisher>()> publisher;
};

// The usual exit keeps the input's name; any other terminal, or a second message leaving under the same
// name, is named after its node and terminal.
std::string exitName(const std::string &base, const FlowNode &node, const std::string &terminal, const std::vector<Leaving> &leaving);
// The file name of what left `node` by `terminal`: the input's base name, with the node and terminal
// added for any other exit or a second output under the same name, and a codec's extension added (after
// a compressing node) or taken off (after a decompressing one).
std::string leavingName(const std::string &base, const FlowNode &node, const std::string &terminal, const std::string &bytes,
                        const std::string &inputFormat, const std::vector<Leaving> &leaving);

// Runs every input of the source; returns the number of failed messages.
long runInputs(Flow &flow, Catalogues &catalogues, InputSource &inputs, OutputFiles &outputs, const RunOptions &options);

} // namespace flowhost
