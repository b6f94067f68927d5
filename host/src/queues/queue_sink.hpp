// A queue as a sink: what leaves the flow is published persistently on a connection of this thread's own,
// with the bytes at the node's output path as the body and Root.Headers as properties and headers; it is
// durable once the server confirmed it. Unconfirmed messages are kept and sent again on a new connection
// unless their source gives them again. A message the server cannot take (too large, headers beyond a
// frame) fails at once. One it refuses now (a negative confirm, unroutable, its queue down or full) is
// held: commit raises CannotTakeNow and, called again, sends only what was refused, for as long as the
// queue refuses: a refusal is the queue's state (full, down), never the message's fault.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "queues/amqp_address.hpp"
#include "queues/amqp_link.hpp"
#include "queues/queue_leader.hpp"
#include "running/messages/compression_marks.hpp"
#include "queues/server_ring.hpp"
#include "running/pipeline.hpp"

namespace flowhost {

class QueueSink : public Sink {
public:
  // `window`: how many unconfirmed messages make a commit due; `convention`: how a packed message says its
  // compression (by default as the message came); `leader`: a management that says which node leads the
  // queue, to publish through it.
  QueueSink(const QueueAt &to, size_t window, RunContext &context, std::optional<Convention> convention = std::nullopt,
            LeaderGuide *leader = nullptr);
  ~QueueSink() override;
  void capture(const Envelope &envelope, const FlowNode &node, const std::string &terminal, CciMessage *out) override;
  std::string put(Envelope &envelope) override;
  void discard() override { outgoing_.clear(); }
  Durable commit() override;
  bool due() const override { return unconfirmed_.size() >= window_; }
  bool pending(const std::string &label) const override;
  Durable durableSoFar() override { return std::exchange(confirmed_, Durable{}); }
  void reset(bool forget) override;

private:
  struct Outgoing {
    BrokerMessage message;
    std::string origin;  // the label of the message it came from
    uint64_t number = 0; // its publishing number on the current link (0: not sent on it)
  };
  void connect();
  void send(Outgoing &outgoing);
  const QueueAt &to_;
  std::optional<Convention> convention_;
  ServerRing servers_;
  size_t window_;
  RunContext &context_;
  LeaderGuide *leader_;
  std::unique_ptr<AmqpLink> link_;
  std::vector<Outgoing> outgoing_;    // of the message being evaluated
  std::vector<Outgoing> unconfirmed_; // put, not yet confirmed
  Durable confirmed_;                 // since the last commit that ended well
};

} // namespace flowhost
