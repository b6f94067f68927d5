#include "streams/stream_source.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "flow/catalogue.hpp"
#include "mapping/codec_names.hpp"
#include "running/messages/compression_marks.hpp"
#include "running/messages/lost_link_attempts.hpp"
#include "running/messages/broker_message.hpp"
#include "running/messages/message_names.hpp"
#include "streams/nats_message.hpp"
#include "streams/stream_sink.hpp"

namespace flowhost {
namespace {

constexpr int64_t kCreatedAckWaitNanos = int64_t{30} * 1000 * 1000 * 1000; // of a consumer this host makes
constexpr int64_t kDeadLetterAnswerMilliseconds = 10000;
// A fetch's request lives at the server a little less than the client waits for it (the client library
// asks for 10 ms less), counted from when the server reads it: past this, on a loaded machine too, none is open.
constexpr int kFetchOpenAfterMilliseconds = 300;

// A stream message's receipt: the message (to acknowledge or terminate) and what the flow read of it.
// One that goes unsettled (taken and not begun when the run stops, handed back after a hold) is given
// back to the server, so that another consumer need not wait out the acknowledgement wait: through the
// source's hand-back list while the source is there (it knows when no fetch of its own is still open at
// the server, which would take the message straight back), at once otherwise.
struct StreamMessage : Receipt {
  ~StreamMessage() override {
    if (settled || !message) return;
    if (const std::shared_ptr<HandBack> later = handBack.lock()) {
      std::lock_guard<std::mutex> lock(later->mutex);
      later->messages.push_back(std::move(message));
      return;
    }
    natsMsg_Nak(message.get(), nullptr);
  }
  std::weak_ptr<HandBack> handBack;
  bool settled = false;
  std::shared_ptr<natsMsg> message;
  BrokerMessage mapped;
  std::string id; // STREAM@CREATED/CONSUMER/SEQUENCE
  uint64_t digest = 0;
  EndedEvaluations *ended = nullptr;
  const std::string &identity() const override { return id; }
  void evaluating() override {
    if (ended != nullptr) ended->begin(digest);
  }
  void evaluated() override {
    if (ended != nullptr) ended->end(digest);
  }
};
StreamMessage &messageOf(const Envelope &envelope) { return static_cast<StreamMessage &>(*envelope.receipt); }

struct MessageGuard {
  natsMsg *message = nullptr;
  ~MessageGuard() { natsMsg_Destroy(message); }
};

} // namespace

StreamSource::StreamSource(const StreamSourceOptions &options, Catalogues &catalogues, StreamSourceShared &shared, RunContext &context)
    : options_(options), catalogues_(catalogues), shared_(shared), context_(context) {}

StreamSource::~StreamSource() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (helper_.joinable()) helper_.join();
  if (subscription_ != nullptr && link_) {
    // Handed back only once no fetch of this run can be open at the server, and what the library received
    // after a fetch gave up waiting with it; unsubscribed first, so the server offers them to no one here.
    std::this_thread::sleep_until(lastFetchEnds_ + std::chrono::milliseconds(kFetchOpenAfterMilliseconds));
    handBackReceived();
    natsSubscription_Unsubscribe(subscription_);
    handBack();
    natsConnection_FlushTimeout(link_->connection(), 2000); // what was handed back reaches the server
  }
  natsSubscription_Destroy(subscription_); // bound to a consumer it did not make: the consumer stays
  handBack_.reset();
}

