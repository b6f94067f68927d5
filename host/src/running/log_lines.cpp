/*
 * Writes flowhost's log lines to standard error, as plain text or as one JSON object a line,
 * according to a process-wide format that setLogFormat sets and logLine reads on each call. Each
 * JSON line's time comes from utcTimeOf, which turns epoch seconds into an ISO-8601 UTC string by
 * integer arithmetic alone, building it right to left in a stack buffer. logRecord always writes
 * JSON, to a stream it is given, and flushes it.
 */
#include "running/log_lines.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "running/report.hpp"

namespace flowhost {
namespace {

// Atomic, so a thread logging while another sets the format reads a whole value.
std::atomic<LogFormat> format{LogFormat::Text};

std::string now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  char text[32];
  // Splits the clock into whole seconds and a remainder: 1700000000123 ms gives 1700000000 s and
  // 123 ms.
  utcTimeOf(millis / 1000, static_cast<long>(millis % 1000), text);
  return text;
}

// Two digits, or more for a year, right to left ending at `end`.
char *digits(long long value, int width, char *end) {
  // Goes on past `width` while digits remain: 7 at width 2 gives "07", and the year 12345 at width
  // 4 gives all five digits.
  for (int i = 0; i < width || value > 0; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

} // namespace

void utcTimeOf(long long seconds, long milliseconds, char *text) {
  // Days since 1970 to a civil date (H. Hinnant's days_from_civil, inverted): no time zone, no locks.
  const long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const long long inDay = seconds - days * 86400;
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long dayOfEra = z - era * 146097;
  const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long mp = (5 * dayOfYear + 2) / 153;
  const long long day = dayOfYear - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 10 and 11 are January and February, which belong to the
  // next civil year (the +1 below).
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char buffer[48];
  char *end = buffer + sizeof buffer;
  *--end = 'Z';
  end = digits(milliseconds, 3, end);
  *--end = '.';
  end = digits(inDay % 60, 2, end);
  *--end = ':';
  end = digits(inDay / 60 % 60, 2, end);
  *--end = ':';
  end = digits(inDay / 3600, 2, end);
  *--end = 'T';
  end = digits(day, 2, end);
  *--end = '-';
  end = digits(month, 2, end);
  *--end = '-';
  end = digits(year, 4, end);
  // A four-digit year gives 24 characters, so `text` needs 25 bytes with the NUL; 0 s gives
  // 1970-01-01T00:00:00.000Z.
  const size_t length = static_cast<size_t>(buffer + sizeof buffer - end);
  std::memcpy(text, end, length);
  text[length] = '\0';
}

LogFormat logFormatNamed(const std::string &name) {
  if (name == "text") return LogFormat::Text;
  if (name == "json") return LogFormat::Json;
  throw std::invalid_argument("the log format is text or json, not " + name);
}

void setLogFormat(LogFormat chosen) { format = chosen; }
LogFormat logFormat() { return format; }

void logLine(const char *level, const char *event, const std::string &message, const LogDetails *details, bool verbose) {
  // The text form leaves out level and event, and adds the details' extra lines only when both
  // `verbose` and details are given.
  if (format == LogFormat::Text) {
    std::fprintf(stderr, "flowhost: %s\n%s", printable(message).c_str(),
                 verbose && details != nullptr ? printable(details->verbose, true).c_str() : "");
    return;
  }
  nlohmann::json line = {{"time", now()}, {"level", level}, {"event", event}, {"message", message}};
  if (details != nullptr) {
    if (!details->subject.empty()) line["subject"] = details->subject;
    // -1 means no number, so a number of 0 is still written.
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

void logRecord(std::FILE *out, const char *level, const char *event, const std::string &message, const nlohmann::json &fields) {
  nlohmann::json line = {{"time", now()}, {"level", level}, {"event", event}, {"message", message}};
  // A key in `fields` that is already in the line replaces it.
  line.update(fields);
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(out, "%s\n", text.c_str());
  std::fflush(out);
}

} // namespace flowhost
