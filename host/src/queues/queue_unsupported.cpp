// A flowhost built where the RabbitMQ client library is missing for the target (cross builds): the
// command line refuses --from and --to before any of this could be reached.
#include "running/queue_runner.hpp"

namespace flowhost {
namespace {
[[noreturn]] void unsupported() { throw QueueGaveUp("this flowhost was built without queue support (librabbitmq)"); }
} // namespace

struct AmqpLink::State {};
AmqpLink::~AmqpLink() = default;
QueuePublisher::QueuePublisher(AmqpAddress to, double retrySeconds, size_t window)
    : to_(std::move(to)), retrySeconds_(retrySeconds), window_(window) {}
QueuePublisher::~QueuePublisher() = default;
Confirmed QueuePublisher::publishAll(std::vector<AmqpMessage>) { unsupported(); }
Confirmed QueuePublisher::flush() { return {}; }
Confirmed QueuePublisher::settle() { unsupported(); }
int runQueue(Flow &, Catalogues &, OutputFiles *, const QueueOptions &, const RunOptions &) { unsupported(); }

} // namespace flowhost
