// One connection to a RabbitMQ server with one channel, for one thread: consuming with a prefetch bound,
// publishing with publisher confirms, acknowledging. Every failure of the connection, the channel or the
// server is an AmqpError; the link is then unusable and is made anew.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mapping/heap_bytes.hpp"
#include "queues/amqp_address.hpp"

namespace flowhost {

// How long a publisher waits for the server's confirms before it takes the link as lost.
constexpr int kConfirmSeconds = 30;

struct AmqpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A header or property value as the flow sees it: text, a whole number or bytes.
struct AmqpValue {
  enum Kind { Text, Integer, Bytes } kind = Text;
  std::string text; // Text and Bytes
  int64_t integer = 0;
};

struct AmqpField {
  std::string name;
  AmqpValue value;
};

// Properties by their element names (ContentType, ContentEncoding, MessageId, CorrelationId, Timestamp),
// then the headers, in the order they came.
struct AmqpMessage {
  std::string body; // a delivery's body, or
  HeldBytes held;   // an outgoing one where its message kept it (not copied out)
  std::vector<AmqpField> fields;
  uint64_t deliveryTag = 0;
  bool redelivered = false;
  std::string_view payload() const { return held ? held.view() : std::string_view(body); }
};

class AmqpLink {
public:
  // Connects, logs in and opens the channel; throws AmqpError.
  explicit AmqpLink(const AmqpAddress &address);
  ~AmqpLink();
  AmqpLink(const AmqpLink &) = delete;
  AmqpLink &operator=(const AmqpLink &) = delete;

  // A durable queue, made if missing.
  void declareQueue(const std::string &queue);
  // How many messages of a queue are ready for consumers (not counting those delivered and unacknowledged).
  // Not on a channel that consumes.
  uint32_t messagesReady(const std::string &queue);
  // Starts consuming with at most `prefetch` unacknowledged messages.
  void consume(const std::string &queue, int prefetch);
  // The next delivery, waiting at most `milliseconds` (0: only what has already arrived); false when none.
  bool next(AmqpMessage &message, int milliseconds);
  void ack(uint64_t deliveryTag, bool multiple);
  // Puts messages back on their queue for another consumer.
  void reject(uint64_t deliveryTag, bool multiple);

  // Publishes persistently to a queue (mandatory: a message no queue takes is a failure).
  void publish(const std::string &queue, const AmqpMessage &message);
  // Waits until the server confirmed everything published; throws AmqpError on a negative confirm, a
  // returned message or no answer within `seconds`.
  void awaitConfirms(int seconds);

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace flowhost
