// Running a flow between queues: messages consumed from a RabbitMQ queue, what leaves the flow published
// to another queue (or written to files), and files published to a queue. Delivery is at least once: a
// consumed message is acknowledged only after everything made from it was confirmed by the server (or
// written), and one whose evaluation fails goes, with the reason in its headers, to a dead-letter queue
// first. A lost connection is tried again with growing pauses for a bounded time.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "queues/amqp_address.hpp"
#include "queues/amqp_link.hpp"
#include "flow/catalogue.hpp"
#include "flow/flow_graph.hpp"
#include "files/output_files.hpp"
#include "running/runner.hpp"

namespace flowhost {

struct QueueOptions {
  std::optional<AmqpAddress> from;
  std::optional<AmqpAddress> to;
  std::string deadLetter;     // a queue on the input's server; default: the input queue's name + ".failed"
  int prefetch = 64;          // unacknowledged deliveries a thread holds at most
  double untilIdleSeconds = 0; // end once the input queue gave nothing for this long (0: run until stopped)
  double retrySeconds = 30;   // how long a lost connection is tried again before the run gives up
};

// The server could not be reached again within the retry time.
struct QueueGaveUp : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a publisher has had confirmed.
struct Confirmed {
  long messages = 0;
  long long bytes = 0;
};

// Publishes for one thread, with a window of unconfirmed messages: those are kept until the server
// confirms them and published again after a lost connection, so nothing is counted before it is safe.
// Throws QueueGaveUp when the server cannot be reached again within the retry time.
class QueuePublisher {
public:
  QueuePublisher(AmqpAddress to, double retrySeconds, size_t window = 256);
  ~QueuePublisher();
  // Publishes (the messages are kept until confirmed); returns what became confirmed meanwhile (of these
  // messages or earlier ones).
  Confirmed publishAll(std::vector<AmqpMessage> messages);
  // Waits until everything is confirmed.
  Confirmed flush();

private:
  Confirmed settle();
  AmqpAddress to_;
  double retrySeconds_;
  size_t window_;
  std::unique_ptr<AmqpLink> link_;
  std::vector<AmqpMessage> unconfirmed_;
  size_t sent_ = 0; // how many of unconfirmed_ went out on the current link
};

// Consumes options.from until it is idle or the run is stopped; what leaves goes to options.to or, when
// there is none, to `files`. Returns the exit status: 0, 1 when messages failed or the server was lost,
// 128 + the signal when stopped by one.
int runQueue(Flow &flow, Catalogues &catalogues, OutputFiles *files, const QueueOptions &queue, const RunOptions &options);

} // namespace flowhost
