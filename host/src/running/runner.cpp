#include "running/runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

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
// A batch holds no more messages than this thread evaluates in about this time (by what its messages
// took so far), and what a batch has finished is made durable and settled at least this often: slow
// messages do not hold back the acknowledgements of those done before them.
constexpr double kBatchSeconds = 1.0;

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
  // The dictionary IDs that messages set aside wait for: each until a deadline counted from the first
  // message that needed it, so that many such messages wait that long together, not one by one, and
  // the others go on meanwhile. No more than kMostAwaited IDs are waited for at once.
  static constexpr size_t kMostAwaited = 16;
  struct Awaited {
    Clock::time_point since, until;
    bool accounted = false; // its time is in the held seconds
  };
  std::mutex dictionaryMutex;
  std::map<unsigned, Awaited> awaited;

  // Until when a message that needs dictionary `id` may wait for it, or "" and why not, in `refused`.
  std::optional<Clock::time_point> awaitDictionary(unsigned id, const std::string &label, std::string &refused) {
    std::lock_guard<std::mutex> lock(dictionaryMutex);
    const Clock::time_point now = Clock::now();
    auto found = awaited.find(id);
    if (found == awaited.end()) {
      if (awaited.size() >= 100000) awaited.clear(); // a bound on memory; at worst one more wait
      size_t waiting = 0;
      for (const auto &[other, a] : awaited) waiting += a.until > now ? 1 : 0;
      if (waiting >= kMostAwaited) {
        refused = " (" + std::to_string(waiting) + " other dictionaries are awaited already)";
        return std::nullopt;
      }
      const auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.dictionaryWaitSeconds));
      found = awaited.emplace(id, Awaited{now, now + wait}).first;
      ++totals.holds;
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", options.dictionaryWaitSeconds);
      say("warning", "hold", label + " needs dictionary ID " + std::to_string(id) + ", which has not arrived; holding the messages that need it for up to " +
                                     seconds + " s while the others go on");
    }
    if (found->second.until <= now) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", options.dictionaryWaitSeconds);
      refused = std::string(" (not arrived within ") + seconds + " s)";
      resolvedLocked(found->second);
      return std::nullopt;
    }
    return found->second.until;
  }
  // A message set aside for `id` was taken up again: the wait for it counts once in the held seconds.
  void dictionaryResolved(unsigned id) {
    std::lock_guard<std::mutex> lock(dictionaryMutex);
    if (auto found = awaited.find(id); found != awaited.end()) resolvedLocked(found->second);
  }
  void resolvedLocked(Awaited &a) {
    if (a.accounted) return;
    a.accounted = true;
    totals.heldNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(Clock::now(), a.until) - a.since).count();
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

thread_local const Envelope *evaluatedNow = nullptr; // the message this thread evaluates, for log lines

void printLog(void *user, const void *entry) {
  auto *run = static_cast<Run *>(user);
  const auto &diagnostic = *static_cast<const cci::Diagnostic *>(entry);
  const std::string where = evaluatedNow != nullptr ? evaluatedNow->label : "(no message)";
  const LogDetails details = run->detailsOf(diagnostic, where, "log");
  run->say("info", "log", where + ": log: " + run->catalogues.summary(diagnostic), &details);
}

