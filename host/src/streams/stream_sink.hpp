// A JetStream stream as a sink: what leaves the flow is published to a subject, the bytes at the node's
// output path as the body and Root.Headers as headers; it is durable once the stream acknowledged it.
// Each output carries a message ID (Nats-Msg-Id) fixed by its input where the source names it for good
// (a stream's name, consumer and sequence, and the output's place), else unique to this process: a
// message given again after a crash, or an output sent again after a lost link, is dropped by the stream
// as a duplicate within its window, so the stream holds each output once.
//
// The three kinds of failure: an output the stream can never take (larger than the servers or the stream
// allow) fails its message; one it refuses now (full with discard new, no stream takes the subject, no
// quorum, no answer in time) is held: commit raises CannotTakeNow and, called again, sends only what was
// not acknowledged; a lost link is the library's to mend (LinkLost until it has). When no stream takes the
// subject, one is made for it (named after it, one replica per address given, at most 3).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "running/messages/message_fields.hpp"
#include "running/messages/compression_marks.hpp"
#include "running/pipeline.hpp"
#include "streams/nats_address.hpp"
#include "streams/nats_link.hpp"

namespace flowhost {

// A subject on a server, or on any server of a cluster.
struct SubjectAt {
  std::vector<NatsAddress> servers; // one at least
  std::string subject;
  std::string text() const;
};

// A stream's name made from a subject: its dots (and what else names cannot hold) become "_".
std::string streamNameFor(const std::string &subject);

// Makes a stream that takes `subject` where none does; true when one was made. Throws nothing.
bool makeStreamFor(jsCtx *js, const std::string &subject, int replicas, RunContext &context);

class StreamSink : public Sink {
public:
  StreamSink(const SubjectAt &to, size_t window, RunContext &context, std::optional<Convention> convention);
  ~StreamSink() override;
  void capture(const Envelope &envelope, const FlowNode &node, const std::string &terminal, CciMessage *out) override;
  std::string put(Envelope &envelope) override;
  void discard() override { outgoing_.clear(); }
  Durable commit() override;
  bool due() const override { return unconfirmed_.size() >= window_; }
  bool pending(const std::string &label) const override;
  Durable durableSoFar() override;
  void reset(bool forget) override;

private:
  struct Outgoing {
    BrokerMessage message;
    std::string origin; // the label of the message it came from
    std::string id;     // its Nats-Msg-Id
    bool sent = false;  // published and not answered yet
  };
  struct Answer {
    bool stored = false;
    natsStatus status = NATS_OK;
    jsErrCode code = static_cast<jsErrCode>(0);
    std::string text;
  };
  // What the stream answered, by message ID, filled by the client library's thread; it outlives the sink
  // (kept to the end of the process), since the library may hand over an answer as the link closes.
  struct Answers {
    std::mutex mutex;
    std::map<std::string, Answer> byId;
  };
  static void answered(jsCtx *, natsMsg *message, jsPubAck *ack, jsPubAckErr *error, void *closure);
  // Applies the answers that came: stored outputs count, refused ones are held or fail their message.
  void harvest(std::string &held, size_t &heldCount, bool &noStream);
  void send(Outgoing &outgoing, std::string &held);
  // Whether every output sent has its answer handed over (waiting a little for the library's thread).
  bool everyAnswerIn();
  const SubjectAt &to_;
  std::optional<Convention> convention_;
  size_t window_;
  RunContext &context_;
  std::string idPrefix_; // of the IDs of outputs whose input has no identity
  long numbered_ = 0;
  Answers *answers_;
  std::unique_ptr<NatsLink> link_;
  std::vector<Outgoing> outgoing_;    // of the message being evaluated
  std::vector<Outgoing> unconfirmed_; // put, not yet acknowledged
  Durable confirmed_;                 // since the last commit that ended well
  bool madeStream_ = false;
};

} // namespace flowhost
