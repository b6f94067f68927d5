#include "queues/amqp_link.hpp"

#include "queues/amqp_fields.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <set>

namespace flowhost {
namespace {

constexpr amqp_channel_t kChannel = 1;
constexpr int kFrameMax = 131072;
constexpr int kConnectSeconds = 10;
constexpr int kCallSeconds = 30; // a server that answers no call within this is taken as lost


timeval after(int milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  return tv;
}

std::string closeText(const amqp_method_t &method) {
  if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto *m = static_cast<const amqp_connection_close_t *>(method.decoded);
    return "the server closed the connection: " + std::to_string(m->reply_code) + " " + stringOf(m->reply_text);
  }
  if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto *m = static_cast<const amqp_channel_close_t *>(method.decoded);
    return "the server closed the channel: " + std::to_string(m->reply_code) + " " + stringOf(m->reply_text);
  }
  return "unexpected method " + std::string(amqp_method_name(method.id));
}

std::string replyText(const amqp_rpc_reply_t &reply) {
  switch (reply.reply_type) {
  case AMQP_RESPONSE_NORMAL: return "";
  case AMQP_RESPONSE_NONE: return "no reply";
  case AMQP_RESPONSE_LIBRARY_EXCEPTION: return amqp_error_string2(reply.library_error);
  case AMQP_RESPONSE_SERVER_EXCEPTION: return closeText(reply.reply);
  }
  return "unknown reply";
}

} // namespace

struct AmqpLink::State {
  amqp_connection_state_t connection = nullptr;
  bool loggedIn = false;
  bool broken = false;
  bool confirming = false;
  uint64_t published = 0;
  std::set<uint64_t> unconfirmed;
  std::string server;

  State() = default;
  State(const State &) = delete;
  State &operator=(const State &) = delete;
  // Here rather than in the link's destructor, so that a link whose constructor failed halfway is freed
  // too. A clean close hands unacknowledged deliveries back to the queue at once; a broken connection is
  // only dropped (the server does the same when it notices).
  ~State() {
    if (connection == nullptr) return;
    if (loggedIn && !broken) {
      amqp_channel_close(connection, kChannel, AMQP_REPLY_SUCCESS);
      amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(connection);
  }

  [[noreturn]] void fail(const std::string &what) {
    broken = true;
    throw AmqpError(server + ": " + what);
  }
  void check(const amqp_rpc_reply_t &reply, const char *what) {
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) fail(std::string(what) + ": " + replyText(reply));
  }
  void check(int status, const char *what) {
    if (status != AMQP_STATUS_OK) fail(std::string(what) + ": " + amqp_error_string2(status));
  }
};

AmqpLink::AmqpLink(const AmqpAddress &address) : state_(std::make_unique<State>()) {
  State &s = *state_;
  s.server = address.server();
  s.connection = amqp_new_connection();
  if (s.connection == nullptr) throw std::bad_alloc();
  amqp_socket_t *socket = amqp_tcp_socket_new(s.connection);
  if (socket == nullptr) throw std::bad_alloc();
  timeval connectTimeout = after(kConnectSeconds * 1000);
  s.check(amqp_socket_open_noblock(socket, address.host.c_str(), address.port, &connectTimeout), "cannot connect");
  timeval callTimeout = after(kCallSeconds * 1000);
  amqp_set_handshake_timeout(s.connection, &callTimeout);
  amqp_set_rpc_timeout(s.connection, &callTimeout);
  s.check(amqp_login(s.connection, "/", 0, kFrameMax, 0, AMQP_SASL_METHOD_PLAIN, address.user.c_str(), address.password.c_str()),
          "cannot log in");
  s.loggedIn = true;
  amqp_channel_open(s.connection, kChannel);
  s.check(amqp_get_rpc_reply(s.connection), "cannot open a channel");
}

AmqpLink::~AmqpLink() = default;

void AmqpLink::declareQueue(const std::string &queue) {
  amqp_queue_declare(state_->connection, kChannel, amqpBytesOf(queue), 0, 1, 0, 0, amqp_empty_table);
  state_->check(amqp_get_rpc_reply(state_->connection), ("cannot declare queue " + queue).c_str());
}

uint32_t AmqpLink::messagesReady(const std::string &queue) {
  amqp_queue_declare_ok_t *ok = amqp_queue_declare(state_->connection, kChannel, amqpBytesOf(queue), 1, 0, 0, 0, amqp_empty_table);
  state_->check(amqp_get_rpc_reply(state_->connection), ("cannot ask for the length of queue " + queue).c_str());
  return ok != nullptr ? ok->message_count : 0;
}

