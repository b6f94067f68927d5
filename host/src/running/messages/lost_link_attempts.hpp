// Deliveries that were under way when a link was lost, counted by message (a digest of its body and
// fields), not by connection: a message that loses the link again and again while it is evaluated or
// sent (too large for the output server, a bomb) is taken alone the next time and, at the limit, failed
// without being evaluated again, so that one stranger's message never stops a queue. Only what this
// process saw counts: a loss while the message was held (the sink full, the server down) is no sign
// against it, and neither is a graceful hand-back or a count a publisher may write into its headers.
// Shared by the run's threads, since the server may give a message back to any of them; they also
// follow which of those deliveries the server has not given again yet, so that a run that ends when
// idle does not end while they are away. Digests are made only when a link is lost and for deliveries
// the server marks as redelivered: a first delivery costs nothing here.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "running/messages/message_fields.hpp"

namespace flowhost {

class LostLinkAttempts {
public:
  // Attempts a message gets before it is taken as the cause.
  static constexpr int kAttempts = 3;

  // The same for each delivery of one message: a header the server sets on a redelivery (a quorum
  // queue's x-delivery-count) is not part of it.
  static uint64_t digestOf(const BrokerMessage &message) {
    uint64_t digest = std::hash<std::string_view>{}(message.payload());
    for (const MessageField &field : message.fields) {
      if (!field.property && field.name == "x-delivery-count") continue;
      digest = digest * 1099511628211ULL ^ std::hash<std::string_view>{}(field.name);
      digest = digest * 1099511628211ULL ^ std::hash<std::string_view>{}(field.value.text) ^ static_cast<uint64_t>(field.value.integer);
    }
    return digest;
  }
  // How many times a message was under way when a link was lost while it may have been the cause.
  int of(uint64_t digest) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = counts_.find(digest);
    return found == counts_.end() ? 0 : found->second;
  }
  // A link was lost while the message was under way: the server gives it again. `counted`: it was being
  // evaluated or sent, not held, so the loss may have been its doing.
  void lostWhileUnderWay(uint64_t digest, bool counted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (counts_.size() >= kMost) counts_.clear(); // a bound on memory; at worst a few more attempts
    if (away_.size() >= kMost) { // and at worst a run that ends before one came back
      away_.clear();
      awayCount_ = 0;
    }
    if (counted) ++counts_[digest];
    ++away_[digest];
    ++awayCount_;
  }
  // A redelivered message came: one of its copies away is back.
  void cameBack(uint64_t digest) {
    if (awayCount_ == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = away_.find(digest);
    if (found == away_.end()) return;
    if (--found->second == 0) away_.erase(found);
    --awayCount_;
  }
  // Deliveries under way when a link was lost that the server has not given again yet.
  long away() const { return awayCount_; }
  void settled(uint64_t digest) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.erase(digest);
  }

private:
  static constexpr size_t kMost = 1 << 20;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, int> counts_;
  std::unordered_map<uint64_t, int> away_;
  std::atomic<long> awayCount_{0};
};

} // namespace flowhost
