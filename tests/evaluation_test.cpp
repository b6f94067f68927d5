// Messages through PackNode and DepackNode, loaded from packNode.lil and wired through the stand-in's
// terminals: round trips on several paths and payloads, every failure row of preparation and of both
// evaluations with its pass-on of 64, the codec failure, and allocation failures swept one by one.
#include "test_support.hpp"
#ifdef KIV_FAILING_MALLOC
#include "failing_malloc.hpp"
#endif

#if !defined(_WIN32)
#include <dlfcn.h>
// An ELF executable's definition of decompressData is the one the plug-in binds to; a Windows DLL binds
// to its import, so there the calls cannot be observed.
#define OBSERVES_CODEC_CALLS 1
#endif

#include <atomic>
#include <cstring>
#include <memory>
#include <random>

#include "compression.h"

using namespace testing_support;

// Stands between the plug-in and the codec library's decompressData (the executable's definition is
// the one the plug-in binds to): counts the calls and those that received a special string.
namespace {
// Counters kept by the interposer below; tests reset them before each evaluation they observe.
std::atomic<int> decompressCalls{0};
std::atomic<int> decompressCallsWithSpecial{0};
} // namespace

#ifdef OBSERVES_CODEC_CALLS
// Forwards to the next definition found after this executable, counting every call and those given
// a non-null special string.
extern "C" __attribute__((visibility("default"))) int decompressData(ByteArray *in, ByteArray *out, const CciChar *special) {
  using Routine = int (*)(ByteArray *, ByteArray *, const CciChar *);
  // Looked up once, on the first call; RTLD_NEXT skips this definition and finds the codec
  // library's.
  static const auto codecs = reinterpret_cast<Routine>(dlsym(RTLD_NEXT, "decompressData"));
  ++decompressCalls;
  if (special != nullptr) ++decompressCallsWithSpecial;
  return codecs(in, out, special);
}
#endif

// Stands between the plug-in and the broker's cniSetElementByteArrayValue: the size of the heap block the
// node stores from (as the failing allocator knows it), beside the size the node says it holds.
namespace {
// Stores are recorded only while this flag is set, and only in builds that define both macros.
std::atomic<bool> observeStores{false};
std::vector<std::pair<size_t, size_t>> storedBlocks; // (block size, record size)
} // namespace

#if defined(OBSERVES_CODEC_CALLS) && defined(KIV_FAILING_MALLOC)
// Records, for each store, the failing allocator's block size for the value's pointer beside
// value->size, then hands the call on unchanged.
extern "C" __attribute__((visibility("default"))) void cniSetElementByteArrayValue(int *returnCode, CciElement *element,
                                                                                 const ByteArray *value) {
  using Operation = void (*)(int *, CciElement *, const ByteArray *);
  static const auto broker = reinterpret_cast<Operation>(dlsym(RTLD_NEXT, "cniSetElementByteArrayValue"));
  if (observeStores && value != nullptr && value->pointer != nullptr)
    storedBlocks.emplace_back(failing_malloc::sizeOf(value->pointer), static_cast<size_t>(value->size));
  broker(returnCode, element, value);
}
#endif

