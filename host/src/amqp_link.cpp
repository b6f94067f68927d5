/*
 * Holds one librabbitmq connection with all its work on one channel. The constructor connects,
 * logs in and opens the channel. `consume` and `next` read deliveries and turn their text
 * properties, timestamp and headers into fields. `publish` turns fields back into properties and
 * headers, switches the channel to publisher confirms on its first call and counts each publish.
 * `awaitConfirms` then waits until the server has settled every counted publish. Every failure
 * goes through `State::fail`, which marks the link broken and throws an `AmqpError` that starts
 * with the server. The shared `State` destructor closes the connection politely only when login
 * succeeded and nothing broke.
 */
#include "amqp_link.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>
#include <utf8.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <set>

namespace flowhost {
namespace {

// The one channel number every call on the connection uses.
constexpr amqp_channel_t kChannel = 1;
// The largest frame offered to the server at login, in bytes.
constexpr int kFrameMax = 131072;
// Bounds only the TCP connect; login and later calls use the 30 s bound below.
constexpr int kConnectSeconds = 10;
constexpr int kCallSeconds = 30; // a server that answers no call within this is taken as lost

// Borrows the string's buffer without copying, so the result is valid only while that string lives
// unchanged; `publish` depends on this.
amqp_bytes_t bytesOf(const std::string &text) { return amqp_bytes_t{text.size(), const_cast<char *>(text.data())}; }
// A zero length yields an empty string without reading `bytes.bytes` at all.
std::string stringOf(amqp_bytes_t bytes) { return bytes.len == 0 ? std::string() : std::string(static_cast<const char *>(bytes.bytes), bytes.len); }

// Splits milliseconds into seconds and microseconds, e.g. 2500 gives 2 s and 500000 µs.
timeval after(int milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  return tv;
}

// Describes a method that came in place of the one awaited: a connection or channel close with its
// reply code and text, else the method's name.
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

// Empty for a normal reply; a server exception is described through `closeText`.
std::string replyText(const amqp_rpc_reply_t &reply) {
  switch (reply.reply_type) {
  case AMQP_RESPONSE_NORMAL: return "";
  case AMQP_RESPONSE_NONE: return "no reply";
  case AMQP_RESPONSE_LIBRARY_EXCEPTION: return amqp_error_string2(reply.library_error);
  case AMQP_RESPONSE_SERVER_EXCEPTION: return closeText(reply.reply);
  }
  return "unknown reply";
}

// A header value in the flow's terms; nested arrays and tables become their text.
std::string renderedField(const amqp_field_value_t &value, int depth);

// Nesting past depth 16 is shown as "{...}", so header tables nested without end from the wire
// cannot recurse without bound.
std::string renderedTable(const amqp_table_t &table, int depth) {
  if (depth > 16) return "{...}";
  std::string out = "{";
  for (int i = 0; i < table.num_entries; ++i) {
    if (i > 0) out += ", ";
    out += stringOf(table.entries[i].key) + ": " + renderedField(table.entries[i].value, depth + 1);
  }
  return out + "}";
}

// Renders a header value as text: numbers in decimal, booleans as true/false, text and bytes as
// they are, arrays and tables recursively; an unknown kind gives an empty string.
std::string renderedField(const amqp_field_value_t &value, int depth) {
  char number[64];
  switch (value.kind) {
  case AMQP_FIELD_KIND_BOOLEAN: return value.value.boolean ? "true" : "false";
  case AMQP_FIELD_KIND_I8: return std::to_string(value.value.i8);
  case AMQP_FIELD_KIND_U8: return std::to_string(value.value.u8);
  case AMQP_FIELD_KIND_I16: return std::to_string(value.value.i16);
  case AMQP_FIELD_KIND_U16: return std::to_string(value.value.u16);
  case AMQP_FIELD_KIND_I32: return std::to_string(value.value.i32);
  case AMQP_FIELD_KIND_U32: return std::to_string(value.value.u32);
  case AMQP_FIELD_KIND_I64: return std::to_string(value.value.i64);
  case AMQP_FIELD_KIND_U64:
  case AMQP_FIELD_KIND_TIMESTAMP: return std::to_string(value.value.u64);
  // Nine significant digits for a float and seventeen for a double are enough to read back the
  // same value.
  case AMQP_FIELD_KIND_F32: std::snprintf(number, sizeof number, "%.9g", static_cast<double>(value.value.f32)); return number;
  case AMQP_FIELD_KIND_F64: std::snprintf(number, sizeof number, "%.17g", value.value.f64); return number;
  case AMQP_FIELD_KIND_DECIMAL:
    // A decimal is shown as its value with the decimal places as a negative exponent, e.g. value
    // 12345 with 2 places gives "12345e-2".
    std::snprintf(number, sizeof number, "%" PRIu32 "e-%u", value.value.decimal.value, static_cast<unsigned>(value.value.decimal.decimals));
    return number;
  case AMQP_FIELD_KIND_UTF8:
  case AMQP_FIELD_KIND_BYTES: return stringOf(value.value.bytes);
  case AMQP_FIELD_KIND_ARRAY: {
    // Arrays share the depth limit with tables, counted through the same depth argument.
    if (depth > 16) return "[...]";
    std::string out = "[";
    for (int i = 0; i < value.value.array.num_entries; ++i)
      out += (i > 0 ? ", " : "") + renderedField(value.value.array.entries[i], depth + 1);
    return out + "]";
  }
  // Passes the same depth, because `renderedTable` itself checks the limit and adds one for its
  // entries.
  case AMQP_FIELD_KIND_TABLE: return renderedTable(value.value.table, depth);
  default: return "";
  }
}

// Maps a header value to a field value: every integer kind and boolean (as 1 or 0) becomes
// Integer, bytes stay Bytes, and anything else falls through to Text holding its rendering.
AmqpValue valueOf(const amqp_field_value_t &value) {
  AmqpValue out;
  switch (value.kind) {
  case AMQP_FIELD_KIND_BOOLEAN: out.kind = AmqpValue::Integer; out.integer = value.value.boolean ? 1 : 0; return out;
  case AMQP_FIELD_KIND_I8: out.kind = AmqpValue::Integer; out.integer = value.value.i8; return out;
  case AMQP_FIELD_KIND_U8: out.kind = AmqpValue::Integer; out.integer = value.value.u8; return out;
  case AMQP_FIELD_KIND_I16: out.kind = AmqpValue::Integer; out.integer = value.value.i16; return out;
  case AMQP_FIELD_KIND_U16: out.kind = AmqpValue::Integer; out.integer = value.value.u16; return out;
  case AMQP_FIELD_KIND_I32: out.kind = AmqpValue::Integer; out.integer = value.value.i32; return out;
  case AMQP_FIELD_KIND_U32: out.kind = AmqpValue::Integer; out.integer = value.value.u32; return out;
  case AMQP_FIELD_KIND_I64: out.kind = AmqpValue::Integer; out.integer = value.value.i64; return out;
  case AMQP_FIELD_KIND_U64:
  case AMQP_FIELD_KIND_TIMESTAMP:
    // An unsigned value above INT64_MAX, e.g. 2^63, does not fit; the `break` sends it to the text
    // rendering below.
    if (value.value.u64 <= static_cast<uint64_t>(INT64_MAX)) {
      out.kind = AmqpValue::Integer;
      out.integer = static_cast<int64_t>(value.value.u64);
      return out;
    }
    break;
  case AMQP_FIELD_KIND_BYTES: out.kind = AmqpValue::Bytes; out.text = stringOf(value.value.bytes); return out;
  case AMQP_FIELD_KIND_UTF8:
    out.text = stringOf(value.value.bytes);
    // Text that is not UTF-8 (long strings carry any bytes) stays bytes rather than being mangled.
    out.kind = utf8::is_valid(out.text.begin(), out.text.end()) ? AmqpValue::Text : AmqpValue::Bytes;
    return out;
  default: break;
  }
  // Reached by floats, decimals, arrays, tables, oversized unsigned values and any other kind.
  out.kind = AmqpValue::Text;
  out.text = renderedField(value, 0);
  return out;
}

// Pairs a field name with its presence flag and a pointer to the matching `amqp_bytes_t` member,
// so `next` and `publish` handle all four text properties in one loop.
struct PropertyText {
  const char *name;
  amqp_flags_t flag;
  amqp_bytes_t amqp_basic_properties_t::*member;
};
const PropertyText kTextProperties[] = {
    {"ContentType", AMQP_BASIC_CONTENT_TYPE_FLAG, &amqp_basic_properties_t::content_type},
    {"ContentEncoding", AMQP_BASIC_CONTENT_ENCODING_FLAG, &amqp_basic_properties_t::content_encoding},
    {"MessageId", AMQP_BASIC_MESSAGE_ID_FLAG, &amqp_basic_properties_t::message_id},
    {"CorrelationId", AMQP_BASIC_CORRELATION_ID_FLAG, &amqp_basic_properties_t::correlation_id},
};
// The one property carried as an Integer field rather than text.
constexpr const char *kTimestamp = "Timestamp";

// Used when a field becomes a text property: an Integer 42 given as MessageId is sent as "42".
std::string asText(const AmqpValue &value) { return value.kind == AmqpValue::Integer ? std::to_string(value.integer) : value.text; }

} // namespace

// Kept behind a pointer in the link. `published` counts publishes since confirms were turned on,
// which matches the delivery tags the server confirms. `unconfirmed` holds the tags not yet
// acknowledged or refused.
struct AmqpLink::State {
  amqp_connection_state_t connection = nullptr;
  // True only once `amqp_login` succeeded; with `broken` it decides whether the destructor sends
  // close methods.
  bool loggedIn = false;
  bool broken = false;
  // Set after confirm mode is on, so `publish` asks for it only once per link.
  bool confirming = false;
  uint64_t published = 0;
  std::set<uint64_t> unconfirmed;
  // The prefix of every error message this link throws.
  std::string server;

