#include "running/runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "cci_exception.hpp"
#include "mapping/message_tree.hpp"
#include "compression.h"
#include "running/hold.hpp"
#include "running/interruption.hpp"
#include "running/last_message.hpp"
#include "running/log_lines.hpp"
#include "running/retry.hpp"

namespace flowhost {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPollMilliseconds = 200;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// What the run's threads share: what they count and how they speak.
struct Run {
  Flow &flow;
  Catalogues &catalogues;
  const SourcePlan &source;
  const SinkPlan &sink;
  const RunOptions &options;
  RunContext &context;
  Totals &totals;
  Progress progress{totals};
  Health &health;
  std::mutex mutex;
  std::atomic<long long> lastSettledNs{0}; // when the last batch was settled, from the run's start
  Clock::time_point started = Clock::now();
  std::string gaveUp; // why the run ended early, once
  bool permanent = false; // and trying again could not have helped
  std::atomic<bool> ending{false};
  // When the run stops holding messages for each dictionary ID that has not arrived: counted from the
  // first message that needed it, so that many such messages wait that long together, not one by one.
  std::mutex dictionaryMutex;
  std::map<unsigned, Clock::time_point> dictionaryDeadlines;

  Clock::time_point dictionaryDeadline(unsigned id) {
    std::lock_guard<std::mutex> lock(dictionaryMutex);
    if (dictionaryDeadlines.size() >= 100000) dictionaryDeadlines.clear(); // a bound on memory; at worst one more wait
    const auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.dictionaryWaitSeconds));
    return dictionaryDeadlines.emplace(id, Clock::now() + wait).first->second;
  }

  Run(Flow &flow_, Catalogues &catalogues_, const SourcePlan &source_, const SinkPlan &sink_, const RunOptions &options_, RunContext &context_)
      : flow(flow_), catalogues(catalogues_), source(source_), sink(sink_), options(options_), context(context_), totals(context_.totals),
        health(context_.health) {}
  void say(const char *level, const char *event, const std::string &text, const LogDetails *details = nullptr) {
    std::lock_guard<std::mutex> lock(mutex);
    progress.clear();
    logLine(level, event, text, details, options.verbose);
  }
  // A node's exception or log entry as a line's details.
  LogDetails detailsOf(const cci::Diagnostic &d, const std::string &subject, const char *kind) {
    LogDetails details;
    details.subject = subject;
    details.number = d.number;
    details.catalogueText = catalogues.text(d.messageSourceUtf8(), d.number, d.inserts);
    details.traceText = d.traceText;
    details.inserts = d.inserts;
    details.origin = d.function + " in " + d.file + ", line " + std::to_string(d.line);
    details.verbose = catalogues.describe(d, kind);
    return details;
  }
  void giveUp(const std::string &why, bool permanent_ = false) {
    std::lock_guard<std::mutex> lock(mutex);
    if (gaveUp.empty()) {
      gaveUp = why;
      permanent = permanent_;
    }
    ending = true;
  }
  // What the sink made durable (what it refused fails its message: failRefused).
  void delivered(const Durable &durable) {
    totals.messagesOut += durable.messages;
    totals.bytesOut += durable.bytes;
  }
};

// The outputs the server refused fail the messages they came from, before these are settled.
void failRefused(std::vector<Envelope> &batch, const Durable &durable) {
  for (const auto &[origin, why] : durable.refused)
    for (Envelope &envelope : batch)
      if (envelope.label == origin && envelope.failure.empty()) envelope.failure = why;
}

thread_local const Envelope *current = nullptr; // the message this thread evaluates, for log lines

void printLog(void *user, const void *entry) {
  auto *run = static_cast<Run *>(user);
  const auto &diagnostic = *static_cast<const cci::Diagnostic *>(entry);
  const std::string where = current != nullptr ? current->label : "(no message)";
  const LogDetails details = run->detailsOf(diagnostic, where, "log");
  run->say("info", "log", where + ": log: " + run->catalogues.summary(diagnostic), &details);
}

