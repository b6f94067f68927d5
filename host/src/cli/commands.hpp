// The commands of flowhost behind its command line: listing plug-in classes, checking a flow file, and
// running a flow between the ends its settings name (files and folders, the standard streams, queues,
// or any end registered by the scheme of its addresses).
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/run_choice.hpp"
#include "flow/flow_file.hpp"
#include "flow/flow_graph.hpp"
#include "running/run_context.hpp"
#include "running/ends.hpp"

namespace flowhost {

// The command line or the setup is wrong: exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The setup failed for a reason that may pass by itself (a port in use): exit status 1, so that a service
// manager tries again.
struct SetupFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Registers every end this flowhost has: one line each.
void registerKnownEnds();

// Prints the factories, classes and attributes (with defaults) of plug-ins; exit status 0.
int listClasses(std::vector<std::string> paths);
// Checks a flow file as a deployment without running it: the file, its plug-ins (they load), its nodes'
// attributes (they exist), special strings, and the options it carries (the ends take them, values in
// range). Prints what it found; returns 0, or throws what is wrong.
int checkFlowFile(const std::string &path);
// Runs the flow between the ends `choice` names; returns the exit status. Throws UsageError for settings
// no end takes.
// The nodes of a flow that pack with dict=NAME, and the level they pack at; UsageError when none does.
struct TrainedNodes {
  std::vector<FlowNode *> nodes;
  int level = 3;
};
TrainedNodes nodesPackingWith(const Flow &flow, const std::string &name);
// Puts a new dictionary on the run's dictionary stream and returns once the server confirmed it.
using PublishDictionary = std::function<void(const std::string &name, const std::string &bytes)>;
// What the dictionary commands add around a run. main hands it in: this folder includes none above it.
struct RunAround {
  // A dictionary from the followed stream was added to the folder as `name`.
  std::function<void(const std::string &name, const std::string &origin)> added;
  // Keeps dictionary `name` up with what enters `nodes` (`publish` null: the run follows no stream); what
  // it returns lives as long as the run.
  std::function<std::shared_ptr<void>(const std::string &name, const TrainedNodes &nodes, RunContext &context, PublishDictionary publish)> train;
  // The run ended; its flow holds what it counted.
  std::function<void(const Flow &flow)> ended;
};
int runPipeline(const FlowDescription &described, const RunChoice &choice, const RunAround &around = {});
// Publishes a dictionary file to a dictionary stream ("queue" in `stream`'s values) and prints its ID
// once the server confirmed it; returns 0, or throws.
int publishDictionaryFile(const std::string &file, const EndText &stream, const std::string &passwordFile);

} // namespace flowhost
