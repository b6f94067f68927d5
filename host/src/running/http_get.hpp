// HTTP GETs to many endpoints at once (`flowhost top` asking running flowhosts, a queue source asking a
// cluster's management), all within one deadline, with a bounded answer. A port where nothing listens, a
// server that sends junk, never answers or never finishes, or a name the name server is slow to look up,
// costs at most the deadline and is named, never a hang, and holds up no other endpoint.
#pragma once

#include <string>
#include <vector>

namespace flowhost {

struct HttpAsk {
  std::string host; // a name, an IPv4 address or an [IPv6] one
  int port = 0;
  std::string path; // "/metrics"
  std::string authorization; // the Authorization header's value, or "" for none
};

struct HttpAnswer {
  int status = 0;    // 0 when no answer came
  std::string body;
  std::string error; // why there is no answer ("" when there is one)
};

// The answers in the order of `asks`, every one within `deadlineMilliseconds`; bodies beyond `mostBytes`
// are an error.
std::vector<HttpAnswer> httpGetAll(const std::vector<HttpAsk> &asks, int deadlineMilliseconds, size_t mostBytes = size_t{16} << 20);

// An answer as one HTTP/1.x response: its status and body; false when it is not one.
bool parseHttpResponse(const std::string &text, int &status, std::string &body);

} // namespace flowhost