// The flow on one message; whatever goes wrong is this message's failure.
void runThrough(Run &run, Sink &sink, Envelope &envelope) {
  std::string problem;
  const Flow::Exit exit = [&](const FlowNode &node, const std::string &terminal, CciMessage *out) {
    try {
      sink.capture(envelope, node, terminal, out);
    } catch (const std::bad_alloc &) { // nothing is thrown back through the broker
      problem += "out of memory";
    } catch (const std::exception &e) {
      problem += e.what();
    }
  };
  try {
    run.flow.evaluate(envelope.message.get(), exit);
    envelope.failure = problem;
  } catch (const cci::Exception &e) {
    envelope.failure = run.catalogues.summary(e.diagnostic());
    envelope.diagnostic = e.diagnostic();
  } catch (const std::bad_alloc &) {
    envelope.failure = "out of memory";
  } catch (const std::exception &e) {
    envelope.failure = std::string("unexpected failure: ") + e.what();
  }
  envelope.message.reset(); // its outputs are captured
}

// A message whose frames name a dictionary the folder lacks, while dictionaries may still arrive, is held
// (neither settled nor failed) and evaluated again from its spare until the dictionary is there, for a
// bounded time; then it fails as it did.
void awaitDictionary(Run &run, Sink &sink, Hold &hold, Envelope &envelope, const MessagePtr &spare) {
  const unsigned id = compressionMissingDictionary();
  if (id == 0) return;
  const std::string why = envelope.label + " needs dictionary ID " + std::to_string(id) + ", which has not arrived";
  const double left = std::chrono::duration<double>(run.dictionaryDeadline(id) - Clock::now()).count();
  try {
    if (left <= 0) throw CannotTakeNow(why);
    hold.within(left, [&] {
      sink.discard();
      envelope.failure.clear();
      envelope.diagnostic.reset();
      envelope.message = copyOf(spare.get());
      runThrough(run, sink, envelope);
      if (!envelope.failure.empty() && compressionMissingDictionary() == id) throw CannotTakeNow(why);
    });
  } catch (const CannotTakeNow &) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", run.options.dictionaryWaitSeconds);
    envelope.failure += std::string(" (not arrived within ") + seconds + " s)";
  } catch (const std::bad_alloc &) {
    envelope.failure = "out of memory";
  }
}

// One message through the flow and into the sink; whatever goes wrong is this message's failure.
// `makeRoom`: when the sink cannot take it now, what the batch put before is made durable and settled
// first, so that a hold never waits for room its own outputs take.
void evaluate(Run &run, Sink &sink, Hold &hold, Envelope &envelope, const std::function<void()> &makeRoom) {
  current = &envelope;
  const LastMessage last(envelope.last); // the blocks it gives back are freed before its outputs are written
  struct Forget {
    ~Forget() { current = nullptr; }
  } forget;
  if (!envelope.failure.empty() || !envelope.message) return;
  run.progress.evaluating(envelope.label, envelope.bytesIn);
  MessagePtr spare; // while dictionaries may still arrive: the message as it came, to evaluate again
  try {
    if (run.options.dictionaryWaitSeconds > 0) spare = copyOf(envelope.message.get());
  } catch (const std::bad_alloc &) {
    envelope.failure = "out of memory";
    return sink.discard();
  }
  compressionMissingDictionary(); // forgets what an earlier message missed
  runThrough(run, sink, envelope);
  if (spare && !envelope.failure.empty()) awaitDictionary(run, sink, hold, envelope, spare);
  if (envelope.failure.empty() && envelope.receipt) envelope.failure = envelope.receipt->damage();
  if (!envelope.failure.empty()) return sink.discard();
  try {
    // A sink that cannot take it now (the disk or the descriptor table full) keeps it and is asked again.
    try {
      envelope.failure = sink.put(envelope);
    } catch (const CannotTakeNow &) {
      makeRoom();
      envelope.failure = hold([&] { return sink.put(envelope); });
    }
  } catch (const LinkLost &) {
    throw;
  } catch (const StoppedWhileHolding &) {
    throw;
  } catch (const std::bad_alloc &) {
    envelope.failure = "out of memory";
  } catch (const std::exception &e) {
    envelope.failure = std::string("unexpected failure: ") + e.what();
  }
}

