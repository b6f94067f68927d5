#include "running/log_lines.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "running/report.hpp"

namespace flowhost {
namespace {

std::atomic<LogFormat> format{LogFormat::Text};

std::string now() {
  const auto clock = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(clock);
  const long millis = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.time_since_epoch()).count() % 1000);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[40];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03ldZ", millis);
  return text;
}

} // namespace

LogFormat logFormatNamed(const std::string &name) {
  if (name == "text") return LogFormat::Text;
  if (name == "json") return LogFormat::Json;
  throw std::invalid_argument("the log format is text or json, not " + name);
}

void setLogFormat(LogFormat chosen) { format = chosen; }
LogFormat logFormat() { return format; }

void logLine(const char *level, const char *event, const std::string &message, const LogDetails *details, bool verbose) {
  if (format == LogFormat::Text) {
    std::fprintf(stderr, "flowhost: %s\n%s", printable(message).c_str(),
                 verbose && details != nullptr ? printable(details->verbose, true).c_str() : "");
    return;
  }
  nlohmann::json line = {{"time", now()}, {"level", level}, {"event", event}, {"message", message}};
  if (details != nullptr) {
    if (!details->subject.empty()) line["subject"] = details->subject;
    if (details->number >= 0) line["number"] = details->number;
    if (!details->catalogueText.empty()) line["catalogueText"] = details->catalogueText;
    if (!details->traceText.empty()) line["traceText"] = details->traceText;
    if (!details->inserts.empty()) line["inserts"] = details->inserts;
    if (!details->origin.empty()) line["origin"] = details->origin;
  }
  // Bytes from messages that are not UTF-8 are replaced rather than failing the line.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(stderr, "%s\n", text.c_str());
}

} // namespace flowhost
