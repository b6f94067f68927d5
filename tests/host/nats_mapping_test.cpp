// NATS addresses, subjects and messages as the stream ends read and write them, without a server.
#include <gtest/gtest.h>

#include "streams/nats_address.hpp"
#include "streams/nats_message.hpp"

namespace flowhost {
namespace {

TEST(NatsAddress, PartsAreReadAndDefaultedAndBadOnesNamedWithoutTheSecret) {
  const struct {
    const char *text;
    bool tls;
    const char *user, *password, *host;
    int port;
  } cases[] = {
      {"nats://localhost", false, "", "", "localhost", 4222},
      {"tls://n1.example:4443/", true, "", "", "n1.example", 4443},
      {"nats://bob:s3cret@10.0.0.1:4223", false, "bob", "s3cret", "10.0.0.1", 4223},
      {"nats://t0ken@host", false, "t0ken", "", "host", 4222},
      {"nats://[::1]:4224", false, "", "", "[::1]", 4224},
  };
  for (const auto &c : cases) {
    const NatsAddress a = parseNatsAddress(c.text);
    EXPECT_EQ(a.tls, c.tls) << c.text;
    EXPECT_EQ(a.user, c.user) << c.text;
    EXPECT_EQ(a.password, c.password) << c.text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
  }
  for (const char *bad : {"nats://", "nats://u:pw@", "nats://h:0", "nats://h:65536", "nats://h:x", "nats://h/stream", "nats://h?x=1",
                          "nats://[::1", "nats://h o", "nats://:pw@h", "amqp://h"}) {
    try {
      parseNatsAddress(bad);
      ADD_FAILURE() << bad << " was taken";
    } catch (const NatsAddressError &e) {
      EXPECT_EQ(std::string(e.what()).find("pw@"), std::string::npos) << e.what();
    }
  }
}

TEST(NatsAddress, SecretsAreMaskedWhereverAnAddressStands) {
  EXPECT_EQ(withoutNatsSecrets("--from nats://bob:s3cret@h:1 tls://t0ken@h2"), "--from nats://bob:****@h:1 tls://****@h2");
  EXPECT_EQ(withoutNatsSecrets("nats://h:1,nats://u:p@a@h2"), "nats://h:1,nats://u:****@h2");
  EXPECT_EQ(withoutNatsSecrets("nats://h:4222"), "nats://h:4222");
}

TEST(NatsSubjects, NamesAndSubjectsAreCheckedAndWildcardsMatchAsTheServerMatches) {
  for (const char *good : {"orders", "orders.packed", "a.b-c_d.E", "bestellungen.gr\xc3\xb6\xc3\x9f" "e"}) EXPECT_NO_THROW(checkSubject(good, "--to-subject")) << good;
  for (const char *bad : {"", "a..b", ".a", "a.", "a.*", "a.>", "a b", "a\nb", "a\tb", "bad\xc3", "a.\xff"}) EXPECT_THROW(checkSubject(bad, "--to-subject"), NatsAddressError) << bad;
  for (const char *bad : {"", "a.b", "a*", "a>", "a/b", "a b"}) EXPECT_THROW(checkStreamName(bad, "--from-stream"), NatsAddressError) << bad;
  const struct {
    const char *pattern, *subject;
    bool matches;
  } cases[] = {{"orders", "orders", true},       {"orders.>", "orders.failed", true}, {"orders.>", "orders", false},
               {"orders.*", "orders.a.b", false}, {"*.failed", "orders.failed", true}, {">", "anything.at.all", true},
               {"orders.failed", "orders", false}, {"orders", "orders.failed", false}};
  for (const auto &c : cases) EXPECT_EQ(subjectMatches(c.pattern, c.subject), c.matches) << c.pattern << " " << c.subject;
}

struct Message {
  natsMsg *message = nullptr;
  Message() {
    EXPECT_TRUE(openNatsLibrary());
    EXPECT_EQ(natsMsg_Create(&message, "s", nullptr, "body", 4), NATS_OK);
  }
  ~Message() { natsMsg_Destroy(message); }
};

TEST(NatsMessage, HeadersComeInAsFieldsWithoutTheServersOwnAndGoOutAsTheyCame) {
  Message in;
  natsMsgHeader_Add(in.message, "FileName", "a.txt");
  natsMsgHeader_Add(in.message, "Content-Type", "application/json");
  natsMsgHeader_Add(in.message, "Nats-Expected-Stream", "elsewhere"); // an instruction to the server
  natsMsgHeader_Add(in.message, "Tag", "one");
  natsMsgHeader_Add(in.message, "Tag", "two");
  const BrokerMessage message = messageOfNats(in.message, nullptr);
  EXPECT_EQ(message.payload(), "body");
  std::map<std::string, std::vector<std::string>> seen;
  for (const MessageField &f : message.fields) seen[(f.property ? "P " : "H ") + f.name].push_back(f.value.text);
  EXPECT_EQ(seen, (std::map<std::string, std::vector<std::string>>{
                      {"P ContentType", {"application/json"}}, {"H FileName", {"a.txt"}}, {"H Tag", {"one", "two"}}}));

  std::vector<MessageField> fields = message.fields;
  fields.push_back({"ContentEncoding", {FieldValue::Text, "zstd", 0}, true});
  fields.push_back({"Count", {FieldValue::Integer, "", 42}, false});
  ASSERT_EQ(natsHeaderProblem(fields), "");
  for (const HeaderRule rule : {HeaderRule::Strict, HeaderRule::Checked}) { // checked: as they passed natsHeaderProblem
    Message out;
    ASSERT_EQ(addNatsHeaders(out.message, fields, rule), "");
    const char *value = nullptr;
    ASSERT_EQ(natsMsgHeader_Get(out.message, "Content-Encoding", &value), NATS_OK);
    EXPECT_STREQ(value, "zstd");
    ASSERT_EQ(natsMsgHeader_Get(out.message, "Count", &value), NATS_OK);
    EXPECT_STREQ(value, "42");
    const char **tags = nullptr;
    int count = 0;
    ASSERT_EQ(natsMsgHeader_Values(out.message, "Tag", &tags, &count), NATS_OK);
    EXPECT_EQ(count, 2);
    free(static_cast<void *>(tags));
  }
}

TEST(NatsMessage, WhatAHeaderCannotHoldFailsTheMessageButADeadLetterGoesWithoutIt) {
  const struct {
    MessageField field;
    const char *why;
  } cases[] = {
      {{"Trace", {FieldValue::Text, "line one\r\nline two", 0}, false}, "line break"},
      {{"Raw", {FieldValue::Bytes, std::string("\x00\x01", 2), 0}, false}, "bytes"},
      {{"Bad:Name", {FieldValue::Text, "x", 0}, false}, "header name"},
      {{std::string("Ab\0cd", 5), {FieldValue::Text, "x", 0}, false}, "header name"}, // refused whole, not cut at the NUL
      {{"Tag", {FieldValue::Text, std::string("a\0b", 3), 0}, false}, "line break"},
  };
  for (const auto &c : cases) {
    Message strict, lenient;
    EXPECT_NE(addNatsHeaders(strict.message, {c.field}, HeaderRule::Strict).find(c.why), std::string::npos) << c.field.name;
    EXPECT_EQ(addNatsHeaders(lenient.message, {c.field}, HeaderRule::Lenient), "") << c.field.name;
    const char *value = nullptr;
    if (natsMsgHeader_Get(lenient.message, c.field.name.c_str(), &value) == NATS_OK) {
      EXPECT_EQ(std::string(value).find('\n'), std::string::npos);
    }
  }
}

TEST(NatsMessage, TheServersOwnHeadersAreLeftOutOnTheWayOutNeverTheMessagesFailure) {
  const std::vector<MessageField> fields = {{"Nats-Msg-Id", {FieldValue::Text, "forged", 0}, false},
                                         {"nats-rollup", {FieldValue::Text, "all", 0}, false},
                                         {"Tag", {FieldValue::Text, "kept", 0}, false}};
  EXPECT_EQ(natsHeaderProblem(fields), "");
  for (const HeaderRule rule : {HeaderRule::Strict, HeaderRule::Checked}) {
    Message out;
    ASSERT_EQ(addNatsHeaders(out.message, fields, rule), "");
    const char *value = nullptr;
    EXPECT_NE(natsMsgHeader_Get(out.message, "Nats-Msg-Id", &value), NATS_OK);
    EXPECT_NE(natsMsgHeader_Get(out.message, "Nats-Rollup", &value), NATS_OK);
    ASSERT_EQ(natsMsgHeader_Get(out.message, "Tag", &value), NATS_OK);
    EXPECT_STREQ(value, "kept");
  }
}

} // namespace
} // namespace flowhost
