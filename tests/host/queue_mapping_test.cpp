// Queue messages and trees, both ways, without a server: every AMQP field kind a delivery can carry is
// mapped to a field (text that a broker string cannot hold whole stays bytes), fields to publishable properties and back, and fields to elements under
// Root.Headers and back, with the content encoding following the codec.
#include <gtest/gtest.h>

#include <cstring>

#include "mapping/message_files.hpp"
#include "running/messages/broker_message.hpp"
#include "queues/amqp_fields.hpp"
#include "queues/amqp_limits.hpp"
#include "running/messages/lost_link_attempts.hpp"

namespace flowhost {
namespace {

amqp_field_value_t fieldValue(uint8_t kind) {
  amqp_field_value_t v{};
  v.kind = kind;
  return v;
}

// Texts are built by appending: GCC 12 warns falsely (-Wrestrict) on "..." + std::string at -O3.
template <class... Parts> std::string cat(const Parts &...parts) {
  std::string out;
  (out += ... += parts);
  return out;
}

std::string describe(const FieldValue &v) {
  switch (v.kind) {
  case FieldValue::Text: return cat("text:", v.text);
  case FieldValue::Integer: return cat("integer:", std::to_string(v.integer));
  case FieldValue::Bytes: return cat("bytes:", v.text);
  case FieldValue::Boolean: return cat("boolean:", std::to_string(v.integer));
  }
  return "?";
}

TEST(QueueMapping, EveryHeaderKindBecomesTextANumberOrBytes) {
  static char text[] = "caf\xC3\xA9";
  static char notUtf8[] = "\xFF\xFE";
  static char withNul[] = "c\0\x01";
  std::vector<std::pair<amqp_field_value_t, std::string>> cases;
  auto add = [&](amqp_field_value_t v, std::string expected) { cases.emplace_back(v, std::move(expected)); };
  amqp_field_value_t v = fieldValue(AMQP_FIELD_KIND_BOOLEAN);
  v.value.boolean = 1;
  add(v, "integer:1");
  v = fieldValue(AMQP_FIELD_KIND_I8), v.value.i8 = -8, add(v, "integer:-8");
  v = fieldValue(AMQP_FIELD_KIND_U8), v.value.u8 = 200, add(v, "integer:200");
  v = fieldValue(AMQP_FIELD_KIND_I16), v.value.i16 = -300, add(v, "integer:-300");
  v = fieldValue(AMQP_FIELD_KIND_U16), v.value.u16 = 60000, add(v, "integer:60000");
  v = fieldValue(AMQP_FIELD_KIND_I32), v.value.i32 = -70000, add(v, "integer:-70000");
  v = fieldValue(AMQP_FIELD_KIND_U32), v.value.u32 = 4000000000u, add(v, "integer:4000000000");
  v = fieldValue(AMQP_FIELD_KIND_I64), v.value.i64 = INT64_MIN, add(v, cat("integer:", std::to_string(INT64_MIN)));
  v = fieldValue(AMQP_FIELD_KIND_U64), v.value.u64 = 5, add(v, "integer:5");
  v = fieldValue(AMQP_FIELD_KIND_U64), v.value.u64 = UINT64_MAX, add(v, "text:18446744073709551615");
  v = fieldValue(AMQP_FIELD_KIND_TIMESTAMP), v.value.u64 = 1700000000, add(v, "integer:1700000000");
  v = fieldValue(AMQP_FIELD_KIND_F32), v.value.f32 = 0.5f, add(v, "text:0.5");
  v = fieldValue(AMQP_FIELD_KIND_F64), v.value.f64 = 2.25, add(v, "text:2.25");
  v = fieldValue(AMQP_FIELD_KIND_DECIMAL), v.value.decimal = {2, 12345}, add(v, "text:12345e-2");
  v = fieldValue(AMQP_FIELD_KIND_UTF8), v.value.bytes = {std::strlen(text), text}, add(v, cat("text:", text));
  v = fieldValue(AMQP_FIELD_KIND_UTF8), v.value.bytes = {2, notUtf8}, add(v, cat("bytes:", notUtf8));
  v = fieldValue(AMQP_FIELD_KIND_UTF8), v.value.bytes = {3, withNul}, add(v, std::string("bytes:c\0\x01", 9));
  v = fieldValue(AMQP_FIELD_KIND_BYTES), v.value.bytes = {2, notUtf8}, add(v, cat("bytes:", notUtf8));
  amqp_field_value_t inner[2] = {fieldValue(AMQP_FIELD_KIND_I32), fieldValue(AMQP_FIELD_KIND_BOOLEAN)};
  inner[0].value.i32 = 7;
  v = fieldValue(AMQP_FIELD_KIND_ARRAY), v.value.array = {2, inner}, add(v, "text:[7, false]");
  amqp_table_entry_t entry{};
  entry.key = {1, const_cast<char *>("k")};
  entry.value = inner[0];
  v = fieldValue(AMQP_FIELD_KIND_TABLE), v.value.table = {1, &entry}, add(v, "text:{k: 7}");
  v = fieldValue(AMQP_FIELD_KIND_VOID), add(v, "text:");

  std::vector<amqp_table_entry_t> headers;
  std::vector<std::string> names;
  names.reserve(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    names.push_back(cat("h", std::to_string(i)));
    headers.push_back({amqpBytesOf(names.back()), cases[i].first});
  }
  amqp_basic_properties_t properties{};
  properties._flags = AMQP_BASIC_HEADERS_FLAG;
  properties.headers = {static_cast<int>(headers.size()), headers.data()};
  const std::vector<MessageField> fields = fieldsOf(properties);
  ASSERT_EQ(fields.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(fields[i].name, names[i]);
    EXPECT_EQ(describe(fields[i].value), cases[i].second) << "kind " << static_cast<char>(cases[i].first.kind);
  }
}

TEST(QueueMapping, FieldsComeBackFromThePropertiesTheyArePublishedWith) {
  const std::vector<MessageField> fields = {
      {"ContentType", {FieldValue::Text, "application/json", 0}, true},
      {"ContentEncoding", {FieldValue::Text, "zstd", 0}, true},
      {"MessageId", {FieldValue::Bytes, "m\xFF\xFE", 0}, true},
      {"CorrelationId", {FieldValue::Bytes, std::string("c\0\x01", 3), 0}, true},
      {"Timestamp", {FieldValue::Integer, "", 1700000000}, true},
      {"text", {FieldValue::Text, "caf\xC3\xA9", 0}},
      {"MessageId", {FieldValue::Text, "a header of that name stays a header", 0}},
      {"number", {FieldValue::Integer, "", -42}},
      {"bytes", {FieldValue::Bytes, std::string("\x00\xFF", 2), 0}},
  };
  PropertiesOf published(fields);
  EXPECT_EQ(published.properties.delivery_mode, 2) << "persistent";
  const std::vector<MessageField> back = fieldsOf(published.properties);
  ASSERT_EQ(back.size(), fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(back[i].name, fields[i].name);
    EXPECT_EQ(back[i].property, fields[i].property) << fields[i].name;
    EXPECT_EQ(describe(back[i].value), describe(fields[i].value)) << fields[i].name;
  }
}

TEST(QueueMapping, TreesCarryTheFieldsByteForByteAndTheEncodingFollowsTheCodec) {
  BrokerMessage queued;
  queued.body = std::string("payload\x00\x01", 9);
  const std::string oddName("a\x00%\xff\xfe.\xc3\xa9", 8); // NUL, "%", bytes that are not UTF-8, then UTF-8
  queued.fields = {{"ContentType", {FieldValue::Text, "text/plain", 0}, true},
                   {"ContentEncoding", {FieldValue::Text, "gzip", 0}, true},
                   {"CorrelationId", {FieldValue::Bytes, std::string("c\x00\x01", 3), 0}, true},
                   {"n", {FieldValue::Integer, "", 7}},
                   {"b", {FieldValue::Bytes, std::string("\x00", 1), 0}},
                   {"ContentType", {FieldValue::Text, "a header, not the property", 0}},
                   {oddName, {FieldValue::Text, "odd", 0}}};
  MessagePtr message{messageFromQueue(queued)};
  EXPECT_EQ(bytesOf(locate(message.get(), parsePath("Root.BLOB.BLOB"))).value_or("(none)"), queued.body);
  EXPECT_EQ(textOf(locate(message.get(), parsePath("Root.Properties.ContentType"))), "text/plain");
  EXPECT_EQ(textOf(locate(message.get(), parsePath("Root.Headers.ContentType"))), "a header, not the property");

  auto fill = [](FlowNode &node, const std::string &className, const std::string &outputPath) {
    node.name = std::string("n"); // moved in: GCC 12 warns falsely (-Wrestrict) on assigning a literal at -O3
    node.className = className;
    node.coding = codingOf(className);
    node.codecName = std::string("zstd");
    node.outputPath = parsePath(outputPath);
  };
  FlowNode pack;
  fill(pack, "PackNode", "Root.BLOB.BLOB");
  const BrokerMessage packed = queueMessageFrom(message.get(), pack);
  EXPECT_EQ(packed.payload(), queued.body);
  std::vector<std::string> seen;
  for (const MessageField &f : packed.fields) seen.push_back(cat(f.property ? "property " : "header ", f.name, "=", describe(f.value)));
  // The encoding names the new layer; the one it had (gzip) is set aside, to come back when it is unpacked.
  EXPECT_EQ(seen, (std::vector<std::string>{"property ContentType=text:text/plain", "property ContentEncoding=text:zstd",
                                            std::string("property CorrelationId=bytes:c\x00\x01", 32), "header n=integer:7",
                                            std::string("header b=bytes:\x00", 16), "header ContentType=text:a header, not the property",
                                            cat("header ", oddName, "=text:odd"), "header x-flowhost-content-encoding=text:gzip"}));

  FlowNode depack;
  fill(depack, "DepackNode", "Root.BLOB.BLOB");
  const BrokerMessage unpacked = queueMessageFrom(message.get(), depack);
  for (const MessageField &f : unpacked.fields) EXPECT_NE(f.name, "ContentEncoding") << "a DepackNode takes the encoding off";

  FlowNode elsewhere;
  fill(elsewhere, "PackNode", "Root.Nowhere");
  EXPECT_THROW(queueMessageFrom(message.get(), elsewhere), InputError);
}

TEST(QueueMapping, ADeliveryGivenAgainIsKnownWhateverCountTheServerAddsToIt) {
  const auto delivery = [] { // a message holds its bytes where the broker keeps them: it is made, not copied
    BrokerMessage message;
    message.body = std::string("body");
    message.fields = {{"region", {FieldValue::Text, "north", 0}}};
    return message;
  };
  const BrokerMessage first = delivery();
  BrokerMessage again = delivery(); // as a quorum queue gives it again
  again.fields.push_back({"x-delivery-count", {FieldValue::Integer, "", 1}});
  EXPECT_EQ(LostLinkAttempts::digestOf(again), LostLinkAttempts::digestOf(first));
  BrokerMessage other = delivery();
  other.fields[0].value.text = "south";
  EXPECT_NE(LostLinkAttempts::digestOf(other), LostLinkAttempts::digestOf(first));
}

TEST(QueueMapping, DeadLettersKeepTheMessageAndSayWhy) {
  BrokerMessage original;
  original.body = std::string("body");
  original.fields = {{"keep", {FieldValue::Text, "me", 0}}, {"x-flowhost-error", {FieldValue::Text, "an earlier failure", 0}}};
  cci::Diagnostic diagnostic;
  diagnostic.number = 0xC000000Eu;
  diagnostic.traceText = "trace";
  diagnostic.inserts = {"one", "two"};
  const BrokerMessage dead = deadLetterOf(original, "why", &diagnostic, "catalogue text");
  EXPECT_EQ(dead.body, "body");
  std::vector<std::string> seen;
  for (const MessageField &f : dead.fields) seen.push_back(cat(f.name, "=", describe(f.value)));
  EXPECT_EQ(seen, (std::vector<std::string>{"keep=text:me", "x-flowhost-error=text:why",
                                            cat("x-flowhost-message-number=integer:", std::to_string(0xC000000Eu)),
                                            "x-flowhost-catalogue-text=text:catalogue text", "x-flowhost-trace-text=text:trace",
                                            "x-flowhost-insert-1=text:one", "x-flowhost-insert-2=text:two"}));
}

} // namespace
} // namespace flowhost

