#include "service/metrics_server.hpp"

#include <httplib.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace flowhost {
namespace {

// Few connections at once, each with little time to ask: whatever clients do to the metrics port, it
// holds at most kWorkers + kWaiting descriptors. When all are taken, accepting waits, and further
// connections wait in the kernel's backlog, not in the process's descriptor table (which the flow needs).
constexpr size_t kWorkers = 2;
constexpr size_t kWaiting = 6;
constexpr int kReadSeconds = 2; // a client that sends nothing for this long is dropped

class BoundedQueue : public httplib::TaskQueue {
public:
  BoundedQueue() {
    for (size_t i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
  }
  void enqueue(std::function<void()> job) override {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return jobs_.size() < kWaiting || stopping_; });
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    for (std::thread &worker : workers_) worker.join();
  }

private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return; // stopping, and nothing left to close
        job = std::move(jobs_.front());
        jobs_.pop_front();
        room_.notify_one();
      }
      job(); // answers and closes its connection
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

} // namespace

MetricsAddress parseMetricsAddress(const std::string &text) {
  MetricsAddress address;
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("--metrics takes HOST:PORT or :PORT, not " + text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty()) address.host = host;
  const std::string port = text.substr(colon + 1);
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || address.port < 0 || address.port > 65535)
    throw std::invalid_argument("bad port in --metrics " + text);
  return address;
}

struct MetricsServer::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;
};

MetricsServer::MetricsServer(const MetricsAddress &address, std::function<std::string()> metrics, std::function<std::string()> notReady)
    : state_(std::make_unique<State>()) {
  httplib::Server &server = state_->server;
  server.new_task_queue = [] { return new BoundedQueue(); };
  server.set_read_timeout(kReadSeconds, 0);
  server.set_write_timeout(kReadSeconds, 0);
  server.set_keep_alive_timeout(kReadSeconds);
  server.Get("/metrics", [metrics](const httplib::Request &, httplib::Response &response) {
    response.set_content(metrics(), "text/plain; version=0.0.4; charset=utf-8");
  });
  server.Get("/healthz", [](const httplib::Request &, httplib::Response &response) { response.set_content("ok\n", "text/plain"); });
  server.Get("/readyz", [notReady](const httplib::Request &, httplib::Response &response) {
    const std::string why = notReady();
    response.status = why.empty() ? 200 : 503;
    response.set_content(why.empty() ? "ready\n" : why + "\n", "text/plain; charset=utf-8");
  });
  if (address.port == 0) {
    state_->port = server.bind_to_any_port(address.host);
    if (state_->port < 0) throw std::runtime_error("cannot serve metrics on " + address.host);
  } else {
    if (!server.bind_to_port(address.host, address.port))
      throw std::runtime_error("cannot serve metrics on " + address.host + ":" + std::to_string(address.port));
    state_->port = address.port;
  }
  state_->thread = std::thread([this] { state_->server.listen_after_bind(); });
}

MetricsServer::~MetricsServer() {
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int MetricsServer::port() const { return state_->port; }

} // namespace flowhost