void AmqpLink::consume(const std::string &queue, int prefetch) {
  State &s = *state_;
  amqp_basic_qos(s.connection, kChannel, 0, static_cast<uint16_t>(prefetch), 0);
  s.check(amqp_get_rpc_reply(s.connection), "cannot set the prefetch");
  amqp_basic_consume(s.connection, kChannel, amqpBytesOf(queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  s.check(amqp_get_rpc_reply(s.connection), ("cannot consume from " + queue).c_str());
}

bool AmqpLink::next(AmqpMessage &message, int milliseconds) {
  State &s = *state_;
  amqp_maybe_release_buffers(s.connection);
  amqp_envelope_t envelope;
  timeval timeout = after(milliseconds);
  const amqp_rpc_reply_t reply = amqp_consume_message(s.connection, &envelope, &timeout, 0);
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) return false;
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
    // Something other than a delivery: the server closing, or cancelling our consumer.
    amqp_frame_t frame;
    timeval none = after(0);
    const int status = amqp_simple_wait_frame_noblock(s.connection, &frame, &none);
    if (status == AMQP_STATUS_TIMEOUT) return false;
    s.check(status, "reading from the server");
    if (frame.frame_type != AMQP_FRAME_METHOD) return false;
    if (frame.payload.method.id == AMQP_BASIC_CANCEL_METHOD) s.fail("the server cancelled the consumer (queue deleted?)");
    if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD || frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD)
      s.fail(closeText(frame.payload.method));
    return false;
  }
  s.check(reply, "receiving");
  struct Release {
    amqp_envelope_t *envelope;
    ~Release() { amqp_destroy_envelope(envelope); }
  } release{&envelope};
  message.body = stringOf(envelope.message.body);
  message.deliveryTag = envelope.delivery_tag;
  message.redelivered = envelope.redelivered != 0;
  message.fields = fieldsOf(envelope.message.properties);
  return true;
}

void AmqpLink::ack(uint64_t deliveryTag, bool multiple) {
  state_->check(amqp_basic_ack(state_->connection, kChannel, deliveryTag, multiple ? 1 : 0), "cannot acknowledge");
}

void AmqpLink::reject(uint64_t deliveryTag, bool multiple) {
  state_->check(amqp_basic_nack(state_->connection, kChannel, deliveryTag, multiple ? 1 : 0, 1), "cannot return a message");
}

void AmqpLink::publish(const std::string &queue, const AmqpMessage &message) {
  State &s = *state_;
  if (!s.confirming) {
    amqp_confirm_select(s.connection, kChannel);
    s.check(amqp_get_rpc_reply(s.connection), "cannot turn on publisher confirms");
    s.confirming = true;
  }
  PropertiesOf properties(message.fields);
  s.check(amqp_basic_publish(s.connection, kChannel, amqp_empty_bytes, amqpBytesOf(queue), 1, 0, &properties.properties, amqpBytesOf(message.payload())),
          ("cannot publish to " + queue).c_str());
  s.unconfirmed.insert(++s.published);
}

void AmqpLink::awaitConfirms(int seconds) {
  State &s = *state_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string refused;
  while (!s.unconfirmed.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) s.fail("no confirm from the server within " + std::to_string(seconds) + " s");
    amqp_frame_t frame;
    timeval timeout = after(static_cast<int>(left));
    const int status = amqp_simple_wait_frame_noblock(s.connection, &frame, &timeout);
    if (status == AMQP_STATUS_TIMEOUT) continue;
    s.check(status, "waiting for confirms");
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    const amqp_method_t &method = frame.payload.method;
    auto settle = [&](uint64_t tag, bool multiple) {
      if (multiple) s.unconfirmed.erase(s.unconfirmed.begin(), s.unconfirmed.upper_bound(tag));
      else s.unconfirmed.erase(tag);
    };
    switch (method.id) {
    case AMQP_BASIC_ACK_METHOD: {
      const auto *ack = static_cast<const amqp_basic_ack_t *>(method.decoded);
      settle(ack->delivery_tag, ack->multiple != 0);
      break;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto *nack = static_cast<const amqp_basic_nack_t *>(method.decoded);
      settle(nack->delivery_tag, nack->multiple != 0);
      refused = "the server refused a message (negative confirm)";
      break;
    }
    case AMQP_BASIC_RETURN_METHOD: {
      const auto *returned = static_cast<const amqp_basic_return_t *>(method.decoded);
      refused = "no queue took a message: " + stringOf(returned->reply_text);
      amqp_message_t content;
      s.check(amqp_read_message(s.connection, frame.channel, &content, 0), "reading a returned message");
      amqp_destroy_message(&content);
      break;
    }
    case AMQP_CONNECTION_CLOSE_METHOD:
    case AMQP_CHANNEL_CLOSE_METHOD: s.fail(closeText(method));
    default: break;
    }
  }
  if (!refused.empty()) s.fail(refused);
}

} // namespace flowhost
