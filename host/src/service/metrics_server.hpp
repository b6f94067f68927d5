// The HTTP endpoint of --metrics HOST:PORT, on a thread of its own so that it answers while a long
// message is in the codec, and within its time whatever other clients do: /metrics (the Prometheus text format), /healthz (the process answers) and
// /readyz (200 while every source and sink is connected, 503 with the reason otherwise).
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace flowhost {

struct MetricsAddress {
  std::string host = "127.0.0.1";
  int port = 0;
};
// HOST:PORT, [IPv6]:PORT or :PORT (loopback); throws std::invalid_argument naming what is wrong.
MetricsAddress parseMetricsAddress(const std::string &text);

class MetricsServer {
public:
  // Binds at once (throws std::runtime_error when it cannot) and serves until destroyed.
  MetricsServer(const MetricsAddress &address, std::function<std::string()> metrics, std::function<std::string()> notReady);
  ~MetricsServer();
  MetricsServer(const MetricsServer &) = delete;
  MetricsServer &operator=(const MetricsServer &) = delete;
  int port() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace flowhost
