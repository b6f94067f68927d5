#include "service/metrics_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace flowhost {
namespace {

using Clock = std::chrono::steady_clock;

// Whatever clients do to the metrics port, it answers a probe within its time: one thread serves every
// connection as its bytes come (a slow client never holds a worker), each connection has a deadline for
// its whole request and one for taking the whole answer, and there are never more than kMostConnections:
// a new one pushes out the one nearest its deadline. So the port holds few descriptors (the flow needs
// them) and idle or trickling clients cost a probe nothing.
constexpr size_t kMostConnections = 64;
constexpr auto kRequestTime = std::chrono::seconds(2); // to send the whole request head
constexpr auto kAnswerTime = std::chrono::seconds(2);  // to take the whole answer
constexpr size_t kMostRequest = 8192;                  // a request head larger than this is refused
constexpr auto kAcceptPause = std::chrono::milliseconds(100); // when the descriptor table is full

struct Connection {
  int fd = -1;
  Clock::time_point deadline;
  std::string in;
  std::string out;
  size_t sent = 0;
  bool answering = false;
};

std::string response(int status, const char *reason, std::string_view type, const std::string &body, bool head,
                     const char *extra = "") {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: ";
  text += type;
  text += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n";
  if (!head) text += body;
  return text;
}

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
  std::function<std::string()> metrics;
  std::function<std::string()> notReady;
  int listener = -1;
  int wake[2] = {-1, -1}; // written to once, to stop the thread
  int port = 0;
  std::vector<Connection> connections;
  Clock::time_point acceptFrom{};
  std::thread thread;

  ~State() {
    for (Connection &c : connections) ::close(c.fd);
    for (int fd : {listener, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  void bind(const MetricsAddress &address) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(address.port);
    const std::string where = address.host + ":" + service;
    if (const int error = ::getaddrinfo(address.host.c_str(), service.c_str(), &hints, &found); error != 0)
      throw std::runtime_error("cannot serve metrics on " + where + ": " + ::gai_strerror(error));
    int lastError = 0;
    for (const addrinfo *a = found; a != nullptr && listener < 0; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) {
        lastError = errno;
        continue;
      }
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
        listener = fd;
      } else {
        lastError = errno;
        ::close(fd);
      }
    }
    ::freeaddrinfo(found);
    if (listener < 0) throw std::runtime_error("cannot serve metrics on " + where + ": " + std::strerror(lastError));
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &size);
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error(std::string("cannot serve metrics: ") + std::strerror(errno));
  }

  std::string answer(const std::string &request) {
    const std::string_view line = std::string_view(request).substr(0, request.find_first_of("\r\n"));
    const size_t space = line.find(' ');
    const size_t second = space == std::string_view::npos ? space : line.find(' ', space + 1);
    if (second == std::string_view::npos || line.substr(second + 1).rfind("HTTP/1.", 0) != 0)
      return response(400, "Bad Request", "text/plain", "bad request\n", false);
    const std::string_view method = line.substr(0, space);
    std::string_view path = line.substr(space + 1, second - space - 1);
    path = path.substr(0, path.find('?'));
    const bool head = method == "HEAD";
    if (method != "GET" && !head) return response(405, "Method Not Allowed", "text/plain", "only GET and HEAD\n", false, "Allow: GET, HEAD\r\n");
    if (path == "/metrics") return response(200, "OK", "text/plain; version=0.0.4; charset=utf-8", metrics(), head);
    if (path == "/healthz") return response(200, "OK", "text/plain", "ok\n", head);
    if (path == "/readyz") {
      const std::string why = notReady();
      return why.empty() ? response(200, "OK", "text/plain; charset=utf-8", "ready\n", head)
                         : response(503, "Service Unavailable", "text/plain; charset=utf-8", why + "\n", head);
    }
    return response(404, "Not Found", "text/plain", "not found\n", head);
  }

  // Reads what has come; false when the connection is done with.
  bool read(Connection &c) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (n == 0) return false; // closed before it asked
      c.in.append(buffer, static_cast<size_t>(n));
      const size_t end = std::min(c.in.find("\r\n\r\n"), c.in.find("\n\n"));
      if (end != std::string::npos) {
        c.out = answer(c.in);
      } else if (c.in.size() > kMostRequest) {
        c.out = response(431, "Request Header Fields Too Large", "text/plain", "request too large\n", false);
      } else {
        continue;
      }
      c.answering = true;
      c.deadline = Clock::now() + kAnswerTime;
      return write(c);
    }
  }

  // Sends what the connection can take; false when the connection is done with.
  bool write(Connection &c) {
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      c.sent += static_cast<size_t>(n);
    }
    return false; // answered whole
  }

  void accept() {
    for (size_t taken = 0; taken < kMostConnections; ++taken) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) acceptFrom = Clock::now() + kAcceptPause;
        return; // EAGAIN: none left; a connection that went before it was taken: the next
      }
      if (connections.size() >= kMostConnections) { // the one nearest its deadline makes room
        const auto oldest = std::min_element(connections.begin(), connections.end(),
                                             [](const Connection &a, const Connection &b) { return a.deadline < b.deadline; });
        ::close(oldest->fd);
        connections.erase(oldest);
      }
      Connection c;
      c.fd = fd;
      c.deadline = Clock::now() + kRequestTime;
      connections.push_back(std::move(c));
    }
  }

  void serve() {
    std::vector<pollfd> polled;
    for (;;) {
      const Clock::time_point now = Clock::now();
      polled.clear();
      polled.push_back({wake[0], POLLIN, 0});
      const bool accepting = now >= acceptFrom;
      polled.push_back({accepting ? listener : -1, POLLIN, 0});
      Clock::time_point next = accepting ? Clock::time_point::max() : acceptFrom;
      for (const Connection &c : connections) {
        polled.push_back({c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
        next = std::min(next, c.deadline);
      }
      int timeout = -1;
      if (next != Clock::time_point::max())
        timeout = static_cast<int>(std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
      if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) return;
      if (polled[0].revents != 0) return; // stopping
      const Clock::time_point after = Clock::now();
      size_t kept = 0;
      for (size_t i = 0; i < connections.size(); ++i) {
        Connection &c = connections[i];
        const short events = polled[i + 2].revents;
        bool open = true;
        if (events & (POLLERR | POLLNVAL)) open = false;
        else if (events & (POLLIN | POLLOUT | POLLHUP)) open = c.answering ? write(c) : read(c);
        if (open && after >= c.deadline) open = false; // too slow: dropped, whatever it sent
        if (!open) {
          ::close(c.fd);
          continue;
        }
        if (kept != i) connections[kept] = std::move(c);
        ++kept;
      }
      connections.resize(kept);
      if (polled[1].revents & POLLIN) accept();
    }
  }
};

MetricsServer::MetricsServer(const MetricsAddress &address, std::function<std::string()> metrics, std::function<std::string()> notReady)
    : state_(std::make_unique<State>()) {
  state_->metrics = std::move(metrics);
  state_->notReady = std::move(notReady);
  state_->bind(address);
  state_->thread = std::thread([state = state_.get()] { state->serve(); });
}

MetricsServer::~MetricsServer() {
  const char stop = 1;
  while (::write(state_->wake[1], &stop, 1) < 0 && errno == EINTR) {
  }
  if (state_->thread.joinable()) state_->thread.join();
}

int MetricsServer::port() const { return state_->port; }

} // namespace flowhost
