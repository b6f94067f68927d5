// The full-screen view of `flowhost top`: a row per process (state, messages per second and in all),
// and for the process the cursor is on its nodes, holds and dictionaries; refreshed every interval and
// redrawn on resize. Keys: q quits, arrows or j/k move, s sorts by the next key, ? shows the keys.
#pragma once

#include <string>
#include <vector>

#include "top/process_view.hpp"

namespace flowhost {

struct TopOptions {
  std::vector<std::string> addresses;
  std::string sortKey = "address";
  double intervalSeconds = 1;
};

// Runs the view until q (or SIGINT/SIGTERM); returns the exit status.
int runTopScreen(const TopOptions &options);

} // namespace flowhost
