// The floor a stream benchmark measures flowhost against: messages fetched from a stream through a durable
// pull consumer, each body packed with the codec library as PackNode packs it, and published to a subject
// over the same client, with the same guarantee (published with a message ID and the stream's
// acknowledgement awaited, each input acknowledged only then, a batch at a time), the input's headers
// carried as flowhost carries them, and no flow and no tree.
// Usage: nats_relay FROM_URLS STREAM TO_URLS SUBJECT [BATCH] [IDLE_SECONDS] [SPECIAL (zstd:3)]
//        (URLS: comma-separated)
// Prints the messages relayed and the seconds from its start (before it connects) until the last
// acknowledgement.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "relay_packing.hpp"
#include "streams/nats_address.hpp"
#include "streams/nats_link.hpp"

using namespace flowhost;

namespace {

std::vector<NatsAddress> serversOf(const std::string &list) {
  std::vector<NatsAddress> servers;
  std::stringstream in(list);
  for (std::string url; std::getline(in, url, ',');) servers.push_back(parseNatsAddress(url));
  return servers;
}

std::atomic<long> refused{0};
void answered(jsCtx *, natsMsg *message, jsPubAck *, jsPubAckErr *error, void *) {
  if (error != nullptr) ++refused;
  natsMsg_Destroy(message);
}

void must(natsStatus status, const char *what) {
  if (status != NATS_OK) throw std::runtime_error(std::string(what) + ": " + natsText(status));
}

// The input's headers onto the output, as flowhost carries them: all but the server's own (Nats-*).
void copyHeaders(natsMsg *from, natsMsg *to) {
  const char **keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(from, &keys, &count) != NATS_OK) return; // none
  for (int k = 0; k < count; ++k) {
    if (std::strncmp(keys[k], "Nats-", 5) == 0) continue;
    const char **values = nullptr;
    int n = 0;
    if (natsMsgHeader_Values(from, keys[k], &values, &n) != NATS_OK) continue;
    for (int v = 0; v < n; ++v) must(natsMsgHeader_Add(to, keys[k], values[v]), "a header");
    std::free(static_cast<void *>(values));
  }
  std::free(static_cast<void *>(keys));
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: nats_relay FROM_URLS STREAM TO_URLS SUBJECT [BATCH] [IDLE_SECONDS] [SPECIAL]\n");
    return 2;
  }
  const int batchSize = argc > 5 ? std::atoi(argv[5]) : 64;
  const double idleSeconds = argc > 6 ? std::atof(argv[6]) : 1.0;
  const relay::Packer packer(argc > 7 ? argv[7] : "zstd:3");
  using Clock = std::chrono::steady_clock;
  try {
    // From before it connects, as a flowhost run's time counts from before its links are made.
    const auto start = Clock::now();
    RunContext context;
    NatsLink in(serversOf(argv[1]), "relay in", context);
    NatsLink out(serversOf(argv[3]), "relay out", context, answered, nullptr);
    const std::string stream = argv[2], subject = argv[4];
    jsConsumerConfig config;
    jsConsumerConfig_Init(&config);
    config.Durable = "relay";
    config.AckPolicy = js_AckExplicit;
    jsConsumerInfo *info = nullptr;
    must(js_AddConsumer(&info, in.jetStream(), stream.c_str(), &config, nullptr, nullptr), "the relay's consumer");
    jsConsumerInfo_Destroy(info);
    jsSubOptions bind;
    jsSubOptions_Init(&bind);
    bind.Stream = stream.c_str();
    bind.Consumer = "relay";
    natsSubscription *subscription = nullptr;
    must(js_PullSubscribe(&subscription, in.jetStream(), nullptr, "relay", nullptr, &bind, nullptr), "subscribing");
    auto lastAck = start, lastTaken = Clock::now(); // idle counts from when it can take
    long relayed = 0;
    for (;;) {
      natsMsgList list{};
      const natsStatus status = natsSubscription_Fetch(&list, subscription, batchSize, 200, nullptr);
      if (status == NATS_TIMEOUT) {
        if (std::chrono::duration<double>(Clock::now() - lastTaken).count() >= idleSeconds) break;
        continue;
      }
      must(status, "fetching");
      for (int i = 0; i < list.Count; ++i) {
        jsMsgMetaData *meta = nullptr;
        must(natsMsg_GetMetaData(&meta, list.Msgs[i]), "metadata");
        const std::string id = stream + "/relay/" + std::to_string(meta->Sequence.Stream);
        jsMsgMetaData_Destroy(meta);
        const relay::Packed packed = packer.pack({natsMsg_GetData(list.Msgs[i]), static_cast<size_t>(natsMsg_GetDataLength(list.Msgs[i]))});
        natsMsg *copy = nullptr;
        must(natsMsg_Create(&copy, subject.c_str(), nullptr, packed.view().data(), static_cast<int>(packed.size)), "a message");
        copyHeaders(list.Msgs[i], copy);
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MsgId = id.c_str();
        if (js_PublishMsgAsync(out.jetStream(), &copy, &options) != NATS_OK) natsMsg_Destroy(copy);
      }
      jsPubOptions wait;
      jsPubOptions_Init(&wait);
      wait.MaxWait = 30000;
      must(js_PublishAsyncComplete(out.jetStream(), &wait), "awaiting the stream's answers");
      if (refused > 0) throw std::runtime_error("the stream refused a publish");
      for (int i = 0; i < list.Count; ++i) natsMsg_Ack(list.Msgs[i], nullptr);
      natsConnection_FlushTimeout(in.connection(), 5000);
      relayed += list.Count;
      natsMsgList_Destroy(&list);
      lastAck = lastTaken = Clock::now();
    }
    natsSubscription_Destroy(subscription);
    std::printf("relayed %ld messages; last acknowledged at %.3f s\n", relayed, std::chrono::duration<double>(lastAck - start).count());
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "nats_relay: %s\n", e.what());
    return 1;
  }
}
