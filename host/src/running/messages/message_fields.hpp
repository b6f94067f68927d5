// A broker message as the flow's ends see it, whatever the engine: its properties and headers as fields
// (text, a whole number or bytes), and its body, taken over from where the client read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mapping/heap_bytes.hpp"

namespace flowhost {

// A header value of a kind the flow has no element for (void, a boolean, a float, a decimal, an array, a
// table), kept as it came so that it leaves unchanged when the flow left it alone (amqp_fields.hpp).
struct KeptValue;

// A header or property value as the flow sees it: text, a whole number or bytes.
struct FieldValue {
  enum Kind { Text, Integer, Bytes, Boolean } kind = Text; // (booleans a message brings become integers)
  std::string text; // Text and Bytes
  int64_t integer = 0;
  std::shared_ptr<const KeptValue> kept = nullptr; // what came, where the flow sees it as text or a number
};

// A property (ContentType, ContentEncoding, MessageId, CorrelationId, Timestamp: `property` set) or a
// header; the two stay apart, so that a header named like a property never overrides it.
struct MessageField {
  std::string name;
  FieldValue value;
  bool property = false;
};

// A delivery's body: a block the link read it into, taken over rather than copied, and shared, read only,
// by what is made of it (its message's byte array, a dead letter).
class MessageBody {
public:
  MessageBody() = default;
  MessageBody(std::string text) { // NOLINT: bodies made as text (dead letters, tests)
    auto owned = std::make_shared<const std::string>(std::move(text));
    view_ = *owned;
    owner_ = std::move(owned);
  }
  // Bytes kept where they are by `owner` until the last holder lets go.
  static MessageBody held(std::string_view bytes, std::shared_ptr<const void> owner) {
    MessageBody body;
    body.owner_ = std::move(owner);
    body.view_ = bytes;
    return body;
  }
  std::string_view view() const { return view_; }
  size_t size() const { return view_.size(); }
  operator std::string_view() const { return view_; } // NOLINT
  // Keeps the bytes where they are for as long as it is held.
  std::shared_ptr<const void> keeper() const { return owner_; }
  friend bool operator==(const MessageBody &body, std::string_view text) { return body.view_ == text; }

private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

// The properties, then the headers, in the order they came.
struct BrokerMessage {
  MessageBody body; // a delivery's body, or
  HeldBytes held;   // an outgoing one where its message kept it (not copied out)
  std::vector<MessageField> fields;
  uint64_t deliveryTag = 0;
  bool redelivered = false;
  std::string_view payload() const { return held ? held.view() : body.view(); }
};

} // namespace flowhost
