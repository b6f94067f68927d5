#include "streams/nats_dictionary_transport.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include "running/messages/dictionary_transport.hpp"
#include "streams/nats_address.hpp"
#include "streams/nats_link.hpp"
#include "streams/nats_message.hpp"

namespace flowhost {
namespace {

// How long publish waits for the stream to acknowledge that it stored a dictionary.
constexpr int64_t kStoredWithinMilliseconds = 10000;

// Checks the addresses and the stream name before any connection. The registered checker calls it
// only for its throw. NatsAddressError is turned into DictionaryStreamError.
std::vector<NatsAddress> natsServersOf(const DictionaryStreamAt &at) {
  if (at.addresses.empty()) throw DictionaryStreamError("the dictionary stream needs a server address");
  try {
    std::vector<NatsAddress> servers = parseNatsAddresses(at.addresses, at.password);
    checkStreamName(at.queue, "the dictionary stream's name");
    return servers;
  } catch (const NatsAddressError &e) {
    throw DictionaryStreamError(e.what());
  }
}

class NatsDictionaryTransport : public DictionaryTransport {
public:
  // servers_ is parsed in the initializer, so a bad address throws before connect is ever called.
  NatsDictionaryTransport(const DictionaryStreamAt &at, RunContext &context) : servers_(natsServersOf(at)), stream_(at.queue), context_(context) {}
  ~NatsDictionaryTransport() override { natsSubscription_Destroy(subscription_); }

  // May be called again after a lost link. The subscription belongs to the old connection, so it
  // is destroyed before the assignment replaces, and so frees, the old link.
  void connect(const std::string &role) override {
    natsSubscription_Destroy(subscription_);
    subscription_ = nullptr;
    link_ = std::make_unique<NatsLink>(servers_, role, context_);
    origin_ = "stream " + stream_ + " on " + link_->servers();
    jsStreamInfo *info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_GetStreamInfo(&info, link_->jetStream(), stream_.c_str(), nullptr, &code);
    // Only a missing stream is made: its single subject is its own name, with file storage.
    // Replicas follow the address count, clamped to 1..3, so 1 address gives 1 and 5 give 3.
    if (status != NATS_OK && (code == JSStreamNotFoundErr || status == NATS_NOT_FOUND)) {
      jsStreamConfig config;
      jsStreamConfig_Init(&config);
      const char *subjects[] = {stream_.c_str()};
      config.Name = stream_.c_str();
      config.Subjects = subjects;
      config.SubjectsLen = 1;
      config.Storage = js_FileStorage;
      config.Replicas = std::clamp(static_cast<int>(servers_.size()), 1, 3);
      // When adding fails, another process may have made the stream meanwhile, so its info is
      // asked for again. A failure there falls through to LinkLost.
      status = js_AddStream(&info, link_->jetStream(), &config, nullptr, &code);
      if (status == NATS_OK) context_.say("info", "dictionaries", "made the dictionary stream " + stream_ + " on " + link_->servers());
      else status = js_GetStreamInfo(&info, link_->jetStream(), stream_.c_str(), nullptr, &code); // made by another meanwhile
    }
    if (status != NATS_OK) {
      // Throws its own LinkLost when the link is away, so the message below is given only while
      // connected.
      link_->checkConnected();
      throw LinkLost("the dictionary stream " + stream_ + " on " + link_->servers() + ": " + natsText(status, code));
    }
    // Frees the info on every way out, including the throw below.
    std::unique_ptr<jsStreamInfo, void (*)(jsStreamInfo *)> kept(info, jsStreamInfo_Destroy);
    subject_.clear();
    // Takes the first configured subject without wildcards. A stream made elsewhere with only
    // wildcard subjects is refused below, with LinkLost's second argument set to true.
    for (int i = 0; info->Config != nullptr && i < info->Config->SubjectsLen && subject_.empty(); ++i) {
      const std::string subject = info->Config->Subjects[i];
      if (subject.find('*') == std::string::npos && subject.find('>') == std::string::npos) subject_ = subject;
    }
    if (subject_.empty())
      throw LinkLost("the stream " + stream_ + " takes no subject without wildcards to publish a dictionary to (flowhost makes its dictionary streams itself)", true);
  }

  std::string origin() const override { return origin_; }

  // The sequence of the last message on the subject the follower reads (the stream's own last sequence
  // stays that of a message deleted since).
  int64_t lastPosition() override {
    natsMsg *last = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = js_GetLastMsg(&last, link_->jetStream(), stream_.c_str(), subject_.c_str(), nullptr, &code);
    // No message on the subject gives -1, the same answer as an empty stream.
    if (status == NATS_NOT_FOUND || code == JSNoMessageFoundErr) return -1;
    if (status != NATS_OK) {
      link_->checkConnected();
      throw LinkLost("the dictionary stream " + stream_ + ": " + natsText(status, code));
    }
    const auto sequence = static_cast<int64_t>(natsMsg_GetSequence(last));
    natsMsg_Destroy(last);
    // A sequence of 0 is treated as no message.
    return sequence > 0 ? sequence : -1;
  }

