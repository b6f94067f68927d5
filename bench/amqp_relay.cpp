// The floor a queue benchmark measures flowhost against: messages taken from one queue, each body packed
// with the codec library as PackNode packs it, and published to another over the same client and links,
// with the same guarantee (published with confirms, acknowledged only once confirmed, a prefetch's worth at
// a time) and no flow and no tree.
// Usage: amqp_relay FROM_URL FROM_QUEUE TO_URL TO_QUEUE [PREFETCH] [IDLE_SECONDS] [SPECIAL (zstd:3)]
// Prints the messages relayed and the seconds from its start (before it connects) until the last
// acknowledgement.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "queues/amqp_address.hpp"
#include "queues/amqp_link.hpp"
#include "relay_packing.hpp"

using namespace flowhost;

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: amqp_relay FROM_URL FROM_QUEUE TO_URL TO_QUEUE [PREFETCH] [IDLE_SECONDS] [SPECIAL]\n");
    return 2;
  }
  const int prefetch = argc > 5 ? std::atoi(argv[5]) : 64;
  const double idleSeconds = argc > 6 ? std::atof(argv[6]) : 1.0;
  const relay::Packer packer(argc > 7 ? argv[7] : "zstd:3");
  using Clock = std::chrono::steady_clock;
  try {
    // From before it connects, as a flowhost run's time counts from before its links are made.
    const auto start = Clock::now();
    RunContext context;
    AmqpLink in(parseAmqpAddress(argv[1]), "relay in", context);
    AmqpLink out(parseAmqpAddress(argv[3]), "relay out", context);
    const std::string toQueue = argv[4];
    out.declareQueueIfAbsent(toQueue); // as flowhost makes an output queue that is absent
    in.consume(argv[2], prefetch);
    auto lastAck = start;
    auto lastTaken = Clock::now(); // idle counts from when it can take
    long relayed = 0;
    std::vector<BrokerMessage> batch;
    for (;;) {
      batch.clear();
      BrokerMessage message;
      if (in.next(message, 200)) {
        batch.push_back(std::move(message));
        while (static_cast<int>(batch.size()) < prefetch && in.next(message, 0)) batch.push_back(std::move(message));
      }
      if (batch.empty()) {
        if (std::chrono::duration<double>(Clock::now() - lastTaken).count() >= idleSeconds) break;
        continue;
      }
      for (const BrokerMessage &taken : batch) {
        const relay::Packed packed = packer.pack(taken.body.view());
        BrokerMessage output;
        output.body = MessageBody::held(packed.view(), packed.bytes);
        output.fields = taken.fields;
        out.publish(toQueue, output);
      }
      if (!out.awaitConfirms(kConfirmSeconds).empty()) throw std::runtime_error("the server refused a publish");
      in.ack(batch.back().deliveryTag, true);
      relayed += static_cast<long>(batch.size());
      lastAck = lastTaken = Clock::now();
    }
    std::printf("relayed %ld messages; last acknowledged at %.3f s\n", relayed, std::chrono::duration<double>(lastAck - start).count());
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "amqp_relay: %s\n", e.what());
    return 1;
  }
}
