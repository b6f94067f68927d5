/*
 * A process-wide record of nodes found silent, kept under one mutex, with a counter of markings
 * beside it so that the common case (no node ever marked) answers without taking the lock.
 */
#include "queues/silent_nodes.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace flowhost::silent_nodes {
namespace {

std::mutex mutex;
std::unordered_map<std::string, Clock::time_point> found; // when each silent node was found so
// Counts every markSilent and never goes down, so zero proves the map was never filled; generation
// hands it out so a link compares it and calls silentSince only when it moved.
std::atomic<uint64_t> changes{0};

} // namespace

std::string nodeOf(const AmqpAddress &address) { return address.host + ":" + std::to_string(address.port); }

void markSilent(const std::string &node) {
  std::lock_guard<std::mutex> lock(mutex);
  found[node] = Clock::now();
  ++changes;
}

void answered(const std::string &node) {
  if (changes.load() == 0) return; // no node was ever silent: nothing to look up
  std::lock_guard<std::mutex> lock(mutex);
  found.erase(node);
}

bool silent(const std::string &node) {
  if (changes.load() == 0) return false;
  std::lock_guard<std::mutex> lock(mutex);
  return found.count(node) != 0;
}

bool silentSince(const std::string &node, Clock::time_point since) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = found.find(node);
  // Strictly after: a node marked at or before `since` does not count against a link opened at
  // that moment.
  return it != found.end() && it->second > since;
}

uint64_t generation() { return changes.load(); }

} // namespace flowhost::silent_nodes