// The flow on one message; whatever goes wrong is this message's failure.
void runThrough(Run &run, Sink &sink, Envelope &envelope) {
  struct Evaluating { // the source hears of it, so that one that ends the process can be told
    Receipt *receipt;
    explicit Evaluating(Receipt *r) : receipt(r) {
      if (receipt != nullptr) receipt->evaluating();
    }
    ~Evaluating() {
      if (receipt != nullptr) receipt->evaluated();
    }
  } evaluating(envelope.receipt.get());
  struct Capturing {
    Sink &sink;
    Envelope &envelope;
    std::string problem;
  } capturing{sink, envelope, {}};
  // One reference captured: the exit is kept inside the std::function, not in a block of its own.
  const Flow::Exit exit = [&capturing](const FlowNode &node, const std::string &terminal, CciMessage *out) {
    try {
      capturing.sink.capture(capturing.envelope, node, terminal, out);
    } catch (const std::bad_alloc &) { // nothing is thrown back through the broker
      capturing.problem += "out of memory";
    } catch (const std::exception &e) {
      capturing.problem += e.what();
    }
  };
  try {
    run.flow.evaluate(envelope.message.get(), exit);
    envelope.failure = capturing.problem;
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

// A message whose frames name a dictionary the folder lacks, while dictionaries may still arrive, is set
// aside (neither settled nor failed) with its spare, to be evaluated again once a dictionary arrives or its
// wait is over, while the others go on; past the wait it fails as it did. Returns whether it was.
bool setAside(Run &run, Envelope &envelope, MessagePtr &spare) {
  const unsigned id = compressionMissingDictionary();
  if (id == 0) return false;
  std::string refused;
  const auto until = run.awaitDictionary(id, envelope.label, refused);
  if (!until) {
    envelope.failure += refused;
    return false;
  }
  envelope.failure.clear();
  envelope.diagnostic.reset();
  envelope.message = std::move(spare);
  envelope.awaitsDictionary = id;
  envelope.awaitUntil = *until;
  return true;
}

// One message through the flow and into the sink; whatever goes wrong is this message's failure.
// `makeRoom`: when the sink cannot take it now, what the batch put before is made durable and settled
// first, so that a hold never waits for room its own outputs take.
void evaluate(Run &run, Sink &sink, Hold &hold, Envelope &envelope, const std::function<void()> &makeRoom) {
  evaluatedNow = &envelope;
  const LastMessage last(envelope.last); // the blocks it gives back are freed before its outputs are written
  struct Forget {
    ~Forget() { evaluatedNow = nullptr; }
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
  if (spare && !envelope.failure.empty() && setAside(run, envelope, spare)) return sink.discard();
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
  // After a lost link, the run is ready again (and says "connected again") only once messages move: the
  // source gave nothing and nothing waits, or what it gave was made durable and settled. (A source that
  // connected again says nothing about a sink still trying a node that hangs.)
  const auto recovered = [&] {
    if (retry.failing()) {
      ++run.totals.reconnects;
      run.health.recovered();
    }
    retry.succeeded();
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
      // What waits whose outputs are durable is settled before the hold: if the hold ends the run, only
      // what is held goes back.
      std::vector<Envelope> done, held;
      for (Envelope &envelope : waiting) (sink->pending(envelope.label) ? held : done).push_back(std::move(envelope));
      waiting = std::move(held);
      if (!done.empty()) {
        run.delivered(sink->durableSoFar()); // their outputs count now, as they are settled
        try {
          account(run, done, hold([&] { return source->settle(done); }));
        } catch (...) { // not settled after all: they wait with the rest
          std::move(done.begin(), done.end(), std::back_inserter(waiting));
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
  std::vector<Envelope> aside; // set aside until a dictionary arrives (or their wait is over)
  const auto file = [&](Envelope &&envelope) { (envelope.awaitsDictionary != 0 ? aside : waiting).push_back(std::move(envelope)); };
  const auto keep = [&] { // the batch ended: it waits for the sink's next commit
    for (size_t i = keptOfBatch; i < batch.size(); ++i) file(std::move(batch[i]));
    batch.clear();
    keptOfBatch = 0;
  };
  // The sink cannot take batch[upTo] now: the envelopes before it are made durable and settled first.
  const auto makeRoomBefore = [&](size_t upTo) {
    for (size_t i = keptOfBatch; i < upTo; ++i) file(std::move(batch[i]));
    keptOfBatch = upTo;
    if (!waiting.empty()) commitAndSettle();
  };
  // Messages set aside are evaluated again once a dictionary arrived, or once their wait is over.
  long dictionariesSeen = run.totals.dictionariesAdded.load();
  const auto takeUpAside = [&] {
    if (aside.empty()) return;
    const long added = run.totals.dictionariesAdded.load();
    const bool arrived = added != dictionariesSeen;
    dictionariesSeen = added;
    const auto now = Clock::now();
    std::vector<Envelope> again, still;
    for (Envelope &envelope : aside) (arrived || now >= envelope.awaitUntil ? again : still).push_back(std::move(envelope));
    aside = std::move(still);
    for (Envelope &envelope : again) {
      run.dictionaryResolved(std::exchange(envelope.awaitsDictionary, 0u));
      evaluate(run, *sink, hold, envelope, [&] {
        if (!waiting.empty()) commitAndSettle();
      });
      file(std::move(envelope));
    }
    if (!waiting.empty() && (waiting.size() > source->mostUnsettled() || sink->due())) commitAndSettle();
  };
  // After a lost link: what was not settled comes again from a source that can give it again (a queue),
  // and the sink forgets its outputs; otherwise the sink sends them again, and they are settled after.
  // A link lost while messages were held says nothing against them.
  const auto relink = [&](const LinkLost &e) {
    const size_t settling = waiting.size();
    std::move(aside.begin(), aside.end(), std::back_inserter(waiting)); // unsettled too
    aside.clear();
    const bool comesAgain = source->reset(waiting, !hold.holding());
    sink->reset(comesAgain);
    if (comesAgain) {
      waiting.clear();
    } else { // those set aside wait on
      std::move(waiting.begin() + static_cast<std::ptrdiff_t>(settling), waiting.end(), std::back_inserter(aside));
      waiting.resize(settling);
    }
    try {
      lost(e);
    } catch (const QueueGaveUp &gaveUp) {
      run.giveUp(gaveUp.what());
    }
  };
  auto lastTaken = Clock::now();
  Clock::time_point awaySince{}; // since when idle while messages of a lost link are away (epoch: not so)
  double secondsPerMessage = 0;  // what a message took this thread lately, to bound batches in time
  const auto mostInBatch = [&] {
    const size_t most = std::max<size_t>(1, run.source.batch);
    if (secondsPerMessage <= 0) return most;
    return std::clamp<size_t>(static_cast<size_t>(kBatchSeconds / secondsPerMessage), 1, most);
  };
  bool more = true;
  while ((more || !aside.empty()) && !run.ending && !run.context.stopping()) {
    try {
      takeUpAside();
      if (!more) { // the source has given all: what is set aside is waited for
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds / 4));
        continue;
      }
      more = hold([&] { return source->take(batch, mostInBatch(), kPollMilliseconds); });
      run.health.connected(connectedOnce);
      if (batch.empty()) {
        if (!waiting.empty()) commitAndSettle(); // nothing more for now: what waits is made durable
        recovered();
        if (!aside.empty()) lastTaken = Clock::now(); // not idle while messages wait for a dictionary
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
      auto since = Clock::now();
      for (size_t i = 0; i < batch.size(); ++i) {
        if (run.context.stopping()) { // what was taken and not begun stays with its source
          const size_t left = batch.size() - i;
          batch.resize(i);
          run.say("info", "stop", "stopping: " + std::to_string(left) + " message" + (left == 1 ? "" : "s") +
                                      " taken and not begun stay with their source, unsettled");
          break;
        }
        const auto began = Clock::now();
        evaluate(run, *sink, hold, batch[i], [&] { makeRoomBefore(i); });
        interruption::finished();
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        secondsPerMessage = secondsPerMessage <= 0 ? took : (secondsPerMessage * 3 + took) / 4;
        if (i + 1 < batch.size() && secondsSince(since) >= kBatchSeconds) { // what is done does not wait for the rest
          makeRoomBefore(i + 1);
          since = Clock::now();
        }
      }
      keep();
      if (waiting.size() > source->mostUnsettled() || sink->due()) commitAndSettle();
      if (waiting.empty()) recovered();
      run.progress.finished();
      lastTaken = Clock::now(); // idle time counts from the end of the last batch, however long it took
    } catch (const StoppedWhileHolding &e) {
      // Nothing held is settled: a queue gets it back, and nothing of it was made durable.
      keep();
      const bool tooLong = dynamic_cast<const HeldTooLong *>(&e) != nullptr;
      const size_t count = waiting.size() + aside.size();
      const std::string held = std::to_string(count) + " message" + (count == 1 ? "" : "s");
      if (tooLong) run.giveUp(std::string(e.what()) + ": " + held + " handed back unsettled");
      else if (count > 0) run.say("warning", "hold", "stopped while holding " + held + " (" + e.what() + "): they stay with their source, unsettled");
      source->reset({}, false);
      sink->reset(true);
      waiting.clear();
      aside.clear();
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
  if (!aside.empty()) // stopped or ended early: they were never settled
    run.say("warning", "hold", "stopped while holding " + std::to_string(aside.size()) + " message" + (aside.size() == 1 ? "" : "s") +
                                   " set aside for dictionaries that have not arrived: they stay with their source, unsettled");
  aside.clear();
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
    // Standard output carries data: the summary goes to standard error. Under --log-format json it is one
    // object with the same figures, as every other line is.
    FILE *out = sink.inOrder ? stderr : stdout;
    const double lastSettled = static_cast<double>(run.lastSettledNs.load()) / 1e9;
    const double held = static_cast<double>(run.totals.heldNanoseconds.load()) / 1e9;
    if (logFormat() == LogFormat::Json) {
      nlohmann::json fields = summaryFields(run.totals, seconds, flow);
      if (!source.deadLetter.empty())
        fields["source"] = {{"kind", source.sourceWord}, {"redelivered", run.totals.redelivered.load()}, {"dead_lettered", run.totals.deadLettered.load()},
                            {"dead_letter", source.deadLetter}, {source.rejectedWord, run.totals.rejected.load()}, {"last_settled_seconds", lastSettled}};
      if (run.totals.holds.load() > 0) fields["held"] = {{"times", run.totals.holds.load()}, {"seconds", held}};
      if (options.dictionaries)
        fields["dictionaries"] = {{"added", run.totals.dictionariesAdded.load()}, {"refused", run.totals.dictionariesRefused.load()},
                                  {"retrained", run.totals.dictionariesRetrained.load()}};
      logRecord(out, "info", "summary", "summary", fields);
    } else {
      printSummary(out, run.totals, seconds, flow);
      if (!source.deadLetter.empty())
        std::fprintf(out, "  %-10s %ld redelivered, %ld to %s, %ld %s, last acknowledged at %.3f s\n", source.sourceWord.c_str(), run.totals.redelivered.load(),
                     run.totals.deadLettered.load(), source.deadLetter.c_str(), run.totals.rejected.load(), source.rejectedWord.c_str(), lastSettled);
      if (run.totals.holds.load() > 0)
        std::fprintf(out, "  held       %ld times, %.1f s in all (what the sink or the host could not take yet, or a dictionary not arrived yet)\n",
                     run.totals.holds.load(), held);
      if (options.dictionaries)
        std::fprintf(out, "  dictionaries %ld added from the stream, %ld refused, %ld retrained\n", run.totals.dictionariesAdded.load(),
                     run.totals.dictionariesRefused.load(), run.totals.dictionariesRetrained.load());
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
