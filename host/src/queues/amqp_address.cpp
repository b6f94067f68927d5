/*
 * Parses and prints AMQP URIs and masks their passwords. parseAmqpAddress first masks the text
 * with withoutPassword, so no error it throws shows the password. It then cuts the text from the
 * right: fragment, then query, then virtual-host path, then login, then host and port. Each part
 * is percent-decoded, and the query's keys and values go to takeQuery. server and QueueAt::text
 * print addresses back without the password.
 */
#include "queues/amqp_address.hpp"

#include <cctype>
#include <charconv>

namespace flowhost {
namespace {

constexpr const char *kForm = " (amqp[s]://[USER[:PASSWORD]@]HOST[:PORT][/VHOST][?QUERY])";

// Decodes each %XX into one byte, e.g. "v%2fx" gives "v/x". A % with fewer than two characters
// after it, or with non-hex ones, throws.
std::string percentDecoded(const std::string &text, const std::string &shown) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const auto hex = [&](char c) -> int {
      if (std::isdigit(static_cast<unsigned char>(c))) return c - '0';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      throw AddressError("a % without two hex digits in " + shown);
    };
    // For "%2" (size 2, i = 0), i + 2 is 2, which is not below the size, so it throws before
    // reading past the end.
    if (i + 2 >= text.size()) throw AddressError("a % without two hex digits in " + shown);
    const char decoded = static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
    // A NUL would silently end the user, password, host or virtual host where C strings carry them.
    if (decoded == '\0') throw AddressError("a %00 (NUL) in " + shown);
    out += decoded;
    i += 2;
  }
  return out;
}

// Rejects an empty text, a sign, spaces or trailing characters, since from_chars must consume
// every byte, and a value outside least to most. "+5" and "5s" both fail.
int wholeNumber(const std::string &text, int least, int most, const std::string &what, const std::string &shown) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < least || value > most)
    throw AddressError("bad " + what + " in " + shown + " (a whole number from " + std::to_string(least) + " to " + std::to_string(most) + ")");
  return value;
}

// Pairs are split on "&", and the key and value are decoded apart. A later duplicate key
// overwrites an earlier one, and a key without "=" gets the value "", which wholeNumber rejects.
void takeQuery(AmqpAddress &address, const std::string &query, const std::string &shown) {
  size_t start = 0;
  // The <= lets the last pair, which has no "&" after it, be read. Empty pairs, from "&&", a
  // trailing "&" or an empty query, are skipped.
  while (start <= query.size()) {
    const size_t end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    const std::string key = percentDecoded(pair.substr(0, equals), shown);
    const std::string value = equals == std::string::npos ? "" : percentDecoded(pair.substr(equals + 1), shown);
    const bool tlsOnly = key == "cacertfile" || key == "certfile" || key == "keyfile" || key == "verify" || key == "server_name_indication";
    if (tlsOnly && !address.tls) throw AddressError(key + " goes with amqps://, not amqp://: " + shown);
    if (key == "heartbeat") address.heartbeatSeconds = wholeNumber(value, 0, 65535, "heartbeat", shown);
    else if (key == "connection_timeout") address.connectionTimeoutMilliseconds = wholeNumber(value, 1, 3600000, "connection_timeout", shown);
    else if (key == "channel_max") address.channelMax = wholeNumber(value, 0, 65535, "channel_max", shown);
    else if (key == "cacertfile") address.caCertFile = value;
    else if (key == "certfile") address.certFile = value;
    else if (key == "keyfile") address.keyFile = value;
    else if (key == "server_name_indication") address.serverNameIndication = value;
    else if (key == "verify") {
      if (value != "verify_peer" && value != "verify_none") throw AddressError("verify is verify_peer or verify_none in " + shown);
      address.verifyPeer = value == "verify_peer";
    } else throw AddressError("unknown query parameter \"" + key + "\" in " + shown);
  }
  // Checked only after all pairs, so certfile and keyfile may come in either order.
  if (address.certFile.empty() != address.keyFile.empty()) throw AddressError("certfile and keyfile go together in " + shown);
}

} // namespace

std::string AmqpAddress::server() const {
  std::string text = tls ? "amqps://" : "amqp://";
  if (userGiven) text += user + "@";
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "..." + std::string at -O3.
  const bool bracketed = host.find(':') != std::string::npos;
  if (bracketed) text += '[';
  text += host;
  if (bracketed) text += ']';
  text += ':';
  text += std::to_string(port);
  text += '/';
  if (vhost != "/") text += vhost;
  return text;
}

std::string QueueAt::text() const {
  std::string text = queue;
  text += " on ";
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) text += ", ";
    text += servers[i].server();
  }
  return text;
}

bool isAmqpAddress(const std::string &text) { return text.rfind("amqp://", 0) == 0 || text.rfind("amqps://", 0) == 0; }

