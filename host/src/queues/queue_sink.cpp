#include "queues/queue_sink.hpp"

#include <algorithm>

#include "queues/amqp_fields.hpp"
#include "queues/amqp_limits.hpp"
#include "running/messages/broker_message.hpp"
#include "queues/queue_source.hpp"

namespace flowhost {
QueueSink::QueueSink(const QueueAt &to, size_t window, RunContext &context, std::optional<Convention> convention, LeaderGuide *leader)
    : to_(to), convention_(convention), servers_(to.servers), window_(window), context_(context), leader_(leader) {}
QueueSink::~QueueSink() = default;

void QueueSink::capture(const Envelope &envelope, const FlowNode &node, const std::string &, CciMessage *out) {
  BrokerMessage message = queueMessageFrom(out, node, convention_);
  // Headers of kinds the flow sees as text or numbers leave as they came, where the flow left them alone.
  if (const auto *delivery = dynamic_cast<const Delivery *>(envelope.receipt.get())) keepKinds(message.fields, delivery->message.fields);
  leaveOutServerHeaders(message.fields);
  outgoing_.push_back({std::move(message), envelope.label, 0});
}

void QueueSink::connect() {
  if (leader_ != nullptr) startAtLeader(servers_, leader_->management, to_.queue, to_.servers, "publishing to", leader_->notes, context_);
  try {
    link_ = servers_.connect([&](const AmqpAddress &server) {
      auto link = std::make_unique<AmqpLink>(server, "out", context_);
      if (link->declareQueueIfAbsent(to_.queue)) context_.say("info", "queue", "made the output queue " + to_.queue + " on " + server.server());
      return link;
    });
  } catch (const AmqpError &e) {
    if (e.cannotTakeNow()) throw CannotTakeNow(to_.queue + ": " + e.what());
    throw;
  }
  for (Outgoing &outgoing : unconfirmed_) outgoing.number = 0; // everything unconfirmed goes out again
}

void QueueSink::send(Outgoing &outgoing) {
  if (outgoing.number == 0) outgoing.number = link_->publish(to_.queue, outgoing.message);
}

std::string QueueSink::put(Envelope &) {
  // A message the server cannot take fails here, as a whole, before anything of it is sent.
  for (const Outgoing &outgoing : outgoing_)
    if (std::string why = unpublishable(outgoing.message); !why.empty()) {
      outgoing_.clear();
      return "its output cannot be published: " + why;
    }
  for (Outgoing &outgoing : outgoing_) unconfirmed_.push_back(std::move(outgoing));
  outgoing_.clear();
  // Sent at once while a connection is up; confirmed when the sink commits. A failure here shows there.
  try {
    if (link_)
      for (Outgoing &outgoing : unconfirmed_) send(outgoing);
  } catch (const AmqpError &) {
    link_.reset();
    servers_.advance();
  }
  return "";
}

Durable QueueSink::commit() {
  if (!unconfirmed_.empty()) {
    if (!link_) connect();
    for (Outgoing &outgoing : unconfirmed_) send(outgoing);
    const std::vector<uint64_t> refused = link_->awaitConfirms(kConfirmSeconds);
    const auto wasRefused = [&](const Outgoing &o) { return std::binary_search(refused.begin(), refused.end(), o.number); };
    // A refusal says nothing about the message: a queue at its length limit takes some publishes and
    // refuses others. Every refused output is held until the queue takes it.
    std::vector<Outgoing> held;
    for (Outgoing &outgoing : unconfirmed_) {
      if (!wasRefused(outgoing)) {
        ++confirmed_.messages;
        confirmed_.bytes += static_cast<long long>(outgoing.message.payload().size());
        continue;
      }
      outgoing.number = 0; // sent again on the next try
      held.push_back(std::move(outgoing));
    }
    unconfirmed_ = std::move(held);
    if (!unconfirmed_.empty())
      throw CannotTakeNow(to_.text() + ": the server refused " + std::to_string(unconfirmed_.size()) + " output" +
                          (unconfirmed_.size() == 1 ? "" : "s") + " (a negative confirm or no queue to route to: the queue is down, full or refusing)");
  }
  Durable done = std::move(confirmed_);
  confirmed_ = {};
  return done;
}

bool QueueSink::pending(const std::string &label) const {
  return std::any_of(unconfirmed_.begin(), unconfirmed_.end(), [&](const Outgoing &o) { return o.origin == label; }) ||
         std::any_of(outgoing_.begin(), outgoing_.end(), [&](const Outgoing &o) { return o.origin == label; });
}

void QueueSink::reset(bool forget) {
  link_.reset();
  servers_.advance(); // the next connection goes to the next node
  for (Outgoing &outgoing : unconfirmed_) outgoing.number = 0;
  if (forget) {
    unconfirmed_.clear();
    confirmed_ = {}; // their messages come again, and count when they are taken then
  }
}

} // namespace flowhost
