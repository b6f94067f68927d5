// The compression marks of the three conventions as data: packing writes the chosen convention's, and
// unpacking gives back exactly the fields the message had (a character set set aside or after Spring's
// colon included); what a convention cannot name is refused, and a mark that lies about the bytes is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "running/messages/compression_marks.hpp"

namespace flowhost {
namespace {

MessageField property(const char *name, const char *text) { return {name, {FieldValue::Text, text, 0}, true}; }
MessageField header(const char *name, const char *text) { return {name, {FieldValue::Text, text, 0}, false}; }

std::string shown(const std::vector<MessageField> &fields) {
  std::string out;
  for (const MessageField &f : fields) {
    out.append(f.property ? "P " : "H ").append(f.name).append("=");
    if (f.value.kind == FieldValue::Text)
      out.append(f.value.text);
    else
      out.append("#").append(std::to_string(f.value.integer));
    out.append(f.value.kind == FieldValue::Boolean ? "(bool); " : "; ");
  }
  return out;
}

TEST(CompressionMarks, PackingMarksInTheConventionAndUnpackingGivesTheFieldsBackExactly) {
  const MessageField json = property("ContentType", "application/json");
  const struct {
    Convention convention;
    const char *codec;
    std::vector<MessageField> before;
    std::string packed;
  } cases[] = {
      {Convention::Amqp, "zstd", {}, "P ContentEncoding=zstd; "},
      {Convention::Amqp, "gzip", {property("ContentEncoding", "utf-8")}, "P ContentEncoding=gzip; H x-flowhost-content-encoding=utf-8; "},
      {Convention::Kombu, "zlib", {json, property("ContentEncoding", "utf-8")},
       "P ContentType=application/json; P ContentEncoding=utf-8; H compression=application/x-gzip; "},
      {Convention::Kombu, "bzip2", {}, "H compression=application/x-bz2; "},
      {Convention::Kombu, "xz", {}, "H compression=application/x-lzma; "},
      {Convention::Kombu, "zstd", {}, "H compression=application/zstd; "},
      {Convention::Spring, "gzip", {property("ContentEncoding", "UTF-8")}, "P ContentEncoding=gzip:UTF-8; H spring_auto_decompress=#1(bool); "},
      {Convention::Spring, "zlib", {}, "P ContentEncoding=deflate; H spring_auto_decompress=#1(bool); "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.convention)) + " " + c.codec);
    std::vector<MessageField> fields = c.before;
    mark(fields, c.codec, c.convention);
    EXPECT_EQ(shown(fields), c.packed);
    const auto found = compressionMarkOf(fields);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->convention, c.convention);
    EXPECT_EQ(found->codec, c.codec);
    EXPECT_EQ(conventionOf(fields), c.convention) << "packed again, it leaves as it came";
    unmark(fields);
    EXPECT_EQ(shown(fields), shown(c.before));
  }
  // Layers: packed twice in the AMQP encoding, unpacked twice, the character set comes back last.
  std::vector<MessageField> fields = {property("ContentEncoding", "utf-8")};
  mark(fields, "gzip", Convention::Amqp);
  mark(fields, "zstd", Convention::Amqp);
  unmark(fields);
  EXPECT_EQ(shown(fields), "P ContentEncoding=gzip; H x-flowhost-content-encoding=utf-8; ");
  unmark(fields);
  EXPECT_EQ(shown(fields), "P ContentEncoding=utf-8; ");
}

// Fields as a set: a mark given back may stand at another place among the headers.
std::string sortedShown(std::vector<MessageField> fields) {
  std::sort(fields.begin(), fields.end(), [](const MessageField &a, const MessageField &b) { return std::tie(a.property, a.name) < std::tie(b.property, b.name); });
  return shown(fields);
}

