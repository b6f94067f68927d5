#include "queues/amqp_address.hpp"

#include <cctype>

namespace flowhost {
namespace {

std::string percentDecoded(const std::string &text, const std::string &whole) {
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
      throw AddressError("a % without two hex digits in " + whole);
    };
    if (i + 2 >= text.size()) throw AddressError("a % without two hex digits in " + whole);
    out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
    i += 2;
  }
  return out;
}

} // namespace

bool isAmqpAddress(const std::string &text) { return text.rfind("amqp://", 0) == 0; }

AmqpAddress parseAmqpAddress(const std::string &text) {
  if (!isAmqpAddress(text)) throw AddressError("not an amqp:// address: " + text);
  std::string rest = text.substr(7);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) throw AddressError("no queue in " + text + " (amqp://HOST[:PORT]/QUEUE)");
  AmqpAddress address;
  address.queue = percentDecoded(rest.substr(slash + 1), text);
  if (address.queue.empty()) throw AddressError("no queue in " + text + " (amqp://HOST[:PORT]/QUEUE)");
  if (address.queue.size() > 255) throw AddressError("a queue name has at most 255 bytes: " + text);
  std::string authority = rest.substr(0, slash);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string login = authority.substr(0, at);
    const size_t colon = login.find(':');
    address.user = percentDecoded(login.substr(0, colon), text);
    address.password = colon == std::string::npos ? "" : percentDecoded(login.substr(colon + 1), text);
    authority = authority.substr(at + 1);
  }
  if (const size_t colon = authority.rfind(':'); colon != std::string::npos && authority.find(']') == std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      throw AddressError("bad port in " + text);
    address.port = std::stoi(port);
    if (address.port < 1 || address.port > 65535) throw AddressError("bad port in " + text);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) throw AddressError("no host in " + text);
  address.host = authority;
  return address;
}

} // namespace flowhost
