#include "streams/stream_sink.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "running/messages/broker_message.hpp"
#include "streams/nats_message.hpp"

namespace flowhost {
namespace {

constexpr int64_t kAnswerMilliseconds = 10000; // a publish not answered within this is sent again

// What the stream says when it cannot take a message of this size: the message's own failure.
bool neverFits(natsStatus status, jsErrCode code) { return status == NATS_MAX_PAYLOAD || code == JSStreamMessageExceedsMaximumErr; }

struct MessageGuard {
  natsMsg *message = nullptr;
  ~MessageGuard() { natsMsg_Destroy(message); }
};

} // namespace

std::string SubjectAt::text() const {
  std::string servers_;
  for (const NatsAddress &server : servers) servers_.append(servers_.empty() ? "" : ",").append(server.server());
  return servers_ + " subject " + subject;
}

std::string streamNameFor(const std::string &subject) {
  std::string name = subject.substr(0, 255);
  for (char &c : name)
    if (c == '.' || c == '*' || c == '>' || c == '/' || c == '\\' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) c = '_';
  return name;
}

bool makeStreamFor(jsCtx *js, const std::string &subject, int replicas, RunContext &context) {
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  const std::string name = streamNameFor(subject);
  const char *subjects[] = {subject.c_str()};
  config.Name = name.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Replicas = std::clamp(replicas, 1, 3);
  jsStreamInfo *info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_AddStream(&info, js, &config, nullptr, &code);
  jsStreamInfo_Destroy(info);
  if (status != NATS_OK) return false; // another took the subject meanwhile, or the cluster cannot now
  context.say("info", "stream", "no stream took the subject " + subject + ": made the stream " + name + " for it (" + std::to_string(config.Replicas) +
                                    (config.Replicas == 1 ? " replica)" : " replicas)"));
  return true;
}

StreamSink::StreamSink(const SubjectAt &to, size_t window, RunContext &context, std::optional<Convention> convention)
    : to_(to), convention_(convention), window_(window), context_(context), answers_(new Answers) {
  openNatsLibrary(); // a failure shows at the first connection
  std::random_device random;
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "flowhost-%ld-%08x%08x", static_cast<long>(getpid()), random(), random());
  idPrefix_ = prefix;
}

StreamSink::~StreamSink() {
  link_.reset();
  static std::mutex mutex;
  static std::vector<std::unique_ptr<Answers>> kept;
  std::lock_guard<std::mutex> lock(mutex);
  kept.emplace_back(answers_); // a few bytes a sink, for answers the closing library may still hand over
}

