// A flow of nodes built from a flow file: node objects and contexts made through the class tables,
// attributes set through the set-attribute callback, terminals connected. Evaluations may run on many
// threads at once; attributes are all set before the first and contexts deleted after the last.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flow/flow_file.hpp"
#include "histogram.hpp"
#include "mapping/message_tree.hpp"
#include "imbdfplg_host.h"
#include "flow/plugins.hpp"

namespace flowhost {

// What a node does to the bytes at its paths, told once from its class when the flow is built.
enum class Coding { Neither, Packs, Unpacks };
Coding codingOf(const std::string &className);

struct FlowNode {
  std::string name;
  std::string className;
  Coding coding = Coding::Neither;
  const CniNodeVft *vft = nullptr;
  CciNode *object = nullptr;
  CciContext *context = nullptr;
  ElementPath inputPath;         // where the bytes it takes are, for its statistics
  ElementPath outputPath;        // where its result bytes are, for the summary
  std::string codecExtension;    // a compressing node's file extension, from its special string
  std::string codecName;         // and its codec, as a content encoding
  std::atomic<long> messagesOut{0};
  std::atomic<long long> bytesOut{0};
  // What it took and what it cost, for the metrics.
  std::atomic<long> messagesIn{0};
  std::atomic<long> failed{0};
  std::atomic<long long> bytesIn{0};
  std::atomic<long long> nanoseconds{0}; // in the node itself, not in the nodes it sent messages on to
  kiv::Histogram ratio{0.5, 1, 1.5, 2, 3, 5, 10, 20, 50, 100}; // bytes taken per byte sent on, a message each
  // The formats a decompressing node was given (by codec extension; "" for plain bytes).
  std::map<std::string, long> formatsSeen() const;
  // Counts a message of that format and gives the ratio histogram of the format, so that a decompressing
  // node's series name the codec it found (one look-up a message).
  kiv::Histogram &sawFormat(const std::string &extension);
  // Those histograms by codec name ("" for plain bytes).
  std::vector<std::pair<std::string, const kiv::Histogram *>> ratiosByCodec() const;
  // Messages and the bytes the node took, by the dictionary ID of the zstd frames it wrote or was given.
  struct DictionaryUse {
    long messages = 0;
    long long bytes = 0;
  };
  std::map<unsigned, DictionaryUse> dictionariesUsed() const;
  void usedDictionary(unsigned id, long long bytes);
  // Told the bytes the node takes, before it takes them (set before the run, if at all).
  std::function<void(std::string_view)> taking;

private:
  mutable std::mutex formatsMutex_;
  std::map<std::string, long> formats_;
  std::map<unsigned, DictionaryUse> dictionaries_;
  std::map<std::string, std::unique_ptr<kiv::Histogram>> ratios_; // by extension; never removed: references stay good
};

class Flow {
public:
  // What leaves an unconnected output terminal: the node, the terminal and the message.
  using Exit = std::function<void(const FlowNode &node, const std::string &terminal, CciMessage *message)>;

  // Builds the flow; throws FlowError (unknown class or attribute) or std::runtime_error (plug-ins).
  Flow(const FlowDescription &described, Plugins &plugins);
  ~Flow();
  Flow(const Flow &) = delete;
  Flow &operator=(const Flow &) = delete;

  // Runs one message from the entry node; what a node raises leaves as cci::Exception.
  void evaluate(CciMessage *message, const Exit &exit);
  const std::vector<std::unique_ptr<FlowNode>> &nodes() const { return nodes_; }

private:
  struct Edge;
  static void forward(void *user, CciTerminal *terminal, CciMessage *destinationList, CciMessage *exceptionList,
                      CciMessage *message);
  static void leave(void *user, CciTerminal *terminal, CciMessage *destinationList, CciMessage *exceptionList,
                    CciMessage *message);
  std::vector<std::unique_ptr<FlowNode>> nodes_;
  std::vector<std::unique_ptr<Edge>> edges_;
  FlowNode *entry_ = nullptr;
};

// The value of an attribute through the node's get-attribute callback ("" when it has none).
std::string attributeOf(const CniNodeVft *vft, CciContext *context, const std::string &name);
// Every attribute of a node with its value, through the name and get callbacks.
std::vector<std::pair<std::string, std::string>> attributesOf(const CniNodeVft *vft, CciContext *context);

} // namespace flowhost
