// The addresses given for one end (the nodes of a cluster, which all serve the same queues), tried in turn
// from a random one, so that the processes of a deployment spread over the nodes: a connection that is
// lost, or a node that does not answer, is left for the next at once, and a node found silent is tried
// after the others.
#pragma once

#include <algorithm>
#include <random>
#include <vector>

#include "queues/amqp_address.hpp"
#include "queues/amqp_link.hpp"
#include "queues/silent_nodes.hpp"

namespace flowhost {

class ServerRing {
public:
  explicit ServerRing(const std::vector<AmqpAddress> &servers) : servers_(servers) {
    if (servers_.size() > 1) next_ = std::random_device{}() % servers_.size();
  }
  // The next connection goes to the next address.
  void advance() { next_ = (next_ + 1) % servers_.size(); }
  // The next connection goes to this address first (a queue's leader).
  void startAt(size_t index) {
    if (index < servers_.size()) next_ = index;
  }
  // `connect(address)` on each address in turn from the current one until one connects, the nodes found
  // silent (hung: their heartbeats ran out) last. A refusal of the queue rather than the node ends the
  // turn at once. A refusal that trying again cannot mend (a login, a virtual host, a certificate) moves
  // on to the next address like any other, so that a list behaves the same whichever address it starts
  // from; it ends the run only when every address of the turn refused so. Throws the last failure when
  // none connected; the turn after starts at the next address.
  template <class Connect> auto connect(Connect &&connect) -> decltype(connect(std::declval<const AmqpAddress &>())) {
    std::vector<size_t> order;
    for (size_t i = 0; i < servers_.size(); ++i) order.push_back((next_ + i) % servers_.size());
    std::stable_partition(order.begin(), order.end(), [&](size_t i) { return !silent_nodes::silent(silent_nodes::nodeOf(servers_[i])); });
    bool everyRefusalPermanent = true;
    for (size_t tried = 0;; ++tried) {
      next_ = order[tried];
      try {
        return connect(servers_[next_]);
      } catch (const AmqpError &e) {
        advance();
        everyRefusalPermanent = everyRefusalPermanent && e.permanent;
        if (e.cannotTakeNow()) throw;
        if (tried + 1 >= order.size()) {
          if (e.permanent && !everyRefusalPermanent) throw AmqpError(e.what(), false, e.code); // another may come back
          throw;
        }
      }
    }
  }

private:
  const std::vector<AmqpAddress> &servers_;
  size_t next_ = 0;
};

} // namespace flowhost