namespace flowhost {
namespace {

// What flowhost takes as fitting one frame is what the client library can encode in one, byte for byte
// at the boundary: a message that does not fit fails alone instead of breaking the connection mid-way.
TEST(QueueLimits, OneFrameHoldsExactlyWhatIsCountedAsFitting) {
  for (size_t size = 131000; size <= 131060; ++size) {
    for (const bool withProperties : {false, true}) {
      BrokerMessage message;
      if (withProperties) {
        message.fields.push_back({"ContentEncoding", {FieldValue::Text, "gzip", 0}, true});
        message.fields.push_back({"Timestamp", {FieldValue::Integer, "", 7}, true});
        message.fields.push_back({"n", {FieldValue::Integer, "", 1}});
      }
      message.fields.push_back({"big", {FieldValue::Bytes, std::string(size, 'h'), 0}});
      PropertiesOf properties(message.fields);
      std::vector<char> buffer(kFrameBytes - 8 - 12); // what a frame leaves after its own and the content header's fields
      const int encoded = amqp_encode_properties(AMQP_BASIC_CLASS, &properties.properties, amqp_bytes_t{buffer.size(), buffer.data()});
      EXPECT_EQ(unpublishable(message).empty(), encoded >= 0) << size << (withProperties ? " with properties" : "");
    }
  }
}

TEST(QueueLimits, TooLargeBodiesAndNamesAreRefusedBeforeSending) {
  BrokerMessage message;
  message.fields.push_back({"", {FieldValue::Text, "x", 0}});
  EXPECT_NE(unpublishable(message).find("header name"), std::string::npos);
  message.fields = {{"MessageId", {FieldValue::Text, std::string(256, 'i'), 0}, true}};
  EXPECT_NE(unpublishable(message).find("at most 255"), std::string::npos);
  message.fields.clear();
  message.body = std::string(kServerMessageBytes + 1, '\0');
  EXPECT_NE(unpublishable(message).find("larger than the server takes"), std::string::npos);
}

TEST(QueueLimits, TheServersOwnHeadersAreLeftOutAndTheRestKept) {
  std::vector<MessageField> fields = {{"x-death", {FieldValue::Text, "[]", 0}, false},         {"x-first-death-queue", {FieldValue::Text, "q", 0}, false},
                                   {"x-last-death-reason", {FieldValue::Text, "r", 0}, false}, {"x-delivery-count", {FieldValue::Integer, "", 3}, false},
                                   {"x-received-from", {FieldValue::Text, "s", 0}, false},    {"x-deathly", {FieldValue::Text, "kept", 0}, false},
                                   {"ContentType", {FieldValue::Text, "text/plain", 0}, true}};
  leaveOutServerHeaders(fields);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name, "x-deathly");
  EXPECT_EQ(fields[1].name, "ContentType");
}

TEST(QueueLimits, ADeadLetterThatDoesNotFitLosesTheOriginalHeadersButNotTheReason) {
  BrokerMessage original;
  original.body = std::string("body");
  original.fields.push_back({"ContentType", {FieldValue::Text, "text/plain", 0}, true});
  original.fields.push_back({"big", {FieldValue::Text, std::string(131000, 'h'), 0}});
  BrokerMessage letter = deadLetterOf(original, std::string(10000, 'w'), nullptr, "");
  EXPECT_FALSE(unpublishable(letter).empty());
  EXPECT_EQ(trimToFit(letter), "1 original headers dropped");
  EXPECT_EQ(unpublishable(letter), "");
  EXPECT_EQ(letter.body, "body");
  ASSERT_EQ(letter.fields.size(), 3u);
  EXPECT_EQ(letter.fields[0].name, "ContentType") << "properties always fit: they are kept";
  EXPECT_EQ(letter.fields[1].name, "x-flowhost-error");
  EXPECT_EQ(letter.fields[1].value.text, std::string(4096, 'w'));
  EXPECT_EQ(letter.fields[2].name, "x-flowhost-trimmed");
  BrokerMessage fits = deadLetterOf(original, "short", nullptr, "");
  fits.fields.erase(fits.fields.begin() + 1);
  EXPECT_EQ(trimToFit(fits), "") << "a dead letter that fits is left whole";
}

} // namespace
} // namespace flowhost
