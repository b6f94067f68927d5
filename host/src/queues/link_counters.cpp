#include "queues/link_counters.hpp"

namespace flowhost {

LinkCounters &linkCounters() {
  static LinkCounters counters; // never destroyed before the links of threads that outlive main
  return counters;
}

} // namespace flowhost
