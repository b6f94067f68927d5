// AMQP message properties and header tables in the flow's terms and back: ContentType, ContentEncoding,
// MessageId, CorrelationId and Timestamp as property fields of those names, then every header in order. Text,
// whole numbers and bytes stay what they are; other kinds (void, booleans, floats, decimals, arrays,
// tables) become their text or number for the flow, and are kept as they came, so that a header the flow
// leaves alone leaves as it came; long strings that are not UTF-8 stay bytes. Pure functions on librabbitmq's records, so the
// mapping is tested and fuzzed without a server.
#pragma once

#include <amqp.h>
#include <amqp_framing.h>

#include <string>
#include <vector>

#include "queues/amqp_link.hpp"

namespace flowhost {

// librabbitmq's byte strings: a view of a std::string, and a copy into one.
inline amqp_bytes_t amqpBytesOf(std::string_view text) { return amqp_bytes_t{text.size(), const_cast<char *>(text.data())}; }
inline std::string stringOf(amqp_bytes_t bytes) {
  return bytes.len == 0 ? std::string() : std::string(static_cast<const char *>(bytes.bytes), bytes.len);
}

// A header value as it came, copied whole (with whatever it nests) into storage of its own.
struct KeptValue {
  explicit KeptValue(const amqp_field_value_t &value);
  ~KeptValue();
  KeptValue(const KeptValue &) = delete;
  KeptValue &operator=(const KeptValue &) = delete;
  amqp_field_value_t value{};

private:
  amqp_pool_t pool_{};
};

// The fields of a delivery's properties.
std::vector<MessageField> fieldsOf(const amqp_basic_properties_t &properties);
// Headers the flow left as they came (the same name, text and number) take back the kind they came with.
void keepKinds(std::vector<MessageField> &fields, const std::vector<MessageField> &came);

// The properties to publish fields with (persistent delivery always); they point into `fields` and into
// storage of their own, so both must outlive the publishing.
class PropertiesOf {
public:
  explicit PropertiesOf(const std::vector<MessageField> &fields);
  PropertiesOf(const PropertiesOf &) = delete;
  PropertiesOf &operator=(const PropertiesOf &) = delete;
  amqp_basic_properties_t properties{};

private:
  std::vector<amqp_table_entry_t> headers_;
  std::vector<std::string> texts_; // property values made from numbers
};

} // namespace flowhost
