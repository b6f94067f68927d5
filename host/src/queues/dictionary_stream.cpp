#include "queues/dictionary_stream.hpp"

#include <algorithm>
#include <memory>

#include "running/messages/dictionary_transport.hpp"
#include "queues/amqp_address.hpp"
#include "queues/amqp_link.hpp"
#include "queues/server_ring.hpp"
#include "queues/tls_files.hpp"

namespace flowhost {
namespace {

// Dictionaries are few and up to 32 MiB each: a few at a time under way is plenty.
constexpr int kPrefetch = 4;
// Finding the stream's end: the last chunk the server wrote comes at once and whole, so the wait for its
// first message is long and the one for each next short.
constexpr int kEndPrefetch = 256;
constexpr int kEndFirstMilliseconds = 1000;
constexpr int kEndNextMilliseconds = 300;

// The offset the server gives a message of a stream, or -1.
int64_t streamOffsetOf(const BrokerMessage &message) {
  for (const MessageField &field : message.fields)
    if (!field.property && field.name == "x-stream-offset" && field.value.kind == FieldValue::Integer) return field.value.integer;
  return -1;
}

std::vector<AmqpAddress> amqpServersOf(const DictionaryStreamAt &at) {
  if (at.addresses.empty()) throw DictionaryStreamError("the dictionary stream needs a server address");
  std::vector<AmqpAddress> servers;
  try {
    for (const std::string &text : at.addresses) {
      AmqpAddress address = parseAmqpAddress(text);
      if (at.password != nullptr && address.userGiven && !address.passwordGiven) address.password = *at.password;
      checkTlsFiles(address);
      servers.push_back(std::move(address));
    }
    checkQueueName(at.queue, "the dictionary stream's name");
  } catch (const AddressError &e) {
    throw DictionaryStreamError(e.what());
  }
  return servers;
}

class AmqpDictionaryTransport : public DictionaryTransport {
public:
  AmqpDictionaryTransport(const DictionaryStreamAt &at, RunContext &context) : servers_(amqpServersOf(at)), queue_(at.queue), context_(context), ring_(servers_) {}

  void connect(const std::string &role) override {
    if (link_) ring_.advance(); // connected before and lost: the next node
    link_.reset();
    link_ = ring_.connect([&](const AmqpAddress &address) {
      address_ = &address;
      origin_ = "stream " + queue_ + " on " + address.server();
      return std::make_unique<AmqpLink>(address, role, context_);
    });
    link_->declareStreamIfAbsent(queue_);
  }
  std::string origin() const override { return origin_; }
  // The server counts no messages for a stream (a queue's count is 0), so a consumer of its own reads the
  // last chunk written, and the highest offset in it is the end.
  int64_t lastPosition() override {
    AmqpLink probe(*address_, "dictionary stream's end", context_);
    probe.consume(queue_, kEndPrefetch, "last");
    int64_t last = -1;
    BrokerMessage message;
    try {
      for (int wait = kEndFirstMilliseconds; probe.next(message, wait); wait = kEndNextMilliseconds) {
        last = std::max(last, streamOffsetOf(message));
        probe.ack(message.deliveryTag, false);
      }
    } catch (const UnreadableDelivery &) { // one later than `last`: the reader steps over it, and asks again
    }
    return last;
  }
  void readFrom(int64_t position) override {
    if (position < 0) link_->consume(queue_, kPrefetch, "first");
    else link_->consumeStreamAt(queue_, kPrefetch, position);
    expected_ = std::max<int64_t>(position, 0);
  }
  bool next(BrokerMessage &message, int64_t &position, int milliseconds) override {
    try {
      if (!link_->next(message, milliseconds)) return false;
    } catch (const UnreadableDelivery &e) { // it came right after the last one taken
      throw UnreadableEntry(e.what(), expected_);
    }
    if (const int64_t offset = streamOffsetOf(message); offset >= 0) expected_ = offset;
    position = expected_++;
    return true;
  }
  void taken(const BrokerMessage &message) override { link_->ack(message.deliveryTag, false); }
  void publish(const BrokerMessage &message) override {
    try {
      link_->publish(queue_, message);
    } catch (const MessageRefused &e) {
      throw DictionaryStreamError("stream " + queue_ + " cannot take the dictionary: " + e.what());
    }
    if (!link_->awaitConfirms(kConfirmSeconds).empty()) throw DictionaryStreamError("the server refused the dictionary for stream " + queue_);
  }

private:
  const std::vector<AmqpAddress> servers_;
  const std::string queue_;
  RunContext &context_;
  ServerRing ring_;
  std::unique_ptr<AmqpLink> link_;
  const AmqpAddress *address_ = nullptr; // the one of servers_ link_ is connected to
  std::string origin_;
  int64_t expected_ = 0; // the offset of the next delivery, as far as known
};

} // namespace

void registerAmqpDictionaryTransport() {
  registerDictionaryTransport({"amqp", "amqps"}, [](const DictionaryStreamAt &at) { amqpServersOf(at); },
                              [](const DictionaryStreamAt &at, RunContext &context) -> std::unique_ptr<DictionaryTransport> {
                                return std::make_unique<AmqpDictionaryTransport>(at, context);
                              });
}

} // namespace flowhost
