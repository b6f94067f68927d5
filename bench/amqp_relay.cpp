// The bare relay a queue benchmark measures flowhost against: messages taken from one queue and published
// unchanged to another over the same client and links, with the same guarantee (published with confirms,
// acknowledged only once confirmed, a prefetch's worth at a time) and no flow, no tree, no codec.
// Usage: amqp_relay FROM_URL FROM_QUEUE TO_URL TO_QUEUE [PREFETCH] [IDLE_SECONDS]
// Prints the messages relayed and the seconds until the last acknowledgement.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "queues/amqp_address.hpp"
#include "queues/amqp_link.hpp"

using namespace flowhost;

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: amqp_relay FROM_URL FROM_QUEUE TO_URL TO_QUEUE [PREFETCH] [IDLE_SECONDS]\n");
    return 2;
  }
  const int prefetch = argc > 5 ? std::atoi(argv[5]) : 64;
  const double idleSeconds = argc > 6 ? std::atof(argv[6]) : 1.0;
  using Clock = std::chrono::steady_clock;
  try {
    RunContext context;
    AmqpLink in(parseAmqpAddress(argv[1]), "relay in", context);
    AmqpLink out(parseAmqpAddress(argv[3]), "relay out", context);
    const std::string toQueue = argv[4];
    in.consume(argv[2], prefetch);
    const auto start = Clock::now();
    auto lastAck = start;
    auto lastTaken = start;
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
      for (const BrokerMessage &taken : batch) out.publish(toQueue, taken);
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
