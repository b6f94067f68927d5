// Queue addresses as --from and --to take them.
#include <gtest/gtest.h>

#include "queues/amqp_address.hpp"

namespace flowhost {
namespace {

TEST(AmqpAddress, PartsArePercentDecodedAndDefaulted) {
  struct Case {
    const char *text;
    const char *user, *password, *host;
    int port;
    const char *queue;
  };
  const std::vector<Case> cases = {
      {"amqp://localhost/orders", "guest", "guest", "localhost", 5672, "orders"},
      {"amqp://bob:s%40cret@10.0.0.1:5673/in%2Fbox", "bob", "s@cret", "10.0.0.1", 5673, "in/box"},
      {"amqp://alice@host:1/q", "alice", "", "host", 1, "q"},
  };
  for (const Case &c : cases) {
    const AmqpAddress a = parseAmqpAddress(c.text);
    EXPECT_EQ(a.user, c.user) << c.text;
    EXPECT_EQ(a.password, c.password) << c.text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.queue, c.queue) << c.text;
    std::string shown = ":"; // built by appending: GCC 12 warns falsely (-Wrestrict) on "..." + std::string at -O3
    shown += c.password;
    shown += "@";
    EXPECT_EQ(a.text().find(shown), std::string::npos) << "the password shows: " << a.text();
  }
}

TEST(AmqpAddress, WhatIsWrongIsNamed) {
  const std::vector<std::pair<const char *, const char *>> cases = {
      {"http://host/q", "amqp://"}, {"amqp://host", "no queue in"}, {"amqp://host/", "no queue in"},
      {"amqp://h:99999/q", "bad port"}, {"amqp://h:0/q", "bad port"}, {"amqp://h:x/q", "bad port"},
      {"amqp://h/%zz", "%"},        {"amqp:///q", "no host in"},
  };
  for (const auto &[text, reason] : cases) {
    try {
      parseAmqpAddress(text);
      ADD_FAILURE() << text << " was taken";
    } catch (const AddressError &e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << text << ": " << e.what();
    }
  }
}

} // namespace
} // namespace flowhost
