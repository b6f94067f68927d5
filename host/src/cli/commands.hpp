// The commands of flowhost behind its command line: listing plug-in classes, and running a flow from the
// source to the sink that the options name (files and folders, standard input or a queue in; files,
// standard output or a queue out).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "flow/flow_file.hpp"
#include "queues/amqp_address.hpp"
#include "running/runner.hpp"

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

struct Destination {
  std::string folder; // empty: standard output
  bool force = false;
};

struct QueueOptions {
  std::optional<QueueAt> from;
  std::optional<QueueAt> to;
  std::string deadLetter;      // a queue on the input's server; default: the input queue's name + ".failed"
  int prefetch = 64;           // unacknowledged deliveries a thread holds at most
  double untilIdleSeconds = 0; // end once the input queue gave nothing for this long (0: run until stopped)
  double retrySeconds = 30;    // how long a lost connection is tried again before the run gives up
};

// Prints the factories, classes and attributes (with defaults) of plug-ins; exit status 0.
int listClasses(std::vector<std::string> paths);
// The queue options as given on the command line.
struct QueueArguments {
  std::vector<std::string> from;  // a server, or the nodes of a cluster
  std::string fromQueue;
  std::vector<std::string> to;
  std::string toQueue, deadLetter;
  std::optional<std::string> password; // for addresses that name a user but no password
};
// Fills the addresses and the dead-letter queue of `queue` from the options as given; throws UsageError.
void checkQueueOptions(QueueOptions &queue, const QueueArguments &given);
// Checks a flow file as a deployment without running it: the file, its plug-ins (they load), its nodes'
// attributes (they exist), special strings, and the options it carries (addresses parse, values in
// range). Prints what it found; returns 0, or throws what is wrong.
int checkFlowFile(const std::string &path);
// Runs the flow from the source to the sink the options name; returns the exit status.
int runPipeline(const FlowDescription &described, const std::vector<std::string> &inputPaths, const Destination &destination,
                bool trees, RunOptions options, const QueueOptions &queue);

} // namespace flowhost
