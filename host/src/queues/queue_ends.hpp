// RabbitMQ queues as the ends of a run: amqp:// and amqps:// addresses (one per node of a cluster). The
// source takes the queue, its dead-letter queue, the prefetch and how long it may be idle; the sink takes
// the queue it publishes to.
#pragma once

namespace flowhost {

void registerQueueEnds();

} // namespace flowhost