void StreamSink::answered(jsCtx *, natsMsg *message, jsPubAck *ack, jsPubAckErr *error, void *closure) {
  auto *answers = static_cast<Answers *>(closure);
  const char *id = nullptr;
  if (natsMsgHeader_Get(message, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) {
    Answer answer;
    answer.stored = ack != nullptr;
    if (error != nullptr) {
      answer.status = error->Err;
      answer.code = error->ErrCode;
      answer.text = error->ErrText != nullptr ? error->ErrText : natsStatus_GetText(error->Err);
    }
    std::lock_guard<std::mutex> lock(answers->mutex);
    answers->byId[id] = std::move(answer);
  }
  natsMsg_Destroy(message);
}

void StreamSink::capture(const Envelope &envelope, const FlowNode &node, const std::string &, CciMessage *out) {
  Outgoing outgoing;
  outgoing.message = queueMessageFrom(out, node, convention_);
  // The output's place among its message's: the same each time the message is evaluated.
  std::string place = "/"; // appended: GCC 12 warns falsely (-Wrestrict) on a literal + a temporary
  place += std::to_string(outgoing_.size() + 1);
  if (envelope.receipt && !envelope.receipt->identity().empty()) {
    const std::string &identity = envelope.receipt->identity();
    outgoing.id.reserve(identity.size() + place.size());
    outgoing.id.append(identity).append(place);
  } else {
    outgoing.id.append(idPrefix_).append("/").append(std::to_string(++numbered_)).append(place);
  }
  outgoing.origin = envelope.label;
  outgoing_.push_back(std::move(outgoing));
}

std::string StreamSink::put(Envelope &) {
  // What can never be sent fails its message here, as a whole, before anything of it is sent.
  for (const Outgoing &outgoing : outgoing_) {
    std::string why = natsHeaderProblem(outgoing.message.fields);
    if (why.empty() && link_ && static_cast<int64_t>(natsSize(outgoing.message)) > link_->maxPayload())
      why = std::to_string(outgoing.message.payload().size()) + " bytes with its headers are more than the " + std::to_string(link_->maxPayload()) +
            " the servers take";
    if (!why.empty()) {
      outgoing_.clear();
      return "its output cannot be published: " + why;
    }
  }
  for (Outgoing &outgoing : outgoing_) unconfirmed_.push_back(std::move(outgoing));
  outgoing_.clear();
  return "";
}

void StreamSink::send(Outgoing &outgoing, std::string &held) {
  MessageGuard message;
  const std::string_view body = outgoing.message.payload();
  natsStatus status = natsMsg_Create(&message.message, to_.subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
  if (status == NATS_OK) addNatsHeaders(message.message, outgoing.message.fields, HeaderRule::Checked); // by put
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MsgId = outgoing.id.c_str();
  options.MaxWait = kAnswerMilliseconds;
  if (status == NATS_OK) status = js_PublishMsgAsync(link_->jetStream(), &message.message, &options); // takes it when it is sent
  if (status == NATS_OK) {
    outgoing.sent = true;
    return;
  }
  if (neverFits(status, static_cast<jsErrCode>(0))) {
    confirmed_.refused.emplace_back(outgoing.origin, "its output cannot be published: " + natsText(status));
    outgoing.origin.clear(); // taken out below
    return;
  }
  if (held.empty()) held = natsText(status); // not sent: held below
}

bool StreamSink::everyAnswerIn() {
  // The library may count a publish answered just before it hands the answer over.
  for (int tries = 0; tries < 20000; ++tries) { // up to 2 s, in steps short beside a round trip
    {
      std::lock_guard<std::mutex> lock(answers_->mutex);
      if (std::all_of(unconfirmed_.begin(), unconfirmed_.end(), [&](const Outgoing &o) { return !o.sent || answers_->byId.count(o.id) != 0; })) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false; // taken back and sent again
}

void StreamSink::harvest(std::string &held, size_t &heldCount, bool &noStream) {
  std::lock_guard<std::mutex> lock(answers_->mutex);
  for (Outgoing &outgoing : unconfirmed_) {
    if (!outgoing.sent) continue;
    const auto found = answers_->byId.find(outgoing.id);
    if (found == answers_->byId.end()) continue;
    const Answer answer = std::move(found->second);
    answers_->byId.erase(found);
    outgoing.sent = false;
    if (answer.stored) {
      ++confirmed_.messages;
      confirmed_.bytes += static_cast<long long>(outgoing.message.payload().size());
      outgoing.origin.clear(); // done
      continue;
    }
    if (neverFits(answer.status, answer.code)) {
      confirmed_.refused.emplace_back(outgoing.origin, "its output cannot be published: " + answer.text);
      outgoing.origin.clear();
      continue;
    }
    noStream = noStream || answer.status == NATS_NO_RESPONDERS;
    ++heldCount;
    if (held.empty()) held = answer.text + (answer.code != 0 ? " (JetStream error " + std::to_string(static_cast<int>(answer.code)) + ")" : "");
  }
  // What is done leaves (an output's origin is cleared once it is).
  unconfirmed_.erase(std::remove_if(unconfirmed_.begin(), unconfirmed_.end(), [](const Outgoing &o) { return o.origin.empty(); }), unconfirmed_.end());
}

Durable StreamSink::commit() {
  if (!unconfirmed_.empty()) {
    if (!link_) link_ = std::make_unique<NatsLink>(to_.servers, "out", context_, answered, answers_);
    link_->checkConnected();
    std::string held;
    size_t heldCount = 0;
    bool noStream = false;
    harvest(held, heldCount, noStream); // answers that came after an earlier commit gave up waiting
    held.clear();
    heldCount = 0;
    noStream = false;
    // Sent, then waited for in slices: publishes the link lost when it connected again (their answers
    // never come) are taken back and sent again at once; the stream drops what it has by the ID.
    const auto waited = std::chrono::steady_clock::now();
    for (int sends = 0;; ++sends) {
      const uint64_t reconnects = link_->reconnects();
      for (Outgoing &outgoing : unconfirmed_)
        if (!outgoing.sent) send(outgoing, held);
      unconfirmed_.erase(std::remove_if(unconfirmed_.begin(), unconfirmed_.end(), [](const Outgoing &o) { return o.origin.empty(); }), unconfirmed_.end());
      jsPubOptions slice;
      jsPubOptions_Init(&slice);
      slice.MaxWait = 250;
      bool answered = false, lost = false;
      while (!(answered = js_PublishAsyncComplete(link_->jetStream(), &slice) == NATS_OK)) {
        lost = link_->reconnects() != reconnects;
        if (lost || std::chrono::steady_clock::now() - waited >= std::chrono::milliseconds(kAnswerMilliseconds)) break;
      }
      if (answered && everyAnswerIn()) break;
      natsMsgList late{};
      if (js_PublishAsyncGetPendingList(&late, link_->jetStream()) == NATS_OK) natsMsgList_Destroy(&late);
      {
        std::lock_guard<std::mutex> lock(answers_->mutex);
        for (Outgoing &outgoing : unconfirmed_)
          if (outgoing.sent && answers_->byId.find(outgoing.id) == answers_->byId.end()) outgoing.sent = false;
      }
      if (lost && sends < 3 && natsConnection_Status(link_->connection()) == NATS_CONN_STATUS_CONNECTED) continue; // sent again now
      if (held.empty()) held = lost ? "the link was lost before the stream answered" : "no answer within " + std::to_string(kAnswerMilliseconds / 1000) + " s (no quorum, or the servers are busy)";
      break;
    }
    for (const Outgoing &outgoing : unconfirmed_) heldCount += outgoing.sent ? 0 : 1; // not sent, or taken back
    harvest(held, heldCount, noStream);
    if (noStream && !madeStream_)
      madeStream_ = makeStreamFor(link_->jetStream(), to_.subject, static_cast<int>(to_.servers.size()), context_);
    if (heldCount > 0) {
      link_->checkConnected(); // a link lost meanwhile is said as such
      throw CannotTakeNow(to_.text() + ": the stream did not take " + std::to_string(heldCount) + " output" + (heldCount == 1 ? "" : "s") + " now (" +
                          held + "): it is full, without quorum, or no stream takes the subject");
    }
  }
  Durable done = std::move(confirmed_);
  confirmed_ = {};
  return done;
}

Durable StreamSink::durableSoFar() {
  Durable done;
  done.messages = confirmed_.messages;
  done.bytes = confirmed_.bytes;
  confirmed_.messages = 0;
  confirmed_.bytes = 0;
  return done; // what can never be sent stays, to fail its message after the hold
}

bool StreamSink::pending(const std::string &label) const {
  return std::any_of(unconfirmed_.begin(), unconfirmed_.end(), [&](const Outgoing &o) { return o.origin == label; }) ||
         std::any_of(outgoing_.begin(), outgoing_.end(), [&](const Outgoing &o) { return o.origin == label; });
}

void StreamSink::reset(bool forget) {
  // The library connects again by itself; what was sent is answered or times out, and is sent again then.
  if (!forget) return;
  unconfirmed_.clear();
  confirmed_ = {}; // their messages come again, and count when they are taken then
  std::lock_guard<std::mutex> lock(answers_->mutex);
  answers_->byId.clear();
}

} // namespace flowhost
