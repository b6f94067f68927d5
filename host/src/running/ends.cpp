/*
 * Keeps the process-wide list of end kinds and chooses, from an end's addresses, the single kind
 * that takes their scheme, treating anything without a well-formed scheme as a path of kind
 * "file". Typed readers turn an end's string settings into flags, bounded whole numbers and
 * seconds, and refuse bad values with the setting's origin. A scheme belongs to whichever kind
 * registered it last, and withoutSecrets passes text through the masking of every kind.
 */
#include "running/ends.hpp"

#include <filesystem>

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace flowhost {
namespace {

// Built on first use, so it is ready whichever caller reaches it first.
std::vector<EndKind> &ends() {
  static std::vector<EndKind> kinds;
  return kinds;
}

} // namespace

const std::string *EndSettings::value(const std::string &key) const {
  const auto found = values.find(key);
  return found == values.end() ? nullptr : &found->second;
}

std::string EndSettings::origin(const std::string &key) const {
  const auto found = origins.find(key);
  // Without a recorded origin the key itself names the setting in messages.
  return found == origins.end() ? key : found->second;
}

bool EndSettings::switchOn(const std::string &key) const {
  const std::string *given = value(key);
  // Only the exact text "true" switches on; "yes", "1" or "TRUE" leave it off.
  return given != nullptr && *given == "true";
}

long EndSettings::wholeNumber(const std::string &key, long least, long most, long otherwise) const {
  const std::string *given = value(key);
  if (given == nullptr) return otherwise;
  // errno is cleared so that ERANGE can only come from this strtol. strtol skips leading spaces,
  // so " 5" is taken, while "5x" (stopped early), "" and a value outside [least, most] are
  // refused.
  errno = 0;
  char *end = nullptr;
  const long number = std::strtol(given->c_str(), &end, 10);
  if (given->empty() || *end != '\0' || errno != 0 || number < least || number > most)
    throw EndError(origin(key) + " must be a whole number from " + std::to_string(least) + " to " + std::to_string(most) + ", not " + *given);
  return number;
}

double EndSettings::seconds(const std::string &key, double otherwise) const {
  const std::string *given = value(key);
  if (given == nullptr) return otherwise;
  char *end = nullptr;
  const double number = std::strtod(given->c_str(), &end);
  // strtod also reads forms such as "1e3" or hexadecimal; "inf" and "nan" fail isfinite, and a
  // negative value or one above 1e9 is refused.
  if (given->empty() || *end != '\0' || !std::isfinite(number) || number < 0 || number > 1e9)
    throw EndError(origin(key) + " must be a number of seconds, not " + *given);
  return number;
}

void registerEnd(EndKind kind) {
  auto &kinds = ends();
  // A later registration takes its schemes away from earlier kinds: if A took amqp and amqps and B
  // then takes amqp, A keeps only amqps. A kind left with no scheme stays in the list.
  for (EndKind &known : kinds)
    for (const std::string &scheme : kind.schemes) std::erase(known.schemes, scheme);
  kinds.push_back(std::move(kind));
}

const std::vector<EndKind> &registeredEnds() { return ends(); }

std::string runName() {
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  // A UTC stamp followed by the process id, so two processes started in the same second still
  // differ.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", std::gmtime(&now)); // called before the run's threads start
  return std::string(stamp) + "-" + std::to_string(getpid());
}

std::string schemeOf(const std::string &address) {
  const size_t colon = address.find("://");
  // No "://" or nothing before it means a path: "C:\x" and "://x" are both "file".
  if (colon == std::string::npos || colon == 0) return "file";
  for (size_t i = 0; i < colon; ++i) {
    const char c = address[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return "file";
  }
  std::string scheme = address.substr(0, colon);
  for (char &c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme;
}

std::string withoutSecrets(std::string text) {
  for (const EndKind &kind : ends())
    if (kind.withoutSecrets) text = kind.withoutSecrets(text);
  return text;
}

namespace {

// "amqp:/host" or "nats:host" would be taken for a path that does not exist: a scheme of an end before a
// colon, with fewer than two slashes after it, is a mistyped address.
void checkNotAMistypedAddress(const std::string &address) {
  const size_t colon = address.find(':');
  if (colon == std::string::npos || colon == 0 || address.compare(colon, 3, "://") == 0) return;
  std::string scheme = address.substr(0, colon);
  for (char &c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  bool known = false;
  for (const EndKind &kind : ends())
    for (const std::string &taken : kind.schemes) known = known || (taken == scheme && taken != "file");
  std::error_code error;
  // A scheme no end takes, such as the drive "c" of "c:/x", or a path that does exist, is left as
  // a path.
  if (!known || std::filesystem::exists(address, error)) return;
  size_t rest = colon + 1;
  while (rest < address.size() && address[rest] == '/') ++rest;
  // Shown only as the address it would be, so that a password in it is masked as in any address.
  throw EndError("an address with fewer than two slashes after " + scheme + ": is no file, and reads as a mistyped address: did you mean " +
                 withoutSecrets(scheme + "://" + address.substr(rest)) + "?");
}

} // namespace

const EndKind &endFor(const std::vector<std::string> &addresses) {
  const EndKind *chosen = nullptr;
  for (const std::string &address : addresses) {
    const std::string scheme = schemeOf(address);
    const EndKind *kind = nullptr;
    for (const EndKind &known : ends())
      for (const std::string &taken : known.schemes)
        if (taken == scheme) kind = &known;
    if (kind == nullptr) {
      std::string schemes;
      for (const EndKind &known : ends())
        for (const std::string &taken : known.schemes)
          if (taken != "file") schemes += (schemes.empty() ? "" : ", ") + taken + "://";
      throw EndError("no end of this flowhost takes " + scheme + ":// addresses; it takes " + schemes +
                     " and paths of files and folders");
    }
    if (scheme == "file") checkNotAMistypedAddress(address);
    // Mixing schemes of one kind, such as amqp and amqps, is allowed; only different kinds are
    // refused.
    if (chosen != nullptr && chosen != kind) throw EndError("the addresses of one end are all of one kind: " + chosen->name + " or " + kind->name);
    chosen = kind;
  }
  // An empty list of addresses never chose a kind.
  if (chosen == nullptr) throw EndError("an end needs an address");
  return *chosen;
}

} // namespace flowhost
