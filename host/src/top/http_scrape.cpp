/*
 * Fetches HTTP answers from several addresses at once over plain sockets, bounded by one shared
 * deadline and a byte limit per answer. httpGetAll opens a non-blocking connection for each ask
 * through connectTo, then polls every unfinished exchange together. Each exchange waits to write
 * until its whole request is sent, then waits to read until the server closes. parseHttpResponse
 * turns the received bytes into a status and a body. An exchange still open at the deadline gets
 * an error that says whether it was still sending or still reading, and every socket is closed
 * before the answers return.
 */
#include "top/http_scrape.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace flowhost {
namespace {

// One ask's state across poll rounds: sent counts the request bytes written so far, and done takes
// the exchange out of polling with its answer already set.
struct Exchange {
  int fd = -1;
  std::string request;
  size_t sent = 0;
  std::string received;
  bool done = false;
};

// A non-blocking connection under way to the address, or -1 with `error` set.
int connectTo(const MetricsAddress &address, std::string &error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  // A bracketed IPv6 host loses its brackets for getaddrinfo, so "[::1]" becomes "::1".
  const std::string host = address.host.size() > 1 && address.host.front() == '[' ? address.host.substr(1, address.host.size() - 2) : address.host;
  if (const int failed = ::getaddrinfo(host.c_str(), std::to_string(address.port).c_str(), &hints, &found); failed != 0) {
    error = std::string("cannot resolve ") + host + ": " + ::gai_strerror(failed);
    return -1;
  }
  int fd = -1;
  // Each resolved address is tried until a socket connects or its connect is under way; error
  // keeps the text of the last failure.
  for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // EINPROGRESS counts as under way: the connect's outcome is read later through SO_ERROR, once
    // poll reports the socket writable.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      error = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0 && error.empty()) error = "no address to connect to";
  return fd;
}

} // namespace

bool parseHttpResponse(const std::string &text, int &status, std::string &body) {
  if (text.rfind("HTTP/1.", 0) != 0 || text.size() < 12) return false;
  const size_t space = text.find(' ');
  // The status is the three digits after the first space, so "HTTP/1.1 404 Not Found" gives 404;
  // any non-digit there refuses the text.
  if (space == std::string::npos || space + 4 > text.size()) return false;
  status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    status = status * 10 + (text[i] - '0');
  }
  // The body starts after the first blank line, and bare LF line endings are accepted as well.
  size_t end = text.find("\r\n\r\n");
  size_t skip = 4;
  if (end == std::string::npos) {
    end = text.find("\n\n");
    skip = 2;
  }
  if (end == std::string::npos) return false;
  body = text.substr(end + skip);
  return true;
}

std::vector<HttpAnswer> httpGetAll(const std::vector<HttpAsk> &asks, int deadlineMilliseconds, size_t mostBytes) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(deadlineMilliseconds);
  std::vector<HttpAnswer> answers(asks.size());
  std::vector<Exchange> exchanges(asks.size());
  for (size_t i = 0; i < asks.size(); ++i) {
    exchanges[i].fd = connectTo(asks[i].address, answers[i].error);
    exchanges[i].done = exchanges[i].fd < 0;
    // With HTTP/1.0 and Connection: close, the answer ends when the server closes, so no length or
    // chunking needs reading.
    exchanges[i].request = "GET " + asks[i].path + " HTTP/1.0\r\nHost: " + asks[i].address.host + "\r\nConnection: close\r\n\r\n";
  }
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<size_t> which;
    for (size_t i = 0; i < exchanges.size(); ++i) {
      if (exchanges[i].done) continue;
      const bool sending = exchanges[i].sent < exchanges[i].request.size();
      waiting.push_back({exchanges[i].fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0});
      which.push_back(i);
    }
    if (waiting.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout or a poll error ends the loop for every exchange at once, and the remaining
    // exchanges get their errors below.
    if (ready <= 0) break;
    for (size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      Exchange &x = exchanges[which[k]];
      HttpAnswer &answer = answers[which[k]];
      const auto fail = [&](const std::string &why) {
        answer.error = why;
        x.done = true;
      };
      if (x.sent < x.request.size()) {
        int problem = 0;
        socklen_t size = sizeof problem;
        ::getsockopt(x.fd, SOL_SOCKET, SO_ERROR, &problem, &size);
        if (problem != 0) {
          fail(std::strerror(problem));
          continue;
        }
        const ssize_t n = ::send(x.fd, x.request.data() + x.sent, x.request.size() - x.sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) fail(std::strerror(errno));
        if (n > 0) x.sent += static_cast<size_t>(n);
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::recv(x.fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // A reset ends the answer normally only when some bytes have already arrived.
      if (n < 0 && (errno != ECONNRESET || x.received.empty())) {
        fail(std::strerror(errno));
        continue;
      }
      if (n <= 0) { // the end, or a reset after an answer (a server that closes before it reads all)
        x.done = true;
        if (!parseHttpResponse(x.received, answer.status, answer.body)) {
          answer.status = 0;
          answer.error = x.received.empty() ? "the connection was closed without an answer" : "the answer is not HTTP";
        }
        continue;
      }
      x.received.append(buffer, static_cast<size_t>(n));
      // The limit is shown in whole MiB, so a mostBytes of 1048576 gives "1 MiB".
      if (x.received.size() > mostBytes) fail("the answer is larger than " + std::to_string(mostBytes >> 20) + " MiB");
    }
  }
  for (size_t i = 0; i < exchanges.size(); ++i) {
    if (!exchanges[i].done && answers[i].error.empty())
      answers[i].error = exchanges[i].sent < exchanges[i].request.size() ? "no connection within the time" : "no whole answer within the time";
    if (exchanges[i].fd >= 0) ::close(exchanges[i].fd);
  }
  return answers;
}

} // namespace flowhost
