// amqp://[USER[:PASS]@]HOST[:PORT]/QUEUE, as --from and --to take it. The default virtual host is used;
// user, password and queue may be percent-encoded.
#pragma once

#include <stdexcept>
#include <string>

namespace flowhost {

struct AmqpAddress {
  std::string user = "guest";
  std::string password = "guest";
  std::string host;
  int port = 5672;
  std::string queue;

  // Host, port and user: where a connection goes, without the queue or the password.
  std::string server() const { return user + "@" + host + ":" + std::to_string(port); }
  std::string text() const { return "amqp://" + server() + "/" + queue; }
};

struct AddressError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool isAmqpAddress(const std::string &text);
// Throws AddressError naming what is wrong.
AmqpAddress parseAmqpAddress(const std::string &text);

} // namespace flowhost
