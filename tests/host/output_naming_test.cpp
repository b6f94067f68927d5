// Names of what leaves a flow: the input's name, a codec's extension added after a PackNode (whatever the
// format is called by the codec library) and taken off after a DepackNode, and other exits named apart.
#include <gtest/gtest.h>

#include "files/output_naming.hpp"

namespace flowhost {
namespace {

struct Described {
  std::string name, className, extension;
};

// A node as the flow describes it (FlowNode holds counters, so it is filled in place).
void fill(FlowNode &node, const Described &described) {
  node.name = described.name;
  node.className = described.className;
  node.coding = codingOf(described.className);
  node.codecExtension = described.extension;
}

Described node(const std::string &name, const std::string &className, const std::string &extension = "") {
  return {name, className, extension};
}

TEST(OutputNaming, CodecExtensionsFollowTheBytes) {
  const std::string zstd("\x28\xB5\x2F\xFD\x00", 5);
  const std::string skippableThenZstd = std::string("\x5A\x2A\x4D\x18\x00\x00\x00\x00", 8) + zstd;
  const std::string gzip("\x1F\x8B\x08\x00", 4);
  struct Case {
    const char *what;
    std::string base;
    Described node;
    std::string bytes;
    std::string inputFormat;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"packed: the format's extension", "a.txt", node("p", "PackNode", ".zst"), zstd, "", "a.txt.zst"},
      {"packed empty: the codec's extension", "a.txt", node("p", "PackNode", ".gz"), "", "", "a.txt.gz"},
      {"unpacked: the input's layer off", "a.txt.gz", node("d", "DepackNode"), "plain", ".gz", "a.txt"},
      {"unpacked from a skippable frame", "a.txt.zst", node("d", "DepackNode"), "plain", ".zst", "a.txt"},
      {"unpacked into another format: kept", "a.tar.gz", node("d", "DepackNode"), gzip, ".gz", "a.tar.gz"},
      {"unpacked empty: the name's own extension off", "e.txt.zst", node("d", "DepackNode"), "", "", "e.txt"},
      {"name without the extension: kept", "a.bin", node("d", "DepackNode"), "plain", ".gz", "a.bin"},
      {"another node class: as it is", "a.txt", node("x", "Other"), zstd, "", "a.txt"},
      {"pack of a skippable frame input", "a", node("p", "PackNode", ".zst"), skippableThenZstd, "", "a.zst"},
  };
  for (const Case &c : cases) {
    FlowNode made;
    fill(made, c.node);
    EXPECT_EQ(leavingName(c.base, made, "out", c.bytes, c.inputFormat, {}), c.expected) << c.what;
  }
}

TEST(OutputNaming, OtherTerminalsAndSecondOutputsAreNamedApart) {
  FlowNode pack;
  fill(pack, node("p", "PackNode", ".zst"));
  EXPECT_EQ(exitName("a.txt", pack, "failure", {}), "a.txt.p-failure");
  std::vector<Leaving> first(1);
  first[0].name = "a.txt.zst";
  EXPECT_EQ(exitName("a.txt", pack, "out", first), "a.txt.p-out") << "the name is taken by an earlier output";
}

} // namespace
} // namespace flowhost