  State() = default;
  State(const State &) = delete;
  State &operator=(const State &) = delete;
  // Here rather than in the link's destructor, so that a link whose constructor failed halfway is freed
  // too. A clean close hands unacknowledged deliveries back to the queue at once; a broken connection is
  // only dropped (the server does the same when it notices).
  ~State() {
    // Null when `amqp_new_connection` failed in the constructor.
    if (connection == nullptr) return;
    if (loggedIn && !broken) {
      amqp_channel_close(connection, kChannel, AMQP_REPLY_SUCCESS);
      amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(connection);
  }

  // Marks the link broken before throwing, so the destructor later only destroys the connection
  // instead of attempting a close handshake on it.
  [[noreturn]] void fail(const std::string &what) {
    broken = true;
    throw AmqpError(server + ": " + what);
  }
  // Any reply other than normal fails with `what` and the reply's description.
  void check(const amqp_rpc_reply_t &reply, const char *what) {
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) fail(std::string(what) + ": " + replyText(reply));
  }
  // For calls that return a status code instead of an RPC reply.
  void check(int status, const char *what) {
    if (status != AMQP_STATUS_OK) fail(std::string(what) + ": " + amqp_error_string2(status));
  }
};

// Steps run in a fixed order (connect, set timeouts, log in, open the channel), and a throw at any
// step leaves `state_` to free what was made.
AmqpLink::AmqpLink(const AmqpAddress &address) : state_(std::make_unique<State>()) {
  State &s = *state_;
  s.server = address.server();
  s.connection = amqp_new_connection();
  // A null connection or socket is reported as an allocation failure.
  if (s.connection == nullptr) throw std::bad_alloc();
  amqp_socket_t *socket = amqp_tcp_socket_new(s.connection);
  if (socket == nullptr) throw std::bad_alloc();
  timeval connectTimeout = after(kConnectSeconds * 1000);
  s.check(amqp_socket_open_noblock(socket, address.host.c_str(), address.port, &connectTimeout), "cannot connect");
  timeval callTimeout = after(kCallSeconds * 1000);
  // The handshake and RPC timeouts are set before login, so login itself is bounded by 30 s.
  amqp_set_handshake_timeout(s.connection, &callTimeout);
  amqp_set_rpc_timeout(s.connection, &callTimeout);
  // Virtual host "/", no channel limit, the frame maximum above, no heartbeat, SASL PLAIN.
  s.check(amqp_login(s.connection, "/", 0, kFrameMax, 0, AMQP_SASL_METHOD_PLAIN, address.user.c_str(), address.password.c_str()),
          "cannot log in");
  // Set only after login succeeded; if the channel open then fails, `fail` also sets `broken`, so
  // the destructor only destroys the connection.
  s.loggedIn = true;
  // The call's own return value is not used; its outcome is read through `amqp_get_rpc_reply`.
  amqp_channel_open(s.connection, kChannel);
  s.check(amqp_get_rpc_reply(s.connection), "cannot open a channel");
}

AmqpLink::~AmqpLink() = default;

void AmqpLink::declareQueue(const std::string &queue) {
  // Declared durable, not passive, not exclusive and not auto-deleted.
  amqp_queue_declare(state_->connection, kChannel, bytesOf(queue), 0, 1, 0, 0, amqp_empty_table);
  state_->check(amqp_get_rpc_reply(state_->connection), ("cannot declare queue " + queue).c_str());
}

// The prefetch is set before consuming, so it applies to this consumer's deliveries; the count is
// taken as `uint16_t`.
void AmqpLink::consume(const std::string &queue, int prefetch) {
  State &s = *state_;
  amqp_basic_qos(s.connection, kChannel, 0, static_cast<uint16_t>(prefetch), 0);
  s.check(amqp_get_rpc_reply(s.connection), "cannot set the prefetch");
  // The empty consumer tag lets the server choose one; `no_ack` 0 means every delivery must be
  // acked or nacked.
  amqp_basic_consume(s.connection, kChannel, bytesOf(queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  s.check(amqp_get_rpc_reply(s.connection), ("cannot consume from " + queue).c_str());
}

// Returns false on a timeout or a frame that is not a delivery, and throws when the server cancels
// the consumer or closes. Otherwise it fills `message` and returns true.
bool AmqpLink::next(AmqpMessage &message, int milliseconds) {
  State &s = *state_;
  // Frees the buffers of the previous delivery before reading the next; `message` holds copies, so
  // nothing still points into them.
  amqp_maybe_release_buffers(s.connection);
  amqp_envelope_t envelope;
  timeval timeout = after(milliseconds);
  const amqp_rpc_reply_t reply = amqp_consume_message(s.connection, &envelope, &timeout, 0);
  // A plain timeout leaves `message` untouched.
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) return false;
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
    // Something other than a delivery: the server closing, or cancelling our consumer.
    amqp_frame_t frame;
    // A zero wait reads only a frame that has already arrived.
    timeval none = after(0);
    const int status = amqp_simple_wait_frame_noblock(s.connection, &frame, &none);
    if (status == AMQP_STATUS_TIMEOUT) return false;
    s.check(status, "reading from the server");
    // Frames other than methods are dropped, and the caller just calls again.
    if (frame.frame_type != AMQP_FRAME_METHOD) return false;
    if (frame.payload.method.id == AMQP_BASIC_CANCEL_METHOD) s.fail("the server cancelled the consumer (queue deleted?)");
    if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD || frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD)
      s.fail(closeText(frame.payload.method));
    return false;
  }
  // Any other failure of the consume throws.
  s.check(reply, "receiving");
  // Destroys the envelope on every exit after a successful consume, including an exception thrown
  // while copying its contents.
  struct Release {
    amqp_envelope_t *envelope;
    ~Release() { amqp_destroy_envelope(envelope); }
  } release{&envelope};
  message.body = stringOf(envelope.message.body);
  message.deliveryTag = envelope.delivery_tag;
  message.redelivered = envelope.redelivered != 0;
  // Cleared, so a reused message holds only this delivery's fields.
  message.fields.clear();
  const amqp_basic_properties_t &p = envelope.message.properties;
  // The four text properties come first in table order, then the timestamp, then the headers in
  // the order they were sent.
  for (const PropertyText &property : kTextProperties)
    if ((p._flags & property.flag) != 0) message.fields.push_back({property.name, {AmqpValue::Text, stringOf(p.*property.member), 0}});
  // A timestamp above INT64_MAX does not fit the field's integer and is left out.
  if ((p._flags & AMQP_BASIC_TIMESTAMP_FLAG) != 0 && p.timestamp <= static_cast<uint64_t>(INT64_MAX))
    message.fields.push_back({kTimestamp, {AmqpValue::Integer, "", static_cast<int64_t>(p.timestamp)}});
  // Headers become fields through `valueOf`; repeated keys are kept as separate fields.
  if ((p._flags & AMQP_BASIC_HEADERS_FLAG) != 0)
    for (int i = 0; i < p.headers.num_entries; ++i)
      message.fields.push_back({stringOf(p.headers.entries[i].key), valueOf(p.headers.entries[i].value)});
  return true;
}

