// The flow file: plug-ins, nodes with their class and attributes, and connections from output
// terminals to nodes. Messages enter at the entry node; what leaves an unconnected terminal is output.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace flowhost {

struct NodeDescription {
  std::string name;
  std::string className;
  std::vector<std::pair<std::string, std::string>> attributes; // in file order
};

struct Connection {
  std::string fromNode;
  std::string fromTerminal;
  std::string toNode;
};

// A deployment's options, carried by the flow file's "run" object so that a service is one file; the
// command line overrides each. Unset fields are empty (or 0).
// One end of a run as it was given: its addresses (paths, URIs) and its options as text by key, each
// with where it was given, for errors. The end reads and checks its own.
struct EndText {
  std::vector<std::string> addresses;
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> origins; // key -> "--prefetch", or where in the flow file
};

// What a flow file carries for a deployment ("run"): its ends and the run's own options.
struct RunSettings {
  EndText from, to; // "from"/"to": an address, a list of a cluster's nodes, or an object with "address"
  EndText dictionaries; // "dictionaries": the stream dictionaries come by ("address", "queue", "wait")
  std::string metrics, logFormat;
  std::string passwordFile; // the password of the servers' addresses that name none (relative: to the flow file)
  std::string train;        // the dictionary kept up with the messages ("" for none)
  int threads = 0;
  double retry = -1;
};

struct FlowDescription {
  RunSettings run;
  std::vector<std::filesystem::path> plugins;
  std::vector<NodeDescription> nodes;
  std::vector<Connection> connections;
  std::string entryNode; // default: the first node
};

// The longest chain of nodes a flow may have: evaluations nest as deep as the chain is long, and a worker
// thread's stack holds this many with room to spare (about 1 KiB each, several times that under a
// sanitizer).
constexpr size_t kMostNodesInAChain = 1000;

struct FlowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads and checks a flow file; throws FlowError saying what is wrong and where.
FlowDescription readFlowFile(const std::filesystem::path &path);
// The same for a flow file's text; `path` names it in errors and plug-ins are found beside it.
FlowDescription parseFlowFile(const std::string &text, const std::filesystem::path &path);
// Applies "node.attribute=value" settings over the file's.
void applySetting(FlowDescription &flow, const std::string &setting);
// The one-node flow of a class, for the pack and depack commands.
FlowDescription singleNodeFlow(const std::filesystem::path &plugin, const std::string &className,
                        std::vector<std::pair<std::string, std::string>> attributes);

} // namespace flowhost
