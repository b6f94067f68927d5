// A queue as a source: deliveries consumed with a prefetch bound on a connection of this thread's own,
// acknowledged together once their batch has ended (after the sink made its outputs durable); a message
// that failed is first published, with the reason in x-flowhost-* headers, to the dead-letter queue on
// the same server and confirmed there. A dead letter that does not fit is trimmed; one the server will not
// take at all is rejected without requeue, with a line that says so. A dead-letter queue that refuses
// (down, full, refusing) holds the batch (CannotTakeNow) for as long as it refuses: settling again
// publishes only the dead letters not yet confirmed.
//
// The poison guard: a message that was under way when links were lost while it was evaluated or sent is
// taken alone and, at the limit, failed without being evaluated again; so is one the process ended while
// evaluating (noted in the state folder). Only what this host saw decides: a delivery count in the
// headers may have been written by the publisher.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "queues/amqp_address.hpp"
#include "queues/amqp_link.hpp"
#include "queues/queue_leader.hpp"
#include "running/messages/ended_evaluations.hpp"
#include "running/messages/lost_link_attempts.hpp"
#include "queues/server_ring.hpp"
#include "running/pipeline.hpp"

namespace flowhost {

class Catalogues;

struct QueueSourceOptions {
  QueueAt from;
  std::string deadLetter; // a queue on the same server
  int prefetch = 64;
  size_t batchBytes = size_t{64} << 20; // a thread takes no more messages once its batch holds this much
  std::string runName;                  // names deliveries that carry no name of their own: unique per run
  bool createSource = false;            // an absent input queue is made (else refused: a typo would make one)
  std::optional<ManagementAt> management; // asked where the queue is led, to consume there
};

// What the run's threads share.
struct QueueSourceShared {
  std::atomic<long> numbered{0};
  std::atomic<bool> consumed{false}; // the input queue was there once: if it goes, it is not made again
  LostLinkAttempts lostLinks;
  EndedEvaluations ended;
  LeaderNotes leader;
};

// A queue's receipt: the delivery as it came, acknowledged or dead-lettered by its source.
struct Delivery : Receipt {
  BrokerMessage message;
  uint64_t digest = 0;                 // of a delivery given again, whose evaluations are noted
  EndedEvaluations *ended = nullptr;
  void evaluating() override {
    if (ended != nullptr) ended->begin(digest);
  }
  void evaluated() override {
    if (ended != nullptr) ended->end(digest);
  }
};
// The delivery an envelope of a queue source carries.
inline BrokerMessage &deliveryOf(const Envelope &envelope) { return static_cast<Delivery &>(*envelope.receipt).message; }

class QueueSource : public Source {
public:
  QueueSource(const QueueSourceOptions &options, Catalogues &catalogues, QueueSourceShared &shared, RunContext &context);
  ~QueueSource() override;
  bool take(std::vector<Envelope> &batch, size_t most, int waitMilliseconds) override;
  // The server gives no more than the prefetch before it hears back: every batch is settled at once.
  size_t mostUnsettled() const override { return 0; }
  Settled settle(std::vector<Envelope> &batch) override;
  bool reset(const std::vector<Envelope> &unsettled, bool mayBeTheCause) override;
  bool drained() override;
  long away() const override;

private:
  void connect();
  AmqpLink &deadLink();
  // What was seen of a delivery before: how often it was under way when a link was lost, and when the
  // process ended during its evaluation (only for deliveries given again: digest 0 for a first one).
  struct Attempts {
    uint64_t digest = 0;
    int linksLost = 0;
    int processEnded = 0;
    int total() const { return linksLost + processEnded; }
  };
  Envelope envelopeOf(BrokerMessage &&delivery, const Attempts &attempts);
  Attempts attemptsOf(const BrokerMessage &delivery);
  // Acknowledges those of `tags` still outstanding: at once where they are all that is, else one by one.
  void acknowledge(std::vector<uint64_t> tags);
  // Publishes the dead letters of a batch's failures; what cannot be dead-lettered is rejected.
  void deadLetter(std::vector<Envelope> &batch, Settled &settled);
  const QueueSourceOptions &options_;
  Catalogues &catalogues_;
  QueueSourceShared &shared_;
  RunContext &context_;
  std::unique_ptr<AmqpLink> in_;
  std::unique_ptr<AmqpLink> dead_;
  ServerRing servers_;
  const AmqpAddress *connected_ = nullptr; // the node of in_
  bool inUnreadable_ = false;          // in_ can still acknowledge, but must be made anew after settling
  std::optional<BrokerMessage> held_;    // a message that lost a link before, kept back to be taken alone
  // Deliveries on in_ given and not yet settled, ascending (tags only grow on a link): a vector that keeps
  // its room, so taking and settling cost no allocation per message.
  std::vector<uint64_t> outstanding_;
  bool isOutstanding(uint64_t tag) const { return std::binary_search(outstanding_.begin(), outstanding_.end(), tag); }
  void settledTag(uint64_t tag) {
    const auto at = std::lower_bound(outstanding_.begin(), outstanding_.end(), tag);
    if (at != outstanding_.end() && *at == tag) outstanding_.erase(at);
  }
  // The prefetch follows this thread's pace: it holds no more deliveries than it finishes in about
  // kPrefetchSeconds, so that a slow flow leaves the rest of the queue to consumers with room.
  static constexpr double kPrefetchSeconds = 5.0;
  std::chrono::steady_clock::time_point paceFrom_{};
  double secondsPerMessage_ = 0;
  void followPace(size_t settled);
  Settled pending_;                    // what settling the batch found so far, over tries that were held
  std::map<uint64_t, int> lettered_;   // delivery tags of the batch being settled: dead letter confirmed (-1)
                                       // or refused before (1)
};


} // namespace flowhost
