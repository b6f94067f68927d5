// The library's two settings as the environment holds them now. A process may change them between calls,
// so every call looks again; the environment is walked only when it changed since this thread's last walk.
#pragma once

#include <cstddef>

namespace compression {

struct Environment {
  const char *dictionaries = nullptr; // COMPRESSION_DICTIONARIES, or null when unset
  const char *maxOutput = nullptr;    // COMPRESSION_MAX_OUTPUT, or null when unset
};

// What a thread last found in the environment, and what shows that it is still as it was then. Kept with
// the thread's other per-call state, so that a call looks up one thread object.
struct EnvironmentSeen {
  char **array = nullptr;
  size_t count = 0;
  const char *last = nullptr; // the last entry, so a removal shows
  size_t at[2] = {};          // where the two entries were (meaningful when found)
  const char *entry[2] = {};  // the entries themselves, null when absent
  Environment found;
  bool done = false;
};

// The settings now: from `seen` while the environment is unchanged since it was filled, else walked again
// and `seen` filled anew.
Environment environment(EnvironmentSeen &seen);

} // namespace compression
