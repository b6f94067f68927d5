/*
 * Maps librabbitmq's message properties and header tables to the flow's fields and back. fieldsOf
 * reads a delivery; valueOf turns each header into text, number or bytes. Kinds that would change
 * on the way, such as booleans, large unsigned numbers, floats, decimals, arrays and tables, also
 * get a KeptValue: a deep copy in its own pool. PropertiesOf builds publish properties that point
 * into the fields and into its own storage. keepKinds lets fields rebuilt by the flow reuse a
 * KeptValue when their value has not changed.
 */
#include "queues/amqp_fields.hpp"

#include <utf8.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>

namespace flowhost {
namespace {

// A header value in the flow's terms; nested arrays and tables become their text.
std::string renderedField(const amqp_field_value_t &value, int depth);

std::string renderedTable(const amqp_table_t &table, int depth) {
  // Nesting deeper than 16 prints as "{...}" instead of recursing further. A table reached from a
  // field keeps that field's depth, and its entries add one.
  if (depth > 16) return "{...}";
  std::string out = "{";
  for (int i = 0; i < table.num_entries; ++i) {
    if (i > 0) out += ", ";
    out += stringOf(table.entries[i].key) + ": " + renderedField(table.entries[i].value, depth + 1);
  }
  return out + "}";
}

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
  // %.9g and %.17g give enough digits for a float or a double to read back to the same value.
  case AMQP_FIELD_KIND_F32: std::snprintf(number, sizeof number, "%.9g", static_cast<double>(value.value.f32)); return number;
  case AMQP_FIELD_KIND_F64: std::snprintf(number, sizeof number, "%.17g", value.value.f64); return number;
  case AMQP_FIELD_KIND_DECIMAL:
    // Printed as the unscaled value and its decimal count, e.g. value 12345 with 2 decimals gives
    // "12345e-2".
    std::snprintf(number, sizeof number, "%" PRIu32 "e-%u", value.value.decimal.value, static_cast<unsigned>(value.value.decimal.decimals));
    return number;
  case AMQP_FIELD_KIND_UTF8:
  case AMQP_FIELD_KIND_BYTES: return stringOf(value.value.bytes);
  case AMQP_FIELD_KIND_ARRAY: {
    if (depth > 16) return "[...]";
    std::string out = "[";
    for (int i = 0; i < value.value.array.num_entries; ++i)
      out += (i > 0 ? ", " : "") + renderedField(value.value.array.entries[i], depth + 1);
    return out + "]";
  }
  case AMQP_FIELD_KIND_TABLE: return renderedTable(value.value.table, depth);
  // Kinds not listed, such as void, render as "".
  default: return "";
  }
}

// Text the flow can hold as a broker string (UTF-8 without NUL); any other bytes (long strings carry any)
// stay bytes, whole, rather than being cut or mangled.
FieldValue textOrBytes(std::string text) {
  const bool holdable = text.find('\0') == std::string::npos && utf8::is_valid(text.begin(), text.end());
  return FieldValue{holdable ? FieldValue::Text : FieldValue::Bytes, std::move(text), 0};
}

// The value as it came, or null where it could not be copied.
std::shared_ptr<const KeptValue> kept(const amqp_field_value_t &value) {
  auto copy = std::make_shared<const KeptValue>(value);
  // A kind of 0 is what the KeptValue constructor sets when cloning failed.
  return copy->value.kind != 0 ? copy : nullptr;
}

FieldValue valueOf(const amqp_field_value_t &value) {
  FieldValue out;
  switch (value.kind) {
  case AMQP_FIELD_KIND_BOOLEAN:
    // A boolean reaches the flow as 1 or 0 but keeps its copy, so an untouched one is published as
    // a boolean again.
    out.kind = FieldValue::Integer;
    out.integer = value.value.boolean ? 1 : 0;
    out.kept = kept(value);
    return out;
  // Smaller integer kinds get no copy; unless keepKinds finds one, they are published as 64-bit
  // integers.
  case AMQP_FIELD_KIND_I8: out.kind = FieldValue::Integer; out.integer = value.value.i8; return out;
  case AMQP_FIELD_KIND_U8: out.kind = FieldValue::Integer; out.integer = value.value.u8; return out;
  case AMQP_FIELD_KIND_I16: out.kind = FieldValue::Integer; out.integer = value.value.i16; return out;
  case AMQP_FIELD_KIND_U16: out.kind = FieldValue::Integer; out.integer = value.value.u16; return out;
  case AMQP_FIELD_KIND_I32: out.kind = FieldValue::Integer; out.integer = value.value.i32; return out;
  case AMQP_FIELD_KIND_U32: out.kind = FieldValue::Integer; out.integer = value.value.u32; return out;
  case AMQP_FIELD_KIND_I64: out.kind = FieldValue::Integer; out.integer = value.value.i64; return out;
  case AMQP_FIELD_KIND_U64:
  case AMQP_FIELD_KIND_TIMESTAMP:
    // Values above INT64_MAX don't fit the flow's integer. They fall through to their text, e.g.
    // "18446744073709551615", with a copy kept.
    if (value.value.u64 <= static_cast<uint64_t>(INT64_MAX)) {
      out.kind = FieldValue::Integer;
      out.integer = static_cast<int64_t>(value.value.u64);
      return out;
    }
    break;
  case AMQP_FIELD_KIND_BYTES: out.kind = FieldValue::Bytes; out.text = stringOf(value.value.bytes); return out;
  case AMQP_FIELD_KIND_UTF8: return textOrBytes(stringOf(value.value.bytes));
  default: break;
  }
  // Floats, decimals, arrays, tables and unknown kinds reach this line and become their rendered
  // text.
  out = textOrBytes(renderedField(value, 0));
  out.kept = kept(value);
  return out;
}