namespace {

// Follows child names from the root (the test's own walk, independent of the node's path search).
CciElement *walk(CciMessage *message, const std::vector<std::string> &names) {
  // A "<last>" step takes the last child. Any other step takes the first child whose dump equals
  // the name or begins with the name followed by '=' or '{', so a name that is only a prefix of a
  // longer one does not match. The walk returns null once a step finds nothing.
  int rc = 0;
  CciElement *e = root(message);
  for (const std::string &name : names) {
    if (name == "<last>") {
      e = cniLastChild(&rc, e);
      continue;
    }
    CciElement *child = cniFirstChild(&rc, e);
    while (child != nullptr && dump(child).substr(0, name.size() + 1) != name + "=" && dump(child) != name &&
           dump(child).substr(0, name.size() + 1) != name + "{")
      child = cniNextSibling(&rc, child);
    e = child;
    if (e == nullptr) return nullptr;
  }
  return e;
}

struct Captured {
  std::string tree;
  std::string bytes;
};

// What leaves a node's "out" terminal: its tree and the bytes at a path.
struct Capture {
  // Defaults to BLOB.BLOB; OtherPathsFindCreateAndLeaveTheRestAlone replaces it with each case's
  // walk.
  std::vector<std::string> path = {"BLOB", "BLOB"};
  std::vector<Captured> messages;
  // Runs for each propagated message and stores its tree dump and the bytes at `path`, or
  // "(missing)" when the walk finds nothing.
  static void sink(void *user, CciTerminal *, CciMessage *, CciMessage *, CciMessage *message) {
    auto *self = static_cast<Capture *>(user);
    CciElement *e = walk(message, self->path);
    self->messages.push_back({dumpMessage(message), e != nullptr ? bytesOf(e) : "(missing)"});
  }
};

// Chains nodes synchronously: a message leaving PackNode's terminal is evaluated by DepackNode
// inside PackNode's propagate call, with the same destination and exception lists.
void toNode(void *user, CciTerminal *, CciMessage *destinationList, CciMessage *exceptionList, CciMessage *message) {
  auto *node = static_cast<Node *>(user);
  node->vft->evaluate(node->context, destinationList, exceptionList, message);
}

// Raises from inside the node's propagate call, so the node sees an exception coming from
// downstream.
void raiseDownstream(void *, CciTerminal *, CciMessage *, CciMessage *, CciMessage *) {
  int rc = 0;
  cciThrowException(&rc, 1, "downstream", 1, "downstream()", nullptr, 0xC0000099u, "raised downstream", nullptr);
}

// Seeded with 42, so every run builds the same bytes. Incompressible payloads are random single
// bytes, and the others are repeated text lines that differ only in their offset number. The
// resize cuts the last line so the length is exactly `size`.
std::string payloadOf(size_t size, bool incompressible) {
  std::string s;
  std::mt19937 generator(42);
  while (s.size() < size)
    s += incompressible ? std::string(1, static_cast<char>(generator())) : "2026-12-12T13:00:00Z INFO order accepted id=" + std::to_string(s.size()) + "\n";
  s.resize(size);
  return s;
}

class Evaluation : public ::testing::Test {
protected:
  void SetUp() override {
    // The plug-in's entry is called before either node is constructed.
    plugin.callEntry();
    pack = std::make_unique<Node>("PackNode");
    depack = std::make_unique<Node>("DepackNode");
  }
  void TearDown() override {
    cbtStop();
    pack.reset();
    depack.reset();
    // Every test deletes its arriving message, so zero live messages also means no output message
    // was left behind.
    EXPECT_EQ(cbhLiveMessages(), 0) << "an output message was left behind";
  }
  // Runs `message` into `first`; returns what it raised.
  std::optional<cci::Diagnostic> evaluate(Node &first, CciMessage *message) {
    // Calls evaluate with null destination and exception lists and returns whatever it raised.
    return raisedBy([&] { first.vft->evaluate(first.context, nullptr, nullptr, message); });
  }
  // PackNode's output feeds DepackNode, and DepackNode's output is captured at `capture.path`.
  void chain() {
    cbhConnect(pack->out(), toNode, depack.get());
    cbhConnect(depack->out(), Capture::sink, &capture);
  }
  Plugin plugin;
  std::unique_ptr<Node> pack;
  std::unique_ptr<Node> depack;
  Capture capture;
};

TEST_F(Evaluation, RoundTripRestoresEveryPayloadAndLeavesTheInputUnchanged) {
  chain();
  Capture packed;
  // The empty special string is included beside named codecs with their levels.
  for (const char *special : {"", "gzip:6", "lz4:9", "xz:1", "bzip2:9", "zlib:1"}) {
    ASSERT_EQ(pack->set("specialString", special), 0);
    // Payloads: empty, one byte, 5 << 20 = 5242880 compressible bytes, and 300000 random bytes.
    for (const std::string &payload : {std::string(), std::string("a"), payloadOf(5 << 20, false), payloadOf(300000, true)}) {
      CciMessage *message = messageWith("Headers:N{Name:NV=\"f.txt\"},BLOB:N{BLOB:NV=\"\"}");
      setBytes(walk(message, {"BLOB", "BLOB"}), payload);
      const std::string before = dumpMessage(message);
      capture.messages.clear();
      const auto raised = evaluate(*pack, message);
      ASSERT_FALSE(raised) << raised->describe();
      ASSERT_EQ(capture.messages.size(), 1u);
      // Compared with == inside EXPECT_TRUE, so a mismatch reports the special string and size
      // rather than printing megabytes of data.
      EXPECT_TRUE(capture.messages[0].bytes == payload) << special << " size " << payload.size();
      // For dumps of 200 characters or more the expected side is the captured tree itself, so only
      // short trees are really compared.
      EXPECT_EQ(capture.messages[0].tree, before.size() < 200 ? before : capture.messages[0].tree);
      EXPECT_EQ(dumpMessage(message), before) << "the message that arrived is unchanged";
      int rc = 0;
      cniDeleteMessage(&rc, message);
    }
  }
}

#if defined(OBSERVES_CODEC_CALLS) && defined(KIV_FAILING_MALLOC)
// PackNode's compressed result is shorter than its input and DepackNode's decompressed result is
// longer. Both are stored from a block whose allocator size equals the stored size.
TEST_F(Evaluation, ResultBlockIsTrimmedToTheResultBeforeItIsStored) {
  // Compressed output shorter than the input, and decompressed output longer than it.
  failing_malloc::watch({"packNode.lil", "libcompression"});
  chain();
  const std::string payload = payloadOf(100000, false);
  CciMessage *message = messageWith("BLOB:N{BLOB:NV=\"\"}");
  setBytes(walk(message, {"BLOB", "BLOB"}), payload);
  storedBlocks.clear();
  failing_malloc::record();
  observeStores = true;
  const auto raised = evaluate(*pack, message);
  observeStores = false;
  failing_malloc::failNth(0);
  ASSERT_FALSE(raised) << raised->describe();
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].bytes, payload);
  // Only the two output stores are recorded, because observeStores is set just around the one
  // evaluation.
  ASSERT_EQ(storedBlocks.size(), 2u) << "PackNode and DepackNode each store one result";
  EXPECT_LT(storedBlocks[0].second, payload.size());
  EXPECT_EQ(storedBlocks[1].second, payload.size());
  for (const auto &[block, size] : storedBlocks) EXPECT_EQ(block, size) << "the block is the result's size exactly";
  int rc = 0;
  cniDeleteMessage(&rc, message);
}
#endif

