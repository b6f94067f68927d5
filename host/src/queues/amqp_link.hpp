// One connection to a RabbitMQ server with one channel, for one thread: consuming with a prefetch bound,
// publishing with publisher confirms, acknowledging. Every failure of the connection, the channel or the
// server is an AmqpError; the link is then unusable and is made anew. A message that cannot be sent as it
// is (MessageRefused) or a delivery that cannot be read (UnreadableDelivery) is that message's failure.
//
// Heartbeats are kept by the link itself: while its thread is busy elsewhere (a long message in the
// codec), a helper of the link sends them, so the server does not take a busy flowhost for a dead one,
// and reads the deliveries that arrive, so the server's writes never wait on a busy flowhost either.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mapping/heap_bytes.hpp"
#include "running/messages/message_fields.hpp"
#include "queues/amqp_address.hpp"
#include "running/failures.hpp"
#include "running/run_context.hpp"

struct amqp_table_entry_t_; // librabbitmq's, for the one private helper that takes it

namespace flowhost {

// How long a publisher waits for the server's confirms (while the server does not block it) before it
// takes the link as lost.
constexpr int kConfirmSeconds = 30;
// `permanent`: trying again cannot help (access refused, a queue declared with other arguments, an
// unknown virtual host): the run ends at once with the server's reason.
struct AmqpError : LinkLost {
  explicit AmqpError(const std::string &what, bool permanent_ = false, int code_ = 0) : LinkLost(what, permanent_), code(code_) {}
  int code; // the server's reply code when it closed the channel or the connection, else 0
  // The server cannot take it now: a queue whose node is down (404), locked by another (405), or the
  // server short of a resource (506).
  bool cannotTakeNow() const { return code == 404 || code == 405 || code == 506; }
};

// This message cannot be published as it is; the link is still sound.
struct MessageRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A delivery that the client library could not read (a header it cannot decode, a frame too large). It
// has been rejected without requeue (the server drops it, or dead-letters it by the queue's own policy);
// the link must be made anew, but may still acknowledge what it delivered before.
struct UnreadableDelivery : AmqpError {
  UnreadableDelivery(const std::string &what, uint64_t tag) : AmqpError(what), deliveryTag(tag) {}
  uint64_t deliveryTag;
};

class AmqpLink {
public:
  // Connects, logs in (named `flowhost HOST pid N ROLE` in the server's connection list) and opens the
  // channel; throws AmqpError. The run's context counts what the link meets, hears what it says once as
  // it happens (the server blocking publishers, and lifting it) and tells it when to stop waiting.
  AmqpLink(const AmqpAddress &address, const std::string &role, RunContext &context);
  ~AmqpLink();
  AmqpLink(const AmqpLink &) = delete;
  AmqpLink &operator=(const AmqpLink &) = delete;

  // Whether a queue exists (asked on a channel of its own, so that the answer "no" costs nothing).
  bool queueExists(const std::string &queue);
  // A queue that is absent is declared durable and classic; one that exists is used as it is, whatever
  // arguments its operator gave it. True when it was made.
  bool declareQueueIfAbsent(const std::string &queue);
  // A stream (a queue of type stream: every message kept for consumers that come later) that is absent is
  // declared; one that exists is used as it is.
  void declareStreamIfAbsent(const std::string &queue);
  // How many messages of a queue are ready for consumers (not counting those delivered and unacknowledged).
  // Not on a channel that consumes.
  uint32_t messagesReady(const std::string &queue);
  // Starts consuming with at most `prefetch` unacknowledged messages; from a stream, at `streamOffset`
  // ("first": from its start).
  void consume(const std::string &queue, int prefetch, const char *streamOffset = nullptr);
  // From a stream, at the message of that offset (or its first, when that one is gone).
  void consumeStreamAt(const std::string &queue, int prefetch, int64_t streamOffset);
  // The consumer's prefetch now, and another one for it (a consumer started without arguments only): the
  // consumer is started again with it, and the deliveries read ahead beyond it are handed back to the
  // queue. Returns how many were.
  int prefetch() const;
  size_t setPrefetch(int prefetch);
  // The next delivery, waiting at most `milliseconds` (0: only what has already arrived); false when none.
  // While the thread is busy elsewhere, the link reads ahead what the server sends (the server closes a
  // connection it cannot write to for long), so a delivery may have arrived long before it is asked for.
  // Throws UnreadableDelivery, or AmqpError (also when the server cancelled the consumer).
  bool next(BrokerMessage &message, int milliseconds);
  void ack(uint64_t deliveryTag, bool multiple);
  // Puts messages back on their queue for another consumer, or (`requeue` false) drops them there.
  void reject(uint64_t deliveryTag, bool multiple, bool requeue = true);

  // Publishes persistently to a queue (mandatory: a message no queue takes is a failure); returns its
  // number for awaitConfirms. Throws MessageRefused when it does not fit what the server takes.
  uint64_t publish(const std::string &queue, const BrokerMessage &message);
  // Waits until the server answered for everything published and returns the numbers it refused
  // (negative confirms, returned messages). While the server blocks publishers it waits without a time
  // limit; otherwise it throws AmqpError when no answer came within `seconds`.
  std::vector<uint64_t> awaitConfirms(int seconds);
  // Whether the connection was lost (every further call fails).
  bool broken() const;

private:
  void consumeWith(const std::string &queue, int prefetch, ::amqp_table_entry_t_ *argument);
  struct State;
  std::unique_ptr<State> state_;
};

// Whether two addresses reach one virtual host of one server, as connected: the host names resolved
// (localhost and 127.0.0.1 are one), the same port and virtual host.
bool sameServer(const AmqpAddress &a, const AmqpAddress &b);

} // namespace flowhost
