// `flowhost top ADDRESS...`: watches running flowhosts through their metrics endpoints (each address as
// --metrics takes it). Full screen at a terminal; with --once (or where standard output is not a
// terminal) plain snapshots, with --json one JSON object.
#pragma once

#include "top/top_screen.hpp"

namespace flowhost {

struct TopChoice {
  TopOptions options;
  bool once = false;
  bool json = false;
};

// Returns the exit status: 0, or 1 when a process did not answer a snapshot; throws UsageError.
int watchProcesses(const TopChoice &choice);

} // namespace flowhost