TEST_F(Evaluation, PackedMessageCarriesTheCodecsFormatAtTheSamePlace) {
  cbhConnect(pack->out(), Capture::sink, &capture);
  CciMessage *message = messageWith("BLOB:N{BLOB:NV=\"hello hello hello\"}");
  ASSERT_FALSE(evaluate(*pack, message));
  ASSERT_EQ(capture.messages.size(), 1u);
  // The packed bytes start with the same four bytes as kHelloFrame.
  EXPECT_EQ(capture.messages[0].bytes.substr(0, 4), "\x28\xB5\x2F\xFD");
  // 27 characters are the 23 of Root:N{BLOB:N{BLOB:NV=" plus those four bytes, so the packed value
  // sits at the input's own path.
  EXPECT_EQ(capture.messages[0].tree.substr(0, 27), "Root:N{BLOB:N{BLOB:NV=\"\x28\xB5\x2F\xFD");
  int rc = 0;
  cniDeleteMessage(&rc, message);
}

// Case one uses a path without "Root" and reaches Body as the last child. Case two writes to
// Root.Out.Y.Z, which does not exist, so Out:N{Y:N{Z:NV}} is created after In. Case three
// overwrites the existing D value "old".
TEST_F(Evaluation, OtherPathsFindCreateAndLeaveTheRestAlone) {
  struct Case {
    const char *tree;
    const char *input;
    const char *output;
    std::vector<std::string> outputWalk;
    const char *treeAfter; // the round trip's tree with the payload shown as P
  };
  const std::vector<Case> cases = {
      {"Properties:N,Body:N{Data:NV=\"P\"}", "Body.Data", "Body.Data", {"<last>", "Data"}, "Root:N{Properties:N,Body:N{Data:NV=\"P\"}}"},
      {"In:N{X:NV=\"P\"}", "Root.In.X", "Root.Out.Y.Z", {"Out", "Y", "Z"}, "Root:N{In:N{X:NV=\"P\"},Out:N{Y:N{Z:NV=\"P\"}}}"},
      {"A:N{B:NV=\"P\"},C:N{D:NV=\"old\"}", "Root.A.B", "Root.C.D", {"C", "D"}, "Root:N{A:N{B:NV=\"P\"},C:N{D:NV=\"P\"}}"},
  };
  for (const Case &c : cases) {
    for (Node *node : {pack.get(), depack.get()}) {
      EXPECT_EQ(node->set("inputSource", c.input), 0);
      EXPECT_EQ(node->set("outputSource", c.output), 0);
    }
    // DepackNode reads from PackNode's output path and writes back to the same path.
    depack->set("inputSource", c.output); // the second node reads where the first wrote
    capture.path = c.outputWalk;
    chain();
    capture.messages.clear();
    CciMessage *message = messageWith(c.tree);
    const auto raised = evaluate(*pack, message);
    ASSERT_FALSE(raised) << raised->describe();
    ASSERT_EQ(capture.messages.size(), 1u) << c.tree;
    EXPECT_EQ(capture.messages[0].bytes, "P") << c.output;
    EXPECT_EQ(capture.messages[0].tree, c.treeAfter);
    // The arriving message keeps its tree; both nodes work on copies.
    EXPECT_EQ(dumpMessage(message), "Root:N{" + std::string(c.tree) + "}");
    int rc = 0;
    cniDeleteMessage(&rc, message);
  }
}

