// What `flowhost top` shows of one running flowhost, read from its /metrics and /readyz: its state, its
// messages by outcome (in all and per second since the last look), per node the bytes in and out, the
// compression ratio and the time per message, its holds, and the dictionaries its nodes use. A process
// that stops answering stays, shown as such with what was last seen of it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "running/http_get.hpp"
#include "top/prometheus_text.hpp"

namespace flowhost {

struct NodeView {
  std::string name, className, codec;
  double messagesIn = 0, sentOn = 0, failed = 0;
  double bytesIn = 0, bytesOut = 0;
  double seconds = 0;
  // Bytes in per byte out ("" until a byte went out), and milliseconds a message.
  double ratio() const { return bytesOut > 0 ? bytesIn / bytesOut : 0; }
  double millisecondsPerMessage() const { return messagesIn > 0 ? seconds * 1000 / messagesIn : 0; }
};

struct DictionaryView {
  std::string node, id;
  double messages = 0, bytes = 0;
};

// Messages by outcome, as /metrics names them.
struct Outcomes {
  double in = 0, out = 0, failed = 0, deadLettered = 0, rejected = 0;
};

struct ProcessView {
  std::string address;      // as given
  bool answering = false;
  bool everAnswered = false;
  std::string state;        // "ready", "holding", "connecting", "not ready", "not answering"
  std::string why;          // the reason of a state that is not "ready"
  Outcomes total, perSecond;
  double bytesIn = 0, bytesOut = 0;
  double holds = 0, heldSeconds = 0, reconnects = 0, redelivered = 0;
  double residentBytes = 0, cpuSeconds = 0, cpuShare = 0;
  std::vector<NodeView> nodes;
  std::vector<DictionaryView> dictionaries;
  double seenAt = 0; // seconds on a steady clock when last read
};

// Reads one look at a process into `view` (its earlier look gives the rates).
void takeLook(ProcessView &view, const HttpAnswer &metrics, const HttpAnswer &ready, double now);

// Looks at every process once, within `deadlineMilliseconds` for all of them together.
void lookAtAll(std::vector<ProcessView> &views, int deadlineMilliseconds);

// The keys rows sort by, as --sort and the s key take them.
const std::vector<std::string> &sortKeys();
// Sorts by a key of sortKeys() (larger first, address ascending for "address").
void sortViews(std::vector<ProcessView> &views, const std::string &key);

// One plain snapshot (no escape codes): a line per process, and per node below it.
std::string plainSnapshot(const std::vector<ProcessView> &views);
// The same as one JSON object, as text: {"processes": [{address, state, why, messages: {...}, nodes: [...]}]}.
std::string jsonSnapshot(const std::vector<ProcessView> &views);

// Sizes and rates as a person reads them: "1.5 MiB", "12.3k".
std::string bytesText(double bytes);
std::string countText(double count);

} // namespace flowhost
