#include "environment.hpp"

#include <cstdlib>

#if !defined(_WIN32)
extern char **environ;
#endif

namespace compression {

Environment environment() {
  Environment found;
#if defined(_WIN32)
  found.dictionaries = std::getenv("COMPRESSION_DICTIONARIES");
  found.maxOutput = std::getenv("COMPRESSION_MAX_OUTPUT");
#else
  // As getenv: the first entry of each name counts. Compared a character at a time, inline: most entries
  // differ at their first.
  const auto after = [](const char *text, const char *prefix) -> const char * {
    while (*prefix != 0 && *text == *prefix) ++text, ++prefix;
    return *prefix == 0 ? text : nullptr;
  };
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char *rest = after(*entry, "COMPRESSION_");
    if (rest == nullptr) continue;
    if (const char *value = after(rest, "DICTIONARIES="); value != nullptr && found.dictionaries == nullptr) found.dictionaries = value;
    else if (const char *bound = after(rest, "MAX_OUTPUT="); bound != nullptr && found.maxOutput == nullptr) found.maxOutput = bound;
  }
#endif
  return found;
}

} // namespace compression
