// Where a cluster leads a queue, as its management says (the HTTP API of RabbitMQ's management plug-in):
// the node that leads a quorum queue or a stream, or that holds a classic queue, and which of the
// addresses given is that node's AMQP listener. Consuming there spares every delivery a hop between nodes.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "queues/amqp_address.hpp"
#include "queues/server_ring.hpp"
#include "running/run_context.hpp"

namespace flowhost {

// http://[USER[:PASSWORD]@]HOST[:PORT] (port 15672 by default); without a user, the login of the AMQP
// address is used.
struct ManagementAt {
  std::string host;
  int port = 15672;
  std::string user;
  std::string password;
  bool userGiven = false;
  std::string text() const; // without the password
};
// Throws AddressError naming what is wrong (the password never shown).
ManagementAt parseManagementAddress(const std::string &text);
// The text with the password of every http://USER:PASSWORD@ address in it left out.
std::string withoutManagementPassword(const std::string &text);

struct QueueLeader {
  std::string node;         // the node that leads or holds it ("" when not known)
  std::optional<size_t> at; // the index in the addresses given of that node's listener
  std::string problem;      // why it is not known, or not among the addresses ("" when it is)
};

// Asks the management (both questions at once, within `deadlineMilliseconds`), logging in as
// `management` says or else as `login`. Never throws for what the management answers.
QueueLeader findQueueLeader(const ManagementAt &management, const AmqpAddress &login, const std::string &queue,
                            const std::vector<AmqpAddress> &servers, int deadlineMilliseconds);

// What a run said last of a queue's leader: said once for all its threads while it stays the same.
struct LeaderNotes {
  std::mutex mutex;
  std::string said;
};

// A management to ask and what was said of its answer, for the threads of one end.
struct LeaderGuide {
  ManagementAt management;
  LeaderNotes notes;
};

// Before a connection to `queue` on `servers`: the ring's next connection goes to the node that leads the
// queue, where the management says which, and the run says what it found (`role`: "consuming",
// "publishing to").
void startAtLeader(ServerRing &ring, const ManagementAt &management, const std::string &queue, const std::vector<AmqpAddress> &servers,
                   const char *role, LeaderNotes &notes, RunContext &context);

} // namespace flowhost
