// The one runner: threads, each with a source and a sink of its own, batches, the retry of lost links,
// totals, the status line, the summary, signals and the exit status. It knows neither end of the
// pipeline (running/pipeline.hpp): any source works with any sink.
#pragma once

#include "flow/catalogue.hpp"
#include "flow/flow_graph.hpp"
#include "running/ends.hpp"
#include "running/pipeline.hpp"
#include "running/run_context.hpp"

namespace flowhost {

// What the person asked of the run itself; the ends' own options are theirs (running/ends.hpp).
struct RunOptions {
  int threads = 1;
  bool quiet = false;            // no summary
  bool verbose = false;          // every failure and log entry with its trace, inserts and origin
  double retrySeconds = 30;      // how long a lost connection is tried again before the run gives up
  // When dictionaries may still arrive (a dictionary stream followed): how long a message whose frames
  // name a dictionary not in the folder is held for it before it fails. 0: it fails at once.
  double dictionaryWaitSeconds = 0;
  bool dictionaries = false; // the summary says what the dictionary stream and retraining did
};

// Runs the flow from the source end to the sink end, one source and one sink per thread, counting into
// the context. Returns the exit status: 0 when every message went through, 1 when some failed or a link
// was lost for good, 2 when the server refused what was asked as such (access, arguments), 128 + the
// signal when a graceful run was stopped by one.
int runFlow(Flow &flow, Catalogues &catalogues, const SourcePlan &source, const SinkPlan &sink, const RunOptions &options,
            RunContext &context);

} // namespace flowhost
