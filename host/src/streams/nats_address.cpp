/*
 * Parses and checks the NATS text the command line gives: server addresses, publish subjects,
 * stream names and subject patterns. parseNatsAddress splits an address into scheme, optional
 * login, host and port. Every error it throws shows the input only after withoutNatsSecrets has
 * masked the login. parseNatsAddresses runs it over a list and fills a shared password into
 * entries that name a user alone. checkSubject and checkStreamName throw NatsAddressError on names
 * they refuse, and subjectMatches tests a concrete subject against a pattern with * and >. The
 * functions share no state.
 */
#include "streams/nats_address.hpp"

#include <utf8.h>

#include <algorithm>
#include <cstdlib>

namespace flowhost {
namespace {

// Appended to most parse errors so that the message also shows the accepted shape.
constexpr const char *kForm = " (nats://[USER:PASSWORD@]HOST[:PORT] or tls://...)";

size_t schemeLength(const std::string &text, size_t at) {
  if (text.compare(at, 7, "nats://") == 0) return 7;
  if (text.compare(at, 6, "tls://") == 0) return 6;
  return 0;
}

// Visible ASCII only: space (0x20), DEL (0x7f), control bytes and every byte from 0x80 up fail.
bool printable(unsigned char c) { return c > 0x20 && c < 0x7f; }

} // namespace

std::string NatsAddress::server() const { return std::string(tls ? "tls://" : "nats://") + host + ":" + std::to_string(port); }

bool isNatsAddress(const std::string &text) { return schemeLength(text, 0) > 0; }

NatsAddress parseNatsAddress(const std::string &text) {
  // Made before any check so that each error below shows the address with its password or token
  // masked.
  const std::string shown = withoutNatsSecrets(text);
  const size_t scheme = schemeLength(text, 0);
  if (scheme == 0) throw NatsAddressError("not a nats:// or tls:// address: " + shown + kForm);
  NatsAddress address;
  address.tls = scheme == 6;
  std::string authority = text.substr(scheme);
  if (!authority.empty() && authority.back() == '/') authority.pop_back();
  if (authority.find_first_of("/?#") != std::string::npos)
    throw NatsAddressError("a path or query in " + shown + ": streams and subjects go apart (--from-stream, --to-subject)" + kForm);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string login = authority.substr(0, at);
    const size_t colon = login.find(':');
    address.user = login.substr(0, colon);
    address.userGiven = true;
    if (colon != std::string::npos) {
      address.password = login.substr(colon + 1);
      address.passwordGiven = true;
    }
    if (address.user.empty()) throw NatsAddressError("an empty user or token in " + shown + kForm);
    authority = authority.substr(at + 1);
  }
  // Checked only after the login is cut off, so a password may hold spaces or control characters.
  for (const char c : authority)
    if (!printable(static_cast<unsigned char>(c))) throw NatsAddressError("a space or control character in the host of " + shown + kForm);
  std::string port;
  // A bracketed host keeps its brackets ("[::1]") and its port must follow "]". Without brackets
  // the first colon splits host from port, so an unbracketed "::1" leaves an empty host and fails
  // below.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) throw NatsAddressError("an IPv6 host without its closing bracket in " + shown + kForm);
    address.host = authority.substr(0, close + 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') throw NatsAddressError("text after the host of " + shown + kForm);
      port = rest.substr(1);
      if (port.empty()) throw NatsAddressError("an empty port in " + shown + kForm);
    }
  } else {
    const size_t colon = authority.find(':');
    address.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) throw NatsAddressError("an empty port in " + shown + kForm);
    }
  }
  if (address.host.empty() || address.host == "[]") throw NatsAddressError("no host in " + shown + kForm);
  if (!port.empty()) {
    // At most five digits keeps atoi within int. "0" or "70000" pass this test and fail the range
    // test below. With no port given, the struct's 4222 stands.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw NatsAddressError("the port of " + shown + " is not a number from 1 to 65535");
    address.port = std::atoi(port.c_str());
    if (address.port < 1 || address.port > 65535) throw NatsAddressError("the port of " + shown + " is not a number from 1 to 65535");
  }
  return address;
}

