#include "top/process_view.hpp"

#include "running/report.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace flowhost {
namespace {

// What an endpoint says is shown on a terminal: its control characters (escape sequences a hostile
// server could send) become "?", and it is cut to a line's length.
std::string shown(std::string text, size_t most = 300) {
  if (text.size() > most) text.resize(most);
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

} // namespace

void takeLook(ProcessView &view, const HttpAnswer &metrics, const HttpAnswer &ready, double now) {
  if (metrics.status != 200) {
    view.answering = false;
    view.state = "not answering";
    view.why = shown(!metrics.error.empty() ? metrics.error : "/metrics answered " + std::to_string(metrics.status));
    view.perSecond = {};
    return;
  }
  const Samples samples = parsePrometheusText(metrics.body);
  if (samples.all("flowhost_messages_total").empty()) {
    view.answering = false;
    view.state = "not answering";
    view.why = "no flowhost metrics in the answer";
    view.perSecond = {};
    return;
  }
  Outcomes total;
  const auto outcome = [&](const char *name) { return samples.value("flowhost_messages_total", {{"outcome", name}}); };
  total.in = outcome("in");
  total.out = outcome("out");
  total.failed = outcome("failed");
  total.deadLettered = outcome("dead_lettered");
  total.rejected = outcome("rejected");
  const double cpu = samples.value("process_cpu_seconds_total");
  if (view.everAnswered && view.answering && now > view.seenAt) {
    const double seconds = now - view.seenAt;
    const auto rate = [&](double later, double earlier) { return std::max(0.0, later - earlier) / seconds; };
    view.perSecond = {rate(total.in, view.total.in), rate(total.out, view.total.out), rate(total.failed, view.total.failed),
                      rate(total.deadLettered, view.total.deadLettered), rate(total.rejected, view.total.rejected)};
    view.cpuShare = rate(cpu, view.cpuSeconds);
  }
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
  view.nodes.clear();
  for (const Sample *sample : samples.all("flowhost_node_messages_total")) {
    const auto name = sample->labels.find("node");
    if (name == sample->labels.end()) continue;
    auto node = std::find_if(view.nodes.begin(), view.nodes.end(), [&](const NodeView &n) { return n.name == name->second; });
    if (node == view.nodes.end()) {
      NodeView made;
      made.name = name->second;
      const auto className = sample->labels.find("class");
      if (className != sample->labels.end()) made.className = shown(className->second, 64);
      made.bytesIn = samples.value("flowhost_node_bytes_total", {{"node", made.name}, {"direction", "in"}});
      made.bytesOut = samples.value("flowhost_node_bytes_total", {{"node", made.name}, {"direction", "out"}});
      made.seconds = samples.value("flowhost_node_seconds_total", {{"node", made.name}});
      for (const Sample *count : samples.all("flowhost_compression_ratio_count"))
        if (count->labels.count("node") != 0 && count->labels.at("node") == made.name && count->labels.count("codec") != 0)
          made.codec = shown(count->labels.at("codec"), 32);
      made.name = shown(made.name, 64); // looked up by its name as served, shown safe
      view.nodes.push_back(made);
      node = view.nodes.end() - 1;
    }
    const std::string &outcomeName = sample->labels.count("outcome") != 0 ? sample->labels.at("outcome") : "";
    if (outcomeName == "in") node->messagesIn = sample->value;
    if (outcomeName == "sent_on") node->sentOn = sample->value;
    if (outcomeName == "failed") node->failed = sample->value;
  }
  view.dictionaries.clear();
  for (const Sample *sample : samples.all("flowhost_dictionary_messages_total")) {
    DictionaryView dictionary;
    dictionary.node = sample->labels.count("node") != 0 ? sample->labels.at("node") : "";
    dictionary.id = sample->labels.count("dictionary") != 0 ? sample->labels.at("dictionary") : "";
    dictionary.messages = sample->value;
    dictionary.bytes = samples.value("flowhost_dictionary_bytes_total", {{"node", dictionary.node}, {"dictionary", dictionary.id}});
    dictionary.node = shown(dictionary.node, 64);
    dictionary.id = shown(dictionary.id, 32);
    view.dictionaries.push_back(dictionary);
  }
  // The state: /readyz names why the process is not ready; what it says decides how it is shown.
  std::string why = ready.status == 503 ? ready.body : "";
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  why = shown(why);
  view.why = why;
  if (ready.status == 200) view.state = "ready";
  else if (ready.status == 503 && why.rfind("holding", 0) == 0) view.state = "holding";
  else if (ready.status == 503 && why == "connecting") view.state = "connecting";
  else if (ready.status == 503) view.state = "not ready";
  else view.state = samples.value("flowhost_ready") > 0 ? "ready" : "not ready";
}

void lookAtAll(std::vector<ProcessView> &views, int deadlineMilliseconds) {
  std::vector<HttpAsk> asks;
  for (const ProcessView &view : views) {
    MetricsAddress address;
    try {
      address = parseMetricsAddress(view.address);
    } catch (const std::invalid_argument &) {
      address.port = 0;
    }
    asks.push_back({address, "/metrics"});
    asks.push_back({address, "/readyz"});
  }
  const std::vector<HttpAnswer> answers = httpGetAll(asks, deadlineMilliseconds);
  const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  for (size_t i = 0; i < views.size(); ++i) takeLook(views[i], answers[2 * i], answers[2 * i + 1], now);
}

const std::vector<std::string> &sortKeys() {
  static const std::vector<std::string> keys = {"address", "state", "in", "out", "failed", "rate", "ratio", "held"};
  return keys;
}

void sortViews(std::vector<ProcessView> &views, const std::string &key) {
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
  std::stable_sort(views.begin(), views.end(), [&](const ProcessView &a, const ProcessView &b) {
    if (key == "address") return a.address < b.address;
    if (key == "state") return a.state < b.state;
    return measure(a) > measure(b);
  });
}

std::string bytesText(double bytes) { return humanBytes(static_cast<long long>(bytes)); }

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
  char line[512];
  std::snprintf(line, sizeof line, "%-24s %-13s %10s %10s %8s %8s %8s %11s %11s %7s\n", "ADDRESS", "STATE", "IN", "OUT", "FAILED", "DEAD", "REJECTED",
                "BYTES IN", "BYTES OUT", "RATIO");
  out += line;
  for (const ProcessView &v : views) {
    const double ratio = v.bytesOut > 0 ? v.bytesIn / v.bytesOut : 0;
    std::snprintf(line, sizeof line, "%-24s %-13s %10.0f %10.0f %8.0f %8.0f %8.0f %11s %11s %7.2f\n", v.address.c_str(), v.state.c_str(), v.total.in,
                  v.total.out, v.total.failed, v.total.deadLettered, v.total.rejected, bytesText(v.bytesIn).c_str(), bytesText(v.bytesOut).c_str(), ratio);
    out += line;
    if (!v.why.empty()) out += "  " + std::string(v.answering ? "not ready: " : "") + v.why + "\n";
    for (const NodeView &n : v.nodes) {
      std::snprintf(line, sizeof line, "  node %-16s %-11s %-6s %10.0f in %10.0f sent on %11s in %11s out  ratio %6.2f  %.3f ms/message\n", n.name.c_str(),
                    n.className.c_str(), n.codec.c_str(), n.messagesIn, n.sentOn, bytesText(n.bytesIn).c_str(), bytesText(n.bytesOut).c_str(), n.ratio(),
                    n.millisecondsPerMessage());
      out += line;
    }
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
  const auto whole = [](double count) { return static_cast<long long>(count); }; // counters are whole numbers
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
    if (!v.why.empty()) process["why"] = v.why;
    processes.push_back(process);
  }
  // Bytes an endpoint sent that are not UTF-8 are replaced, never a failure.
  return nlohmann::json{{"processes", processes}}.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace flowhost
