/*
 * Runs a flow between RabbitMQ queues: each worker thread opens its own links, takes a batch of
 * deliveries up to the prefetch, evaluates each message, publishes or writes what leaves,
 * dead-letters the failures, waits for publisher confirms and only then acknowledges the batch
 * with one multiple ack. Workers share a QueueRun that holds the counts, the printing lock and the
 * ending flag. An AmqpError drops all of a worker's links, so unacknowledged deliveries go back to
 * the queue, and Retry paces reconnects until its time limit ends the run. QueuePublisher keeps a
 * window of unconfirmed messages and sends them all again on a new link.
 */
#include "running/queue_runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cci_exception.hpp"
#include "running/interruption.hpp"
#include "mapping/message_files.hpp"
#include "mapping/queue_message.hpp"
#include "running/report.hpp"

namespace flowhost {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kConfirmSeconds = 30;
constexpr int kPollMilliseconds = 200;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Tries again after a lost connection: pauses of 0.1 s growing to 5 s, for at most `limit` seconds from
// the first failure in a row; then throws QueueGaveUp.
class Retry {
public:
  explicit Retry(double limit) : limit_(limit) {}
  // Pauses run 0.1, 0.2, 0.4, 0.8, 1.6, 3.2 s, then 5 s each; the limit counts from the first
  // failure in a row, not from the latest.
  void failed(const std::string &why) {
    if (!failing_) {
      failing_ = true;
      since_ = Clock::now();
      std::fprintf(stderr, "flowhost: %s; connecting again for up to %g s\n", why.c_str(), limit_);
    }
    // Checked before sleeping, so with a 30 s limit QueueGaveUp comes on the first failure at or
    // after 30 s, and the last pause may carry the total a little past it.
    if (secondsSince(since_) >= limit_)
      throw QueueGaveUp(why + " (gave up after " + std::to_string(static_cast<long>(limit_)) + " s of trying again)");
    std::this_thread::sleep_for(pause_);
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds(5000));
  }
  // Called after every working pass, so pauses and the clock start afresh once anything succeeds.
  void succeeded() {
    if (failing_) std::fprintf(stderr, "flowhost: connected again\n");
    failing_ = false;
    pause_ = std::chrono::milliseconds(100);
  }

private:
  double limit_;
  bool failing_ = false;
  Clock::time_point since_{};
  std::chrono::milliseconds pause_{100};
};

// Decides whether the dead-letter queue, which lives on the input server, can share the output
// link; only these four fields are compared.
bool sameServer(const AmqpAddress &a, const AmqpAddress &b) {
  return a.host == b.host && a.port == b.port && a.user == b.user && a.password == b.password;
}

// What a run from a queue shows and counts; shared by its threads.
struct QueueRun {
  Flow &flow;
  Catalogues &catalogues;
  OutputFiles *files;
  const QueueOptions &queue;
  const RunOptions &options;
  Totals totals;
  std::atomic<long> redelivered{0};
  std::atomic<long> deadLettered{0};
  std::atomic<long> numbered{0}; // names messages that carry no name of their own
  std::atomic<long long> lastDoneNs{0}; // when the last batch was acknowledged, from the run's start
  Clock::time_point started = Clock::now();
  std::mutex mutex;
  std::string gaveUp; // why the run ended early, once
  // Read by every worker's loop condition, so one worker giving up stops them all after their
  // current pass.
  std::atomic<bool> ending{false};

  void say(const std::string &text, const std::string &details = "") {
    std::lock_guard<std::mutex> lock(mutex);
    std::fprintf(stderr, "flowhost: %s\n%s", text.c_str(), options.verbose ? details.c_str() : "");
  }
  // Only the first reason is kept; later threads that give up just set ending.
  void giveUp(const std::string &why) {
    std::lock_guard<std::mutex> lock(mutex);
    if (gaveUp.empty()) gaveUp = why;
    ending = true;
  }
};

// Registered with the engine by runQueue for the length of the run, with the QueueRun as `user`;
// `entry` is read as a cci::Diagnostic and printed under the run's lock.
void printLog(void *user, const void *entry) {
  auto *run = static_cast<QueueRun *>(user);
  const auto &diagnostic = *static_cast<const cci::Diagnostic *>(entry);
  run->say("log: " + run->catalogues.summary(diagnostic), run->catalogues.describe(diagnostic, "log"));
}

