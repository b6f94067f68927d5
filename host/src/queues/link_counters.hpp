// What the process's AMQP links did, for the metrics: seconds blocked by servers and how long publisher
// confirms took. Process-wide, since links are made and dropped by the run's threads.
#pragma once

#include <atomic>

#include "histogram.hpp"

namespace flowhost {

struct LinkCounters {
  std::atomic<long long> blockedNanoseconds{0};
  std::atomic<int> blockedNow{0};
  kiv::Histogram confirmSeconds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
};

LinkCounters &linkCounters();

} // namespace flowhost
