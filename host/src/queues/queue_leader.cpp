#include "queues/queue_leader.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "mapping/base64.hpp"
#include "running/http_get.hpp"

namespace flowhost {
namespace {

// A path segment of the management's API: everything but unreserved characters percent-encoded ("/" is
// the default virtual host's name, %2F).
std::string segment(const std::string &text) {
  static const char *hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string percentDecoded(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// How long a connection waits for the management to say where its queue is led.
constexpr int kLeaderMilliseconds = 3000;

std::string answerProblem(const HttpAnswer &answer, const std::string &what) {
  if (answer.status == 0) return what + ": " + answer.error;
  if (answer.status == 401) return what + ": the management refused the login";
  return what + ": the management answered " + std::to_string(answer.status);
}

} // namespace

std::string ManagementAt::text() const {
  return "http://" + (userGiven ? user + "@" : std::string()) + host + ":" + std::to_string(port);
}

ManagementAt parseManagementAddress(const std::string &text) {
  const std::string scheme = "http://";
  if (text.rfind(scheme, 0) != 0)
    throw AddressError("the management address " + (text.find('@') == std::string::npos ? text : text.substr(text.find('@') + 1)) +
                       " is not http://[USER[:PASSWORD]@]HOST[:PORT]");
  std::string rest = text.substr(scheme.size());
  if (const size_t slash = rest.find('/'); slash != std::string::npos) {
    if (slash + 1 != rest.size()) throw AddressError("the management address takes no path: http://[USER[:PASSWORD]@]HOST[:PORT]");
    rest.resize(slash);
  }
  ManagementAt at;
  if (const size_t atSign = rest.rfind('@'); atSign != std::string::npos) {
    const std::string login = rest.substr(0, atSign);
    rest = rest.substr(atSign + 1);
    const size_t colon = login.find(':');
    at.user = percentDecoded(login.substr(0, colon));
    if (colon != std::string::npos) at.password = percentDecoded(login.substr(colon + 1));
    at.userGiven = true;
  }
  size_t portAt = std::string::npos;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) throw AddressError("the management address " + at.text() + " has an unclosed [");
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') throw AddressError("the management address has something after ]: " + rest);
      portAt = close + 1;
    }
  } else {
    portAt = rest.rfind(':');
  }
  at.host = rest.substr(0, portAt);
  if (portAt != std::string::npos) {
    const std::string port = rest.substr(portAt + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 || std::stoi(port) > 65535)
      throw AddressError("the management address's port is not a number from 1 to 65535: " + port);
    at.port = std::stoi(port);
  }
  if (at.host.empty() || at.host == "[]") throw AddressError("the management address names no host");
  return at;
}

std::string withoutManagementPassword(const std::string &text) {
  std::string out = text;
  for (size_t start = 0; (start = out.find("http://", start)) != std::string::npos; ++start) {
    const size_t from = start + 7;
    const size_t end = out.find_first_of(" /", from);
    const size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < from) continue;
    const size_t colon = out.find(':', from);
    if (colon < at) out.erase(colon, at - colon);
  }
  return out;
}

QueueLeader findQueueLeader(const ManagementAt &management, const AmqpAddress &login, const std::string &queue,
                            const std::vector<AmqpAddress> &servers, int deadlineMilliseconds) {
  const std::string user = management.userGiven ? management.user : login.user;
  const std::string password = management.userGiven ? management.password : login.password;
  const std::string authorization = "Basic " + toBase64(user + ":" + password);
  const std::vector<HttpAsk> asks = {
      {management.host, management.port, "/api/queues/" + segment(login.vhost) + "/" + segment(queue), authorization},
      {management.host, management.port, "/api/overview", authorization}};
  const std::vector<HttpAnswer> answers = httpGetAll(asks, deadlineMilliseconds, size_t{4} << 20);
  QueueLeader leader;
  const std::string where = "the management at " + management.text();
  if (answers[0].status != 200) {
    leader.problem = answers[0].status == 404 ? where + " knows no queue " + queue : answerProblem(answers[0], where);
    return leader;
  }
  if (answers[1].status != 200) {
    leader.problem = answerProblem(answers[1], where);
    return leader;
  }
  try {
    const nlohmann::json about = nlohmann::json::parse(answers[0].body);
    // A quorum queue or a stream names its leader; a classic queue the node it lives on.
    for (const char *key : {"leader", "node"})
      if (about.contains(key) && about[key].is_string() && !about[key].get<std::string>().empty()) {
        leader.node = about[key].get<std::string>();
        break;
      }
    if (leader.node.empty()) {
      leader.problem = where + " names no node for the queue " + queue;
      return leader;
    }
    const nlohmann::json overview = nlohmann::json::parse(answers[1].body);
    if (!overview.contains("listeners") || !overview["listeners"].is_array()) {
      leader.problem = where + " lists no listeners";
      return leader;
    }
    for (const nlohmann::json &listener : overview["listeners"]) {
      if (!listener.is_object() || listener.value("node", "") != leader.node || !listener.contains("port") || !listener["port"].is_number_integer())
        continue;
      const std::string protocol = listener.value("protocol", "");
      const std::string ip = listener.value("ip_address", "");
      const int port = listener["port"].get<int>();
      for (size_t i = 0; i < servers.size(); ++i) {
        const bool wildcard = ip.empty() || ip == "::" || ip == "0.0.0.0";
        if (protocol == (servers[i].tls ? "amqp/ssl" : "amqp") && servers[i].port == port && (wildcard || servers[i].host == ip)) {
          leader.at = i;
          return leader;
        }
      }
    }
    leader.problem = "the queue's leader " + leader.node + " is none of the addresses given";
  } catch (const nlohmann::json::exception &) {
    leader.problem = where + " answered something other than JSON";
  }
  return leader;
}

void startAtLeader(ServerRing &ring, const ManagementAt &management, const std::string &queue, const std::vector<AmqpAddress> &servers,
                   const char *role, LeaderNotes &notes, RunContext &context) {
  const QueueLeader leader = findQueueLeader(management, servers.front(), queue, servers, kLeaderMilliseconds);
  if (leader.at) ring.startAt(*leader.at);
  const std::string said = leader.at ? std::string(role) + " " + queue + " through its leader " + leader.node + " at " + servers[*leader.at].server()
                                     : "where " + queue + " is led is not known (" + leader.problem + "): " + role +
                                           " it through the addresses in turn";
  std::lock_guard<std::mutex> lock(notes.mutex);
  if (said == notes.said) return;
  notes.said = said;
  context.say(leader.at ? "info" : "warning", "queue", said);
}

} // namespace flowhost
