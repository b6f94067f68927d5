/*
 * Sends HTTP/1.0 GETs to every ask at once and waits on all of them in a single poll loop bounded
 * by one deadline. Host names are looked up once per host and port, on detached threads, so a slow
 * name server only delays the asks that need it. Each exchange connects without blocking, writes
 * its whole request, then reads until the server closes, and the text is then parsed. When the
 * deadline passes, every exchange still unfinished is given an error naming the stage it reached,
 * and every socket is closed.
 */
#include "running/http_get.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace flowhost {
namespace {

// The progress of one ask: `sent` counts request bytes already written, `received` collects the
// answer, and `done` takes the exchange out of polling whether it succeeded or failed.
struct Exchange {
  int fd = -1;
  bool started = false; // its name was looked up and a connection begun (or it failed)
  std::string request;
  size_t sent = 0;
  std::string received;
  bool done = false;
};

// The addresses a host name stands for, looked up on a thread of its own: a name server that does not
// answer holds up neither the other endpoints nor the deadline (the thread ends when the lookup does).
struct Lookup {
  // Guards every field below, because the lookup thread writes them while the poll loop reads
  // `done`.
  std::mutex mutex;
  bool done = false;
  std::vector<sockaddr_storage> found;
  std::vector<socklen_t> sizes;
  std::string error;
};

// Every result is stored under the lock, and `done` is set last, so a reader that sees `done` also
// sees the addresses or the error.
void resolve(const std::string &host, int port, int flags, Lookup &lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo *found = nullptr;
  const int failed = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  std::lock_guard<std::mutex> lock(lookup.mutex);
  if (failed != 0) lookup.error = std::string("cannot resolve ") + host + ": " + ::gai_strerror(failed);
  for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
    sockaddr_storage address{};
    std::memcpy(&address, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof address));
    lookup.found.push_back(address);
    lookup.sizes.push_back(a->ai_addrlen);
  }
  if (found != nullptr) ::freeaddrinfo(found);
  lookup.done = true;
}

std::shared_ptr<Lookup> startLookup(const HttpAsk &ask) {
  auto lookup = std::make_shared<Lookup>();
  // Brackets are stripped for getaddrinfo, so "[::1]" is looked up as "::1".
  const std::string host = ask.host.size() > 1 && ask.host.front() == '[' ? ask.host.substr(1, ask.host.size() - 2) : ask.host;
  // A numeric address needs no name server: read at once.
  resolve(host, ask.port, AI_NUMERICHOST, *lookup);
  if (!lookup->found.empty()) return lookup;
  // The failed numeric attempt already set `done` and perhaps `error`, so both are reset before
  // the real lookup begins.
  lookup->done = false;
  lookup->error.clear();
  // The thread holds its own shared_ptr, so the Lookup outlives this call if the deadline passes
  // first.
  std::thread([lookup, host, port = ask.port] { resolve(host, port, 0, *lookup); }).detach();
  return lookup;
}

// A non-blocking connection under way to the first address that takes one, or -1 with `error` set.
int connectTo(Lookup &lookup, std::string &error) {
  if (lookup.found.empty()) {
    error = lookup.error.empty() ? "no address to connect to" : lookup.error;
    return -1;
  }
  int fd = -1;
  // Addresses are tried in order until one gives a connection that is made or still in progress
  // (EINPROGRESS); `error` keeps the last failure.
  for (size_t i = 0; i < lookup.found.size() && fd < 0; ++i) {
    const sockaddr_storage &address = lookup.found[i];
    fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), lookup.sizes[i]) != 0 && errno != EINPROGRESS) {
      error = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) error.clear();
  return fd;
}

} // namespace

// Only the status line and the blank line after the headers are read; headers themselves are
// skipped. For example, "HTTP/1.0 200 OK\r\n\r\nhi" gives status 200 and body "hi", and a bare
// "\n\n" separator is accepted too.
bool parseHttpResponse(const std::string &text, int &status, std::string &body) {
  if (text.rfind("HTTP/1.", 0) != 0 || text.size() < 12) return false;
  const size_t space = text.find(' ');
  if (space == std::string::npos || space + 4 > text.size()) return false;
  status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    status = status * 10 + (text[i] - '0');
  }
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
  // Asks that share a host and port share one Lookup, so each name is resolved only once.
  std::map<std::pair<std::string, int>, std::shared_ptr<Lookup>> lookups; // one a host and port, however many asks
  std::vector<std::shared_ptr<Lookup>> lookupOf(asks.size());
  for (size_t i = 0; i < asks.size(); ++i) {
    std::shared_ptr<Lookup> &lookup = lookups[{asks[i].host, asks[i].port}];
    if (!lookup) lookup = startLookup(asks[i]);
    lookupOf[i] = lookup;
    // "Connection: close" makes the server end its answer by closing, which is how the loop knows
    // the answer is whole.
    exchanges[i].request = "GET " + asks[i].path + " HTTP/1.0\r\nHost: " + asks[i].host + "\r\n" +
                           (asks[i].authorization.empty() ? "" : "Authorization: " + asks[i].authorization + "\r\n") + "Connection: close\r\n\r\n";
  }
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<size_t> which;
    bool looking = false;
    for (size_t i = 0; i < exchanges.size(); ++i) {
      if (!exchanges[i].started) {
        std::lock_guard<std::mutex> lock(lookupOf[i]->mutex);
        if (!lookupOf[i]->done) {
          looking = true;
          continue;
        }
        exchanges[i].started = true;
        exchanges[i].fd = connectTo(*lookupOf[i], answers[i].error);
        exchanges[i].done = exchanges[i].fd < 0;
      }
      if (exchanges[i].done) continue;
      // A socket is watched for writing until the whole request is sent, then for reading.
      const bool sending = exchanges[i].sent < exchanges[i].request.size();
      waiting.push_back({exchanges[i].fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0});
      which.push_back(i);
    }
    // The loop ends once no socket is open and no lookup is still running.
    if (waiting.empty() && !looking) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // While a name is looked up, the sockets are watched in short turns, so its answer is taken up soon.
    const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(looking ? std::min<long long>(left, 10) : left));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out with no lookup pending means the deadline was reached.
    if (ready < 0 || (ready == 0 && !looking)) break;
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
      // A reset after some bytes have arrived is taken as the end of the answer, not as a failure.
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
      // The limit is shown in whole MiB: 16 << 20 shows as 16, and a limit under 1 MiB shows as 0.
      if (x.received.size() > mostBytes) fail("the answer is larger than " + std::to_string(mostBytes >> 20) + " MiB");
    }
  }
  // Detached lookups that are still running are left to finish on their own; their results go
  // unused.
  for (size_t i = 0; i < exchanges.size(); ++i) {
    if (!exchanges[i].started) answers[i].error = "its name was not looked up within the time";
    else if (!exchanges[i].done && answers[i].error.empty())
      answers[i].error = exchanges[i].sent < exchanges[i].request.size() ? "no connection within the time" : "no whole answer within the time";
    if (exchanges[i].fd >= 0) ::close(exchanges[i].fd);
  }
  return answers;
}

} // namespace flowhost