AmqpAddress parseAmqpAddress(const std::string &text) {
  const std::string shown = withoutPassword(text);
  if (!isAmqpAddress(text)) throw AddressError("not an amqp:// or amqps:// address: " + shown + kForm);
  if (text.find('\0') != std::string::npos) throw AddressError("a NUL in " + shown);
  AmqpAddress address;
  // Safe to index because the prefix check passed; "amqps" has "s" at index 4.
  address.tls = text[4] == 's';
  address.port = address.tls ? 5671 : 5672;
  std::string rest = text.substr(address.tls ? 8 : 7);
  // Fragment, then query, then path are cut in that order, so a "?" or "/" after "#" is ignored.
  if (const size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  std::string query;
  if (const size_t mark = rest.find('?'); mark != std::string::npos) {
    query = rest.substr(mark + 1);
    rest.resize(mark);
  }
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) {
    const std::string path = rest.substr(slash + 1);
    if (path.find('/') != std::string::npos)
      throw AddressError("the path of " + shown + " is the virtual host; write a \"/\" in it as %2f (queues go apart: --from-queue, --to-queue)");
    // "amqp://host/" names the virtual host "" (as AMQP URIs are read); nobody means that.
    if (path.empty()) throw AddressError("an empty virtual host in " + shown + "; leave the path out for the default one" + kForm);
    address.vhost = percentDecoded(path, shown);
  }
  // The login runs to the last "@", so a user or password may hold a raw "@". The password starts
  // after the login's first ":".
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string login = authority.substr(0, at);
    const size_t colon = login.find(':');
    address.user = percentDecoded(login.substr(0, colon), shown);
    address.password = colon == std::string::npos ? "" : percentDecoded(login.substr(colon + 1), shown);
    address.userGiven = true;
    address.passwordGiven = colon != std::string::npos;
    authority = authority.substr(at + 1);
  }
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) throw AddressError("an IPv6 host without its \"]\" in " + shown);
    // The bracket content is decoded, so "%25" becomes the "%" of a zone.
    address.host = percentDecoded(authority.substr(1, close - 1), shown); // a zone: [fe80::1%25eth0]
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') throw AddressError("bad host in " + shown);
    if (!after.empty()) port = after.substr(1);
    if (address.host.empty()) throw AddressError("no host in " + shown + kForm);
    if (after == ":") throw AddressError("bad port in " + shown);
  } else {
    // Without brackets the port follows the last ":"; no ":" leaves the scheme's default port,
    // 5672 or 5671.
    const size_t colon = authority.rfind(':');
    address.host = percentDecoded(authority.substr(0, colon), shown);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) throw AddressError("bad port in " + shown);
    }
  }
  if (address.host.empty()) throw AddressError("no host in " + shown + kForm);
  if (address.host.find(',') != std::string::npos)
    throw AddressError("a \",\" in the host of " + shown + "; for the nodes of a cluster, give the option once for each");
  if (!port.empty()) address.port = wholeNumber(port, 1, 65535, "port", shown);
  // The query is taken last so its TLS-only check sees tls already set.
  takeQuery(address, query, shown);
  return address;
}

void checkQueueName(const std::string &name, const char *what) {
  if (name.empty()) throw AddressError(std::string(what) + " is empty");
  // AMQP carries queue names as short strings with a one-byte length.
  if (name.size() > 255) throw AddressError(std::string(what) + " has more than 255 bytes");
  if (name.find('\0') != std::string::npos) throw AddressError(std::string(what) + " holds a NUL");
}

std::string withoutPassword(const std::string &text) {
  // A password may hold what ends an authority when it is not encoded (a "/", "?", "#" or space: a common
  // mistake), so its end is not looked for by those: it runs from the first ":" after the scheme to the
  // last "@" before the next address, since no host holds an "@". Hiding a little more than the password
  // in an odd text is the safe side; nothing is hidden when a user without a password comes first, unless
  // the address as the parser reads it has one (a user's part that holds an "@" itself: the parser ends
  // it at the authority's last "@").
  std::string out = text;
  for (size_t start = 0; (start = out.find("amqp", start)) != std::string::npos; ++start) {
    const size_t scheme = out.compare(start, 7, "amqp://") == 0 ? 7 : out.compare(start, 8, "amqps://") == 0 ? 8 : 0;
    if (scheme == 0) continue;
    const size_t colon = out.find(':', start + scheme);
    if (colon == std::string::npos) continue;
    const size_t firstAt = out.find('@', start + scheme);
    const size_t next = std::min(out.find("amqp://", start + scheme), out.find("amqps://", start + scheme));
    size_t at = std::string::npos;
    if (firstAt != std::string::npos && firstAt > colon) {
      at = out.rfind('@', next == std::string::npos ? std::string::npos : next);
    } else { // as the parser reads it: the authority ends at the first "/", "?" or "#"
      const size_t end = std::min(out.find_first_of("/?#", start + scheme), next);
      const size_t authorityAt = out.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
      // An "@" is accepted here only within the authority and after the colon, which masks a
      // password the parser would find. The case is a user part that itself holds an "@".
      if (authorityAt != std::string::npos && authorityAt > colon && authorityAt >= start + scheme) at = authorityAt;
    }
    if (at == std::string::npos || at < colon) continue;
    out.replace(colon + 1, at - colon - 1, "****");
    start = colon;
  }
  return out;
}

} // namespace flowhost
