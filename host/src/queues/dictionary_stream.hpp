// The dictionary stream on RabbitMQ: a stream (a queue of type stream, which keeps every message for
// consumers that come later), read from an offset and published to with publisher confirms.
#pragma once

namespace flowhost {

// Makes amqp:// and amqps:// addresses reach dictionary streams on RabbitMQ.
void registerAmqpDictionaryTransport();

} // namespace flowhost