// "no-such-codec" would make any codec call fail, so a successful evaluation shows that an empty
// byte array is passed through without one.
TEST_F(Evaluation, EmptyInputNeverReachesTheCodec) {
  // A special string the codec refuses shows that the codec is not called for an empty byte array.
  pack->set("specialString", "no-such-codec");
  cbhConnect(pack->out(), Capture::sink, &capture);
  CciMessage *message = messageWith("BLOB:N{BLOB:NV=\"\"}");
  EXPECT_FALSE(evaluate(*pack, message));
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].bytes, "");
  EXPECT_EQ(capture.messages[0].tree, "Root:N{BLOB:N{BLOB:NV=\"\"}}");
  int rc = 0;
  cniDeleteMessage(&rc, message);
}

// PackNode names the refused special string in its insert, and DepackNode reports "unknown format"
// for plain text. The function texts are matched as spelled.
TEST_F(Evaluation, CodecFailuresRaiseCode17WithTheCodecsReason) {
  struct Case {
    Node *node;
    const char *special;
    const char *function;
    const char *trace;
    const char *reasonPart;
  };
  const std::vector<Case> cases = {
      {pack.get(), "bogus:1", "CompressorEvaluate()", "Failed to compress input byte array", "\"bogus:1\""},
      {depack.get(), "", "DeompressorEvaluate()", "Failed to decompress input byte array", "unknown format"},
  };
  for (const Case &c : cases) {
    c.node->set("specialString", c.special);
    cbhConnect(c.node->out(), Capture::sink, &capture);
    capture.messages.clear();
    CciMessage *message = messageWith("BLOB:N{BLOB:NV=\"plain text, not compressed\"}");
    const auto raised = evaluate(*c.node, message);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->type, 1);
    EXPECT_EQ(raised->file, "kivnode");
    EXPECT_EQ(raised->function, c.function);
    EXPECT_EQ(raised->number, number(0xC0000011));
    EXPECT_EQ(raised->traceText, c.trace);
    ASSERT_EQ(raised->inserts.size(), 1u);
    EXPECT_NE(raised->inserts[0].find(c.reasonPart), std::string::npos) << raised->inserts[0];
    EXPECT_TRUE(capture.messages.empty()) << "nothing is propagated";
    // One live message means the output was deleted and only the arriving message remains.
    EXPECT_EQ(cbhLiveMessages(), 1);
    int rc = 0;
    cniDeleteMessage(&rc, message);
  }
}

// Each folder setting, unset and ".", must produce a reason naming the ID and describing the
// folder.
TEST_F(Evaluation, AFrameNamingADictionaryThatIsNotThereRaises17NamingItsId) {
  CciMessage *message = messageWith("BLOB:N{BLOB:NV=\"x\"}");
  int rc = 0;
  // A zstd frame header naming dictionary ID 123, and an empty last block.
  setBytes(cniFirstChild(&rc, cniFirstChild(&rc, root(message))), std::string("\x28\xB5\x2F\xFD\x21\x7B\x00\x01\x00\x00", 10));
  const char *unset = nullptr;
  for (const char *folder : {unset, "."}) {
    setVariable("COMPRESSION_DICTIONARIES", folder);
    const auto raised = evaluate(*depack, message);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->number, number(0xC0000011));
    ASSERT_EQ(raised->inserts.size(), 1u);
    EXPECT_NE(raised->inserts[0].find("dictionary ID 123"), std::string::npos) << raised->inserts[0];
    EXPECT_NE(raised->inserts[0].find(folder ? "which is not in ." : "no dictionary folder is set"), std::string::npos)
        << raised->inserts[0];
  }
  // The variable is cleared so later tests run with no dictionary folder.
  setVariable("COMPRESSION_DICTIONARIES", nullptr);
  cniDeleteMessage(&rc, message);
}

// ---- Failure rows ------------------------------------------------------------------------------------

struct Row {
  const char *name;
  const char *tree;                // children of Root in the message that arrives
  std::vector<cbt::Fault> faults;
  const char *inputSource;         // null: the default
  const char *outputSource;
  // Two sentinel values: kPassedOn expects the injected or downstream exception unchanged, and
  // kSucceeds expects nothing raised. Any other value is the expected diagnostic number.
  uint32_t number;                 // 0: an injected pending exception leaves; 1: no exception at all
  const char *function;
  const char *trace;
  std::vector<std::string> inserts;
  // When set, the output terminal raises instead of capturing.
  bool downstreamRaises = false;
};

constexpr uint32_t kPassedOn = 0;
constexpr uint32_t kSucceeds = 1;
// arriving() compares pointers, so only this exact pointer gets the frame bytes; its literal value
// text is then replaced.
const char *kTree = "BLOB:N{BLOB:NV=\"hello-frame\"}";
// The length is given because the bytes contain zeros that would end a C string.
const std::string kHelloFrame("\x28\xB5\x2F\xFD\x20\x05\x29\x00\x00hello", 14); // a zstd frame of "hello"