void StreamSource::connect() {
  if (!link_) link_ = std::make_unique<NatsLink>(options_.servers, "in", context_);
  jsCtx *js = link_->jetStream();
  jsErrCode code = static_cast<jsErrCode>(0);
  jsStreamInfo *stream = nullptr;
  natsStatus status = js_GetStreamInfo(&stream, js, options_.stream.c_str(), nullptr, &code);
  if (status != NATS_OK) {
    link_->checkConnected();
    if (code == JSStreamNotFoundErr || status == NATS_NOT_FOUND) {
      if (shared_.bound) throw LinkLost("the stream " + options_.stream + " is gone from " + link_->servers() + " (deleted); waiting for it to come back");
      throw LinkLost("no stream " + options_.stream + " on " + link_->servers() + ": flowhost reads a stream that exists (--from-stream names it)", true);
    }
    throw LinkLost("the stream " + options_.stream + " on " + link_->servers() + ": " + natsText(status, code));
  }
  std::unique_ptr<jsStreamInfo, void (*)(jsStreamInfo *)> streamKept(stream, jsStreamInfo_Destroy);
  replicas_ = stream->Config != nullptr ? stream->Config->Replicas : 1;
  // Sequences start again in a stream made again, and another server's stream of the same name has its
  // own: with the time the stream was made, its messages are named for good.
  streamIdentity_ = options_.stream + "@" + std::to_string(stream->Created);
  const auto takes = [&](const std::string &subject) {
    if (stream->Config != nullptr)
      for (int i = 0; i < stream->Config->SubjectsLen; ++i)
        if (subjectMatches(stream->Config->Subjects[i], subject)) return true;
    return false;
  };
  if (takes(options_.deadLetter))
    throw LinkLost("the stream " + options_.stream + " takes the dead-letter subject " + options_.deadLetter +
                       " itself: every failure would come round again (--dead-letter names another)",
                   true);
  if (!options_.outputSubject.empty() && takes(options_.outputSubject))
    throw LinkLost("the stream " + options_.stream + " takes the output subject " + options_.outputSubject +
                       " itself: every output would be packed again without end (--to-subject names another)",
                   true);
  jsConsumerInfo *consumer = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_.setup);
    status = js_GetConsumerInfo(&consumer, js, options_.stream.c_str(), options_.consumer.c_str(), nullptr, &code);
    const bool absent = status != NATS_OK && (code == JSConsumerNotFoundErr || status == NATS_NOT_FOUND);
    if (absent && shared_.bound) throw LinkLost(consumerGone());
    if (absent) {
      jsConsumerConfig config;
      jsConsumerConfig_Init(&config);
      config.Durable = options_.consumer.c_str();
      config.AckPolicy = js_AckExplicit;
      config.AckWait = kCreatedAckWaitNanos;
      config.DeliverPolicy = js_DeliverAll;
      config.MaxAckPending = 20000;
      status = js_AddConsumer(&consumer, js, options_.stream.c_str(), &config, nullptr, &code);
      if (status == NATS_OK)
        context_.say("info", "stream", "made the durable pull consumer " + options_.consumer + " on the stream " + options_.stream);
    }
  }
  if (status != NATS_OK) {
    link_->checkConnected();
    throw LinkLost("the consumer " + options_.consumer + " of the stream " + options_.stream + ": " + natsText(status, code));
  }
  const bool push = consumer->Config != nullptr && consumer->Config->DeliverSubject != nullptr && *consumer->Config->DeliverSubject != '\0';
  const bool explicitAcks = consumer->Config != nullptr && consumer->Config->AckPolicy == js_AckExplicit;
  ackWaitNanos_ = consumer->Config != nullptr ? consumer->Config->AckWait : kCreatedAckWaitNanos;
  jsConsumerInfo_Destroy(consumer);
  if (push || !explicitAcks)
    throw LinkLost("the consumer " + options_.consumer + " of the stream " + options_.stream + " is " +
                       (push ? "a push consumer" : "one without explicit acknowledgements") +
                       ": flowhost takes messages through a pull consumer that acknowledges each (--consumer names another, which it makes)",
                   true);
  if (!options_.outputSubject.empty() && !shared_.bound) checkDuplicateWindow();
  jsSubOptions bind;
  jsSubOptions_Init(&bind);
  bind.Stream = options_.stream.c_str();
  bind.Consumer = options_.consumer.c_str();
  status = js_PullSubscribe(&subscription_, js, nullptr, options_.consumer.c_str(), nullptr, &bind, &code);
  if (status != NATS_OK) {
    subscription_ = nullptr;
    link_->checkConnected();
    throw LinkLost("taking from the consumer " + options_.consumer + " of the stream " + options_.stream + ": " + natsText(status, code));
  }
  shared_.bound = true;
  if (!helper_.joinable()) helper_ = std::thread([this] { inProgressLoop(); });
}

std::string StreamSource::consumerGone() const {
  return "the consumer " + options_.consumer + " of the stream " + options_.stream +
         " is gone (deleted); waiting for it to come back (it is made only when a run starts: made now, it would give the whole stream again)";
}