// A name for the file of a queue message: its FileName header (its last component only), its message
// id, or its place in this run.
std::string fileNameOf(const AmqpMessage &message, long number) {
  // Headers and properties are not told apart here: the first text field named FileName, then
  // MessageId, whose last component passes the checks wins, else "message-N" with N the run-wide
  // number.
  for (const char *field : {"FileName", "MessageId"})
    for (const AmqpField &f : message.fields)
      if (f.name == field && f.value.kind == AmqpValue::Text) {
        std::string name = f.value.text.substr(f.value.text.find_last_of('/') + 1);
        if (!name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos && name.size() < 200) return name;
      }
  return "message-" + std::to_string(number);
}

// The outcome of one consumed message: what to publish, or why it goes to the dead-letter queue.
struct Handled {
  std::vector<AmqpMessage> outgoing;
  std::vector<Leaving> files;
  std::string failure;
  std::optional<cci::Diagnostic> diagnostic;
  size_t bytesIn = 0;
};

// Never throws: every failure ends in `failure`, and a failed message keeps no outputs, so nothing
// of it is published or written.
Handled evaluate(QueueRun &run, const AmqpMessage &queued, long number) {
  Handled handled;
  handled.bytesIn = queued.body.size();
  try {
    MessageGuard message{messageFromQueue(queued)};
    const std::string base = fileNameOf(queued, number);
    // The input format is guessed from at most the first 8 bytes of the body and later shapes the
    // names of the files that leave.
    const std::string inputFormat = formatExtension(queued.body.substr(0, 8));
    std::string problem;
    // Called once per leaving message; errors are gathered in `problem` rather than thrown, so the
    // evaluation finishes and then fails the whole message.
    const Flow::Exit exit = [&](const FlowNode &node, const std::string &terminal, CciMessage *out) {
      try {
        if (run.queue.to) {
          handled.outgoing.push_back(queueMessageFrom(out, node));
          return;
        }
        if (run.options.trees) {
          handled.files.push_back({exitName(base, node, terminal, handled.files) + ".tree.json", treeText(out)});
          return;
        }
        CciElement *element = locate(out, node.outputPath);
        auto bytes = element != nullptr ? bytesOf(element) : std::nullopt;
        if (!bytes) {
          problem += "no byte array at the output path of " + node.name + "." + terminal;
          return;
        }
        std::string name = leavingName(base, node, terminal, *bytes, inputFormat, handled.files);
        handled.files.push_back({std::move(name), std::move(*bytes)});
      } catch (const std::exception &e) { // nothing is thrown back through the broker
        problem += e.what();
      }
    };
    run.flow.evaluate(message.message, exit);
    if (!problem.empty()) handled.failure = problem;
  } catch (const cci::Exception &e) {
    handled.failure = run.catalogues.summary(e.diagnostic());
    handled.diagnostic = e.diagnostic();
    if (run.options.verbose) run.say("delivery " + std::to_string(queued.deliveryTag) + ": " + handled.failure, run.catalogues.describe(e.diagnostic(), "exception"));
  } catch (const std::bad_alloc &) {
    handled.failure = "out of memory";
  } catch (const std::exception &e) {
    handled.failure = e.what();
  }
  if (!handled.failure.empty()) {
    handled.outgoing.clear();
    handled.files.clear();
  }
  return handled;
}

// One consuming thread: its own connections, its own prefetch.
class QueueWorker {
public:
  explicit QueueWorker(QueueRun &run) : run_(run), retry_(run.queue.retrySeconds) {}

  void operator()() {
    lastDelivery_ = Clock::now();
    while (!run_.ending && interruption::stopRequested() == 0) {
      try {
        if (!in_) {
          connect();
          lastDelivery_ = Clock::now(); // idle time counts while connected, not while the server was away
        }
        retry_.succeeded();
        if (!passBatch()) break;
      } catch (const AmqpError &e) {
        drop(); // what was not acknowledged goes back to the queue; none of it is counted
        try {
          retry_.failed(e.what());
        } catch (const QueueGaveUp &gaveUp) {
          // giveUp sets ending, so this loop and every other worker's stop; the links are already
          // dropped.
          run_.giveUp(gaveUp.what());
        }
      }
    }
    drop();
  }

private:
  // Links are built in locals and moved into members only at the end, so a throw halfway leaves
  // in_ empty and the next pass connects afresh. Without an output queue the out link goes to the
  // input server and carries only dead letters.
  void connect() {
    const AmqpAddress &from = *run_.queue.from;
    const AmqpAddress &to = run_.queue.to ? *run_.queue.to : from;
    auto in = std::make_unique<AmqpLink>(from);
    in->declareQueue(from.queue);
    auto out = std::make_unique<AmqpLink>(to);
    if (run_.queue.to) out->declareQueue(to.queue);
    std::unique_ptr<AmqpLink> dead;
    if (!sameServer(from, to)) dead = std::make_unique<AmqpLink>(from);
    (dead ? *dead : *out).declareQueue(run_.queue.deadLetter);
    in->consume(from.queue, run_.queue.prefetch);
    in_ = std::move(in);
    out_ = std::move(out);
    dead_ = std::move(dead);
  }

