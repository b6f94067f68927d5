// Deliveries that were under way when a link was lost, counted by message (a digest of its body and
// fields), not by connection: a message that loses the link again and again (too large for the output
// server, refused by a dead-letter queue, a bomb) is taken alone the next time and, at the limit, failed
// without being evaluated again, so that one stranger's message never stops a queue. Shared by the run's
// threads, since the server may give a message back to any of them. Digests are made only when a link is
// lost and for deliveries the server marks as redelivered: a first delivery costs nothing here.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "queues/amqp_link.hpp"

namespace flowhost {

class LostLinkAttempts {
public:
  // Attempts a message gets before it is taken as the cause.
  static constexpr int kAttempts = 3;

  static uint64_t digestOf(const AmqpMessage &message) {
    uint64_t digest = std::hash<std::string_view>{}(message.payload());
    for (const AmqpField &field : message.fields) {
      digest = digest * 1099511628211ULL ^ std::hash<std::string_view>{}(field.name);
      digest = digest * 1099511628211ULL ^ std::hash<std::string_view>{}(field.value.text) ^ static_cast<uint64_t>(field.value.integer);
    }
    return digest;
  }
  // How many times a message was under way when a link was lost.
  int of(uint64_t digest) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = counts_.find(digest);
    return found == counts_.end() ? 0 : found->second;
  }
  void lostWhileUnderWay(uint64_t digest) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (counts_.size() >= kMost) counts_.clear(); // a bound on memory; at worst a few more attempts
    ++counts_[digest];
  }
  void settled(uint64_t digest) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.erase(digest);
  }

private:
  static constexpr size_t kMost = 1 << 20;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, int> counts_;
};

} // namespace flowhost
