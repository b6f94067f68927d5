// The library's two settings as the environment holds them now. A process may change them between calls,
// so every call looks again; the environment is walked only when it changed since this thread's last walk.
#pragma once

namespace compression {

struct Environment {
  const char *dictionaries = nullptr; // COMPRESSION_DICTIONARIES, or null when unset
  const char *maxOutput = nullptr;    // COMPRESSION_MAX_OUTPUT, or null when unset
};

Environment environment();

} // namespace compression
