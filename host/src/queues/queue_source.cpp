#include "queues/queue_source.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "flow/catalogue.hpp"
#include "mapping/codec_names.hpp"
#include "mapping/message_tree.hpp"
#include "running/messages/compression_marks.hpp"
#include "running/messages/broker_message.hpp"
#include "running/messages/message_names.hpp"

namespace flowhost {
QueueSource::QueueSource(const QueueSourceOptions &options, Catalogues &catalogues, QueueSourceShared &shared, RunContext &context)
    : options_(options), catalogues_(catalogues), shared_(shared), context_(context), servers_(options.from.servers) {}
QueueSource::~QueueSource() = default;

void QueueSource::connect() {
  const std::string &queue = options_.from.queue;
  if (options_.management) startAtLeader(servers_, *options_.management, queue, options_.from.servers, "consuming", shared_.leader, context_);
  // Both links on one node, so that a lost node is left by both at once.
  auto links = servers_.connect([&](const AmqpAddress &server) {
    auto in = std::make_unique<AmqpLink>(server, "in", context_);
    // A queue this run consumed and that is gone now (deleted, moved) is not made again behind the
    // operator's back: the retry waits for it to come back.
    if (shared_.consumed && !in->queueExists(queue)) throw AmqpError("the input queue " + queue + " is gone");
    // A misspelt queue would be made empty, and an idle run would end well having read nothing.
    if (!shared_.consumed && !options_.createSource && !in->queueExists(queue))
      throw LinkLost("no queue " + queue + " on " + server.server() + ": flowhost reads a queue that exists (--create-source makes it)", true);
    if (in->declareQueueIfAbsent(queue)) context_.say("info", "queue", "made the input queue " + queue + " on " + server.server());
    auto dead = std::make_unique<AmqpLink>(server, "dead-letter", context_);
    if (dead->declareQueueIfAbsent(options_.deadLetter))
      context_.say("info", "queue", "made the dead-letter queue " + options_.deadLetter + " on " + server.server());
    in->consume(queue, options_.prefetch);
    connected_ = &server;
    return std::make_pair(std::move(in), std::move(dead));
  });
  shared_.consumed = true;
  in_ = std::move(links.first);
  dead_ = std::move(links.second);
  inUnreadable_ = false;
  outstanding_.clear();
}

bool QueueSource::reset(const std::vector<Envelope> &unsettled, bool mayBeTheCause) {
  // What was under way when the link was lost may be the cause; a message that comes back too often is failed.
  // (Those whose acknowledgement was sent may have been taken: they are neither awaited nor counted.)
  for (const Envelope &envelope : unsettled)
    if (!envelope.rejected && isOutstanding(deliveryOf(envelope).deliveryTag))
      shared_.lostLinks.lostWhileUnderWay(LostLinkAttempts::digestOf(deliveryOf(envelope)), mayBeTheCause);
  held_.reset(); // it comes again: it was not acknowledged
  lettered_.clear();
  outstanding_.clear();
  in_.reset();
  dead_.reset();
  servers_.advance(); // the next connection goes to the next node
  return true;
}

bool QueueSource::drained() {
  return deadLink().messagesReady(options_.from.queue) == 0; // asked on the link that does not consume
}

long QueueSource::away() const { return shared_.lostLinks.away(); }

QueueSource::Attempts QueueSource::attemptsOf(const BrokerMessage &delivery) {
  Attempts attempts;
  if (!delivery.redelivered) return attempts;
  attempts.digest = LostLinkAttempts::digestOf(delivery);
  shared_.lostLinks.cameBack(attempts.digest);
  attempts.linksLost = shared_.lostLinks.of(attempts.digest);
  attempts.processEnded = shared_.ended.of(attempts.digest);
  return attempts;
}

Envelope QueueSource::envelopeOf(BrokerMessage &&delivery, const Attempts &attempts) {
  Envelope envelope;
  envelope.label = "delivery " + std::to_string(delivery.deliveryTag);
  envelope.baseName = fileNameOf(delivery, options_.runName, ++shared_.numbered);
  envelope.inputFormat = formatExtension(delivery.body);
  envelope.bytesIn = delivery.body.size();
  envelope.redelivered = delivery.redelivered;
  envelope.received = true;
  envelope.attempts = attempts.total();
  if (envelope.attempts >= LostLinkAttempts::kAttempts) {
    const auto times = [](int n) { return std::to_string(n) + (n == 1 ? " time" : " times"); };
    std::string seen;
    if (attempts.linksLost > 0) seen = "the connection was lost " + times(attempts.linksLost) + " while this message was under way";
    if (attempts.processEnded > 0)
      seen += (seen.empty() ? "" : ", and ") + std::string("the process ended ") + times(attempts.processEnded) + " while it evaluated this message";
    envelope.failure = seen + ", the last times alone: it is taken as the cause and not evaluated again";
  } else if (std::string why = markMismatch(delivery.fields, delivery.body); !why.empty()) {
    envelope.failure = why; // the message says its bytes are what they are not
  } else {
    try {
      envelope.message.reset(messageFromQueue(delivery));
    } catch (const InputError &e) {
      envelope.failure = e.what();
    } catch (const std::bad_alloc &) {
      envelope.failure = "out of memory";
    }
  }
  auto receipt = std::make_unique<Delivery>();
  receipt->message = std::move(delivery);
  if (attempts.digest != 0) {
    receipt->digest = attempts.digest;
    receipt->ended = &shared_.ended;
  }
  envelope.receipt = std::move(receipt);
  return envelope;
}

bool QueueSource::take(std::vector<Envelope> &batch, size_t most, int waitMilliseconds) {
  batch.clear();
  if (inUnreadable_ && outstanding_.empty() && !held_) { // what it delivered after the unreadable one comes again on a new connection
    in_.reset();
    dead_.reset();
  }
  if (!in_) connect();
  size_t bytes = 0;
  try {
    if (held_) { // a message that lost a link before goes alone
      const Attempts attempts = attemptsOf(*held_);
      batch.push_back(envelopeOf(std::move(*held_), attempts));
      held_.reset();
      return true;
    }
    if (inUnreadable_) return true; // it reads no more: what it gave is settled first
    BrokerMessage delivery;
    if (!in_->next(delivery, waitMilliseconds)) return true;
    if (outstanding_.empty()) paceFrom_ = std::chrono::steady_clock::now(); // was idle: the pace counts from here
    do {
      outstanding_.push_back(delivery.deliveryTag);
      const Attempts attempts = attemptsOf(delivery);
      if (attempts.total() > 0 && !batch.empty()) {
        held_ = std::move(delivery);
        break;
      }
      bytes += delivery.body.size();
      batch.push_back(envelopeOf(std::move(delivery), attempts));
      if (attempts.total() > 0) break;
      delivery = BrokerMessage();
    } while (batch.size() < most && bytes < options_.batchBytes && in_->next(delivery, 0));
  } catch (const UnreadableDelivery &e) {
    if (batch.empty() && e.deliveryTag == 0) throw;
    inUnreadable_ = true;
    if (e.deliveryTag != 0) {
      Envelope rejected;
      rejected.label = "delivery " + std::to_string(e.deliveryTag);
      rejected.received = true;
      rejected.rejected = true;
      rejected.failure = e.what();
      auto receipt = std::make_unique<Delivery>();
      receipt->message.deliveryTag = e.deliveryTag;
      rejected.receipt = std::move(receipt);
      batch.push_back(std::move(rejected));
    }
  }
  return true;
}

void QueueSource::followPace(size_t settled) {
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - paceFrom_).count();
  paceFrom_ = now;
  if (settled == 0 || !in_ || in_->broken()) return;
  const double each = seconds / static_cast<double>(settled);
  secondsPerMessage_ = secondsPerMessage_ <= 0 ? each : (secondsPerMessage_ + each) / 2;
  const int most = options_.prefetch;
  const int wanted = static_cast<int>(std::clamp(std::ceil(kPrefetchSeconds / std::max(secondsPerMessage_, 1e-9)), 1.0, static_cast<double>(most)));
  const int current = in_->prefetch();
  // Changed only by a factor of two or more (or back to the whole prefetch): starting the consumer again
  // costs a round trip.
  if (!(wanted * 2 <= current || (wanted > current && (wanted >= current * 2 || wanted == most)))) return;
  const size_t handedBack = in_->setPrefetch(wanted);
  context_.say("info", "prefetch", options_.from.queue + ": a message takes about " + std::to_string(static_cast<int>(secondsPerMessage_ * 1000)) +
                                       " ms here; prefetch " + std::to_string(current) + " -> " + std::to_string(wanted) +
                                       (handedBack > 0 ? ", " + std::to_string(handedBack) + " read ahead handed back to the queue" : ""));
}

