#include "running/report.hpp"

#include "running/log_lines.hpp"

#include <unistd.h>

namespace flowhost {

std::string printable(const std::string &text, bool lines) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte != 0x7f) || c == '\t' || (lines && c == '\n')) {
      out += c;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    out += escaped;
  }
  return out;
}

std::string humanBytes(long long bytes) {
  const char *units[] = {"B", "KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

Progress::Progress(const Totals &totals)
    : totals_(totals), shown_(isatty(STDERR_FILENO) != 0 && logFormat() == LogFormat::Text), started_(std::chrono::steady_clock::now()),
      stepStarted_(started_), last_() {
  if (!shown_) return;
  ticker_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; })) drawLocked(std::chrono::steady_clock::now());
  });
}

Progress::~Progress() {
  if (ticker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    ticker_.join();
  }
  clear();
}

void Progress::drawLocked(std::chrono::steady_clock::time_point now) {
  if (now - started_ < std::chrono::milliseconds(500) || now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - stepStarted_).count();
  std::fprintf(stderr, "\r\033[K[%ld read, %ld failed, %s in] %s", totals_.messagesIn.load(), totals_.failed.load(),
               humanBytes(totals_.bytesIn.load()).c_str(), current_.c_str());
  if (!current_.empty() && seconds >= 1) std::fprintf(stderr, " (%.0f s)", seconds);
  std::fflush(stderr);
}

void Progress::set(std::string current, bool newStep) {
  if (!shown_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (newStep) stepStarted_ = now;
  current_ = printable(current); // file names can hold escape sequences
  drawLocked(now);
}

void Progress::reading(const std::filesystem::path &input, size_t done, size_t size) {
  if (!shown_) return; // not a terminal: no text to build per message
  set(input.filename().string() + ": reading " + humanBytes(static_cast<long long>(done)) +
          (size > 0 ? " of " + humanBytes(static_cast<long long>(size)) : std::string()),
      false);
}

void Progress::evaluating(const std::string &label, size_t bytes) {
  if (!shown_) return; // not a terminal: no path made per message
  set(std::filesystem::path(label).filename().string() + ": through the flow, " + humanBytes(static_cast<long long>(bytes)), true);
}

void Progress::finished() { set("", true); }

void Progress::clear() {
  if (!shown_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!drawn_) return;
  drawn_ = false;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
}

void printSummary(FILE *out, const Totals &t, double seconds, const Flow &flow) {
  const long long in = t.bytesIn.load();
  const long long outBytes = t.bytesOut.load();
  std::fprintf(out, "summary\n");
  std::fprintf(out, "  messages   %ld in, %ld out, %ld failed\n", t.messagesIn.load(), t.messagesOut.load(), t.failed.load());
  std::fprintf(out, "  bytes      %s in, %s out", humanBytes(in).c_str(), humanBytes(outBytes).c_str());
  if (outBytes > 0) std::fprintf(out, " (ratio %.2f)", static_cast<double>(in) / static_cast<double>(outBytes));
  std::fprintf(out, "\n  time       %.3f s, %s/s\n", seconds,
               humanBytes(seconds > 0 ? static_cast<long long>(static_cast<double>(in) / seconds) : 0).c_str());
  for (const auto &node : flow.nodes()) {
    const long long sent = node->bytesOut.load();
    std::fprintf(out, "  node %-10s %-10s %ld sent on, %s", node->name.c_str(), node->className.c_str(), node->messagesOut.load(),
                 humanBytes(sent).c_str());
    if (sent > 0 && in > 0) std::fprintf(out, " (%.1f%% of the input)", 100.0 * static_cast<double>(sent) / static_cast<double>(in));
    std::fprintf(out, "\n");
  }
}

nlohmann::json summaryFields(const Totals &t, double seconds, const Flow &flow) {
  const long long in = t.bytesIn.load();
  const long long out = t.bytesOut.load();
  nlohmann::json nodes = nlohmann::json::array();
  for (const auto &node : flow.nodes())
    nodes.push_back({{"name", node->name}, {"class", node->className}, {"sent_on", node->messagesOut.load()}, {"bytes", node->bytesOut.load()}});
  nlohmann::json fields = {{"messages", {{"in", t.messagesIn.load()}, {"out", t.messagesOut.load()}, {"failed", t.failed.load()}}},
                           {"bytes", {{"in", in}, {"out", out}}},
                           {"seconds", seconds},
                           {"nodes", nodes}};
  if (out > 0) fields["ratio"] = static_cast<double>(in) / static_cast<double>(out);
  return fields;
}

} // namespace flowhost