  void readFrom(int64_t position) override {
    natsSubscription_Destroy(subscription_);
    subscription_ = nullptr;
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = stream_.c_str();
    options.Ordered = true;
    // A position below 1 reads from the start; otherwise delivery begins at that sequence, so
    // readFrom(42) yields 42 onward.
    options.Config.DeliverPolicy = position < 1 ? js_DeliverAll : js_DeliverByStartSequence;
    options.Config.OptStartSeq = position < 1 ? 0 : static_cast<uint64_t>(position);
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = js_SubscribeSync(&subscription_, link_->jetStream(), subject_.c_str(), nullptr, &options, &code);
    if (status != NATS_OK) {
      subscription_ = nullptr;
      link_->checkConnected();
      throw LinkLost("reading the dictionary stream " + stream_ + ": " + natsText(status, code));
    }
  }

  bool next(BrokerMessage &message, int64_t &position, int milliseconds) override {
    // Checked first so that a lost link throws instead of showing up as a timeout.
    link_->checkConnected();
    natsMsg *taken = nullptr;
    const natsStatus status = natsSubscription_NextMsg(&taken, subscription_, milliseconds);
    // No message within the wait; the caller may simply call again.
    if (status == NATS_TIMEOUT) return false;
    if (status != NATS_OK) {
      link_->checkConnected();
      throw LinkLost("reading the dictionary stream " + stream_ + ": " + natsText(status));
    }
    // The message is freed only when the last owner lets go. messageOfNats hands this owner to the
    // body, so the payload view outlives this call.
    std::shared_ptr<natsMsg> kept(taken, natsMsg_Destroy);
    jsMsgMetaData *meta = nullptr;
    position = 0;
    // Without JetStream metadata the position stays 0.
    if (natsMsg_GetMetaData(&meta, taken) == NATS_OK) position = static_cast<int64_t>(meta->Sequence.Stream);
    jsMsgMetaData_Destroy(meta);
    message = messageOfNats(taken, kept);
    return true;
  }

  void taken(const BrokerMessage &) override {} // an ordered consumer is not acknowledged

  void publish(const BrokerMessage &message) override {
    // natsSize is an estimate of headers and body, checked against max_payload before anything is
    // built.
    if (static_cast<int64_t>(natsSize(message)) > link_->maxPayload())
      throw DictionaryStreamError("the dictionary with its headers is larger than the " + std::to_string(link_->maxPayload()) +
                                  " bytes the servers take (their max_payload)");
    natsMsg *out = nullptr;
    const std::string_view body = message.payload();
    if (natsMsg_Create(&out, subject_.c_str(), nullptr, body.data(), static_cast<int>(body.size())) != NATS_OK)
      throw DictionaryStreamError("no memory for the dictionary's message");
    std::unique_ptr<natsMsg, void (*)(natsMsg *)> kept(out, natsMsg_Destroy);
    if (const std::string why = addNatsHeaders(out, message.fields, HeaderRule::Strict); !why.empty()) throw DictionaryStreamError(why);
    // Sent again after a lost answer, it is stored once.
    const std::string id = "dictionary/" + std::to_string(std::hash<std::string_view>{}(body)) + "/" + std::to_string(body.size());
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = link_->publishStored(out, id, kStoredWithinMilliseconds, code);
    if (status == NATS_OK) return;
    link_->checkConnected();
    // A timeout or no responders may pass once the link settles, so these are LinkLost. Any other
    // failure is the stream's refusal.
    if (status == NATS_TIMEOUT || status == NATS_NO_RESPONDERS)
      throw LinkLost("the dictionary stream " + stream_ + " did not store the dictionary: " + natsText(status, code));
    throw DictionaryStreamError("the dictionary stream " + stream_ + " refused the dictionary: " + natsText(status, code));
  }

private:
  // The parsed addresses; the first one's login and TLS serve every connection the link makes.
  const std::vector<NatsAddress> servers_;
  const std::string stream_;
  RunContext &context_;
  // Replaced on each connect; every other method uses it, so each needs connect to have run.
  std::unique_ptr<NatsLink> link_;
  // Owned here; destroyed in the destructor, by connect and by each readFrom before a new one is
  // made.
  natsSubscription *subscription_ = nullptr;
  std::string subject_; // the stream's subject that dictionaries are published to
  std::string origin_;
};

} // namespace

void registerNatsDictionaryTransport() {
  // The first callback only validates, throwing on bad addresses; the second builds the transport.
  registerDictionaryTransport({"nats", "tls"}, [](const DictionaryStreamAt &at) { natsServersOf(at); },
                              [](const DictionaryStreamAt &at, RunContext &context) -> std::unique_ptr<DictionaryTransport> {
                                return std::make_unique<NatsDictionaryTransport>(at, context);
                              });
}

} // namespace flowhost
