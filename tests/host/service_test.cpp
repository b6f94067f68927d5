// What a service shows and takes: the metrics text, the metrics address and its endpoint under hostile
// clients, and the run options a flow file carries.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "flow/flow_file.hpp"
#include "histogram.hpp"
#include "service/metrics.hpp"
#include "service/metrics_server.hpp"

namespace flowhost {
namespace {

TEST(Metrics, HistogramsAreCumulativeAndLabelsEscaped) {
  kiv::Histogram histogram{1, 2.5};
  for (const double value : {0.5, 1.0, 2.0, 7.0}) histogram.observe(value);
  EXPECT_EQ(histogram.text("h", "node=\"n\""), "h_bucket{node=\"n\",le=\"1\"} 2\n"
                                                "h_bucket{node=\"n\",le=\"2.5\"} 3\n"
                                                "h_bucket{node=\"n\",le=\"+Inf\"} 4\n"
                                                "h_sum{node=\"n\"} 10.5\n"
                                                "h_count{node=\"n\"} 4\n");
  EXPECT_EQ(labelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(Metrics, AddressesDefaultToLoopbackAndBadOnesAreNamed) {
  EXPECT_EQ(parseMetricsAddress(":9464").host, "127.0.0.1");
  EXPECT_EQ(parseMetricsAddress(":9464").port, 9464);
  EXPECT_EQ(parseMetricsAddress("0.0.0.0:1").host, "0.0.0.0");
  EXPECT_EQ(parseMetricsAddress("[::1]:80").host, "::1");
  for (const char *bad : {"9464", ":", ":x", ":65536", "h:-1"}) EXPECT_THROW(parseMetricsAddress(bad), std::invalid_argument) << bad;
}

// A client of the metrics port: connected to loopback, answers read with a limit of `seconds`.
struct Client {
  int fd = -1;
  explicit Client(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  Client(const Client &) = delete;
  Client(Client &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
  void send(std::string_view text) const { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // What the server sent until it closed (`closed` set), or until `seconds` passed.
  std::string answer(int seconds, bool *closed = nullptr) const {
    timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<size_t>(n));
    if (closed != nullptr) *closed = n == 0;
    return got;
  }
};

TEST(MetricsServer, HealthAnswersWhateverOtherClientsDo) {
  MetricsServer server({"127.0.0.1", 0}, [] { return std::string("flowhost_up 1\n"); }, [] { return std::string("holding messages: full"); });
  const int port = server.port();
  const auto ask = [port](std::string_view request) {
    Client client(port);
    client.send(request);
    return client.answer(10);
  };
  EXPECT_EQ(ask("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const std::string ready = ask("GET /readyz?verbose HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ready.rfind("HTTP/1.1 503 ", 0), 0u) << ready;
  EXPECT_NE(ready.find("\r\n\r\nholding messages: full\n"), std::string::npos) << ready;
  EXPECT_NE(ask("GET /metrics HTTP/1.1\r\n\r\n").find("\r\n\r\nflowhost_up 1\n"), std::string::npos);
  const std::string head = ask("HEAD /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 14\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "HEAD sends no body";
  for (const auto &[request, status] : std::vector<std::pair<std::string, std::string>>{
           {"POST /healthz HTTP/1.1\r\n\r\n", "405"}, {"GET /nothing HTTP/1.1\r\n\r\n", "404"}, {"junk\r\n\r\n", "400"},
           {"GET /healthz HTTP/1.1\r\n" + std::string(10000, 'x'), "431"}})
    EXPECT_EQ(ask(request).substr(0, 12), "HTTP/1.1 " + status) << request.substr(0, 40);

  // 300 clients that connect and say nothing, 10 that send a header line every 100 ms and never end.
  std::vector<Client> idle;
  for (int i = 0; i < 300; ++i) idle.emplace_back(port);
  std::atomic<bool> done{false};
  std::thread slow([&] {
    std::vector<Client> clients;
    for (int i = 0; i < 10; ++i) clients.emplace_back(port).send("GET /healthz HTTP/1.1\r\n");
    while (!done) {
      for (const Client &client : clients) client.send("X-Slow: 1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto asked = std::chrono::steady_clock::now();
  const std::string health = ask("GET /healthz HTTP/1.1\r\n\r\n");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  done = true;
  slow.join();
  EXPECT_EQ(health.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "no answer within 10 s under 300 idle and 10 slow clients";
  std::printf("/healthz answered in %.3f s under 300 idle and 10 slow clients\n", seconds);
  // A client that never finishes its request is dropped, not kept: the server closes on it.
  Client trickle(port);
  trickle.send("GET /healthz HTTP/1.1\r\n");
  bool closed = false;
  EXPECT_EQ(trickle.answer(10, &closed), "");
  EXPECT_TRUE(closed) << "a request that never ends was kept open for 10 s";
}

TEST(FlowFileRun, OptionsAreTakenAndWhatCannotBeIsRefused) {
  const std::string nodes = R"("plugins": ["p.lil"], "nodes": [{"name": "n", "class": "PackNode"}])";
  const FlowDescription flow = parseFlowFile(
      R"({"run": {"from": "amqp://h", "fromQueue": "q", "threads": 3, "retry": 2.5, "untilIdle": 0, "passwordFile": "pw"}, )" + nodes + "}",
      "f.json");
  EXPECT_EQ(flow.run.from.addresses, std::vector<std::string>{"amqp://h"});
  const FlowDescription cluster = parseFlowFile(R"({"run": {"to": ["amqp://a", "amqp://b:5673"]}, )" + nodes + "}", "f.json");
  EXPECT_EQ(cluster.run.to.addresses, (std::vector<std::string>{"amqp://a", "amqp://b:5673"}));
  EXPECT_EQ(flow.run.from.values, (std::map<std::string, std::string>{{"queue", "q"}, {"untilIdle", "0"}})) << "the queue's options at the top of run";
  EXPECT_EQ(flow.run.from.origins.at("queue"), "f.json: \"run\": \"fromQueue\"");
  EXPECT_EQ(flow.run.threads, 3);
  EXPECT_EQ(flow.run.retry, 2.5);
  EXPECT_EQ(flow.run.passwordFile, "pw");
  // An end as an object: its address and its own options, as text for the end to read.
  const FlowDescription object = parseFlowFile(
      R"({"run": {"from": {"address": ["amqp://a", "amqp://b"], "queue": "q", "prefetch": 8, "untilIdle": 2.5}, "output": "out"}, )" + nodes + "}",
      "f.json");
  EXPECT_EQ(object.run.from.addresses, (std::vector<std::string>{"amqp://a", "amqp://b"}));
  EXPECT_EQ(object.run.from.values, (std::map<std::string, std::string>{{"prefetch", "8"}, {"queue", "q"}, {"untilIdle", "2.5"}}));
  EXPECT_EQ(object.run.from.origins.at("prefetch"), "f.json: \"run\": \"from\": \"prefetch\"");
  EXPECT_EQ(object.run.to.addresses, std::vector<std::string>{"out"}) << "the output folder is the files end's address";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"("run": [], )", "must be an object"},
      {R"("run": {"threads": 0}, )", "threads"},
      {R"("run": {"threads": 2.5}, )", "threads"},
      {R"("run": {"retry": -1}, )", "seconds"},
      {R"("run": {"from": 5}, )", "an address or a list of addresses"},
      {R"("run": {"to": []}, )", "not an empty list"},
      {R"("run": {"to": ["amqp://a", 1]}, )", "an address or a list of addresses"},
      {R"("run": {"password": "x"}, )", "not an option"},
      {R"("run": {"from": {"queue": "q"}}, )", "needs an \"address\""},
      {R"("run": {"from": {"address": "amqp://h", "queue": ["q"]}}, )", "a string, a number or true/false"},
      {R"("run": {"to": "amqp://h", "output": "out"}, )", "both say where"},
  };
  try {
    parseFlowFile(R"({"run": {"retry": 1e400}, )" + nodes + "}", "f.json");
    ADD_FAILURE() << "1e400 was taken";
  } catch (const FlowError &e) {
    EXPECT_NE(std::string(e.what()).find("f.json holds a number out of range"), std::string::npos) << e.what();
  }
  for (const auto &[run, reason] : bad) {
    try {
      parseFlowFile("{" + run + nodes + "}", "f.json");
      ADD_FAILURE() << run << " was taken";
    } catch (const FlowError &e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << run << ": " << e.what();
    }
  }
}

} // namespace
} // namespace flowhost