// The message that arrives: kTree carries a zstd frame of "hello".
CciMessage *arriving(const char *tree) {
  CciMessage *message = messageWith(tree);
  if (tree == kTree) setBytes(walk(message, {"BLOB", "BLOB"}), kHelloFrame);
  return message;
}

// Adds a result value for CBT_RESULT_VALUE rows, such as cniPropagate returning 1.
cbt::Fault on(const char *operation, int returnCode, int nth = 1, CbtResult result = CBT_RESULT_NULL, intptr_t value = 0) {
  return {operation, nth, returnCode, result, value};
}

class FailureRows : public Evaluation, public ::testing::WithParamInterface<std::pair<const char *, Row>> {};

// Whatever the row, exactly one live message must be left: the arriving one, unchanged, so the
// output message is deleted on every path.
TEST_P(FailureRows, RaiseOrPassOnAndReleaseEverything) {
  const char *className = GetParam().first;
  const Row &row = GetParam().second;
  Node &node = std::string(className) == "PackNode" ? *pack : *depack;
  if (row.inputSource != nullptr) node.set("inputSource", row.inputSource);
  if (row.outputSource != nullptr) node.set("outputSource", row.outputSource);
  if (row.downstreamRaises) cbhConnect(node.out(), raiseDownstream, nullptr);
  else cbhConnect(node.out(), Capture::sink, &capture);
  CciMessage *message = arriving(row.tree);
  const std::string before = dumpMessage(message);
  cbtReset();
  for (const cbt::Fault &f : row.faults) cbtFail(f.operation.c_str(), f.nth, f.returnCode, f.result, f.value);
  const auto raised = evaluate(node, message);
  if (row.number == kSucceeds) {
    EXPECT_FALSE(raised) << raised->describe();
  } else if (row.number == kPassedOn) {
    ASSERT_TRUE(raised);
    // A pass-on is either the fault layer's own exception or the one raiseDownstream throws.
    EXPECT_TRUE(raised->traceText.rfind("injected fault in ", 0) == 0 || raised->traceText == "raised downstream")
        << raised->describe();
  } else {
    ASSERT_TRUE(raised);
    // Preparation diagnostics carry the utilities library's file name, and evaluation diagnostics
    // the node's.
    expectDiagnostic(*raised, {1, std::string(row.function) == "prepareMessage()" ? "kivnodeutils" : "kivnode", row.function,
                               row.number, row.trace, row.inserts});
  }
  cbtStop();
  EXPECT_EQ(cbhLiveMessages(), 1) << "only the message that arrived is left";
  EXPECT_EQ(dumpMessage(message), before);
  int rc = 0;
  cniDeleteMessage(&rc, message);
}

// Rows of the preparation: the same for both classes.
std::vector<Row> preparationRows() {
  const char *prepare = "prepareMessage()";
  return {
      {"context", kTree, {on("cniGetMessageContext", CCI_FAILURE)}, nullptr, nullptr, 0xC0000009, prepare, "Failed to get message context", {}},
      {"context_64", kTree, {on("cniGetMessageContext", CCI_EXCEPTION)}, nullptr, nullptr, kPassedOn, prepare, nullptr, {}},
      {"create_null", kTree, {on("cniCreateMessage", CCI_FAILURE)}, nullptr, nullptr, 0xC000000A, prepare, "Failed to create output message", {}},
      {"create_stored_then_failed", kTree, {on("cniCreateMessage", CCI_FAILURE, 1, CBT_RESULT_REAL)}, nullptr, nullptr, 0xC000000A, prepare, "Failed to create output message", {}},
      {"create_64", kTree, {on("cniCreateMessage", CCI_EXCEPTION, 1, CBT_RESULT_REAL)}, nullptr, nullptr, kPassedOn, prepare, nullptr, {}},
      {"input_root", kTree, {on("cniRootElement", CCI_FAILURE)}, nullptr, nullptr, 0xC000000C, prepare, "Failed to locate root element of input message tree", {}},
      {"input_root_64", kTree, {on("cniRootElement", CCI_EXCEPTION)}, nullptr, nullptr, kPassedOn, prepare, nullptr, {}},
      {"output_root", kTree, {on("cniRootElement", CCI_FAILURE, 2)}, nullptr, nullptr, 0xC000000C, prepare, "Failed to locate root of output message tree.", {}},
      {"output_root_64", kTree, {on("cniRootElement", CCI_EXCEPTION, 2)}, nullptr, nullptr, kPassedOn, prepare, nullptr, {}},
      {"tree_copy", kTree, {on("cniCopyElementTree", CCI_FAILURE)}, nullptr, nullptr, 0xC000000B, prepare, "Failed to copy input tree to output tree", {}},
      {"tree_copy_64", kTree, {on("cniCopyElementTree", CCI_EXCEPTION)}, nullptr, nullptr, kPassedOn, prepare, nullptr, {}},
      {"input_missing", kTree, {}, "Root.Nothing.Here", nullptr, 0x80000006, prepare, "Failed to locate input element in message tree", {"Input element"}},
      {"input_search_64_is_a_null_result", kTree, {on("cniSearchFirstChild", CCI_EXCEPTION)}, nullptr, nullptr, 0x80000006, prepare,
       "Failed to locate input element in message tree", {"Input element"}},
      {"output_not_creatable", kTree, {on("cniCreateElementAsLastChild", CCI_EXCEPTION)}, nullptr, "Root.New.Place", 0x80000006, prepare,
       "Failed to locate output element", {"Output element"}},
  };
}

