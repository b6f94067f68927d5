// The ends of this flowhost, one registration line each. Queues (RabbitMQ) and streams (NATS JetStream)
// are there where their client library was there for the build, and a refusal that says so where not.
#include "cli/commands.hpp"
#include "files/file_ends.hpp"
#include "queues/queue_ends.hpp"
#include "streams/stream_ends.hpp"

namespace flowhost {

void registerKnownEnds() {
  static const bool registered = [] {
    registerFileEnds();
    registerQueueEnds();
    registerStreamEnds();
    return true;
  }();
  (void)registered;
}

} // namespace flowhost