// With `multiple`, every outstanding delivery up to and including `deliveryTag` is acknowledged.
void AmqpLink::ack(uint64_t deliveryTag, bool multiple) {
  state_->check(amqp_basic_ack(state_->connection, kChannel, deliveryTag, multiple ? 1 : 0), "cannot acknowledge");
}

void AmqpLink::reject(uint64_t deliveryTag, bool multiple) {
  // The trailing 1 asks the server to requeue the message rather than drop it.
  state_->check(amqp_basic_nack(state_->connection, kChannel, deliveryTag, multiple ? 1 : 0, 1), "cannot return a message");
}

// Known property names become properties and every other field becomes a header; the publish is
// then counted for `awaitConfirms`.
void AmqpLink::publish(const std::string &queue, const AmqpMessage &message) {
  State &s = *state_;
  if (!s.confirming) {
    // The server numbers confirms from 1 from this point on, as `published` does.
    amqp_confirm_select(s.connection, kChannel);
    s.check(amqp_get_rpc_reply(s.connection), "cannot turn on publisher confirms");
    s.confirming = true;
  }
  amqp_basic_properties_t p{};
  p._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
  p.delivery_mode = 2; // persistent: kept over a restart of the server
  std::vector<amqp_table_entry_t> headers;
  headers.reserve(message.fields.size());
  // The reserve below means `push_back` never reallocates, so every pointer `bytesOf` takes into
  // `texts` stays valid until publishing.
  std::vector<std::string> texts; // property values made from numbers, alive until published
  texts.reserve(message.fields.size());
  for (const AmqpField &field : message.fields) {
    bool property = false;
    // A field whose name matches a known property sets it; a later field of the same name replaces
    // the earlier value.
    for (const PropertyText &known : kTextProperties)
      if (field.name == known.name) {
        p._flags |= known.flag;
        texts.push_back(asText(field.value));
        p.*known.member = bytesOf(texts.back());
        property = true;
      }
    // Only a non-negative Integer named Timestamp becomes the property; text or a negative value
    // is sent as a header of that name.
    if (field.name == kTimestamp && field.value.kind == AmqpValue::Integer && field.value.integer >= 0) {
      p._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
      p.timestamp = static_cast<uint64_t>(field.value.integer);
      property = true;
    }
    if (property) continue;
    amqp_table_entry_t entry{};
    entry.key = bytesOf(field.name);
    // Integer goes out as a signed 64-bit value, Bytes as a byte string and Text as a long string,
    // all pointing into the field's own strings.
    switch (field.value.kind) {
    case AmqpValue::Integer: entry.value.kind = AMQP_FIELD_KIND_I64; entry.value.value.i64 = field.value.integer; break;
    case AmqpValue::Bytes: entry.value.kind = AMQP_FIELD_KIND_BYTES; entry.value.value.bytes = bytesOf(field.value.text); break;
    case AmqpValue::Text: entry.value.kind = AMQP_FIELD_KIND_UTF8; entry.value.value.bytes = bytesOf(field.value.text); break;
    }
    headers.push_back(entry);
  }
  // The headers flag is set only when at least one field became a header.
  if (!headers.empty()) {
    p._flags |= AMQP_BASIC_HEADERS_FLAG;
    // The table points into `headers`, which lives until the publish below.
    p.headers = amqp_table_t{static_cast<int>(headers.size()), headers.data()};
  }
  // Publishes to the default exchange with the queue as the routing key. Mandatory 1 makes the
  // server send back a message that no queue took.
  s.check(amqp_basic_publish(s.connection, kChannel, amqp_empty_bytes, bytesOf(queue), 1, 0, &p, bytesOf(message.body)),
          ("cannot publish to " + queue).c_str());
  // Recorded only after a successful publish; the pre-increment makes the first tag 1.
  s.unconfirmed.insert(++s.published);
}