void StreamSource::checkDuplicateWindow() {
  jsOptions options;
  jsOptions_Init(&options);
  options.Stream.Info.SubjectsFilter = options_.outputSubject.c_str();
  jsStreamInfoList *list = nullptr;
  if (js_Streams(&list, link_->jetStream(), &options, nullptr) != NATS_OK) return; // none yet: the one made for it keeps 2 minutes
  std::unique_ptr<jsStreamInfoList, void (*)(jsStreamInfoList *)> kept(list, jsStreamInfoList_Destroy);
  for (int i = 0; i < list->Count; ++i) {
    const jsStreamConfig *config = list->List[i]->Config;
    if (config == nullptr) continue;
    bool takes = false;
    for (int j = 0; j < config->SubjectsLen; ++j) takes = takes || subjectMatches(config->Subjects[j], options_.outputSubject);
    if (!takes || config->Duplicates <= 0 || config->Duplicates > ackWaitNanos_) continue;
    const auto seconds = [](int64_t nanos) {
      char text[32];
      std::snprintf(text, sizeof text, "%g s", static_cast<double>(nanos) / 1e9);
      return std::string(text);
    };
    throw LinkLost("the stream " + std::string(config->Name != nullptr ? config->Name : "") + " drops a message sent again only within " +
                       seconds(config->Duplicates) + ", and the consumer " + options_.consumer + " gives a message again after " + seconds(ackWaitNanos_) +
                       ": an output sent again after a crash would be stored twice (make the consumer's ack wait shorter than the stream's duplicate window)",
                   true);
  }
}

void StreamSource::handBackReceived() {
  int queued = 0;
  if (subscription_ == nullptr || natsSubscription_GetPending(subscription_, &queued, nullptr) != NATS_OK || queued <= 0) return;
  // A fetch takes what is queued first and asks the server for nothing more once it has the batch.
  jsFetchRequest request;
  jsFetchRequest_Init(&request);
  request.Batch = queued;
  request.NoWait = true;
  natsMsgList list{};
  if (natsSubscription_FetchRequest(&list, subscription_, &request) != NATS_OK) return;
  std::lock_guard<std::mutex> lock(handBack_->mutex);
  for (int i = 0; i < list.Count; ++i) {
    handBack_->messages.emplace_back(list.Msgs[i], natsMsg_Destroy);
    list.Msgs[i] = nullptr;
  }
  natsMsgList_Destroy(&list);
}

void StreamSource::handBack() {
  std::vector<std::shared_ptr<natsMsg>> messages;
  {
    std::lock_guard<std::mutex> lock(handBack_->mutex);
    messages.swap(handBack_->messages);
  }
  for (const std::shared_ptr<natsMsg> &message : messages) natsMsg_Nak(message.get(), nullptr);
}

void StreamSource::forgetSettled() {
  underWay_.erase(std::remove_if(underWay_.begin(), underWay_.end(), [](const std::weak_ptr<natsMsg> &m) { return m.expired(); }), underWay_.end());
}

void StreamSource::inProgressLoop() {
  const auto every = std::chrono::nanoseconds(std::clamp<int64_t>(ackWaitNanos_ / 3, 200'000'000, 10'000'000'000));
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, every, [this] { return ending_; })) {
    forgetSettled();
    for (const std::weak_ptr<natsMsg> &weak : underWay_)
      if (const std::shared_ptr<natsMsg> message = weak.lock()) natsMsg_InProgress(message.get(), nullptr);
  }
}