  void drop() {
    in_.reset();
    out_.reset();
    dead_.reset();
  }

  // Takes what has arrived, up to the prefetch, and passes it on; false once the run should end.
  bool passBatch() {
    AmqpMessage first;
    if (!in_->next(first, kPollMilliseconds)) {
      // Nothing came within 200 ms: the run goes on unless an idle limit is set and passed; with 5
      // s, the first empty poll 5 s after the last delivery or connect ends this worker.
      return !(run_.queue.untilIdleSeconds > 0 && secondsSince(lastDelivery_) >= run_.queue.untilIdleSeconds);
    }
    lastDelivery_ = Clock::now();
    std::vector<AmqpMessage> batch;
    batch.push_back(std::move(first));
    // Takes only what has already arrived (a wait of 0), up to the prefetch, so a batch never
    // waits for more.
    for (AmqpMessage more; static_cast<int>(batch.size()) < run_.queue.prefetch && in_->next(more, 0);) batch.push_back(std::move(more));

    AmqpLink &deadLink = dead_ ? *dead_ : *out_;
    long written = 0, failed = 0, published = 0;
    long long bytesIn = 0, bytesOut = 0;
    for (const AmqpMessage &queued : batch) {
      // The shared counter gives each message a distinct number across threads, starting at 1, for
      // names of unnamed files.
      Handled handled = evaluate(run_, queued, ++run_.numbered);
      bytesIn += static_cast<long long>(handled.bytesIn);
      // Files are written only after a successful evaluation; a write failure becomes the
      // message's failure and it is dead-lettered like any other.
      if (handled.failure.empty() && run_.files != nullptr) {
        InputData from;
        handled.failure = run_.files->writeAll(handled.files, from);
        if (handled.failure.empty()) written += static_cast<long>(handled.files.size());
        for (const Leaving &file : handled.files) bytesOut += static_cast<long long>(file.content.size());
      }
      if (!handled.failure.empty()) {
        ++failed;
        const std::string text = handled.diagnostic ? run_.catalogues.text(handled.diagnostic->messageSourceUtf8(), handled.diagnostic->number,
                                                                          handled.diagnostic->inserts)
                                                    : "";
        // Published before the batch is acknowledged, so a failed message is acked only once its
        // dead letter has been confirmed.
        deadLink.publish(run_.queue.deadLetter, deadLetterOf(queued, handled.failure, handled.diagnostic ? &*handled.diagnostic : nullptr, text));
        // A verbose run already printed a failure with a diagnostic inside evaluate.
        if (!run_.options.verbose || !handled.diagnostic)
          run_.say("delivery " + std::to_string(queued.deliveryTag) + " to " + run_.queue.deadLetter + ": " + handled.failure);
        continue;
      }
      for (const AmqpMessage &out : handled.outgoing) {
        out_->publish(run_.queue.to->queue, out);
        ++published;
        bytesOut += static_cast<long long>(out.body.size());
      }
    }
    // Both links' confirms must arrive before the ack; if either throws, nothing is acknowledged,
    // the links drop and the whole batch comes again, so outputs may be published twice but none
    // is lost.
    out_->awaitConfirms(kConfirmSeconds);
    if (dead_) dead_->awaitConfirms(kConfirmSeconds);
    // One multiple ack of the last tag covers the whole batch, as delivery tags on a channel only
    // grow.
    in_->ack(batch.back().deliveryTag, true);

    // Only now is the batch done.
    long again = 0;
    for (const AmqpMessage &queued : batch) again += queued.redelivered ? 1 : 0;
    // Totals change only after the ack, so a batch lost with its link is never counted.
    run_.totals.messagesIn += static_cast<long>(batch.size());
    run_.totals.messagesOut += published + written;
    run_.totals.failed += failed;
    run_.totals.bytesIn += bytesIn;
    run_.totals.bytesOut += bytesOut;
    run_.redelivered += again;
    run_.deadLettered += failed;
    const long long doneNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - run_.started).count();
    // Keeps the latest time across threads: a failed exchange reloads `seen`, and the loop stops
    // once another thread has stored a later one.
    for (long long seen = run_.lastDoneNs.load(); seen < doneNs && !run_.lastDoneNs.compare_exchange_weak(seen, doneNs);) {
    }
    return true;
  }

  QueueRun &run_;
  Retry retry_;
  std::unique_ptr<AmqpLink> in_, out_, dead_;
  Clock::time_point lastDelivery_;
};

} // namespace

