#include "service/metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>


namespace flowhost {
namespace {

class Text {
public:
  // A metric's HELP and TYPE lines, once.
  void family(const char *name, const char *type, const char *help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  void sample(const char *name, const std::string &labels, double value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += kiv::Histogram::number(value);
    out_ += '\n';
  }
  void raw(const std::string &text) { out_ += text; }
  std::string take() { return std::move(out_); }

private:
  std::string out_;
};

std::string label(const char *name, const std::string &value) {
  std::string text = name;
  text += "=\"";
  text += labelValue(value);
  text += '"';
  return text;
}

std::string labels(std::initializer_list<std::string> parts) {
  std::string text;
  for (const std::string &part : parts) {
    if (!text.empty()) text += ',';
    text += part;
  }
  return text;
}

double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double cpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto seconds = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace

std::string labelValue(const std::string &text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string metricsText(const MetricsSources &sources) {
  const Totals &t = sources.totals;
  Text text;
  text.family("flowhost_messages_total", "counter",
              "Messages by outcome: in (taken from the source), out (made durable by the sink), failed, dead_lettered, rejected.");
  text.sample("flowhost_messages_total", label("outcome", "in"), static_cast<double>(t.messagesIn.load()));
  text.sample("flowhost_messages_total", label("outcome", "out"), static_cast<double>(t.messagesOut.load()));
  text.sample("flowhost_messages_total", label("outcome", "failed"), static_cast<double>(t.failed.load()));
  text.sample("flowhost_messages_total", label("outcome", "dead_lettered"), static_cast<double>(t.deadLettered.load()));
  text.sample("flowhost_messages_total", label("outcome", "rejected"), static_cast<double>(t.rejected.load()));
  text.family("flowhost_bytes_total", "counter", "Bytes taken from the source (in) and made durable by the sink (out).");
  text.sample("flowhost_bytes_total", label("direction", "in"), static_cast<double>(t.bytesIn.load()));
  text.sample("flowhost_bytes_total", label("direction", "out"), static_cast<double>(t.bytesOut.load()));

  const auto &nodes = sources.flow.nodes();
  text.family("flowhost_node_messages_total", "counter", "Messages each node was given (in), sent on (sent_on) and failed on (failed).");
  for (const auto &node : nodes) {
    const std::string who = labels({label("node", node->name), label("class", node->className)});
    text.sample("flowhost_node_messages_total", labels({who, label("outcome", "in")}), static_cast<double>(node->messagesIn.load()));
    text.sample("flowhost_node_messages_total", labels({who, label("outcome", "sent_on")}), static_cast<double>(node->messagesOut.load()));
    text.sample("flowhost_node_messages_total", labels({who, label("outcome", "failed")}), static_cast<double>(node->failed.load()));
  }
  text.family("flowhost_node_bytes_total", "counter", "Bytes at each node's input path as it was given a message (in), and at its output path as it sent one on (out).");
  for (const auto &node : nodes) {
    text.sample("flowhost_node_bytes_total", labels({label("node", node->name), label("direction", "in")}), static_cast<double>(node->bytesIn.load()));
    text.sample("flowhost_node_bytes_total", labels({label("node", node->name), label("direction", "out")}), static_cast<double>(node->bytesOut.load()));
  }
  text.family("flowhost_node_seconds_total", "counter", "Time spent in each node itself, not in the nodes it sent messages on to.");
  for (const auto &node : nodes)
    text.sample("flowhost_node_seconds_total", label("node", node->name), static_cast<double>(node->nanoseconds.load()) / 1e9);
  text.family("flowhost_compression_ratio", "histogram", "Bytes a node took per byte it sent on, one observation a message.");
  for (const auto &node : nodes) {
    if (node->coding != Coding::Unpacks) {
      text.raw(node->ratio.text("flowhost_compression_ratio", labels({label("node", node->name), label("codec", node->codecName)})));
      continue;
    }
    for (const auto &[codec, ratio] : node->ratiosByCodec()) // a decompressing node's by the codec it found
      text.raw(ratio->text("flowhost_compression_ratio", labels({label("node", node->name), label("codec", codec.empty() ? "plain" : codec)})));
  }
  text.family("flowhost_depack_formats_total", "counter", "The formats decompressing nodes were given (codec extension; \"plain\" for bytes of no known format).");
  for (const auto &node : nodes)
    for (const auto &[format, count] : node->formatsSeen())
      text.sample("flowhost_depack_formats_total", labels({label("node", node->name), label("format", format.empty() ? "plain" : format.substr(1))}),
                  static_cast<double>(count));

  text.family("flowhost_dictionary_messages_total", "counter", "Messages a node packed with, or was given frames of, each zstd dictionary (by ID).");
  for (const auto &node : nodes)
    for (const auto &[id, use] : node->dictionariesUsed())
      text.sample("flowhost_dictionary_messages_total", labels({label("node", node->name), label("dictionary", std::to_string(id))}),
                  static_cast<double>(use.messages));
  text.family("flowhost_dictionary_bytes_total", "counter", "Bytes those nodes took, by the dictionary ID.");
  for (const auto &node : nodes)
    for (const auto &[id, use] : node->dictionariesUsed())
      text.sample("flowhost_dictionary_bytes_total", labels({label("node", node->name), label("dictionary", std::to_string(id))}),
                  static_cast<double>(use.bytes));

  if (sources.queues) {
    text.family("flowhost_dictionaries_added_total", "counter", "Dictionaries a followed dictionary stream added to the folder.");
    text.sample("flowhost_dictionaries_added_total", "", static_cast<double>(t.dictionariesAdded.load()));
    text.family("flowhost_dictionaries_refused_total", "counter",
                "Messages of a followed dictionary stream the folder refused (no dictionary, a name or an ID taken by other bytes).");
    text.sample("flowhost_dictionaries_refused_total", "", static_cast<double>(t.dictionariesRefused.load()));
    text.family("flowhost_redeliveries_total", "counter", "Deliveries the server had delivered before.");
    text.sample("flowhost_redeliveries_total", "", static_cast<double>(t.redelivered.load()));
    text.family("flowhost_reconnects_total", "counter", "Connections made again after a lost one.");
    text.sample("flowhost_reconnects_total", "", static_cast<double>(t.reconnects.load()));
    text.family("flowhost_blocked_seconds_total", "counter", "Seconds connections spent blocked by the server (memory or disk alarms), ended blocks only.");
    text.sample("flowhost_blocked_seconds_total", "", static_cast<double>(t.blockedNanoseconds.load()) / 1e9);
    text.family("flowhost_blocked_connections", "gauge", "Connections the server blocks now.");
    text.sample("flowhost_blocked_connections", "", t.blockedNow.load());
    text.family("flowhost_publisher_confirm_seconds", "histogram", "How long the server took to confirm what was published, one observation a wait.");
    text.raw(t.confirmSeconds.text("flowhost_publisher_confirm_seconds", ""));
  }
  text.family("flowhost_holds_total", "counter", "Times a thread held its messages because the sink or the host could not take them.");
  text.sample("flowhost_holds_total", "", static_cast<double>(t.holds.load()));
  text.family("flowhost_held_seconds_total", "counter", "Seconds threads spent holding messages, ended holds only.");
  text.sample("flowhost_held_seconds_total", "", static_cast<double>(t.heldNanoseconds.load()) / 1e9);
  text.family("flowhost_source_info", "gauge", "What the run reads: its end (files, amqp, nats) and what it settles (a queue, a stream).");
  text.sample("flowhost_source_info", labels({label("end", sources.sourceEnd), label("kind", sources.sourceWord)}), 1);
  text.family("flowhost_ready", "gauge", "1 while every source and sink is connected and nothing is held.");
  text.sample("flowhost_ready", "", sources.health.notReady().empty() ? 1 : 0);
  text.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  text.sample("process_resident_memory_bytes", "", residentBytes());
  text.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  text.sample("process_cpu_seconds_total", "", cpuSeconds());
  return text.take();
}

} // namespace flowhost
