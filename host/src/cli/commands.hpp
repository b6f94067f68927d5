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
#include "running/run_around.hpp"

namespace flowhost {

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
int runPipeline(const FlowDescription &described, const RunChoice &choice, const RunAround &around = {});
// Publishes a dictionary file to a dictionary stream ("queue" in `stream`'s values) and prints its ID
// once the server confirmed it; returns 0, or throws.
int publishDictionaryFile(const std::string &file, const EndText &stream, const std::string &passwordFile);

} // namespace flowhost
