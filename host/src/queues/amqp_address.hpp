// The standard AMQP URI, as every AMQP client takes it:
//   amqp[s]://[USER[:PASSWORD]@]HOST[:PORT][/VHOST][?QUERY]
// The path is the virtual host, percent-encoded (%2f for "/"; no path: the default "/"); an IPv6 host is
// written in brackets. Query parameters: heartbeat, connection_timeout, channel_max and, with amqps,
// cacertfile, certfile, keyfile, verify (verify_peer or verify_none) and server_name_indication. Queue
// names are not part of it: they are given apart, as the standard command-line tools take them.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace flowhost {

struct AmqpAddress {
  bool tls = false;
  std::string user = "guest";
  std::string password = "guest";
  bool userGiven = false; // without a user, a client certificate logs in (EXTERNAL)
  bool passwordGiven = false;
  std::string host;
  int port = 5672;
  std::string vhost = "/";
  int heartbeatSeconds = 10;         // RabbitMQ advises 5 to 20 s; 0 turns heartbeats off
  int connectionTimeoutMilliseconds = 30000; // connecting, logging in and every call of the server
  int channelMax = 0;                // 0: what the server offers
  std::string caCertFile;            // empty: the system's store
  std::string certFile;
  std::string keyFile;
  bool verifyPeer = true;
  std::string serverNameIndication; // empty: the host

  // Where a connection goes, without the password: amqp[s]://USER@HOST:PORT/VHOST.
  std::string server() const;
};

// A queue on a server, or on any of the nodes of a cluster (tried in turn).
struct QueueAt {
  std::vector<AmqpAddress> servers; // one at least
  std::string queue;
  std::string text() const;
};

struct AddressError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool isAmqpAddress(const std::string &text);
// Throws AddressError naming what is wrong (the password never shown).
AmqpAddress parseAmqpAddress(const std::string &text);
// A queue name as AMQP takes it: 1 to 255 bytes, no NUL; throws AddressError.
void checkQueueName(const std::string &name, const char *what);
// The text with the password of any amqp[s]:// address in it replaced by "****", for what is shown.
std::string withoutPassword(const std::string &text);

} // namespace flowhost
