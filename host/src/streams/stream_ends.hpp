// NATS JetStream as the ends of a run: nats:// and tls:// addresses (the servers of one cluster). The
// source takes a stream, its durable pull consumer, a dead-letter subject, the batch it fetches and how
// long it may be idle; the sink takes the subject it publishes to and the convention of its marks.
#pragma once

namespace flowhost {

void registerStreamEnds();

} // namespace flowhost
