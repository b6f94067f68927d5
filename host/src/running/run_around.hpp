// What the dictionary commands add around a run, handed in by main: the runner's command calls them and
// knows nothing of dictionaries, and the dictionaries know nothing of the command line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flow/flow_graph.hpp"
#include "running/failures.hpp"
#include "running/run_context.hpp"

namespace flowhost {

// The nodes of a flow that pack with dict=NAME, and the level they pack at; UsageError when none does.
struct TrainedNodes {
  std::vector<FlowNode *> nodes;
  int level = 3;
};
TrainedNodes nodesPackingWith(const Flow &flow, const std::string &name);
// Puts a new dictionary on the run's dictionary stream and returns once the server confirmed it.
using PublishDictionary = std::function<void(const std::string &name, const std::string &bytes)>;
// What the dictionary commands add around a run.
struct RunAround {
  // A dictionary from the followed stream was added to the folder as `name`.
  std::function<void(const std::string &name, const std::string &origin)> added;
  // Keeps dictionary `name` up with what enters `nodes` (`publish` null: the run follows no stream); what
  // it returns lives as long as the run.
  std::function<std::shared_ptr<void>(const std::string &name, const TrainedNodes &nodes, RunContext &context, PublishDictionary publish)> train;
  // The run ended; its flow holds what it counted.
  std::function<void(const Flow &flow)> ended;
};

} // namespace flowhost
