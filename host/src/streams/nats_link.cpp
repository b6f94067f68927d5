/*
 * Sets up and watches one NATS connection with its JetStream context. The constructor builds
 * client options from every address's server URL and from the first address's login and TLS,
 * connects, and takes ownership of the options only once connected. It also makes a statistics
 * object for counting reconnects, and the JetStream context with an optional asynchronous
 * acknowledgement handler. checkConnected is the per-step test the transports call: it adds new
 * reconnects to the run's totals, logs a return, sets or clears the health block through away, and
 * throws LinkLost while disconnected. natsText turns library statuses into message text.
 */
#include "streams/nats_link.hpp"

#include <unistd.h>

#include <climits>

namespace flowhost {
namespace {

// The library's own pieces, released on every way out.
struct OptionsGuard {
  natsOptions *options = nullptr;
  ~OptionsGuard() { natsOptions_Destroy(options); }
};

// Set-up failures are passed as permanent to LinkLost, since retrying the same options gives the
// same result.
void must(natsStatus status, const char *what) {
  if (status != NATS_OK) throw LinkLost(std::string("the NATS client could not be set up (") + what + "): " + natsText(status), true);
}

} // namespace

std::string natsText(natsStatus status, jsErrCode code) {
  std::string text = natsStatus_GetText(status);
  const char *last = nats_GetLastError(nullptr);
  // Adds the library's last error detail unless it is empty or repeats the status text.
  if (last != nullptr && *last != '\0' && text != last) text += std::string(": ") + last;
  if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  return text;
}

NatsLink::NatsLink(const std::vector<NatsAddress> &servers, const std::string &role, RunContext &context, jsPubAckHandler onAck,
                   void *ackClosure)
    : context_(context) {
  OptionsGuard guard;
  must(natsOptions_Create(&guard.options), "options");
  std::vector<std::string> urls;
  for (const NatsAddress &server : servers) {
    urls.push_back(server.server());
    // Built from server(), which carries no login, so shown_ holds no secret.
    shown_.append(shown_.empty() ? "" : ", ").append(server.server());
  }
  std::vector<const char *> pointers;
  for (const std::string &url : urls) pointers.push_back(url.c_str());
  must(natsOptions_SetServers(guard.options, pointers.data(), static_cast<int>(pointers.size())), "servers");
  // Only the first address's login and TLS flag apply, to every server in the list.
  const NatsAddress &first = servers.front();
  if (first.userGiven && first.passwordGiven) must(natsOptions_SetUserInfo(guard.options, first.user.c_str(), first.password.c_str()), "login");
  else if (first.userGiven) must(natsOptions_SetToken(guard.options, first.user.c_str()), "token");
  if (first.tls) must(natsOptions_SetSecure(guard.options, true), "TLS");
  char host[256] = {};
  // One byte short, so that the zeroed buffer keeps a final NUL even if the name is cut.
  gethostname(host, sizeof host - 1);
  const std::string name = std::string("flowhost ") + host + " pid " + std::to_string(getpid()) + " " + role;
  must(natsOptions_SetName(guard.options, name.c_str()), "name");
  // A silent server is left after two pings of 2 s; connecting waits 2 s a server, and again for ever.
  must(natsOptions_SetPingInterval(guard.options, 2000), "pings");
  must(natsOptions_SetMaxPingsOut(guard.options, 2), "pings");
  must(natsOptions_SetTimeout(guard.options, 2000), "timeout");
  must(natsOptions_SetAllowReconnect(guard.options, true), "reconnect");
  must(natsOptions_SetMaxReconnect(guard.options, -1), "reconnect");
  must(natsOptions_SetReconnectWait(guard.options, 250), "reconnect");
  must(natsOptions_SetReconnectBufSize(guard.options, 64 * 1024 * 1024), "reconnect buffer");
  const natsStatus status = natsConnection_Connect(&connection_, guard.options);
  if (status != NATS_OK) {
    connection_ = nullptr;
    // A refused login cannot pass by trying again; a server away may come back.
    throw LinkLost("could not connect to " + withoutNatsSecrets(shown_) + ": " + natsText(status), status == NATS_CONNECTION_AUTH_FAILED || status == NATS_NOT_PERMITTED);
  }
  // The options pass from the guard to the object only after a successful connect; on the throw
  // above, the guard frees them.
  options_ = guard.options;
  guard.options = nullptr;
  // With no statistics object, reconnects() keeps returning the last count seen.
  if (natsStatistics_Create(&statistics_) != NATS_OK) statistics_ = nullptr; // reconnects then go uncounted
  jsOptions js;
  jsOptions_Init(&js);
  js.Wait = 5000;
  js.PublishAsync.MaxPending = 4096;
  js.PublishAsync.AckHandler = onAck;
  js.PublishAsync.AckHandlerClosure = ackClosure;
  // The object is not yet constructed, so its destructor will not run; what was made so far is
  // freed here.
  if (const natsStatus made = natsConnection_JetStream(&js_, connection_, &js); made != NATS_OK) {
    natsConnection_Destroy(connection_);
    natsOptions_Destroy(options_);
    natsStatistics_Destroy(statistics_);
    throw LinkLost("JetStream on " + shown_ + ": " + natsText(made), true);
  }
}

// The JetStream context goes before the connection it was made from. away(false) clears any health
// block this link still holds.
NatsLink::~NatsLink() {
  jsCtx_Destroy(js_);
  if (connection_ != nullptr) {
    natsConnection_Close(connection_); // no callbacks into this object after it
    natsConnection_Destroy(connection_);
  }
  natsOptions_Destroy(options_);
  natsStatistics_Destroy(statistics_);
  away(false);
}

uint64_t NatsLink::reconnects() const {
  uint64_t reconnects = reconnects_;
  // The library's count replaces the stored one only when it can be read.
  if (statistics_ != nullptr && natsConnection_GetStats(connection_, statistics_) == NATS_OK)
    natsStatistics_GetCounts(statistics_, nullptr, nullptr, nullptr, nullptr, &reconnects);
  return reconnects;
}

void NatsLink::checkConnected() {
  const bool up = natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
  const uint64_t reconnects = this->reconnects();
  // Only the difference is added: stored 2 and library 5 add 3 to the totals.
  if (reconnects != reconnects_) { // gone and back since this thread last looked
    context_.totals.reconnects += static_cast<long>(reconnects - reconnects_);
    reconnects_ = reconnects;
    char url[256] = {};
    natsConnection_GetConnectedUrl(connection_, url, sizeof url);
    if (up) context_.say("info", "connection", std::string("connected again, to ") + withoutNatsSecrets(url));
  }
  if (up) {
    away(false);
    return;
  }
  away(true); // the runner says so as for any lost link
  throw LinkLost("the link to " + shown_ + " is lost; the client is connecting again");
}

void NatsLink::away(bool on) {
  // Only changes are passed on, so health sees one block and one release per outage, however often
  // this is called.
  if (away_ == on) return;
  away_ = on;
  context_.health.blocked(on, "the link to " + shown_ + " is lost; connecting again");
}

natsStatus NatsLink::publishStored(natsMsg *message, const std::string &id, int64_t milliseconds, jsErrCode &code) {
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MsgId = id.c_str();
  options.MaxWait = milliseconds;
  jsPubAck *ack = nullptr;
  const natsStatus status = js_PublishMsg(&ack, js_, message, &options, &code);
  // Only the status is kept; the acknowledgement is freed unread.
  jsPubAck_Destroy(ack);
  return status;
}

} // namespace flowhost