QueuePublisher::QueuePublisher(AmqpAddress to, double retrySeconds, size_t window)
    : to_(std::move(to)), retrySeconds_(retrySeconds), window_(window) {}
QueuePublisher::~QueuePublisher() = default;

Confirmed QueuePublisher::publishAll(std::vector<AmqpMessage> messages) {
  // Messages join the window first, so a failure below loses none of them.
  for (AmqpMessage &message : messages) unconfirmed_.push_back(std::move(message));
  // Below the window, e.g. 100 of 256, they go out now without waiting for confirms; with no link
  // yet they wait for settle.
  if (unconfirmed_.size() < window_) {
    // Sent at once, confirmed with the window; a failure here is dealt with when the window settles.
    try {
      if (link_)
        for (; sent_ < unconfirmed_.size(); ++sent_) link_->publish(to_.queue, unconfirmed_[sent_]);
    } catch (const AmqpError &) {
      // The link is dropped; settle opens a new one and sends everything unconfirmed again.
      link_.reset();
    }
    return {};
  }
  return settle();
}

Confirmed QueuePublisher::flush() { return unconfirmed_.empty() ? Confirmed{} : settle(); }

Confirmed QueuePublisher::settle() {
  // Each call has its own Retry, so its time limit counts from its own first failure.
  Retry retry(retrySeconds_);
  for (;;) {
    try {
      if (!link_) {
        auto link = std::make_unique<AmqpLink>(to_);
        link->declareQueue(to_.queue);
        link_ = std::move(link);
        sent_ = 0; // everything unconfirmed goes out again on the new connection
      }
      for (; sent_ < unconfirmed_.size(); ++sent_) link_->publish(to_.queue, unconfirmed_[sent_]);
      link_->awaitConfirms(kConfirmSeconds);
      retry.succeeded();
      Confirmed confirmed;
      // Everything in the window counts as confirmed, including messages from earlier calls.
      for (const AmqpMessage &message : unconfirmed_) {
        ++confirmed.messages;
        confirmed.bytes += static_cast<long long>(message.body.size());
      }
      unconfirmed_.clear();
      sent_ = 0;
      return confirmed;
    } catch (const AmqpError &e) {
      link_.reset();
      retry.failed(e.what());
    }
  }
}

int runQueue(Flow &flow, Catalogues &catalogues, OutputFiles *files, const QueueOptions &queue, const RunOptions &options) {
  // QueueRun is built field by field in declaration order; the log handler points at it until
  // every worker has joined.
  QueueRun run{flow, catalogues, files, queue, options, {}, {}, {}, {}, {}, Clock::now(), {}, {}, {}};
  cbhSetLogHandler(printLog, &run);
  const auto started = run.started;
  {
    std::vector<std::thread> threads;
    // options.threads - 1 extra threads plus the calling thread; a value below 1 still runs one
    // worker.
    for (int t = 1; t < std::max(1, options.threads); ++t) threads.emplace_back([&run] { QueueWorker{run}(); });
    QueueWorker{run}();
    for (std::thread &thread : threads) thread.join();
  }
  cbhSetLogHandler(nullptr, nullptr);
  const double seconds = secondsSince(started);
  if (!options.quiet) {
    // When outputs go to standard output, the summary goes to stderr so it does not mix with them.
    FILE *out = files != nullptr && files->toStandardOutput() ? stderr : stdout;
    printSummary(out, run.totals, seconds, flow);
    std::fprintf(out, "  queue      %ld redelivered, %ld to %s, last acknowledged at %.3f s\n", run.redelivered.load(),
                 run.deadLettered.load(), queue.deadLetter.c_str(), static_cast<double>(run.lastDoneNs.load()) / 1e9);
  }
  if (!run.gaveUp.empty()) {
    std::fprintf(stderr, "flowhost: %s; what was not acknowledged stays on %s\n", run.gaveUp.c_str(), queue.from->queue.c_str());
    return 1;
  }
  // A stop by signal outranks failed messages: SIGINT (2) gives 130.
  if (const int signal = interruption::stopRequested()) return 128 + signal;
  return run.totals.failed.load() == 0 ? 0 : 1;
}

} // namespace flowhost