bool StreamSource::take(std::vector<Envelope> &batch, size_t most, int waitMilliseconds) {
  batch.clear();
  if (!link_ || subscription_ == nullptr) connect();
  link_->checkConnected();
  handBack(); // what a hold gave back: this run's own next fetch may well take it again
  natsMsgList list{};
  jsErrCode code = static_cast<jsErrCode>(0);
  const int want = static_cast<int>(std::clamp<size_t>(most, 1, static_cast<size_t>(options_.batch)));
  const int fetchMilliseconds = std::max(waitMilliseconds, 20);
  lastFetchEnds_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(fetchMilliseconds);
  const natsStatus status = natsSubscription_Fetch(&list, subscription_, want, fetchMilliseconds, &code);
  if (status == NATS_TIMEOUT) return true;
  if (status != NATS_OK) {
    link_->checkConnected();
    // The consumer's leader moved to another server of the cluster: the next fetch goes to the new one.
    if (const char *last = nats_GetLastError(nullptr); last != nullptr && std::strstr(last, "Leadership Change") != nullptr) return true;
    handBackReceived();
    handBack();
    natsSubscription_Destroy(subscription_); // made again on the next take (the consumer deleted, say)
    subscription_ = nullptr;
    if (const char *last = nats_GetLastError(nullptr); last != nullptr && std::strstr(last, "Deleted") != nullptr) throw LinkLost(consumerGone());
    throw LinkLost("taking from the consumer " + options_.consumer + " of the stream " + options_.stream + ": " + natsText(status, code));
  }
  std::vector<std::weak_ptr<natsMsg>> taken;
  taken.reserve(static_cast<size_t>(list.Count));
  batch.reserve(static_cast<size_t>(list.Count));
  for (int i = 0; i < list.Count; ++i) {
    std::shared_ptr<natsMsg> message(list.Msgs[i], natsMsg_Destroy);
    list.Msgs[i] = nullptr;
    jsMsgMetaData *meta = nullptr;
    uint64_t sequence = 0, delivered = 1;
    if (natsMsg_GetMetaData(&meta, message.get()) == NATS_OK) {
      sequence = meta->Sequence.Stream;
      delivered = meta->NumDelivered;
    }
    jsMsgMetaData_Destroy(meta);
    auto receipt = std::make_unique<StreamMessage>();
    receipt->message = message;
    receipt->handBack = handBack_;
    receipt->mapped = messageOfNats(message.get(), message);
    const std::string number = std::to_string(sequence);
    receipt->id.reserve(streamIdentity_.size() + options_.consumer.size() + number.size() + 2);
    receipt->id.append(streamIdentity_).append("/").append(options_.consumer).append("/").append(number);
    Envelope envelope;
    envelope.label.reserve(options_.stream.size() + number.size() + 16);
    envelope.label.append("stream ").append(options_.stream).append(" sequence ").append(number);
    envelope.baseName = fileNameOf(receipt->mapped, options_.runName, ++shared_.numbered);
    envelope.inputFormat = formatExtension(receipt->mapped.body);
    envelope.bytesIn = receipt->mapped.body.size();
    envelope.redelivered = delivered > 1;
    envelope.received = true;
    if (envelope.redelivered) { // only what was given again is noted, and counted
      receipt->digest = std::hash<std::string>{}(receipt->id) | 1;
      receipt->ended = &shared_.ended;
      envelope.attempts = shared_.ended.of(receipt->digest);
    }
    if (envelope.attempts >= LostLinkAttempts::kAttempts) {
      envelope.failure = "the process ended " + std::to_string(envelope.attempts) +
                         " times while it evaluated this message: it is taken as the cause and not evaluated again";
    } else if (std::string why = markMismatch(receipt->mapped.fields, receipt->mapped.body); !why.empty()) {
      envelope.failure = why;
    } else {
      try {
        envelope.message.reset(messageFromQueue(receipt->mapped));
      } catch (const InputError &e) {
        envelope.failure = e.what();
      } catch (const std::bad_alloc &) {
        envelope.failure = "out of memory";
      }
    }
    envelope.receipt = std::move(receipt);
    taken.push_back(message);
    batch.push_back(std::move(envelope));
  }
  natsMsgList_Destroy(&list);
  std::lock_guard<std::mutex> lock(mutex_);
  forgetSettled();
  underWay_.insert(underWay_.end(), taken.begin(), taken.end());
  return true;
}