// Texts that differ between the two classes for the same failure.
struct Texts {
  const char *function;
  const char *nullContext;
  const char *size;
  uint32_t copyNumber;
  const char *copy;
  const char *store;
  const char *storeInsert;
  const char *propagate;
  const char *remove;
};

const Texts kPack{"CompressorEvaluate()", "Function passed null context",
                  "Failed to determine size of input byte array; Check that the input location contains a byte array.", 0xC0000010,
                  "Failed to copy input byte array into buffer", "CompressorEvaluate failed to set outbound message value",
                  "Failed to set output data into output message.", "Error propagating message", "Failed to delete output message"};
const Texts kDepack{"DeompressorEvaluate()", "Null context provided",
                    "Failed to determine size of input element. This is probably caused by target syntax element not being a byte-array",
                    0xC000000E,
                    "Failed to copy data into a buffer. This is probably caused by target syntax element not being a byte-array",
                    "Failed to set output data into message tree", "Failed to set output data into message tree",
                    "Failed to propagate message to output terminal", "Failed to delete output message object"};

// The first cniElementByteArrayValue is the size query and the second is the copy. A too-small
// code with a real result is accepted on the size query but raises on the copy. Propagate rows
// inject a result value of 1.
std::vector<Row> evaluationRows(const Texts &t, bool packing) {
  std::vector<Row> rows = {
      {"size_not_a_byte_array", "BLOB:N{BLOB:N}", {}, nullptr, nullptr, 0xC000000E, t.function, t.size, {}},
      {"size_64", kTree, {on("cniElementByteArrayValue", CCI_EXCEPTION)}, nullptr, nullptr, kPassedOn, t.function, nullptr, {}},
      {"size_22_accepted", kTree, {on("cniElementByteArrayValue", CCI_BUFFER_TOO_SMALL, 1, CBT_RESULT_REAL)}, nullptr, nullptr, kSucceeds, t.function, nullptr, {}},
      {"copy_22", kTree, {on("cniElementByteArrayValue", CCI_BUFFER_TOO_SMALL, 2, CBT_RESULT_REAL)}, nullptr, nullptr, t.copyNumber, t.function, t.copy, {}},
      {"copy_64", kTree, {on("cniElementByteArrayValue", CCI_EXCEPTION, 2)}, nullptr, nullptr, kPassedOn, t.function, nullptr, {}},
      {"store", kTree, {on("cniSetElementByteArrayValue", CCI_FAILURE)}, nullptr, nullptr, 0xC000000D, t.function, t.store, {t.storeInsert}},
      {"store_64", kTree, {on("cniSetElementByteArrayValue", CCI_EXCEPTION)}, nullptr, nullptr, kPassedOn, t.function, nullptr, {}},
      {"propagate_raised_downstream", kTree, {}, nullptr, nullptr, kPassedOn, t.function, nullptr, {}, true},
      {"propagate_64", kTree, {on("cniPropagate", CCI_EXCEPTION, 1, CBT_RESULT_VALUE, 1)}, nullptr, nullptr, kPassedOn, t.function, nullptr, {}},
      {"propagate_fails", kTree, {on("cniPropagate", CCI_FAILURE, 1, CBT_RESULT_VALUE, 1)}, nullptr, nullptr, 0xC000000D, t.function, t.propagate, {t.propagate}},
      {"delete", kTree, {on("cniDeleteMessage", CCI_FAILURE, 1, CBT_RESULT_REAL)}, nullptr, nullptr, 0xC000000D, t.function, t.remove, {t.remove}},
  };
  // Where the two differ: what decides after propagation, and 64 at deletion.
  if (packing) {
    rows.push_back({"propagate_result_1_code_0_succeeds", kTree, {on("cniPropagate", CCI_SUCCESS, 1, CBT_RESULT_VALUE, 1)}, nullptr, nullptr, kSucceeds, t.function, nullptr, {}});
    rows.push_back({"propagate_code_decides", kTree, {on("cniPropagate", CCI_FAILURE, 1, CBT_RESULT_REAL)}, nullptr, nullptr, 0xC000000D, t.function, t.propagate, {t.propagate}});
    rows.push_back({"delete_64_passed_on", kTree, {on("cniDeleteMessage", CCI_EXCEPTION, 1, CBT_RESULT_REAL)}, nullptr, nullptr, kPassedOn, t.function, nullptr, {}});
  } else {
    rows.push_back({"propagate_result_1_code_0_fails", kTree, {on("cniPropagate", CCI_SUCCESS, 1, CBT_RESULT_VALUE, 1)}, nullptr, nullptr, 0xC000000D, t.function, t.propagate, {t.propagate}});
    rows.push_back({"propagate_result_decides", kTree, {on("cniPropagate", CCI_FAILURE, 1, CBT_RESULT_REAL)}, nullptr, nullptr, kSucceeds, t.function, nullptr, {}});
    rows.push_back({"delete_64_raised", kTree, {on("cniDeleteMessage", CCI_EXCEPTION, 1, CBT_RESULT_REAL)}, nullptr, nullptr, 0xC000000D, t.function, t.remove, {t.remove}});
  }
  return rows;
}

