// Nodes that stopped answering (a link's heartbeats or handshake ran out), known to every link of the
// process: a node one link found silent is a lost link for the others on it too, whichever thread holds
// them, and a turn over a list of addresses tries the nodes that answer first. A node is taken back once
// a connection to it is made again.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "queues/amqp_address.hpp"

namespace flowhost::silent_nodes {

using Clock = std::chrono::steady_clock;

// How a node is known: its host and port (the virtual host does not matter to whether it answers).
std::string nodeOf(const AmqpAddress &address);
void markSilent(const std::string &node);
void answered(const std::string &node);
// Whether the node was found silent and has not answered since.
bool silent(const std::string &node);
// Whether the node was found silent after `since` (a link opened before then is lost too).
bool silentSince(const std::string &node, Clock::time_point since);
// Changes each time a node is found silent: a link asks silentSince only when it changed.
uint64_t generation();

} // namespace flowhost::silent_nodes