std::string StreamSource::deadLetter(const Envelope &envelope) {
  const StreamMessage &message = messageOf(envelope);
  const cci::Diagnostic *diagnostic = envelope.diagnostic ? &*envelope.diagnostic : nullptr;
  const std::string text = diagnostic != nullptr ? catalogues_.text(diagnostic->messageSourceUtf8(), diagnostic->number, diagnostic->inserts) : "";
  BrokerMessage letter = deadLetterOf(message.mapped, envelope.failure, diagnostic, text);
  const std::string id = "dead-letter/" + message.id; // sent again after a hold, it is stored once
  bool trim = false;
  for (bool trimmed = false;;) {
    if (trim && !trimmed) { // too large with its headers: the original ones go, the reasons are cut
      trimmed = true;
      std::vector<MessageField> kept;
      for (MessageField &field : letter.fields)
        if (field.property || field.name.rfind("x-flowhost-", 0) == 0) {
          if (field.value.text.size() > 1024) field.value.text.resize(1024);
          kept.push_back(std::move(field));
        }
      letter.fields = std::move(kept);
    }
    MessageGuard out;
    const std::string_view body = letter.payload();
    natsStatus status = natsMsg_Create(&out.message, options_.deadLetter.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
    if (status != NATS_OK) throw CannotTakeNow("no memory for a dead letter");
    addNatsHeaders(out.message, letter.fields, HeaderRule::Lenient);
    jsErrCode code = static_cast<jsErrCode>(0);
    status = link_->publishStored(out.message, id, kDeadLetterAnswerMilliseconds, code);
    if (status == NATS_OK) return "";
    if (status == NATS_MAX_PAYLOAD || code == JSStreamMessageExceedsMaximumErr) {
      if (!trimmed) {
        trim = true;
        continue;
      }
      return "its dead letter is larger than the dead-letter stream or the servers take: " + natsText(status, code);
    }
    if (status == NATS_NO_RESPONDERS && !madeDeadLetters_) {
      std::lock_guard<std::mutex> lock(shared_.setup);
      madeDeadLetters_ = makeStreamFor(link_->jetStream(), options_.deadLetter, replicas_, context_);
      if (madeDeadLetters_) continue;
    }
    link_->checkConnected();
    throw CannotTakeNow("the dead-letter subject " + options_.deadLetter + " did not take a dead letter now (" + natsText(status, code) +
                        "): its stream is full, without quorum, or none takes it");
  }
}

Settled StreamSource::settle(std::vector<Envelope> &batch) {
  Settled settled;
  if (batch.empty()) return settled;
  if (!link_) connect();
  // What passed is acknowledged, and what failed terminated once its dead letter is stored: before a
  // hold on the dead-letter stream, what is done is settled, so that only the held go back.
  std::vector<StreamMessage *> toAck, toTerm;
  const auto release = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    for (StreamMessage *message : toAck) {
      natsMsg_Ack(message->message.get(), nullptr);
      message->settled = true;
    }
    for (StreamMessage *message : toTerm) {
      natsMsg_Term(message->message.get(), nullptr);
      message->settled = true;
    }
    natsConnection_FlushTimeout(link_->connection(), 5000); // gone with the buffer when the link is down: the server gives them again
    toAck.clear();
    toTerm.clear();
  };
  for (Envelope &envelope : batch)
    if (envelope.failure.empty()) toAck.push_back(&messageOf(envelope));
  try {
    for (Envelope &envelope : batch) {
      if (envelope.failure.empty()) continue;
      if (const std::string why = deadLetter(envelope); !why.empty()) {
        envelope.failure += "; it cannot be dead-lettered either (" + why + ")";
        envelope.rejected = true;
        ++settled.rejected;
      } else {
        ++settled.deadLettered;
      }
      toTerm.push_back(&messageOf(envelope));
    }
  } catch (const CannotTakeNow &) {
    release();
    throw;
  }
  release();
  for (const Envelope &envelope : batch) {
    if (envelope.failure.empty()) continue;
    settled.lines.push_back(envelope.label + (envelope.rejected ? " terminated without a dead letter: " : " to " + options_.deadLetter + ": ") + envelope.failure);
    shared_.ended.settled(messageOf(envelope).digest);
  }
  for (const Envelope &envelope : batch)
    if (envelope.failure.empty() && messageOf(envelope).digest != 0) shared_.ended.settled(messageOf(envelope).digest);
  return settled;
}

bool StreamSource::drained() {
  if (!link_) connect();
  jsConsumerInfo *consumer = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_GetConsumerInfo(&consumer, link_->jetStream(), options_.stream.c_str(), options_.consumer.c_str(), nullptr, &code) != NATS_OK) return false;
  // Nothing left to give, and nothing given that is still out (with this run or a process that ended).
  const bool drained = consumer->NumPending == 0 && consumer->NumAckPending == 0;
  jsConsumerInfo_Destroy(consumer);
  return drained;
}

} // namespace flowhost
