// The dictionary stream on NATS: a JetStream stream that takes one subject, its own name, for every
// dictionary (one subject for all keeps them in the order they were published, and a follower reads the
// stream from its start with one ordered consumer), made when absent with as many replicas as addresses
// given (at most 3). Read through an ordered consumer, which the client library makes again from where it
// was after a lost link or a new leader; published to with the stream's acknowledgement.
#pragma once

namespace flowhost {

// Makes nats:// and tls:// addresses reach dictionary streams on NATS JetStream.
void registerNatsDictionaryTransport();

} // namespace flowhost