AmqpLink &QueueSource::deadLink() {
  if (!in_) connect();
  if (!dead_) { // dropped when the dead-letter queue could not take it: made again on the input's node
    auto dead = std::make_unique<AmqpLink>(*connected_, "dead-letter", context_);
    dead->declareQueueIfAbsent(options_.deadLetter);
    dead_ = std::move(dead);
  }
  return *dead_;
}

void QueueSource::deadLetter(std::vector<Envelope> &batch, Settled &settled) {
  deadLink();
  std::vector<std::pair<uint64_t, Envelope *>> published; // publish number, envelope
  std::vector<Envelope *> toReject;
  for (Envelope &envelope : batch) {
    if (envelope.failure.empty() || envelope.rejected) continue;
    if (lettered_[deliveryOf(envelope).deliveryTag] < 0) continue; // confirmed on an earlier try
    const cci::Diagnostic *diagnostic = envelope.diagnostic ? &*envelope.diagnostic : nullptr;
    const std::string text = diagnostic != nullptr ? catalogues_.text(diagnostic->messageSourceUtf8(), diagnostic->number, diagnostic->inserts) : "";
    BrokerMessage letter = deadLetterOf(deliveryOf(envelope), envelope.failure, diagnostic, text);
    const std::string trimmed = trimToFit(letter);
    try {
      published.emplace_back(dead_->publish(options_.deadLetter, letter), &envelope);
      if (!trimmed.empty() && lettered_[deliveryOf(envelope).deliveryTag] == 0) envelope.failure += " (dead letter trimmed: " + trimmed + ")";
    } catch (const MessageRefused &e) {
      envelope.failure += std::string("; it cannot be dead-lettered either (") + e.what() + ")";
      toReject.push_back(&envelope);
    } catch (const AmqpError &e) {
      // The dead-letter server lost its link over this message before: at the limit, it is rejected.
      if (envelope.attempts + 1 < LostLinkAttempts::kAttempts) throw;
      envelope.failure += std::string("; it cannot be dead-lettered either (") + e.what() + ")";
      toReject.push_back(&envelope);
    }
  }
  size_t held = 0;
  if (!published.empty()) {
    std::vector<uint64_t> refused;
    try {
      refused = dead_->awaitConfirms(kConfirmSeconds);
    } catch (const AmqpError &) {
      bool atLimit = true;
      for (const auto &[number, envelope] : published) atLimit = atLimit && envelope->attempts + 1 >= LostLinkAttempts::kAttempts;
      if (!atLimit) throw;
      // The link went each time these dead letters were sent: they cannot be dead-lettered.
      dead_.reset();
      for (const auto &[number, envelope] : published) {
        envelope->failure += "; it cannot be dead-lettered either (the link to the server was lost each time its dead letter was sent)";
        toReject.push_back(envelope);
      }
      published.clear();
    }
    // A refusal is the dead-letter queue's state (down, full, refusing), never the message's: held until
    // the queue takes it.
    for (const auto &[number, envelope] : published) {
      if (std::binary_search(refused.begin(), refused.end(), number)) {
        lettered_[deliveryOf(*envelope).deliveryTag] = 1; // sent before: its lines are not added to again
        ++held;
        continue;
      }
      lettered_[deliveryOf(*envelope).deliveryTag] = -1;
      ++settled.deadLettered;
    }
  }
  for (Envelope *envelope : toReject) {
    in_->reject(deliveryOf(*envelope).deliveryTag, false, false);
    settledTag(deliveryOf(*envelope).deliveryTag);
    envelope->rejected = true;
  }
  if (dead_ && dead_->broken()) dead_.reset();
  if (held > 0) {
    // What is done (passed, or its dead letter confirmed) is acknowledged now: if the hold ends the run,
    // only what is held goes back to the queue.
    std::vector<uint64_t> done;
    for (const Envelope &envelope : batch) {
      const uint64_t tag = deliveryOf(envelope).deliveryTag;
      if (!envelope.rejected && (envelope.failure.empty() || lettered_[tag] < 0)) done.push_back(tag);
    }
    acknowledge(done);
    throw CannotTakeNow("the dead-letter queue " + options_.deadLetter + " refused " + std::to_string(held) + " dead letter" + (held == 1 ? "" : "s") +
                        " (a negative confirm: the queue is down, full or refusing)");
  }
}

