#include "queues/queue_sink.hpp"

#include "mapping/queue_message.hpp"

namespace flowhost {
QueueSink::QueueSink(const AmqpAddress &to, size_t window) : to_(to), window_(window) {}
QueueSink::~QueueSink() = default;

void QueueSink::capture(const Envelope &, const FlowNode &node, const std::string &, CciMessage *out) {
  outgoing_.push_back(queueMessageFrom(out, node));
}

void QueueSink::connect() {
  auto link = std::make_unique<AmqpLink>(to_);
  link->declareQueue(to_.queue);
  link_ = std::move(link);
  sent_ = 0; // everything unconfirmed goes out again on the new connection
}

std::string QueueSink::put(Envelope &) {
  for (AmqpMessage &message : outgoing_) unconfirmed_.push_back(std::move(message));
  outgoing_.clear();
  // Sent at once while a connection is up; confirmed when the sink commits. A failure here shows there.
  try {
    if (link_)
      for (; sent_ < unconfirmed_.size(); ++sent_) link_->publish(to_.queue, unconfirmed_[sent_]);
  } catch (const AmqpError &) {
    link_.reset();
  }
  return "";
}

Durable QueueSink::commit() {
  Durable confirmed;
  if (unconfirmed_.empty()) return confirmed;
  if (!link_) connect();
  for (; sent_ < unconfirmed_.size(); ++sent_) link_->publish(to_.queue, unconfirmed_[sent_]);
  link_->awaitConfirms(kConfirmSeconds);
  for (const AmqpMessage &message : unconfirmed_) {
    ++confirmed.messages;
    confirmed.bytes += static_cast<long long>(message.payload().size());
  }
  unconfirmed_.clear();
  sent_ = 0;
  return confirmed;
}

void QueueSink::reset(bool forget) {
  link_.reset();
  sent_ = 0;
  if (forget) unconfirmed_.clear();
}

} // namespace flowhost