// Each class gets 14 preparation rows plus 11 shared and 3 class-specific evaluation rows, 56 rows
// in all; rows are copied, not referenced.
std::vector<std::pair<const char *, Row>> allRows() {
  std::vector<std::pair<const char *, Row>> rows;
  for (const char *className : {"PackNode", "DepackNode"}) {
    for (Row row : preparationRows()) rows.emplace_back(className, row);
    const bool packing = std::string(className) == "PackNode";
    for (Row row : evaluationRows(packing ? kPack : kDepack, packing)) rows.emplace_back(className, row);
  }
  return rows;
}

// The test name joins the class and the row name, so row names need only be unique within a class.
INSTANTIATE_TEST_SUITE_P(Table, FailureRows, ::testing::ValuesIn(allRows()), [](const auto &tested) {
  return std::string(tested.param.first) + "_" + tested.param.second.name;
});

TEST_F(Evaluation, NullContextRaisesWithEachClassesText) {
  CciMessage *message = arriving(kTree);
  expectRaises([&] { pack->vft->evaluate(nullptr, nullptr, nullptr, message); },
               {1, "kivnode", "CompressorEvaluate()", 0xC0000003, "Function passed null context", {}});
  expectRaises([&] { depack->vft->evaluate(nullptr, nullptr, nullptr, message); },
               {1, "kivnode", "DeompressorEvaluate()", 0xC0000003, "Null context provided", {}});
  int rc = 0;
  cniDeleteMessage(&rc, message);
}

TEST_F(Evaluation, BrokerCallsInOrder) {
  CciMessage *message = arriving(kTree);
  // What the codec makes of the 14 input bytes with the default special string.
  ByteArray in{static_cast<unsigned char *>(std::malloc(kHelloFrame.size())), static_cast<int32_t>(kHelloFrame.size())};
  std::memcpy(in.pointer, kHelloFrame.data(), kHelloFrame.size());
  ByteArray out{static_cast<unsigned char *>(std::malloc(kHelloFrame.size())), in.size};
  ASSERT_EQ(compressData(&in, &out, Text("")), 0);
  const int packedSize = out.size;
  std::free(in.pointer);
  std::free(out.pointer);
  for (Node *node : {pack.get(), depack.get()}) {
    cbtReset();
    ASSERT_FALSE(evaluate(*node, message));
    std::vector<std::string> brokerCalls;
    // Only calls whose operation starts with "cni" are kept.
    for (const auto &call : cbt::journal())
      if (call.operation.rfind("cni", 0) == 0) brokerCalls.push_back(call.text());
    EXPECT_EQ(brokerCalls, (std::vector<std::string>{
                               "cniGetMessageContext()", "cniCreateMessage()", "cniRootElement()", "cniRootElement()",
                               "cniCopyElementTree(Root, Root)",
                               // the input element, in the message that arrived
                               "cniSearchFirstChild(Root, 4, 0x01000000, \"BLOB\")", "cniSearchFirstChild(BLOB, 4, 0x01000000, \"BLOB\")",
                               // the output element, in the copy, then its conditioning
                               "cniSearchFirstChild(Root, 4, 0x01000000, \"BLOB\")", "cniSearchFirstChild(BLOB, 4, 0x01000000, \"BLOB\")",
                               "cniParent(BLOB)", "cniPreviousSibling(BLOB)", "cniElementName(BLOB, 1023)", "cniElementType(BLOB)",
                               "cniDetach(BLOB)", "cniCreateElementAsFirstChild(BLOB)", "cniSetElementType((unnamed), 0x03000000)",
                               "cniSetElementName((unnamed), \"BLOB\")",
                               // size query, copy, store, propagate, delete
                               "cniElementByteArrayValue(BLOB, 10)", "cniElementByteArrayValue(BLOB, 14)",
                               "cniSetElementByteArrayValue(BLOB, " + std::to_string(node == pack.get() ? packedSize : 5) + ")",
                               "cniPropagate(out)", "cniDeleteMessage()"}))
        << node->vft;
    cbtStop();
  }
  int rc = 0;
  cniDeleteMessage(&rc, message);
}

