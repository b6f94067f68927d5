#include "flow/flow_graph.hpp"

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <unordered_map>
#include <vector>

#include "cci_exception.hpp"
#include "mapping/nearest_word.hpp"
#include "mapping/cci_text.hpp"
#include "mapping/heap_bytes.hpp"
#include "mapping/codec_names.hpp"
#include "mapping/message_tree.hpp"

namespace flowhost {

struct Flow::Edge {
  FlowNode *from = nullptr;
  std::string terminal;
  std::vector<FlowNode *> to; // in the order of the flow file; none: the flow's output
};

namespace {

thread_local const Flow::Exit *currentExit = nullptr;

// The length of an element's byte array (-1 when it has none), without copying it.
long long lengthOf(CciElement *e) {
  if (e == nullptr) return -1;
  int rc = 0;
  ByteArray probe{nullptr, 0};
  const int length = cniElementByteArrayValue(&rc, e, &probe);
  return rc == CCI_SUCCESS || rc == CCI_BUFFER_TOO_SMALL ? length : -1;
}

// The nodes this thread is in, innermost last: a node sends messages on from inside its own evaluation.
struct InNode {
  FlowNode *node;
  long long bytesIn;
  long long childNanoseconds = 0;
  kiv::Histogram *ratio = nullptr; // where its ratio goes, when not the node's own
};
thread_local std::vector<InNode> inNodes;

// The dictionary ID a zstd frame names at the start of `bytes` (0: none, or not a zstd frame).
unsigned dictionaryOf(std::string_view bytes) { return ZSTD_getDictID_fromFrame(bytes.data(), bytes.size()); }

// Counts what a node sends on; its ratio is the bytes it took per byte it sent on.
void count(FlowNode &node, CciMessage *message) {
  node.messagesOut.fetch_add(1, std::memory_order_relaxed);
  CciElement *output = locate(message, node.outputPath);
  const long long length = lengthOf(output);
  if (length < 0) return;
  node.bytesOut.fetch_add(length, std::memory_order_relaxed);
  const bool inThisNode = !inNodes.empty() && inNodes.back().node == &node;
  if (inThisNode && inNodes.back().bytesIn > 0 && length > 0)
    (inNodes.back().ratio != nullptr ? *inNodes.back().ratio : node.ratio).observe(static_cast<double>(inNodes.back().bytesIn) / static_cast<double>(length));
  if (node.coding == Coding::Packs && node.codecExtension == ".zst" && inThisNode && length > 0) // only zstd frames name one
    if (const unsigned id = dictionaryOf(HeldBytes(output).view())) node.usedDictionary(id, std::max(0LL, inNodes.back().bytesIn));
}

// One node's evaluation, measured: messages and bytes in, failures, and the time in the node itself.
void evaluateNode(FlowNode &node, CciMessage *destinationList, CciMessage *exceptionList, CciMessage *message) {
  CciElement *input = locate(message, node.inputPath);
  const long long bytesIn = lengthOf(input);
  node.messagesIn.fetch_add(1, std::memory_order_relaxed);
  if (bytesIn > 0) node.bytesIn.fetch_add(bytesIn, std::memory_order_relaxed);
  kiv::Histogram *ratio = nullptr;
  if (bytesIn >= 0 && (node.coding == Coding::Unpacks || node.taking)) {
    const HeldBytes held(input);
    if (node.taking) node.taking(held.view());
    if (node.coding == Coding::Unpacks) {
      const std::string format = formatExtension(held.view());
      ratio = &node.sawFormat(format);
      if (format == ".zst")
        if (const unsigned id = dictionaryOf(held.view())) node.usedDictionary(id, bytesIn);
    }
  }
  inNodes.push_back({&node, bytesIn, 0, ratio});
  const auto started = std::chrono::steady_clock::now();
  struct Leave {
    FlowNode &node;
    std::chrono::steady_clock::time_point started;
    int unwinding = std::uncaught_exceptions();
    ~Leave() {
      const long long spent = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
      node.nanoseconds.fetch_add(spent - inNodes.back().childNanoseconds, std::memory_order_relaxed);
      inNodes.pop_back();
      if (!inNodes.empty()) inNodes.back().childNanoseconds += spent;
      if (std::uncaught_exceptions() > unwinding) node.failed.fetch_add(1, std::memory_order_relaxed);
    }
  } leave{node, started};
  node.vft->evaluate(node.context, destinationList, exceptionList, message);
}

} // namespace

std::map<std::string, long> FlowNode::formatsSeen() const {
  std::lock_guard<std::mutex> lock(formatsMutex_);
  return formats_;
}

kiv::Histogram &FlowNode::sawFormat(const std::string &extension) {
  std::lock_guard<std::mutex> lock(formatsMutex_);
  ++formats_[extension];
  std::unique_ptr<kiv::Histogram> &found = ratios_[extension];
  if (!found) found = std::make_unique<kiv::Histogram>(std::initializer_list<double>{0.5, 1, 1.5, 2, 3, 5, 10, 20, 50, 100});
  return *found;
}

std::vector<std::pair<std::string, const kiv::Histogram *>> FlowNode::ratiosByCodec() const {
  std::lock_guard<std::mutex> lock(formatsMutex_);
  std::vector<std::pair<std::string, const kiv::Histogram *>> list;
  for (const auto &[extension, histogram] : ratios_) list.emplace_back(codecOfExtension(extension), histogram.get());
  return list;
}

std::map<unsigned, FlowNode::DictionaryUse> FlowNode::dictionariesUsed() const {
  std::lock_guard<std::mutex> lock(formatsMutex_);
  return dictionaries_;
}

void FlowNode::usedDictionary(unsigned id, long long bytes) {
  std::lock_guard<std::mutex> lock(formatsMutex_);
  DictionaryUse &use = dictionaries_[id];
  ++use.messages;
  use.bytes += bytes;
}

std::string attributeOf(const CniNodeVft *vft, CciContext *context, const std::string &name) {
  std::vector<CciChar> buffer(4096, 0);
  if (vft->getAttribute(context, toCci(name).data(), buffer.data(), static_cast<uint32_t>(buffer.size() * 2)) != 0) return "";
  return fromCci(buffer.data());
}

std::vector<std::pair<std::string, std::string>> attributesOf(const CniNodeVft *vft, CciContext *context) {
  std::vector<std::pair<std::string, std::string>> list;
  std::vector<CciChar> buffer(4096, 0);
  for (int32_t index = 0; vft->getAttributeName(context, index, buffer.data(), static_cast<uint32_t>(buffer.size() * 2)) == 0; ++index) {
    const std::string name = fromCci(buffer.data());
    list.emplace_back(name, attributeOf(vft, context, name));
  }
  return list;
}

Coding codingOf(const std::string &className) {
  if (className == "PackNode") return Coding::Packs;
  if (className == "DepackNode") return Coding::Unpacks;
  return Coding::Neither;
}

Flow::Flow(const FlowDescription &described, Plugins &plugins) {
  for (const auto &plugin : described.plugins) plugins.load(plugin);
  try {
    for (const NodeDescription &nodeDescription : described.nodes) {
      auto node = std::make_unique<FlowNode>();
      node->name = nodeDescription.name;
      node->className = nodeDescription.className;
      node->coding = codingOf(node->className);
      CciFactory *factory = nullptr;
      node->vft = cbhFindClass(nodeDescription.className.c_str(), &factory);
      if (node->vft == nullptr) {
        std::vector<std::string> classes;
        for (const auto &plugin : plugins.loaded())
          for (CciFactory *f : plugin->factories)
            for (int i = 0; i < cbhClassCount(f); ++i) classes.emplace_back(cbhClassName(f, i));
        throw FlowError("node \"" + nodeDescription.name + "\": no loaded plug-in defines the class \"" + nodeDescription.className + "\"" +
                        didYouMean(nodeDescription.className, classes));
      }
      node->object = cbhCreateNodeObject(nodeDescription.name.c_str());
      FlowNode &made = *node;
      nodes_.push_back(std::move(node));
      try {
        made.context = made.vft->createContext(factory, toCci(nodeDescription.name).data(), made.object);
      } catch (const cci::Exception &e) {
        throw FlowError("node \"" + nodeDescription.name + "\" could not be created: " + e.what());
      }
    }
    // Every attribute is set before any message is evaluated.
    for (size_t i = 0; i < described.nodes.size(); ++i) {
      FlowNode &node = *nodes_[i];
      for (const auto &[name, value] : described.nodes[i].attributes)
        if (node.vft->setAttribute(node.context, toCci(name).data(), toCci(value).data()) != 0) {
          std::vector<std::string> names;
          for (const auto &attribute : attributesOf(node.vft, node.context)) names.push_back(attribute.first);
          throw FlowError("node \"" + node.name + "\" (" + node.className + ") has no attribute \"" + name + "\"" + didYouMean(name, names));
        }
      const std::string inputPath = attributeOf(node.vft, node.context, "inputSource");
      node.inputPath = parsePath(inputPath.empty() ? "Root.BLOB.BLOB" : inputPath);
      const std::string outputPath = attributeOf(node.vft, node.context, "outputSource");
      node.outputPath = parsePath(outputPath.empty() ? "Root.BLOB.BLOB" : outputPath);
      if (node.coding == Coding::Packs) {
        const std::string special = attributeOf(node.vft, node.context, "specialString");
        node.codecExtension = extensionOfCodec(special);
        node.codecName = codecNameOf(special);
      }
    }
    // Nodes by name and connections by where they start, so that large flows load in linear time.
    std::unordered_map<std::string, FlowNode *> byName;
    for (auto &node : nodes_) byName.emplace(node->name, node.get());
    auto find = [&](const std::string &name) -> FlowNode & {
      const auto found = byName.find(name);
      if (found == byName.end()) throw FlowError("unknown node \"" + name + "\"");
      return *found->second;
    };
    std::unordered_map<std::string, std::vector<const Connection *>> leaving; // by "node\0terminal"
    for (const Connection &c : described.connections) leaving[c.fromNode + '\0' + c.fromTerminal].push_back(&c);
    for (auto &node : nodes_) {
      for (int t = 0; t < cbhTerminalCount(node->object); ++t) {
        CciTerminal *terminal = cbhTerminal(node->object, t);
        if (!cbhTerminalIsOutput(terminal)) continue;
        auto edge = std::make_unique<Edge>();
        edge->from = node.get();
        edge->terminal = cbhTerminalName(terminal);
        if (const auto found = leaving.find(node->name + '\0' + edge->terminal); found != leaving.end())
          for (const Connection *c : found->second) edge->to.push_back(&find(c->toNode));
        cbhConnect(terminal, edge->to.empty() ? leave : forward, edge.get());
        edges_.push_back(std::move(edge));
      }
    }
    for (const Connection &c : described.connections)
      if (cbhFindTerminal(find(c.fromNode).object, c.fromTerminal.c_str(), 1) == nullptr)
        throw FlowError("node \"" + c.fromNode + "\" has no output terminal \"" + c.fromTerminal + "\"");
    entry_ = &find(described.entryNode);
  } catch (...) {
    for (auto &node : nodes_) {
      if (node->context != nullptr) node->vft->deleteContext(node->context);
      cbhDeleteNodeObject(node->object);
    }
    throw;
  }
}

Flow::~Flow() {
  for (auto &node : nodes_) {
    try {
      node->vft->deleteContext(node->context);
    } catch (const cci::Exception &) {
      // A node that cannot delete its context leaves it behind; the flow goes anyway.
    }
    cbhDeleteNodeObject(node->object);
  }
}

void Flow::forward(void *user, CciTerminal *, CciMessage *destinationList, CciMessage *exceptionList, CciMessage *message) {
  auto *edge = static_cast<Edge *>(user);
  count(*edge->from, message);
  // Fan-out: each connected node gets the message in turn; none of them changes it.
  for (FlowNode *to : edge->to) evaluateNode(*to, destinationList, exceptionList, message);
}

void Flow::leave(void *user, CciTerminal *, CciMessage *, CciMessage *, CciMessage *message) {
  auto *edge = static_cast<Edge *>(user);
  count(*edge->from, message);
  if (currentExit != nullptr) (*currentExit)(*edge->from, edge->terminal, message);
}

void Flow::evaluate(CciMessage *message, const Exit &exit) {
  currentExit = &exit;
  struct Reset {
    ~Reset() { currentExit = nullptr; }
  } reset;
  evaluateNode(*entry_, nullptr, nullptr, message);
}

} // namespace flowhost