// A batch has been settled: it counts, and its failures are said.
void account(Run &run, const std::vector<Envelope> &batch, const Settled &settled) {
  size_t line = 0;
  for (const Envelope &envelope : batch) {
    if (envelope.received) {
      ++run.totals.messagesIn;
      run.totals.bytesIn += static_cast<long long>(envelope.bytesIn);
    }
    if (envelope.redelivered) ++run.totals.redelivered;
    if (envelope.failure.empty()) continue;
    ++run.totals.failed;
    LogDetails details;
    if (envelope.diagnostic) details = run.detailsOf(*envelope.diagnostic, envelope.label, "exception");
    details.subject = envelope.label;
    run.say("error", "failure", line < settled.lines.size() ? settled.lines[line++] : envelope.label + ": " + envelope.failure, &details);
  }
  run.totals.deadLettered += settled.deadLettered;
  run.totals.rejected += settled.rejected;
  const long long doneNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - run.started).count();
  for (long long seen = run.lastSettledNs.load(); seen < doneNs && !run.lastSettledNs.compare_exchange_weak(seen, doneNs);) {
  }
}

// One thread of the run, with its own source and sink.
void work(Run &run) {
  std::unique_ptr<Source> source;
  std::unique_ptr<Sink> sink;
  try {
    source = run.source.make(run.progress);
    sink = run.sink.make();
  } catch (const std::exception &e) {
    run.giveUp(e.what());
    return;
  }
  Retry retry(run.options.retrySeconds, [&run](const std::string &line) { run.say("warning", "connection", line); });
  bool connectedOnce = false;
  const auto recovered = [&] {
    if (retry.failing()) {
      ++run.totals.reconnects;
      run.health.recovered();
    }
    retry.succeeded();
    run.health.connected(connectedOnce);
  };
  const auto lost = [&](const LinkLost &e) {
    if (!retry.failing()) run.health.failing(e.what());
    retry.failed(e.what());
  };
  // A run that ends when idle does not hold for ever: after --retry seconds, what is held goes back.
  Hold hold(run.totals, run.health, [&run](const char *level, const std::string &line) { run.say(level, "hold", line); },
            run.source.untilIdleSeconds > 0 ? run.options.retrySeconds : 0);
  std::vector<Envelope> batch;
  size_t keptOfBatch = 0;        // the batch's first envelopes already moved to `waiting` (settled early)
  std::vector<Envelope> waiting; // ended, outputs not yet durable: settled once the sink has committed
  // At least once, one rule for every source: outputs made durable first, then their messages settled.
  // Either step, refused for now, is held and tried again alone: outputs confirmed stay confirmed.
  const auto commitAndSettle = [&] {
    Durable durable;
    try {
      durable = sink->commit();
    } catch (const CannotTakeNow &) {
      // The head of what waits whose outputs are durable is settled before the hold: if the hold ends
      // the run, only what is held goes back.
      size_t head = 0;
      while (head < waiting.size() && !sink->pending(waiting[head].label)) ++head;
      if (head > 0) {
        std::vector<Envelope> done(std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.begin() + static_cast<std::ptrdiff_t>(head)));
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(head));
        try {
          account(run, done, hold([&] { return source->settle(done); }));
        } catch (...) { // not settled after all: they wait with the rest
          waiting.insert(waiting.begin(), std::make_move_iterator(done.begin()), std::make_move_iterator(done.end()));
          throw;
        }
      }
      durable = hold([&] { return sink->commit(); });
    }
    run.delivered(durable);
    failRefused(waiting, durable);
    if (!waiting.empty()) account(run, waiting, hold([&] { return source->settle(waiting); }));
    waiting.clear(); // settled: no longer under way if a link is lost next
  };
  const auto keep = [&] { // the batch ended: it waits for the sink's next commit
    if (waiting.empty() && keptOfBatch == 0) waiting.swap(batch);
    else std::move(batch.begin() + static_cast<std::ptrdiff_t>(keptOfBatch), batch.end(), std::back_inserter(waiting));
    batch.clear();
    keptOfBatch = 0;
  };
  // The sink cannot take batch[upTo] now: the envelopes before it are made durable and settled first.
  const auto makeRoomBefore = [&](size_t upTo) {
    std::move(batch.begin() + static_cast<std::ptrdiff_t>(keptOfBatch), batch.begin() + static_cast<std::ptrdiff_t>(upTo),
              std::back_inserter(waiting));
    keptOfBatch = upTo;
    if (!waiting.empty()) commitAndSettle();
  };
  // After a lost link: what was not settled comes again from a source that can give it again (a queue),
  // and the sink forgets its outputs; otherwise the sink sends them again, and they are settled after.
  // A link lost while messages were held says nothing against them.
  const auto relink = [&](const LinkLost &e) {
    const bool comesAgain = source->reset(waiting, !hold.holding());
    sink->reset(comesAgain);
    if (comesAgain) waiting.clear();
    try {
      lost(e);
    } catch (const QueueGaveUp &gaveUp) {
      run.giveUp(gaveUp.what());
    }
  };
  auto lastTaken = Clock::now();
  Clock::time_point awaySince{}; // since when idle while messages of a lost link are away (epoch: not so)
  bool more = true;
  while (more && !run.ending && !run.context.stopping()) {
    try {
      more = hold([&] { return source->take(batch, std::max<size_t>(1, run.source.batch), kPollMilliseconds); });
      recovered();
      if (batch.empty()) {
        if (!waiting.empty()) commitAndSettle(); // nothing more for now: what waits is made durable
        if (run.source.untilIdleSeconds > 0 && secondsSince(lastTaken) >= run.source.untilIdleSeconds) {
          if (source->drained()) {
            // Messages under way when a link was lost come back once the server notices it is gone.
            const long away = source->away();
            if (away == 0) break;
            if (awaySince == Clock::time_point{}) awaySince = Clock::now();
            if (secondsSince(awaySince) >= run.options.retrySeconds) {
              run.giveUp(std::to_string(away) + " message" + (away == 1 ? "" : "s") +
                         " under way when a link was lost did not come back from the server within --retry; the run ends with them unsettled");
              break;
            }
          }
          lastTaken = Clock::now(); // the server holds messages it has not delivered yet: not idle
        }
        continue;
      }
      awaySince = {};
      for (size_t i = 0; i < batch.size(); ++i) {
        evaluate(run, *sink, hold, batch[i], [&] { makeRoomBefore(i); });
        interruption::finished();
      }
      keep();
      if (waiting.size() > source->mostUnsettled() || sink->due()) commitAndSettle();
      run.progress.finished();
      lastTaken = Clock::now(); // idle time counts from the end of the last batch, however long it took
    } catch (const StoppedWhileHolding &e) {
      // Nothing held is settled: a queue gets it back, and nothing of it was made durable.
      keep();
      const bool tooLong = dynamic_cast<const HeldTooLong *>(&e) != nullptr;
      const std::string held = std::to_string(waiting.size()) + " message" + (waiting.size() == 1 ? "" : "s");
      if (tooLong) run.giveUp(std::string(e.what()) + ": " + held + " handed back unsettled");
      else if (!waiting.empty()) run.say("warning", "hold", "stopped while holding " + held + " (" + e.what() + "): they stay with their source, unsettled");
      source->reset({}, false);
      sink->reset(true);
      waiting.clear();
      break;
    } catch (const LinkLost &e) {
      if (e.permanent) {
        run.giveUp(e.what(), true);
        break;
      }
      keep();
      relink(e);
      lastTaken = Clock::now(); // idle time counts while connected
    }
  }
  // What still waits is made durable and settled before the run ends.
  while (!run.ending) {
    try {
      keep();
      commitAndSettle();
      break;
    } catch (const StoppedWhileHolding &e) {
      run.giveUp(std::string(e.what()) + "; stopped before the sink took what was sent");
      break;
    } catch (const LinkLost &e) {
      if (e.permanent) {
        run.giveUp(e.what(), true);
        break;
      }
      if (run.context.stopping()) { // their inputs were not settled: nothing is lost
        run.giveUp(std::string(e.what()) + "; stopped before the server confirmed what was sent");
        break;
      }
      relink(e);
    }
  }
}