TEST(CompressionMarks, LayersOfAnyConventionsStackAndUnpackOuterFirstToEachMarkAsItWas) {
  using Layer = std::pair<Convention, const char *>;
  const std::vector<MessageField> kombuBz2 = {property("ContentType", "application/json"), property("ContentEncoding", "utf-8"),
                                           header("compression", "application/x-bz2")};
  const std::vector<MessageField> springGzip = {property("ContentEncoding", "gzip:UTF-8"), {"spring_auto_decompress", {FieldValue::Boolean, "", 1}, false}};
  const struct {
    std::vector<MessageField> before;
    std::vector<Layer> layers;
  } cases[] = {
      {kombuBz2, {{Convention::Kombu, "zstd"}}},                                  // a client's mark under flowhost's
      {kombuBz2, {{Convention::Amqp, "lz4"}}},                                    // another convention's over it
      {kombuBz2, {{Convention::Kombu, "gzip"}}},                                  // one Kombu cannot name
      {kombuBz2, {{Convention::Amqp, "zstd"}, {Convention::Kombu, "xz"}, {Convention::Amqp, "lz4"}}},
      {{}, {{Convention::Kombu, "zstd"}, {Convention::Amqp, "gzip"}, {Convention::Kombu, "bzip2"}}},
      {springGzip, {{Convention::Spring, "gzip"}, {Convention::Spring, "zlib"}}},
      {springGzip, {{Convention::Amqp, "zstd"}, {Convention::Spring, "gzip"}}},
      {{property("ContentEncoding", "gzip")}, {{Convention::Spring, "gzip"}}},    // an AMQP mark stays one
  };
  for (const auto &c : cases) {
    std::vector<MessageField> fields = c.before;
    std::vector<std::string> states = {sortedShown(fields)};
    for (const auto &[convention, codec] : c.layers) {
      mark(fields, codec, convention);
      const auto found = compressionMarkOf(fields);
      ASSERT_TRUE(found.has_value()) << states.back();
      EXPECT_EQ(found->codec, codec) << "the outermost mark is the one read: " << shown(fields);
      states.push_back(sortedShown(fields));
    }
    for (size_t i = c.layers.size(); i > 0; --i) {
      unmark(fields);
      EXPECT_EQ(sortedShown(fields), states[i - 1]) << "unpacking layer " << i;
    }
  }
}

TEST(CompressionMarks, MessagesTellTheirConventionAndWhatIsNoMarkStays) {
  EXPECT_EQ(conventionOf({header("task", "tasks.add"), header("id", "1"), header("lang", "py")}), Convention::Kombu) << "a Celery task";
  EXPECT_EQ(conventionOf({property("ContentType", "application/json"), property("ContentEncoding", "utf-8")}), Convention::Kombu);
  EXPECT_EQ(conventionOf({property("ContentEncoding", "gzip:UTF-8")}), Convention::Spring);
  EXPECT_EQ(conventionOf({property("ContentType", "text/csv")}), std::nullopt);
  for (const char *charset : {"utf-8", "binary", "iso-8859-1"}) {
    std::vector<MessageField> fields = {property("ContentEncoding", charset)};
    unmark(fields);
    EXPECT_EQ(shown(fields), shown({property("ContentEncoding", charset)})) << "a character set is no compression mark";
  }
}

TEST(CompressionMarks, WhatAConventionCannotNameIsRefusedAndAMarkThatLiesIsNamed) {
  for (const char *codec : {"zstd", "gzip", "zlib", "lz4", "xz", "bzip2"}) EXPECT_EQ(cannotName(Convention::Amqp, codec), "") << codec;
  EXPECT_NE(cannotName(Convention::Kombu, "gzip").find("application/x-gzip"), std::string::npos) << "Kombu's gzip is a zlib stream";
  EXPECT_NE(cannotName(Convention::Kombu, "lz4"), "");
  EXPECT_NE(cannotName(Convention::Spring, "zstd"), "");
  EXPECT_EQ(conventionNamed("kombu"), Convention::Kombu);
  EXPECT_EQ(conventionNamed("Kombu"), std::nullopt);

  const std::string gzipOfNothing("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
  EXPECT_EQ(markMismatch({header("compression", "application/zstd")}, gzipOfNothing),
            "its compression header says application/zstd (zstd) but the body is gzip");
  EXPECT_EQ(markMismatch({property("ContentEncoding", "gzip")}, gzipOfNothing), "");
  EXPECT_EQ(markMismatch({property("ContentEncoding", "zstd")}, "plain text"), "") << "bytes of no known format: the node says what they are";
}

} // namespace
} // namespace flowhost
