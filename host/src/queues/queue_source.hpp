// A queue as a source: deliveries consumed with a prefetch bound on a connection of this thread's own,
// acknowledged together once their batch has ended (after the sink made its outputs durable); a message
// that failed is first published, with the reason in x-flowhost-* headers, to the dead-letter queue on
// the same server and confirmed there.
#pragma once

#include <atomic>
#include <memory>

#include "queues/amqp_address.hpp"
#include "queues/amqp_link.hpp"
#include "running/pipeline.hpp"

namespace flowhost {

class Catalogues;

struct QueueSourceOptions {
  AmqpAddress from;
  std::string deadLetter; // a queue on the same server
  int prefetch = 64;
};

class QueueSource : public Source {
public:
  // `numbered` names deliveries that carry no name of their own, across the run's threads.
  QueueSource(const QueueSourceOptions &options, Catalogues &catalogues, std::atomic<long> &numbered);
  ~QueueSource() override;
  bool take(std::vector<Envelope> &batch, size_t most, int waitMilliseconds) override;
  bool acknowledges() const override { return true; }
  Settled settle(std::vector<Envelope> &batch) override;
  void reset() override;
  bool drained() override;

private:
  void connect();
  const QueueSourceOptions &options_;
  Catalogues &catalogues_;
  std::atomic<long> &numbered_;
  std::unique_ptr<AmqpLink> in_;
  std::unique_ptr<AmqpLink> dead_;
};

} // namespace flowhost