// Threads are joined on every way out of the run.
struct Workers {
  std::vector<std::thread> threads;
  ~Workers() {
    for (std::thread &thread : threads)
      if (thread.joinable()) thread.join();
  }
};

} // namespace

int runFlow(Flow &flow, Catalogues &catalogues, const SourcePlan &source, const SinkPlan &sink, const RunOptions &options,
            RunContext &context) {
  interruption::install(source.graceful);
  const int threads = sink.inOrder ? 1 : std::max(1, options.threads);
  Run run(flow, catalogues, source, sink, options, context);
  run.health.starting(threads);
  context.speakThrough([&run](const char *level, const char *event, const std::string &line) { run.say(level, event, line); });
  cbhSetLogHandler(printLog, &run);
  {
    Workers workers;
    for (int t = 1; t < threads; ++t) workers.threads.emplace_back([&] { work(run); });
    work(run);
  }
  run.progress.clear();
  cbhSetLogHandler(nullptr, nullptr);
  context.speakThrough(nullptr);
  const double seconds = secondsSince(run.started);
  if (!options.quiet) {
    // Standard output carries data: the summary goes to standard error, and is one object there under
    // --log-format json.
    const bool summaryAsLine = sink.inOrder && logFormat() == LogFormat::Json;
    FILE *out = summaryAsLine ? std::tmpfile() : sink.inOrder ? stderr : stdout;
    if (out == nullptr) out = stderr;
    printSummary(out, run.totals, seconds, flow);
    if (!source.deadLetter.empty())
      std::fprintf(out, "  queue      %ld redelivered, %ld to %s, %ld rejected, last acknowledged at %.3f s\n", run.totals.redelivered.load(),
                   run.totals.deadLettered.load(), source.deadLetter.c_str(), run.totals.rejected.load(),
                   static_cast<double>(run.lastSettledNs.load()) / 1e9);
    if (run.totals.holds.load() > 0)
      std::fprintf(out, "  held       %ld times, %.1f s in all (what the sink or the host could not take yet, or a dictionary not arrived yet)\n",
                   run.totals.holds.load(), static_cast<double>(run.totals.heldNanoseconds.load()) / 1e9);
    if (options.dictionaries)
      std::fprintf(out, "  dictionaries %ld added from the stream, %ld refused, %ld retrained\n", run.totals.dictionariesAdded.load(),
                   run.totals.dictionariesRefused.load(), run.totals.dictionariesRetrained.load());
    if (out != stderr && out != stdout) {
      std::string summary(static_cast<size_t>(std::max(0L, std::ftell(out))), '\0');
      std::rewind(out);
      summary.resize(std::fread(summary.data(), 1, summary.size(), out));
      std::fclose(out);
      while (!summary.empty() && summary.back() == '\n') summary.pop_back();
      logLine("info", "summary", summary);
    }
  }
  if (!run.gaveUp.empty()) {
    if (run.permanent) {
      logLine("error", "run", run.gaveUp);
      return 2;
    }
    logLine("error", "run", source.kept.empty() ? run.gaveUp : run.gaveUp + "; what was not acknowledged stays on " + source.kept);
    return 1;
  }
  if (const int signal = context.stopSignal()) return 128 + signal;
  return run.totals.failed.load() == 0 ? 0 : 1;
}

} // namespace flowhost
