// The one runner: threads, each with a source and a sink of its own, batches, the retry of lost links,
// totals, the status line, the summary, signals and the exit status. It knows neither end of the
// pipeline (running/pipeline.hpp): any source works with any sink.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flow/catalogue.hpp"
#include "flow/flow_graph.hpp"
#include "running/pipeline.hpp"
#include "running/report.hpp"

namespace flowhost {

struct RunOptions {
  int threads = 1;
  bool quiet = false;            // no summary
  bool verbose = false;          // every failure and log entry with its trace, inserts and origin
  size_t batch = 1;              // messages a thread takes at once (a queue's prefetch)
  double retrySeconds = 30;      // how long a lost connection is tried again before the run gives up
  double untilIdleSeconds = 0;   // end once the source gave nothing for this long (0: when it has no more)
  bool graceful = false;         // a signal finishes the batch in flight rather than ending at once
  std::string deadLetter;        // a queue source's dead-letter queue, for the summary
  std::string kept;              // where what was not settled stays when the run gives up
  bool summaryToStandardError = false; // the outputs themselves go to standard output
  std::string metricsAddress;    // HOST:PORT to serve /metrics, /healthz and /readyz on ("" for none)
  bool sync = false;             // output files synced before a message is settled (always from a queue)
};

using SourceFactory = std::function<std::unique_ptr<Source>(Progress &progress)>;
using SinkFactory = std::function<std::unique_ptr<Sink>()>;

// Runs the flow from sources to sinks, one of each per thread. Returns the exit status: 0 when every
// message went through, 1 when some failed or a link was lost for good, 2 when the server refused what
// was asked as such (access, arguments), 128 + the signal when a graceful run was stopped by one.
int runFlow(Flow &flow, Catalogues &catalogues, const SourceFactory &makeSource, const SinkFactory &makeSink,
            const RunOptions &options, Totals &totals, Health &health);

// A line on standard error, clearing the status line of the run under way (for what a link notices).
void sayDuringRun(const std::string &line);

} // namespace flowhost
