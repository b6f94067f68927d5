// Server addresses as --from and --to take them: the standard AMQP URI.
#include <gtest/gtest.h>

#include "queues/amqp_address.hpp"

namespace flowhost {
namespace {

TEST(AmqpAddress, PartsArePercentDecodedAndDefaulted) {
  struct Case {
    const char *text;
    bool tls;
    const char *user, *password, *host;
    int port;
    const char *vhost;
  };
  const std::vector<Case> cases = {
      {"amqp://localhost", false, "guest", "guest", "localhost", 5672, "/"},
      {"amqps://localhost", true, "guest", "guest", "localhost", 5671, "/"},
      {"amqp://bob:s%40cret@10.0.0.1:5673/%2f", false, "bob", "s@cret", "10.0.0.1", 5673, "/"},
      {"amqp://alice@host:1/orders%2Fweb", false, "alice", "", "host", 1, "orders/web"},
      {"amqp://[::1]:5674/v", false, "guest", "guest", "::1", 5674, "v"},
      {"amqps://u:p@[fe80::1%25eth0]", true, "u", "p", "fe80::1%eth0", 5671, "/"},
  };
  for (const Case &c : cases) {
    const AmqpAddress a = parseAmqpAddress(c.text);
    EXPECT_EQ(a.tls, c.tls) << c.text;
    EXPECT_EQ(a.user, c.user) << c.text;
    EXPECT_EQ(a.password, c.password) << c.text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.vhost, c.vhost) << c.text;
    if (!std::string(c.password).empty()) {
      std::string shown = ":"; // built by appending: GCC 12 warns falsely (-Wrestrict) on "..." + std::string at -O3
      shown += c.password;
      EXPECT_EQ(a.server().find(shown), std::string::npos) << "the password shows: " << a.server();
    }
  }
}

TEST(AmqpAddress, QueryParametersAreTaken) {
  const AmqpAddress a = parseAmqpAddress("amqps://h/v?heartbeat=5&connection_timeout=2500&channel_max=9&cacertfile=%2Fetc%2Fca.pem"
                                         "&certfile=c.pem&keyfile=k.pem&verify=verify_none&server_name_indication=h");
  EXPECT_EQ(a.heartbeatSeconds, 5);
  EXPECT_EQ(a.connectionTimeoutMilliseconds, 2500);
  EXPECT_EQ(a.channelMax, 9);
  EXPECT_EQ(a.caCertFile, "/etc/ca.pem");
  EXPECT_EQ(a.certFile, "c.pem");
  EXPECT_EQ(a.keyFile, "k.pem");
  EXPECT_FALSE(a.verifyPeer);
  EXPECT_EQ(a.serverNameIndication, "h");
  const AmqpAddress plain = parseAmqpAddress("amqp://h");
  EXPECT_EQ(plain.heartbeatSeconds, 10) << "heartbeats are on by default";
  EXPECT_TRUE(parseAmqpAddress("amqps://h").verifyPeer) << "peers are verified by default";
}

TEST(AmqpAddress, WhatIsWrongIsNamedAndThePasswordNeverShown) {
  const std::vector<std::pair<std::string, const char *>> cases = {
      {"http://host", "amqp://"},
      {"amqp://h:99999", "bad port"},
      {"amqp://h:0", "bad port"},
      {"amqp://h:x", "bad port"},
      {"amqp://h:", "bad port"},
      {"amqp://h/%zz", "%"},
      {"amqp:///v", "no host in"},
      {"amqp://[::1", "\"]\""},
      {"amqp://h/vhost/queue", "%2f"},
      {"amqp://h/", "empty virtual host"},
      {"amqp://h?heartbeat=-1", "heartbeat"},
      {"amqp://h?heartbeat=10x", "heartbeat"},
      {"amqp://h?bogus=1", "unknown query parameter"},
      {"amqp://h?cacertfile=x", "goes with amqps://"},
      {"amqps://h?verify=maybe", "verify_peer or verify_none"},
      {"amqps://h?certfile=c.pem", "go together"},
      {std::string("amqp://h/v\0q", 12), "NUL"},
      // A decoded NUL would cut what follows where C strings carry it: guest%00wrong would log in as guest.
      {"amqp://guest:guest%00wrong@h", "%00"},
      {"amqp://gu%00est@h", "%00"},
      {"amqp://h/%2f%00other", "%00"},
      {"amqp://127.0.0.1%00.evil.example", "%00"},
      {"amqp://a:5672,b:5672", "once for each"},
  };
  for (const auto &[text, reason] : cases) {
    const size_t authority = text.find("://") + 3;
    std::string withPassword = text.substr(0, authority);
    withPassword += "u:SeCrEt@";
    withPassword += text.substr(authority);
    for (const std::string &tried : {text, text.rfind("amqp", 0) == 0 ? withPassword : text}) {
      try {
        parseAmqpAddress(tried);
        ADD_FAILURE() << tried << " was taken";
      } catch (const AddressError &e) {
        EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << tried << ": " << e.what();
        EXPECT_EQ(std::string(e.what()).find("SeCrEt"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(AmqpAddress, PasswordsAreHiddenInAnyText) {
  EXPECT_EQ(withoutPassword("--from=amqp://u:pw@h:1/v and amqps://x:y%40z@[::1]/"), "--from=amqp://u:****@h:1/v and amqps://x:****@[::1]/");
  EXPECT_EQ(withoutPassword("amqp://u@h/v?x=a:b@c"), "amqp://u@h/v?x=a:b@c") << "no password: nothing to hide";
  EXPECT_EQ(withoutPassword("plain text"), "plain text");
  // Passwords holding what would end an authority, unencoded: still hidden, whole.
  for (const char *password : {"Sekr/t9", "Sekr?t9", "Sekr#t9", "Sekr t9", "a@b/c", "x:y"}) {
    const std::string shown = withoutPassword(std::string("bad port in amqp://svc:") + password + "@127.0.0.1:1 (a whole number)");
    EXPECT_EQ(shown, "bad port in amqp://svc:****@127.0.0.1:1 (a whole number)") << password;
  }
}

TEST(AmqpAddress, QueueNamesAreChecked) {
  EXPECT_NO_THROW(checkQueueName("orders.in", "q"));
  for (const std::string &bad : {std::string(), std::string(256, 'q'), std::string("a\0b", 3)})
    EXPECT_THROW(checkQueueName(bad, "q"), AddressError) << bad.size();
}

} // namespace
} // namespace flowhost
