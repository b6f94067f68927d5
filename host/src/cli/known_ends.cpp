// The ends of this flowhost, one registration line each. Queues are the RabbitMQ ends where the client
// library was there for the build, and a refusal that says so where it was not.
#include "cli/commands.hpp"
#include "files/file_ends.hpp"
#include "queues/queue_ends.hpp"

namespace flowhost {

void registerKnownEnds() {
  static const bool registered = [] {
    registerFileEnds();
    registerQueueEnds();
    return true;
  }();
  (void)registered;
}

} // namespace flowhost
