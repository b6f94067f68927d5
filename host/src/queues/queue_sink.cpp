#include "queues/queue_sink.hpp"

#include <algorithm>

#include "mapping/queue_message.hpp"
#include "queues/amqp_limits.hpp"

namespace flowhost {
QueueSink::QueueSink(const QueueAt &to, size_t window, LinkNotice notice) : to_(to), window_(window), notice_(std::move(notice)) {}
QueueSink::~QueueSink() = default;

void QueueSink::capture(const Envelope &envelope, const FlowNode &node, const std::string &, CciMessage *out) {
  outgoing_.push_back({queueMessageFrom(out, node), envelope.label, 0});
}

void QueueSink::connect() {
  auto link = std::make_unique<AmqpLink>(to_.server, "out", notice_);
  link->declareQueueIfAbsent(to_.queue);
  link_ = std::move(link);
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
  }
  return "";
}

Durable QueueSink::commit() {
  Durable confirmed;
  if (unconfirmed_.empty()) return confirmed;
  if (!link_) connect();
  for (Outgoing &outgoing : unconfirmed_) send(outgoing);
  const std::vector<uint64_t> refused = link_->awaitConfirms(kConfirmSeconds);
  for (const Outgoing &outgoing : unconfirmed_) {
    if (std::binary_search(refused.begin(), refused.end(), outgoing.number)) {
      confirmed.refused.emplace_back(outgoing.origin, "the server refused its output on " + to_.queue + " (a negative confirm)");
      continue;
    }
    ++confirmed.messages;
    confirmed.bytes += static_cast<long long>(outgoing.message.payload().size());
  }
  unconfirmed_.clear();
  return confirmed;
}

void QueueSink::reset(bool forget) {
  link_.reset();
  for (Outgoing &outgoing : unconfirmed_) outgoing.number = 0;
  if (forget) unconfirmed_.clear();
}

} // namespace flowhost
