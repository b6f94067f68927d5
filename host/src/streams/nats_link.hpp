// One connection to a NATS server or cluster with a JetStream context, for one thread. The client library
// keeps the connection: when it is lost (the server gone, or silent past two pings of 2 s) it connects
// again by itself, to the next server of the list or one the cluster told it of, and what is sent
// meanwhile waits in its buffer; acknowledgements of messages taken before still reach the stream. While
// it is away the run is not ready (one line when this thread sees it go, one when it sees it back), and
// a step that needs the server raises LinkLost, so that the runner waits for it as for any lost link.
// (The library's own callbacks are not used: they may come from its threads after the link is gone.)
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "running/failures.hpp"
#include "running/run_context.hpp"
#include "streams/nats_address.hpp"

namespace flowhost {

// What the library or the server said, as text: the status, the JetStream error code and its text.
std::string natsText(natsStatus status, jsErrCode code = static_cast<jsErrCode>(0));

class NatsLink {
public:
  // Connects to the first of `servers` that answers (throws LinkLost: permanent when the servers refuse
  // the login). `role` names the connection in the server's list (`flowhost HOST pid N ROLE`).
  // `withPublishAcks`: the JetStream context hands each asynchronous publish's answer to `onAck`.
  NatsLink(const std::vector<NatsAddress> &servers, const std::string &role, RunContext &context,
           jsPubAckHandler onAck = nullptr, void *ackClosure = nullptr);
  ~NatsLink();
  NatsLink(const NatsLink &) = delete;
  NatsLink &operator=(const NatsLink &) = delete;

  natsConnection *connection() const { return connection_; }
  jsCtx *jetStream() const { return js_; }
  // The largest message (headers and body) the servers take.
  int64_t maxPayload() const { return natsConnection_GetMaxPayload(connection_); }
  // Publishes `message` under the message ID `id` (a stream drops it as a duplicate when sent again) and
  // waits up to `milliseconds` for the stream to store it; the library's status, the server's code in `code`.
  natsStatus publishStored(natsMsg *message, const std::string &id, int64_t milliseconds, jsErrCode &code);
  // Throws LinkLost while the library is connecting again.
  void checkConnected();
  // How many times the library connected again so far.
  uint64_t reconnects() const;
  // Which servers these are, for lines: the address list as given (without secrets).
  const std::string &servers() const { return shown_; }

private:
  void away(bool on);
  RunContext &context_;
  std::string shown_;
  natsOptions *options_ = nullptr;
  natsConnection *connection_ = nullptr;
  jsCtx *js_ = nullptr;
  natsStatistics *statistics_ = nullptr; // made once, read at every look at the link
  bool away_ = false;
  uint64_t reconnects_ = 0; // as the library counted them when last seen
};

} // namespace flowhost
