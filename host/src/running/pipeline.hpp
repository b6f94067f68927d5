// The shape of every run: a source gives messages, the flow evaluates each, a sink takes what leaves the
// flow. The runner knows neither end; any source works with any sink.
//
// At least once, as one rule for every source: a source is told how each message ended (settle) only after
// the sink has made that message's outputs durable (files renamed into place, publisher confirms
// received); a file's receipt asks nothing, a queue's acknowledges. A lost connection (LinkLost) drops the
// links of both ends and is tried again;
// whatever one message does fails that message alone. What the sink or the host cannot take now
// (CannotTakeNow, from take, put, commit or settle) is held: the same call is made again, with pauses,
// and must then go on where it stopped (nothing taken twice, nothing confirmed sent again).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <ctime>
#include <vector>

#include "cci_exception.hpp"
#include "flow/flow_graph.hpp"
#include "mapping/message_tree.hpp"
#include "running/failures.hpp"

namespace flowhost {

// What a source needs to settle a message it gave (a queue's delivery); the runner only carries it, and
// hands it back to the source that made it.
struct Receipt {
  virtual ~Receipt() = default;
  // Why what the flow made of the message cannot stand, though it ran well ("" when it can): asked once
  // the flow is done, before the sink takes the outputs (a mapped file cut short while it was read).
  virtual std::string damage() const { return ""; }
  // The flow begins and ends evaluating the message (so that one that ends the process can be told).
  virtual void evaluating() {}
  virtual void evaluated() {}
  // What names the message for good at its source ("" when nothing does): the same each time it is given
  // again (a stream's name, consumer and sequence), so that a sink that drops what it already took by
  // such names (a JetStream stream's message IDs) passes on its outputs only once.
  virtual const std::string &identity() const {
    static const std::string none;
    return none;
  }
};

// What the outputs of a message take over from its input, where the input has it (a file's mode and time).
struct InputTraits {
  bool regularFile = false;
  unsigned mode = 0; // permission bits of a regular file
  timespec modified{};
};

// One message on its way through the flow.
struct Envelope {
  std::string label;       // how lines name it: its input's path, or "delivery N"
  std::string baseName;    // what its outputs are named after
  std::string inputFormat; // the codec extension of its input's format ("" for plain bytes or a tree)
  MessagePtr message;      // its tree (null when the source could not make one: see failure)
  size_t bytesIn = 0;
  std::string failure;     // why it failed ("" while it has not)
  std::optional<cci::Diagnostic> diagnostic; // the node's exception, when that was the failure
  InputTraits traits;      // what its outputs take over from its input
  std::unique_ptr<Receipt> receipt; // its source's, to settle it by
  bool received = false;   // counted as a message in (a file that could not be read or taken is not)
  bool redelivered = false;
  int attempts = 0;        // how many times before it was under way when a link was lost
  bool rejected = false;   // dropped by its source already (it could not even be read): nothing to settle
  bool last = false;       // its source will give this thread no message after it
  // Set aside until this dictionary arrives (0: not set aside), at most until `awaitUntil`; `message` is
  // then the message as it came, to be evaluated again.
  unsigned awaitsDictionary = 0;
  std::chrono::steady_clock::time_point awaitUntil{};
};

// What a source says about the messages it settled.
struct Settled {
  long deadLettered = 0;
  long rejected = 0; // could not be dead-lettered either: rejected without requeue
  std::vector<std::string> lines; // to print, one per failed message
};

class Source {
public:
  virtual ~Source() = default;
  // Up to `most` messages into `batch` (emptied first): waits up to `waitMilliseconds` for the first and
  // takes what else is ready. False once there will be no more (a queue always has more).
  virtual bool take(std::vector<Envelope> &batch, size_t most, int waitMilliseconds) = 0;
  // How many messages may wait unsettled while the sink gathers outputs to make durable at once (a queue
  // gives no more than its prefetch before it hears back: none may wait).
  virtual size_t mostUnsettled() const = 0;
  // Each message of the batch has ended, its outputs durable: done, or failed (with Envelope::failure).
  virtual Settled settle(std::vector<Envelope> &batch) = 0;
  // After a lost link: connections dropped. Returns whether what was not settled (`unsettled`) comes
  // again from the source; if not, the sink keeps and sends again what it holds of it. `mayBeTheCause`:
  // they were being evaluated or sent when the link went (not held), so one of them may have caused it.
  virtual bool reset(const std::vector<Envelope> & /*unsettled*/, bool /*mayBeTheCause*/) { return false; }
  // Whether nothing is waiting to be taken: asked when the source has given nothing for a while, so that
  // a run that ends when idle does not end while a slow server still holds messages.
  virtual bool drained() { return true; }
  // Messages under way when a link was lost that the source has not given again yet (the server gives
  // them back once it notices the link is gone): a run that ends when idle waits for them.
  virtual long away() const { return 0; }
};

// What a sink made durable.
struct Durable {
  long messages = 0;
  long long bytes = 0;
  // Outputs that can never be put where they go, by the label of the message they came from, with the
  // reason (a file name taken meanwhile): that message fails (and is dead-lettered by a queue source).
  std::vector<std::pair<std::string, std::string>> refused;
};

class Sink {
public:
  virtual ~Sink() = default;
  // A message left the flow by `terminal` of `node` while `envelope` was evaluated: keep what this sink
  // sends of it. Throws InputError when there is nothing to send.
  virtual void capture(const Envelope &envelope, const FlowNode &node, const std::string &terminal, CciMessage *out) = 0;
  // The evaluation ended well: pass on what was captured, all or none; "" or why not (the message fails).
  virtual std::string put(Envelope &envelope) = 0;
  // The evaluation failed: forget what was captured.
  virtual void discard() = 0;
  // Makes everything put so far durable; returns what became durable since the last call.
  virtual Durable commit() = 0;
  // Whether enough is waiting that a commit is due even when the source does not need one.
  virtual bool due() const { return true; }
  // After a commit that could not take everything now: whether outputs of the message so labelled are
  // not durable yet (those that are may be settled while the rest is held).
  virtual bool pending(const std::string & /*label*/) const { return true; }
  // After such a commit: what became durable of it (the rest is asked again), counted now.
  virtual Durable durableSoFar() { return {}; }
  // After a lost link: connections dropped. With `forget`, what was put and not yet durable is dropped
  // too (its source gives it again); otherwise it is sent again on the next connection.
  virtual void reset(bool /*forget*/) {}
};

} // namespace flowhost