void QueueSource::acknowledge(std::vector<uint64_t> tags) {
  tags.erase(std::remove_if(tags.begin(), tags.end(), [&](uint64_t tag) { return !isOutstanding(tag); }), tags.end());
  if (tags.empty()) return;
  std::sort(tags.begin(), tags.end());
  // At once when they are every delivery outstanding up to the last of them; one by one around others
  // still under way (a message set aside, outputs still held).
  bool whole = true;
  for (auto it = outstanding_.begin(); whole && it != outstanding_.end() && *it <= tags.back(); ++it)
    whole = std::binary_search(tags.begin(), tags.end(), *it);
  // No longer outstanding before it is sent: once sent, an acknowledgement may have been taken.
  if (whole) {
    outstanding_.erase(outstanding_.begin(), std::upper_bound(outstanding_.begin(), outstanding_.end(), tags.back()));
    in_->ack(tags.back(), true);
  } else {
    for (const uint64_t tag : tags) settledTag(tag);
    for (const uint64_t tag : tags) in_->ack(tag, false);
  }
}

Settled QueueSource::settle(std::vector<Envelope> &batch) {
  if (batch.empty()) return {};
  try {
    deadLetter(batch, pending_);
  } catch (const AmqpError &e) {
    if (!e.cannotTakeNow()) throw;
    dead_.reset(); // made again on the next try
    throw CannotTakeNow("the dead-letter queue " + options_.deadLetter + ": " + e.what());
  }
  Settled settled = std::move(pending_);
  pending_ = {};
  lettered_.clear();
  for (const Envelope &envelope : batch) { // one line for each failure, in the batch's order
    if (envelope.failure.empty()) continue;
    if (envelope.rejected) ++settled.rejected;
    settled.lines.push_back(envelope.label + (envelope.rejected ? " rejected without requeue: " : " to " + options_.deadLetter + ": ") +
                            envelope.failure);
  }
  std::vector<uint64_t> done; // everything not rejected (nor acknowledged while dead letters were held)
  for (const Envelope &envelope : batch)
    if (!envelope.rejected) done.push_back(deliveryOf(envelope).deliveryTag);
  acknowledge(done);
  followPace(batch.size());
  for (const Envelope &envelope : batch) { // only a message given again is counted
    const auto &delivery = static_cast<const Delivery &>(*envelope.receipt);
    if (delivery.digest == 0) continue;
    shared_.lostLinks.settled(delivery.digest);
    shared_.ended.settled(delivery.digest);
  }
  return settled;
}

} // namespace flowhost