std::string withoutNatsSecrets(const std::string &text) {
  // What an address's login is runs from its scheme to the last "@" before the next address, as the
  // parser reads it (a password may hold a space or a comma): a little more hidden in an odd text is the
  // safe side.
  std::string out = text;
  // Every position is tried for a scheme, so each of several addresses in one text is masked.
  for (size_t start = 0; start < out.size(); ++start) {
    const size_t scheme = schemeLength(out, start);
    if (scheme == 0) continue;
    const size_t from = start + scheme;
    size_t end = from;
    while (end < out.size() && schemeLength(out, end) == 0) ++end;
    // The last "@" before the next address. An "@" found before this scheme belongs to earlier
    // text and is skipped.
    const size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < from) continue;
    const size_t colon = out.find(':', from);
    const size_t secret = colon != std::string::npos && colon < at ? colon + 1 : from;
    out.replace(secret, at - secret, "****");
    // Resumes after the mask; the loop's ++start then moves past it.
    start = secret + 4;
  }
  return out;
}

std::vector<NatsAddress> parseNatsAddresses(const std::vector<std::string> &texts, const std::string *password) {
  std::vector<NatsAddress> servers;
  for (const std::string &text : texts) {
    NatsAddress address = parseNatsAddress(text);
    // Only an address with a user and no password takes it, so a user alone then goes out as user
    // and password rather than as a token.
    if (password != nullptr && address.userGiven && !address.passwordGiven) {
      address.password = *password;
      address.passwordGiven = true;
    }
    servers.push_back(std::move(address));
  }
  return servers;
}

void checkSubject(const std::string &subject, const char *what) {
  if (subject.empty() || subject.size() > 1024) throw NatsAddressError(std::string(what) + " takes a subject of 1 to 1024 bytes");
  size_t token = 0;
  // The loop runs to i == size to close the last token. i == token catches a leading dot, a
  // trailing dot or "a..b".
  for (size_t i = 0; i <= subject.size(); ++i) {
    if (i == subject.size() || subject[i] == '.') {
      if (i == token) throw NatsAddressError(std::string(what) + ": an empty token in the subject " + subject);
      const std::string part = subject.substr(token, i - token);
      if (part == "*" || part == ">") throw NatsAddressError(std::string(what) + ": the subject " + subject + " holds a wildcard; it names where messages go");
      token = i + 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(subject[i]);
    // Bytes from 0x80 up pass here; the whole subject is checked as UTF-8 afterwards.
    if (!printable(c) && c < 0x80) throw NatsAddressError(std::string(what) + ": a space or control character in the subject");
  }
  // The server takes any UTF-8 that is not a space or a control character.
  if (!utf8::is_valid(subject.begin(), subject.end())) throw NatsAddressError(std::string(what) + ": the subject is not valid UTF-8");
}

void checkStreamName(const std::string &name, const char *what) {
  if (name.empty() || name.size() > 255) throw NatsAddressError(std::string(what) + " takes a name of 1 to 255 bytes");
  for (const char c : name)
    if (!printable(static_cast<unsigned char>(c)) || std::string_view(".*>/\\").find(c) != std::string_view::npos)
      throw NatsAddressError(std::string(what) + ": the name " + name + " holds a character that names cannot (a space, . * > / \\ or a control character)");
}

// Walks both texts token by token. "orders.*" matches "orders.eu". "orders.>" matches
// "orders.eu.new" but not "orders": the subject ends while the pattern still has a token, so pDone
// is false and the result is false.
bool subjectMatches(const std::string &pattern, const std::string &subject) {
  size_t p = 0, s = 0;
  for (;;) {
    const size_t pe = std::min(pattern.find('.', p), pattern.size());
    const size_t se = std::min(subject.find('.', s), subject.size());
    const std::string_view pt(pattern.data() + p, pe - p);
    if (pt == ">") return s < subject.size(); // one token or more left
    const std::string_view st(subject.data() + s, se - s);
    if (pt != "*" && pt != st) return false;
    const bool pDone = pe == pattern.size(), sDone = se == subject.size();
    if (pDone || sDone) return pDone && sDone;
    p = pe + 1;
    s = se + 1;
  }
}

} // namespace flowhost
