/*
 * Turns each watched process's /metrics and /readyz answers into a ProcessView, and writes a list
 * of views as plain text or JSON. lookAtAll sends two requests per view, gets them back together
 * and passes each pair to takeLook. takeLook parses the Prometheus text, works out per-second
 * rates against the previous look kept in the same view, and fills the node and dictionary rows
 * through readNodesAndDictionaries. A view therefore carries state from one call to the next: the
 * totals, cpuSeconds and seenAt of one look are the starting point of the next. sortViews orders
 * the rows by a key from sortKeys before either snapshot function writes them.
 */
#include "top/process_view.hpp"

#include "running/report.hpp"
#include "service/metrics_server.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <utility>

namespace flowhost {
namespace {

// What an endpoint says is shown on a terminal: its control characters (escape sequences a hostile
// server could send) become "?", and it is cut to a line's length.
std::string shown(std::string text, size_t most = 300) {
  // The text is cut before the character pass, so the loop visits only the bytes that are kept.
  if (text.size() > most) text.resize(most);
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

// The nodes and dictionaries of one answer, in one pass over its samples (an endpoint may serve tens of
// thousands of series): a node is shown once it has a message series, in the order those come.
void readNodesAndDictionaries(ProcessView &view, const Samples &samples) {
  // Gathers one node's values across many samples; order is the position of its first message
  // series.
  struct Node {
    NodeView view;
    bool counted = false; // it has a message series
    size_t order = 0;
  };
  // Keyed by the name exactly as served, before shown() cleans it, so two served names that look
  // alike once cleaned stay apart.
  std::unordered_map<std::string, Node> nodes;
  struct Dictionary {
    DictionaryView view;
    bool counted = false; // it has a message series
  };
  // A map iterates in sorted order, so dictionaryOrder keeps the order in which (node, dictionary)
  // keys were first seen.
  std::map<std::pair<std::string, std::string>, Dictionary> dictionaries;
  std::vector<std::pair<std::string, std::string>> dictionaryOrder;
  // Counts the nodes found with a message series, numbering them 0, 1, 2 and so on; the count
  // later sizes view.nodes.
  size_t counted = 0;
  // Returns a pointer to the label's value, or nullptr, so a missing label can be told apart from
  // an empty one without copying.
  const auto label = [](const Sample &sample, const char *key) -> const std::string * {
    const auto found = sample.labels.find(key);
    return found != sample.labels.end() ? &found->second : nullptr;
  };
  for (const Sample &sample : samples.samples) {
    // rfind(prefix, 0) == 0 tests whether the name starts with the prefix. The compression count
    // is read here because it carries the node label together with its codec.
    if (sample.name.rfind("flowhost_node_", 0) == 0 || sample.name == "flowhost_compression_ratio_count") {
      const std::string *name = label(sample, "node");
      if (name == nullptr) continue;
      // operator[] creates the entry on first sight, so byte or seconds series that come before
      // the message series still land on the same node. A node that never gets a message series is
      // not shown.
      Node &node = nodes[*name];
      const std::string *direction = label(sample, "direction");
      if (sample.name == "flowhost_node_messages_total") {
        if (!node.counted) {
          node.counted = true;
          // For example, if node "b"'s message series comes before node "a"'s, b gets order 0 and
          // a gets order 1.
          node.order = counted++;
          // The class is taken only from the first message series of the node.
          if (const std::string *className = label(sample, "class")) node.view.className = shown(*className, 64);
        }
        const std::string *outcome = label(sample, "outcome");
        // A repeated series with the same outcome overwrites the earlier value, so the last one
        // wins.
        if (outcome != nullptr && *outcome == "in") node.view.messagesIn = sample.value;
        if (outcome != nullptr && *outcome == "sent_on") node.view.sentOn = sample.value;
        if (outcome != nullptr && *outcome == "failed") node.view.failed = sample.value;
      } else if (sample.name == "flowhost_node_bytes_total" && direction != nullptr) {
        if (*direction == "in") node.view.bytesIn = sample.value;
        if (*direction == "out") node.view.bytesOut = sample.value;
      } else if (sample.name == "flowhost_node_seconds_total") {
        node.view.seconds = sample.value;
      } else if (sample.name == "flowhost_compression_ratio_count") {
        if (const std::string *codec = label(sample, "codec")) node.view.codec = shown(*codec, 32);
      }
    } else if (sample.name == "flowhost_dictionary_messages_total" || sample.name == "flowhost_dictionary_bytes_total") {
      const std::string *node = label(sample, "node");
      const std::string *id = label(sample, "dictionary");
      // A missing label becomes an empty string, so all such samples are grouped under the same
      // key.
      const std::pair<std::string, std::string> key(node != nullptr ? *node : "", id != nullptr ? *id : "");
      // made is true only when the key is inserted, so each key is added to dictionaryOrder once.
      auto [at, made] = dictionaries.try_emplace(key);
      if (made) dictionaryOrder.push_back(key);
      const bool messages = sample.name == "flowhost_dictionary_messages_total";
      (messages ? at->second.view.messages : at->second.view.bytes) = sample.value;
      // Once a messages sample has been seen for a key, it stays counted.
      at->second.counted = at->second.counted || messages;
    }
  }
  // Every index from 0 to counted-1 is filled exactly once, because order was given out one by one
  // to each newly counted node.
  view.nodes.assign(counted, NodeView{});
  for (auto &[name, node] : nodes)
    if (node.counted) {
      node.view.name = shown(name, 64); // looked up by its name as served, shown safe
      view.nodes[node.order] = std::move(node.view);
    }
  // Dictionaries and nodes are rebuilt on every look, so any that drop out of the answer disappear
  // from the view.
  view.dictionaries.clear();
  for (const auto &key : dictionaryOrder) {
    // Every key in dictionaryOrder was inserted into the map, so this lookup never adds an entry.
    const Dictionary &found = dictionaries[key];
    if (!found.counted) continue; // bytes without messages: not shown
    DictionaryView dictionary = found.view;
    dictionary.node = shown(key.first, 64);
    dictionary.id = shown(key.second, 32);
    view.dictionaries.push_back(dictionary);
  }
}

// A counter as a whole number. An endpoint may serve any number (1e300, inf) and no integer holds
// those: they are shown at the nearest end of the range.
long long wholeCount(double count) {
  constexpr double most = 9.2e18; // just under 2^63, and exact as a double
  if (std::isnan(count)) return 0;
  // A NaN is handled before the clamp, because clamp passes NaN straight through and the cast
  // would have no defined result. For example, inf becomes 9.2e18, and -1e300 becomes -9.2e18.
  return static_cast<long long>(std::clamp(count, -most, most));
}

} // namespace

// On either early return, the last totals, nodes and seenAt are kept, so the row shows what was
// last seen. answering=false also means the next good look only sets a new baseline rather than a
// rate across the gap.
void takeLook(ProcessView &view, const HttpAnswer &metrics, const HttpAnswer &ready, double now) {
  if (metrics.status != 200) {
    view.answering = false;
    view.state = "not answering";
    // Uses the client's error text if there is one, otherwise the status, for example "/metrics
    // answered 404".
    view.why = shown(!metrics.error.empty() ? metrics.error : "/metrics answered " + std::to_string(metrics.status));
    view.perSecond = {};
    return;
  }
  const Samples samples = parsePrometheusText(metrics.body);
  // A 200 answer with no flowhost_messages_total series is treated as not coming from a flowhost
  // at all.
  if (samples.all("flowhost_messages_total").empty()) {
    view.answering = false;
    view.state = "not answering";
    view.why = "no flowhost metrics in the answer";
    view.perSecond = {};
    return;
  }
  Outcomes total;
  // value() returns the first sample with that outcome label, or 0 when there is none.
  const auto outcome = [&](const char *name) { return samples.value("flowhost_messages_total", {{"outcome", name}}); };
  total.in = outcome("in");
  total.out = outcome("out");
  total.failed = outcome("failed");
  total.deadLettered = outcome("dead_lettered");
  total.rejected = outcome("rejected");
  const double cpu = samples.value("process_cpu_seconds_total");
  // A rate needs a previous look that answered, and time that has moved forward; now > seenAt also
  // rules out dividing by zero.
  if (view.everAnswered && view.answering && now > view.seenAt) {
    const double seconds = now - view.seenAt;
    // For example, in rising from 1000 to 1600 over 2 s gives 300/s. The max with 0 turns a
    // counter that went down, such as after a restart, into 0 for that interval.
    const auto rate = [&](double later, double earlier) { return std::max(0.0, later - earlier) / seconds; };
    view.perSecond = {rate(total.in, view.total.in), rate(total.out, view.total.out), rate(total.failed, view.total.failed),
                      rate(total.deadLettered, view.total.deadLettered), rate(total.rejected, view.total.rejected)};
    // CPU seconds used per second of wall time, so 1.0 is one whole core; draw shows it multiplied
    // by 100.
    view.cpuShare = rate(cpu, view.cpuSeconds);
  }
  // The new totals are stored only after the rates, because the rates read the previous values.
  view.total = total;
  view.cpuSeconds = cpu;
  view.answering = view.everAnswered = true;
  view.seenAt = now;
  view.bytesIn = samples.value("flowhost_bytes_total", {{"direction", "in"}});
  view.bytesOut = samples.value("flowhost_bytes_total", {{"direction", "out"}});
  view.holds = samples.value("flowhost_holds_total");
  view.heldSeconds = samples.value("flowhost_held_seconds_total");
  view.reconnects = samples.value("flowhost_reconnects_total");
  view.redelivered = samples.value("flowhost_redeliveries_total");
  view.residentBytes = samples.value("process_resident_memory_bytes");
  readNodesAndDictionaries(view, samples);
  // The state: /readyz names why the process is not ready; what it says decides how it is shown.
  std::string why = ready.status == 503 ? ready.body : "";
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  // Trailing newlines are stripped before shown(), which would otherwise turn them into '?'.
  why = shown(why);
  view.why = why;
  // A 503 body starting with "holding" shows "holding", and exactly "connecting" shows
  // "connecting". Any status other than 200 or 503 falls back to the flowhost_ready gauge.
  if (ready.status == 200) view.state = "ready";
  else if (ready.status == 503 && why.rfind("holding", 0) == 0) view.state = "holding";
  else if (ready.status == 503 && why == "connecting") view.state = "connecting";
  else if (ready.status == 503) view.state = "not ready";
  else view.state = samples.value("flowhost_ready") > 0 ? "ready" : "not ready";
}

// Requests go in pairs, with index 2i for /metrics and 2i+1 for /readyz of view i; the loop at the
// end reads the answers by the same indexes.
void lookAtAll(std::vector<ProcessView> &views, int deadlineMilliseconds) {
  std::vector<HttpAsk> asks;
  for (const ProcessView &view : views) {
    MetricsAddress address;
    try {
      address = parseMetricsAddress(view.address);
    } catch (const std::invalid_argument &) {
      // Port 0 still adds both requests for this view, so the indexes of later views stay aligned.
      address.port = 0;
    }
    asks.push_back({address.host, address.port, "/metrics", ""});
    asks.push_back({address.host, address.port, "/readyz", ""});
  }
  const std::vector<HttpAnswer> answers = httpGetAll(asks, deadlineMilliseconds);
  // One timestamp for every view, taken once all answers are in; a steady clock means wall-clock
  // changes do not skew the rates.
  const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  for (size_t i = 0; i < views.size(); ++i) takeLook(views[i], answers[2 * i], answers[2 * i + 1], now);
}

const std::vector<std::string> &sortKeys() {
  static const std::vector<std::string> keys = {"address", "state", "in", "out", "failed", "rate", "ratio", "held"};
  return keys;
}

void sortViews(std::vector<ProcessView> &views, const std::string &key) {
  // A process that sent no bytes out gets ratio 0.
  const auto ratio = [](const ProcessView &v) { return v.bytesOut > 0 ? v.bytesIn / v.bytesOut : 0; };
  const auto measure = [&](const ProcessView &v) -> double {
    if (key == "in") return v.total.in;
    if (key == "out") return v.total.out;
    if (key == "failed") return v.total.failed;
    if (key == "rate") return v.perSecond.in;
    if (key == "ratio") return ratio(v);
    if (key == "held") return v.heldSeconds;
    return 0;
  };
  // stable_sort keeps equal rows in their earlier order, so ties do not jump around between sorts.
  // An unknown key measures every row as 0 and leaves the order unchanged.
  std::stable_sort(views.begin(), views.end(), [&](const ProcessView &a, const ProcessView &b) {
    // Address and state sort ascending as strings; every measured key sorts largest first.
    if (key == "address") return a.address < b.address;
    if (key == "state") return a.state < b.state;
    return measure(a) > measure(b);
  });
}

// The value is clamped through wholeCount so humanBytes always gets an integer.
std::string bytesText(double bytes) { return humanBytes(wholeCount(bytes)); }

// For example, 9999 gives "9999", 12345 gives "12.3k" and 2.5e6 gives "2.5M". The k step starts at
// 1e4, so four-digit counts stay exact.
std::string countText(double count) {
  char text[32];
  if (count >= 1e9) std::snprintf(text, sizeof text, "%.1fG", count / 1e9);
  else if (count >= 1e6) std::snprintf(text, sizeof text, "%.1fM", count / 1e6);
  else if (count >= 1e4) std::snprintf(text, sizeof text, "%.1fk", count / 1e3);
  else std::snprintf(text, sizeof text, "%.0f", count);
  return text;
}

std::string plainSnapshot(const std::vector<ProcessView> &views) {
  std::string out;
  // snprintf cuts any row longer than the buffer; the why line is added as a std::string, so it is
  // not limited this way.
  char line[512];
  std::snprintf(line, sizeof line, "%-24s %-13s %10s %10s %8s %8s %8s %11s %11s %7s\n", "ADDRESS", "STATE", "IN", "OUT", "FAILED", "DEAD", "REJECTED",
                "BYTES IN", "BYTES OUT", "RATIO");
  out += line;
  for (const ProcessView &v : views) {
    const double ratio = v.bytesOut > 0 ? v.bytesIn / v.bytesOut : 0;
    std::snprintf(line, sizeof line, "%-24s %-13s %10.0f %10.0f %8.0f %8.0f %8.0f %11s %11s %7.2f\n", v.address.c_str(), v.state.c_str(), v.total.in,
                  v.total.out, v.total.failed, v.total.deadLettered, v.total.rejected, bytesText(v.bytesIn).c_str(), bytesText(v.bytesOut).c_str(), ratio);
    out += line;
    // The "not ready: " prefix is added only when the process answered; otherwise why holds the
    // error from /metrics.
    if (!v.why.empty()) out += "  " + std::string(v.answering ? "not ready: " : "") + v.why + "\n";
    for (const NodeView &n : v.nodes) {
      std::snprintf(line, sizeof line, "  node %-16s %-11s %-6s %10.0f in %10.0f sent on %11s in %11s out  ratio %6.2f  %.3f ms/message\n", n.name.c_str(),
                    n.className.c_str(), n.codec.c_str(), n.messagesIn, n.sentOn, bytesText(n.bytesIn).c_str(), bytesText(n.bytesOut).c_str(), n.ratio(),
                    n.millisecondsPerMessage());
      out += line;
    }
    // The hold line appears only when the process has held at least once.
    if (v.holds > 0) {
      std::snprintf(line, sizeof line, "  held %.0f times, %.1f s in all\n", v.holds, v.heldSeconds);
      out += line;
    }
    for (const DictionaryView &d : v.dictionaries) {
      std::snprintf(line, sizeof line, "  dictionary %s (node %s): %.0f messages, %s\n", d.id.c_str(), d.node.c_str(), d.messages, bytesText(d.bytes).c_str());
      out += line;
    }
  }
  return out;
}

std::string jsonSnapshot(const std::vector<ProcessView> &views) {
  // Counters go through wholeCount so that they appear as JSON integers; ratio, held_seconds and
  // milliseconds_per_message stay floating point.
  const auto whole = wholeCount; // counters are whole numbers
  nlohmann::json processes = nlohmann::json::array();
  for (const ProcessView &v : views) {
    nlohmann::json nodes = nlohmann::json::array();
    for (const NodeView &n : v.nodes)
      nodes.push_back({{"name", n.name}, {"class", n.className}, {"codec", n.codec}, {"messages_in", whole(n.messagesIn)}, {"sent_on", whole(n.sentOn)},
                       {"failed", whole(n.failed)}, {"bytes_in", whole(n.bytesIn)}, {"bytes_out", whole(n.bytesOut)}, {"ratio", n.ratio()},
                       {"milliseconds_per_message", n.millisecondsPerMessage()}});
    nlohmann::json dictionaries = nlohmann::json::array();
    for (const DictionaryView &d : v.dictionaries) dictionaries.push_back({{"node", d.node}, {"id", d.id}, {"messages", whole(d.messages)}, {"bytes", whole(d.bytes)}});
    nlohmann::json process = {{"address", v.address},
                              {"state", v.state},
                              {"answering", v.answering},
                              {"messages", {{"in", whole(v.total.in)}, {"out", whole(v.total.out)}, {"failed", whole(v.total.failed)},
                                            {"dead_lettered", whole(v.total.deadLettered)}, {"rejected", whole(v.total.rejected)}}},
                              {"bytes", {{"in", whole(v.bytesIn)}, {"out", whole(v.bytesOut)}}},
                              {"holds", whole(v.holds)},
                              {"held_seconds", v.heldSeconds},
                              {"nodes", nodes},
                              {"dictionaries", dictionaries}};
    // The "why" key is present only when there is a reason to give.
    if (!v.why.empty()) process["why"] = v.why;
    processes.push_back(process);
  }
  // Bytes an endpoint sent that are not UTF-8 are replaced, never a failure.
  return nlohmann::json{{"processes", processes}}.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace flowhost