// Waits until every counted publish is settled or the deadline passes. A refusal or a returned
// message is remembered and reported only after all are settled. A close fails at once.
void AmqpLink::awaitConfirms(int seconds) {
  State &s = *state_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string refused;
  while (!s.unconfirmed.empty()) {
    // The time left is recomputed on each pass, so waiting for frames never stretches the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) s.fail("no confirm from the server within " + std::to_string(seconds) + " s");
    amqp_frame_t frame;
    timeval timeout = after(static_cast<int>(left));
    const int status = amqp_simple_wait_frame_noblock(s.connection, &frame, &timeout);
    // After a timeout the loop comes round, finds no time left and fails.
    if (status == AMQP_STATUS_TIMEOUT) continue;
    s.check(status, "waiting for confirms");
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    const amqp_method_t &method = frame.payload.method;
    // A multiple settle removes every tag up to and including `tag`: {3,4,5,6} settled by 5 leaves
    // {6}.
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
      // A refused message is still settled, so the loop ends once the rest arrive.
      refused = "the server refused a message (negative confirm)";
      break;
    }
    // A returned message settles nothing (its confirm follows separately). Its content frames are
    // read and freed so the next frame awaited is a method.
    case AMQP_BASIC_RETURN_METHOD: {
      const auto *returned = static_cast<const amqp_basic_return_t *>(method.decoded);
      refused = "no queue took a message: " + stringOf(returned->reply_text);
      amqp_message_t content;
      s.check(amqp_read_message(s.connection, frame.channel, &content, 0), "reading a returned message");
      amqp_destroy_message(&content);
      break;
    }
    // A close fails immediately; `fail` throws, so the case never falls through to `default`.
    case AMQP_CONNECTION_CLOSE_METHOD:
    case AMQP_CHANNEL_CLOSE_METHOD: s.fail(closeText(method));
    default: break;
    }
  }
  // Reports the last refusal seen, once nothing is left waiting.
  if (!refused.empty()) s.fail(refused);
}

} // namespace flowhost
