// A queue as a sink: what leaves the flow is published persistently on a connection of this thread's own,
// with the bytes at the node's output path as the body and Root.Headers as properties and headers; it is
// durable once the server confirmed it. Unconfirmed messages are kept and sent again on a new connection
// unless their source gives them again.
#pragma once

#include <memory>
#include <vector>

#include "queues/amqp_address.hpp"
#include "queues/amqp_link.hpp"
#include "running/pipeline.hpp"

namespace flowhost {

class QueueSink : public Sink {
public:
  // `window`: how many unconfirmed messages make a commit due.
  QueueSink(const AmqpAddress &to, size_t window);
  ~QueueSink() override;
  void capture(const Envelope &envelope, const FlowNode &node, const std::string &terminal, CciMessage *out) override;
  std::string put(Envelope &envelope) override;
  void discard() override { outgoing_.clear(); }
  Durable commit() override;
  bool due() const override { return unconfirmed_.size() >= window_; }
  void reset(bool forget) override;

private:
  void connect();
  const AmqpAddress &to_;
  size_t window_;
  std::unique_ptr<AmqpLink> link_;
  std::vector<AmqpMessage> outgoing_;    // of the message being evaluated
  std::vector<AmqpMessage> unconfirmed_; // put, not yet confirmed
  size_t sent_ = 0;                      // how many of unconfirmed_ went out on the current link
};

} // namespace flowhost
