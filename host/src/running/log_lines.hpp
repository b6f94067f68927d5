// Every line flowhost says while it runs, in one place: as text for a person (escape sequences from
// messages made harmless), or with --log-format json as one JSON object a line for a log collector
// (time, level, event, message, and for a node's exception or log entry its number, catalogue text,
// trace text, inserts, origin and the message it concerns).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace flowhost {

enum class LogFormat { Text, Json };

// "text" or "json"; throws std::invalid_argument naming what it was given.
LogFormat logFormatNamed(const std::string &name);
void setLogFormat(LogFormat format);
LogFormat logFormat();

// What a node's exception or log entry adds to a line.
struct LogDetails {
  std::string subject; // the message it concerns ("" for none)
  long long number = -1;
  std::string catalogueText;
  std::string traceText;
  std::vector<std::string> inserts;
  std::string origin;  // the file argument, line and function
  std::string verbose; // the text form's extra lines with -v
};

// One line on standard error. `level`: "error", "warning" or "info"; `event`: "failure", "log",
// "connection", "run". With the text form, `verbose` says whether the details' extra lines follow.
void logLine(const char *level, const char *event, const std::string &message, const LogDetails *details = nullptr,
             bool verbose = false);

// One JSON object of the same shape as a line (time, level, event, message) with `fields` added, on `out`:
// how a run's summary is written under --log-format json.
void logRecord(std::FILE *out, const char *level, const char *event, const std::string &message, const nlohmann::json &fields);

// The time of a line, 2026-01-31T23:59:59.123Z, into `text` (at least 25 bytes, NUL-terminated); plain
// arithmetic on the clock, so that a signal handler may call it too.
void utcTimeOf(long long seconds, long milliseconds, char *text);

} // namespace flowhost
