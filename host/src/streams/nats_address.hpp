// NATS server addresses as the NATS clients take them:
//   nats://[USER:PASSWORD@ | TOKEN@]HOST[:PORT]     tls://... the same over TLS
// An IPv6 host is written in brackets; the port is 4222 when not given. The addresses of one end are the
// servers of one cluster (or one server), tried in turn by the client; a stream and its subjects are given
// apart, as the NATS tools take them.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace flowhost {

struct NatsAddress {
  bool tls = false;
  std::string user;     // or the token, when no password is given
  std::string password;
  bool userGiven = false;
  bool passwordGiven = false;
  std::string host;     // as written (an IPv6 host in brackets)
  int port = 4222;
  // Where a connection goes, without user, password or token: nats://HOST:PORT (or tls://).
  std::string server() const;
};

struct NatsAddressError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool isNatsAddress(const std::string &text);
// Throws NatsAddressError naming what is wrong (a password or token never shown).
NatsAddress parseNatsAddress(const std::string &text);
// The servers of a list of addresses; `password` (when not null) for each that names a user and no password.
std::vector<NatsAddress> parseNatsAddresses(const std::vector<std::string> &texts, const std::string *password);
// The text with the password or token of any nats:// or tls:// address in it replaced by "****".
std::string withoutNatsSecrets(const std::string &text);
// A subject to publish to, by the server's rules: tokens of UTF-8 without spaces, control characters or
// wildcards, separated by single dots, at most 1024 bytes; throws NatsAddressError naming `what`.
void checkSubject(const std::string &subject, const char *what);
// A stream or consumer name: 1 to 255 printable ASCII bytes, none of " .*>/\"; throws NatsAddressError.
void checkStreamName(const std::string &name, const char *what);
// Whether a subject a stream takes (with the wildcards * and >) takes `subject`.
bool subjectMatches(const std::string &pattern, const std::string &subject);

} // namespace flowhost
