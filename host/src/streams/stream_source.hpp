// A JetStream stream as a source: messages fetched through a durable pull consumer (made when absent, with
// explicit acknowledgements), each acknowledged once its batch has ended (after the sink made its outputs
// durable). A message that failed is first published to the dead-letter subject, with the reason in
// X-Flowhost-* headers, and acknowledged there by its stream, then terminated on its own stream (the server
// never gives it again); when no stream takes the dead-letter subject, one is made for it. A dead-letter
// stream that refuses holds the batch for as long as it does.
//
// While a message is with this host (evaluated, held, set aside), the server is told every third of the
// consumer's acknowledgement wait that it is still in progress, so that it is not given to another
// consumer meanwhile. Messages a process ended while evaluating count against them as for a queue; the
// server's own delivery count decides nothing (a hold, a stop or a kill of the host raises it too).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "running/messages/ended_evaluations.hpp"
#include "running/pipeline.hpp"
#include "streams/nats_address.hpp"
#include "streams/nats_link.hpp"

namespace flowhost {

class Catalogues;

struct StreamSourceOptions {
  std::vector<NatsAddress> servers;
  std::string stream;
  std::string consumer = "flowhost";
  std::string deadLetter; // a subject
  int batch = 64;
  size_t batchBytes = size_t{64} << 20;
  std::string runName; // names messages that carry no name of their own: unique per run
  // The subject the run's outputs go to when its sink is on the same servers ("" otherwise): a stream
  // that takes it would take every output again, and the stream that takes it must drop an output sent
  // again for as long as the consumer may give its input again.
  std::string outputSubject;
};

// What the run's threads share.
struct StreamSourceShared {
  std::atomic<long> numbered{0};
  std::mutex setup; // one thread at a time makes the consumer or the dead-letter stream
  // Once the run has taken from its consumer, a consumer or stream that is gone is waited for, never made
  // again from the start of the stream behind the operator's back.
  std::atomic<bool> bound{false};
  EndedEvaluations ended;
};

// Messages a stream source's receipts left unsettled, given back by the source (see StreamSource).
struct HandBack {
  std::mutex mutex;
  std::vector<std::shared_ptr<natsMsg>> messages;
};

class StreamSource : public Source {
public:
  StreamSource(const StreamSourceOptions &options, Catalogues &catalogues, StreamSourceShared &shared, RunContext &context);
  ~StreamSource() override;
  bool take(std::vector<Envelope> &batch, size_t most, int waitMilliseconds) override;
  size_t mostUnsettled() const override { return 0; }
  Settled settle(std::vector<Envelope> &batch) override;
  // The client connects again by itself, and what was taken can still be acknowledged: it stays.
  bool reset(const std::vector<Envelope> &, bool) override { return false; }
  bool drained() override;

private:
  void connect();
  // Refuses (for good) an output stream whose duplicate window is not longer than the consumer's
  // acknowledgement wait: an input given again after that would store its outputs twice.
  void checkDuplicateWindow();
  std::string consumerGone() const;
  void inProgressLoop();
  // Adds to the hand-back list what the client library received for the subscription and never gave to
  // a take (a fetch's messages that came after it gave up waiting), before the subscription goes: the
  // server would otherwise keep them as given out until the acknowledgement wait ran out.
  void handBackReceived();
  // Gives back to the server what is on the hand-back list (a negative acknowledgement each).
  void handBack();
  // Drops the messages whose envelopes are gone (settled, or handed back); with mutex_ held.
  void forgetSettled();
  // Publishes a failure's dead letter and has it acknowledged; "" or why it cannot be dead-lettered
  // (it is then terminated without one). Throws CannotTakeNow while the dead-letter stream refuses.
  std::string deadLetter(const Envelope &envelope);
  const StreamSourceOptions &options_;
  Catalogues &catalogues_;
  StreamSourceShared &shared_;
  RunContext &context_;
  std::unique_ptr<NatsLink> link_;
  natsSubscription *subscription_ = nullptr;
  int replicas_ = 1;          // of the input stream: a dead-letter stream made for it gets as many
  int64_t ackWaitNanos_ = 0;  // the consumer's
  std::string streamIdentity_; // the stream's name and creation time: names its messages for good
  bool madeDeadLetters_ = false;
  // Messages given and not yet settled, told to the server as in progress by a helper thread.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::vector<std::weak_ptr<natsMsg>> underWay_;
  std::thread helper_;
  // Messages gone unsettled, to be given back when no fetch of this run can take them again.
  std::shared_ptr<HandBack> handBack_ = std::make_shared<HandBack>();
  std::chrono::steady_clock::time_point lastFetchEnds_{};
};

} // namespace flowhost
