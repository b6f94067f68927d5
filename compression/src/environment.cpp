#include "environment.hpp"

#include <cstddef>
#include <cstdlib>

#if !defined(_WIN32)
extern char **environ;
#endif

namespace compression {

#if defined(_WIN32)
Environment environment(EnvironmentSeen &) {
  Environment found;
  found.dictionaries = std::getenv("COMPRESSION_DICTIONARIES");
  found.maxOutput = std::getenv("COMPRESSION_MAX_OUTPUT");
  return found;
}
#else
namespace {

// setenv, putenv and unsetenv change the array, its length, or the entry of the name they touch (a new
// value is a new entry: the C library never rewrites an entry's text in place).
bool unchanged(const EnvironmentSeen &w) {
  if (!w.done || environ != w.array || w.array == nullptr) return false;
  if (w.array[w.count] != nullptr || (w.count > 0 && w.array[w.count - 1] != w.last)) return false;
  for (int i = 0; i < 2; ++i)
    if (w.entry[i] != nullptr && w.array[w.at[i]] != w.entry[i]) return false;
  return true;
}

// As getenv: the first entry of each name counts. Compared a character at a time, inline: most entries
// differ at their first.
EnvironmentSeen walk() {
  const auto after = [](const char *text, const char *prefix) -> const char * {
    while (*prefix != 0 && *text == *prefix) ++text, ++prefix;
    return *prefix == 0 ? text : nullptr;
  };
  EnvironmentSeen w;
  w.array = environ;
  w.done = true;
  if (w.array == nullptr) return w;
  size_t i = 0;
  for (; w.array[i] != nullptr; ++i) {
    const char *rest = after(w.array[i], "COMPRESSION_");
    if (rest == nullptr) continue;
    if (const char *value = after(rest, "DICTIONARIES="); value != nullptr && w.entry[0] == nullptr) {
      w.found.dictionaries = value;
      w.entry[0] = w.array[i];
      w.at[0] = i;
    } else if (const char *bound = after(rest, "MAX_OUTPUT="); bound != nullptr && w.entry[1] == nullptr) {
      w.found.maxOutput = bound;
      w.entry[1] = w.array[i];
      w.at[1] = i;
    }
  }
  w.count = i;
  w.last = i > 0 ? w.array[i - 1] : nullptr;
  return w;
}

} // namespace

Environment environment(EnvironmentSeen &seen) {
  if (!unchanged(seen)) seen = walk();
  return seen.found;
}
#endif

} // namespace compression