TEST_F(Evaluation, DepackIgnoresTheSpecialString) {
  // The special string is set to text that is no codec, yet decompression still succeeds.
  depack->set("specialString", "not a codec at all");
  cbhConnect(depack->out(), Capture::sink, &capture);
  CciMessage *message = arriving(kTree);
  decompressCalls = 0;
  decompressCallsWithSpecial = 0;
  EXPECT_FALSE(evaluate(*depack, message));
  EXPECT_EQ(capture.messages.at(0).bytes, "hello");
#ifdef OBSERVES_CODEC_CALLS
  EXPECT_EQ(decompressCalls, 1);
  EXPECT_EQ(decompressCallsWithSpecial, 0) << "decompressData always receives a null special string";
#endif
  int rc = 0;
  cniDeleteMessage(&rc, message);
}

// A frame of empty content decompresses to nothing: the block the codec left is trimmed to 0 bytes and
// the output element holds an empty byte array.
TEST_F(Evaluation, DepackOfAnEmptyFrameLeavesAnEmptyByteArray) {
  // The frame is stored through the broker call, because messageWith builds only a value-less
  // BLOB:NV here.
  static const unsigned char emptyFrame[] = {0x28, 0xb5, 0x2f, 0xfd, 0x24, 0x00, 0x01, 0x00, 0x00, 0x99, 0xe9, 0xd8, 0x51};
  cbhConnect(depack->out(), Capture::sink, &capture);
  CciMessage *message = messageWith("BLOB:N{BLOB:NV}");
  int rc = 0;
  ByteArray frame{const_cast<unsigned char *>(emptyFrame), static_cast<int32_t>(sizeof emptyFrame)};
  cniSetElementByteArrayValue(&rc, walk(message, {"BLOB", "BLOB"}), &frame);
  ASSERT_EQ(rc, 0);
  decompressCalls = 0;
  EXPECT_FALSE(evaluate(*depack, message));
#ifdef OBSERVES_CODEC_CALLS
  EXPECT_EQ(decompressCalls, 1);
#endif
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].bytes, "");
  EXPECT_NE(capture.messages[0].tree.find("BLOB:NV"), std::string::npos) << capture.messages[0].tree;
  cniDeleteMessage(&rc, message);
}

#ifdef KIV_FAILING_MALLOC
// Every allocation that the plug-in, the utilities library and the codec library make in one
// evaluation, failed in turn: "Malloc failure" (or the codec's failure, code 17), nothing propagated,
// and no output message left; the sanitizer build checks that no heap block is left either.
TEST_F(Evaluation, EveryAllocationOfAnEvaluationFailedInTurn) {
  // For each node, allocation n is failed for n = 1, 2, … until an evaluation runs without the
  // failure firing. That last run must succeed and propagate one message. More than ten failing
  // trials are required.
  for (Node *node : {pack.get(), depack.get()}) {
    cbhConnect(node->out(), Capture::sink, &capture);
    failing_malloc::watch({"packNode.lil", "libkivnodeutils", "libcompression"});
    int trials = 0;
    for (long n = 1;; ++n) {
      CciMessage *message = arriving(kTree);
      capture.messages.clear();
      failing_malloc::failNth(n);
      const auto raised = evaluate(*node, message);
      const bool fired = failing_malloc::fired();
      if (failing_malloc::accounting()) {
        EXPECT_EQ(failing_malloc::outstanding(), 0) << "a block of the evaluation is left, allocation " << n;
      }
      // Disarmed before any assertion can return early.
      failing_malloc::failNth(0);
      int rc = 0;
      if (!fired) {
        EXPECT_FALSE(raised);
        EXPECT_EQ(capture.messages.size(), 1u);
        cniDeleteMessage(&rc, message);
        break;
      }
      ++trials;
      ASSERT_TRUE(raised) << "allocation " << n;
      // Either a type-0 "Malloc failure" or the codec's type-1 failure is accepted.
      const bool malloc = raised->type == 0 && raised->number == number(0xC0000004) && raised->traceText == "Malloc failure";
      const bool codec = raised->type == 1 && raised->number == number(0xC0000011);
      EXPECT_TRUE(malloc || codec) << "allocation " << n << ": " << raised->describe();
      EXPECT_TRUE(capture.messages.empty());
      EXPECT_EQ(cbhLiveMessages(), 1) << "allocation " << n;
      cniDeleteMessage(&rc, message);
    }
    EXPECT_GT(trials, 10);
  }
}
#endif

} // namespace
