// Tree files: read into a message and written back to the same tree, every value kind and element type,
// and refused whole (never cut or turned into another number) when they cannot be taken.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mapping/message_files.hpp"

namespace flowhost {
namespace {

using nlohmann::json;

json roundTrip(const std::string &text) {
  size_t payload = 0;
  MessagePtr message{messageFromBytes("x.tree.json", HeapBytes::copyOf(text), payload)};
  return json::parse(treeText(message.get()));
}

TEST(TreeFiles, EveryKindOfElementComesBackAsItWas) {
  const json tree = json::parse(R"({"children": [
    {"name": "Properties", "type": "name", "children": [
      {"name": "Priority", "type": "name-value", "integer": -9223372036854775808},
      {"name": "Big", "type": "name-value", "integer": 9223372036854775807},
      {"name": "Text", "type": "name-value", "string": "caf\u00e9 \ud83d\ude00"},
      {"type": "value", "string": "no name"},
      {"name": "Typed", "type": 5}
    ]},
    {"name": "BLOB", "type": "name", "children": [{"name": "BLOB", "type": "name-value", "bytes": "AAEC/w=="}]}
  ]})");
  const json back = roundTrip(tree.dump());
  EXPECT_EQ(back, tree) << back.dump();
  EXPECT_EQ(roundTrip(back.dump()), back) << "what is written reads back the same";
}

TEST(TreeFiles, WhatCannotBeTakenWholeIsRefusedWithTheReason) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"children": [{"name": "i", "integer": 1.5}]})", "\"integer\" must be a whole number"},
      {R"({"children": [{"name": "i", "integer": 18446744073709551615}]})", "\"integer\" must be a whole number"},
      {R"({"children": [{"name": "i", "integer": -1e19}]})", "\"integer\" must be a whole number"},
      {R"({"children": [{"name": "i", "integer": "7"}]})", "\"integer\" must be a whole number"},
      {R"({"children": [{"name": "a\u0000b"}]})", "holds a NUL character"},
      {R"({"children": [{"name": "s", "string": "a\u0000"}]})", "holds a NUL character"},
      {R"({"children": [{"name": "b", "bytes": "not base64!"}]})", "is not base64"},
      {R"({"children": [{"name": "t", "type": [[[]]]}]})", "not a JSON array"},
      {R"({"children": [{"name": "t", "type": "folder"}]})", "not \"folder\""},
      {R"({"children": [7]})", "every element must be an object"},
      {R"({"children": {}})", "\"children\" must be a list"},
      {R"([])", "a tree file is an object with \"children\""},
      {R"({"children": [)", "not a valid tree file"},
  };
  for (const auto &[text, reason] : cases) {
    size_t payload = 0;
    try {
      MessagePtr message{messageFromBytes("x.tree.json", HeapBytes::copyOf(text), payload)};
      ADD_FAILURE() << text << " was taken";
    } catch (const InputError &e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << text << ": " << e.what();
    }
  }
}

TEST(TreeFiles, AFileMessageCarriesItsNameSizeAndBytes) {
  size_t payload = 0;
  const std::string bytes("\x00\x01 bytes", 8);
  MessagePtr message{messageFromBytes("dir/a.bin", HeapBytes::copyOf(bytes), payload)};
  EXPECT_EQ(payload, bytes.size());
  EXPECT_EQ(bytesOf(locate(message.get(), parsePath("Root.BLOB.BLOB"))).value_or(""), bytes);
  EXPECT_EQ(textOf(locate(message.get(), parsePath("Root.Headers.FileName"))), "a.bin");
}

} // namespace
} // namespace flowhost
