// What a run did, in the Prometheus text format: messages and bytes by outcome, each node's messages,
// bytes, time, compression ratio and (decompressing nodes) the formats it was given, what the queues did
// (redeliveries, reconnects, seconds blocked by the server, publisher-confirm latency), readiness, and the
// process's resident memory and CPU seconds. Names follow Prometheus's naming practice: a flowhost_
// prefix, base units, _total on counters.
#pragma once

#include <string>

#include "flow/flow_graph.hpp"
#include "running/report.hpp"

namespace flowhost {

struct MetricsSources {
  const Flow &flow;
  const Totals &totals;
  const Health &health;
  bool queues; // whether the queue metrics mean anything for this run
  std::string sourceEnd;  // what the run reads: "files", "amqp", "nats"
  std::string sourceWord; // and what its summary calls it: "queue", "stream" ("" for files)
};

std::string metricsText(const MetricsSources &sources);
// A label value as the text format writes it: backslash, double quote and new line escaped.
std::string labelValue(const std::string &text);

} // namespace flowhost