// Ties a property's field name to its presence flag and to the member holding its bytes, so
// reading and writing share one table.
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
constexpr const char *kTimestamp = "Timestamp";

std::string asText(const FieldValue &value) {
  // Turns a number given for a text property into its decimal text, e.g. 42 becomes "42".
  return value.kind == FieldValue::Integer || value.kind == FieldValue::Boolean ? std::to_string(value.integer) : value.text;
}

} // namespace

KeptValue::KeptValue(const amqp_field_value_t &given) {
  // The copy lives in pool_, which empty_amqp_pool frees in the destructor, so the value is valid
  // only while this object lives.
  init_amqp_pool(&pool_, 512);
  amqp_table_entry_t entry{amqp_cstring_bytes("k"), given}; // (the library clones no entry without a name)
  const amqp_table_t one{1, &entry};
  amqp_table_t copy{};
  if (amqp_table_clone(&one, &copy, &pool_) == AMQP_STATUS_OK && copy.num_entries == 1) value = copy.entries[0].value;
  else value.kind = 0; // not copied: the flow's text or number is all that leaves
}

KeptValue::~KeptValue() { empty_amqp_pool(&pool_); }

void keepKinds(std::vector<MessageField> &fields, const std::vector<MessageField> &came) {
  for (MessageField &field : fields) {
    // Properties and fields that already carry a copy are left as they are.
    if (field.property || field.value.kept) continue;
    for (const MessageField &original : came)
      if (!original.property && original.value.kept && original.name == field.name) {
        // Only the first kept original with the same name is compared. If kind, text or number
        // differ, the field goes out as the flow's value, even when a later duplicate would match.
        if (original.value.kind == field.value.kind && original.value.text == field.value.text && original.value.integer == field.value.integer)
          field.value.kept = original.value.kept;
        break;
      }
  }
}

std::vector<MessageField> fieldsOf(const amqp_basic_properties_t &p) {
  std::vector<MessageField> fields;
  for (const PropertyText &property : kTextProperties)
    if ((p._flags & property.flag) != 0) fields.push_back({property.name, textOrBytes(stringOf(p.*property.member)), true});
  // A timestamp above INT64_MAX is left out, not clamped.
  if ((p._flags & AMQP_BASIC_TIMESTAMP_FLAG) != 0 && p.timestamp <= static_cast<uint64_t>(INT64_MAX))
    fields.push_back({kTimestamp, {FieldValue::Integer, "", static_cast<int64_t>(p.timestamp)}, true});
  if ((p._flags & AMQP_BASIC_HEADERS_FLAG) != 0)
    for (int i = 0; i < p.headers.num_entries; ++i)
      fields.push_back({stringOf(p.headers.entries[i].key), valueOf(p.headers.entries[i].value)});
  return fields;
}

PropertiesOf::PropertiesOf(const std::vector<MessageField> &fields) {
  amqp_basic_properties_t &p = properties;
  p._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
  p.delivery_mode = 2; // persistent: kept over a restart of the server
  headers_.reserve(fields.size());
  // Reserving room for one text per field means no push_back reallocates. That matters because
  // amqpBytesOf keeps pointers to each string's characters, which a move could invalidate. Each
  // field adds at most one text.
  texts_.reserve(fields.size());
  for (const MessageField &field : fields) {
    if (field.property) { // one AMQP has no place for is not sent
      for (const PropertyText &known : kTextProperties)
        if (field.name == known.name) {
          p._flags |= known.flag;
          texts_.push_back(asText(field.value));
          p.*known.member = amqpBytesOf(texts_.back());
        }
      // A negative or non-integer Timestamp is not sent.
      if (field.name == kTimestamp && field.value.kind == FieldValue::Integer && field.value.integer >= 0) {
        p._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
        p.timestamp = static_cast<uint64_t>(field.value.integer);
      }
      continue;
    }
    amqp_table_entry_t entry{};
    entry.key = amqpBytesOf(field.name);
    if (field.value.kept) { // as it came: the field holds it while this lives
      // Points into the KeptValue's pool; that pool stays alive as long as the field's shared
      // pointer does.
      entry.value = field.value.kept->value;
      headers_.push_back(entry);
      continue;
    }
    switch (field.value.kind) {
    case FieldValue::Integer: entry.value.kind = AMQP_FIELD_KIND_I64; entry.value.value.i64 = field.value.integer; break;
    case FieldValue::Boolean: entry.value.kind = AMQP_FIELD_KIND_BOOLEAN; entry.value.value.boolean = field.value.integer != 0; break;
    // The bytes point into the field's own string rather than a copy, which is why fields must
    // outlive the publish.
    case FieldValue::Bytes: entry.value.kind = AMQP_FIELD_KIND_BYTES; entry.value.value.bytes = amqpBytesOf(field.value.text); break;
    case FieldValue::Text: entry.value.kind = AMQP_FIELD_KIND_UTF8; entry.value.value.bytes = amqpBytesOf(field.value.text); break;
    }
    headers_.push_back(entry);
  }
  // The headers flag is set only when at least one header is present, so an empty table is never
  // sent.
  if (!headers_.empty()) {
    p._flags |= AMQP_BASIC_HEADERS_FLAG;
    p.headers = amqp_table_t{static_cast<int>(headers_.size()), headers_.data()};
  }
}

} // namespace flowhost
