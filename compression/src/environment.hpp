// The library's two settings as the environment holds them now. Every call reads them again (a process
// may change them between calls), in one pass over the environment rather than one lookup each.
#pragma once

namespace compression {

struct Environment {
  const char *dictionaries = nullptr; // COMPRESSION_DICTIONARIES, or null when unset
  const char *maxOutput = nullptr;    // COMPRESSION_MAX_OUTPUT, or null when unset
};

Environment environment();

} // namespace compression
