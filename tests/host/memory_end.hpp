// A test end: queues in memory, addressed memory://NAME, with the at-least-once check of a real queue:
// a delivery settled before the outputs made from it were durable is counted. Added to the host by its
// own file and one registration line (registerMemoryEnd), as any end is.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "running/messages/broker_message.hpp"

namespace flowhost {

struct MemoryQueue {
  std::deque<BrokerMessage> ready;      // deliveries waiting
  std::vector<BrokerMessage> published; // what a sink made durable here
  long acknowledged = 0;
  long settledEarly = 0;              // settled before their outputs were durable
  bool refusing = false;              // a sink's commit here cannot be taken now (a full queue)
  long away = 0;                      // deliveries of a lost link the server has not given again
};

// Every memory queue, by name, and the labels of the messages whose outputs a memory sink made durable.
struct MemoryBroker {
  std::mutex mutex;
  std::map<std::string, MemoryQueue> queues;
  std::set<std::string> durable;
  bool checkDurability = false; // a memory sink is in the run: settled messages must be in `durable`
  double untilIdleSeconds = 0;  // sources opened from now on end when idle this long (0: when empty)
  void clear();
};

MemoryBroker &memoryBroker();
void registerMemoryEnd();
// The FileName header of a message ("" when none).
std::string nameField(const BrokerMessage &message);

} // namespace flowhost
