// Arbitrary bytes as the dictionary folder's notes (what a careless operator or another program left
// there): read whatever they hold, and a run's uses noted beside them add up exactly to what they said.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dictionaries/ledger.hpp"

namespace {

const std::filesystem::path &folder() {
  static const std::filesystem::path made = [] {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("notes_fuzzer_" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace flowhost;
  const std::string text(reinterpret_cast<const char *>(data), size);
  for (const char *name : {".flowhost-uses", ".flowhost-origins"}) std::ofstream(folder() / name, std::ios::binary | std::ios::trunc) << text;
  (void)originsIn(folder().string());
  noteOrigin(folder().string(), "name", "origin\nwith a line break");
  if (originsIn(folder().string())["name"] != "origin with a line break") {
    std::fprintf(stderr, "property broken: the last origin noted is not the one read\n");
    std::abort();
  }
  std::string problem;
  const auto before = usesIn(folder().string(), &problem);
  if (!problem.empty()) return 0;
  const auto count = [](const std::map<unsigned, DictionaryUses> &uses) {
    const auto found = uses.find(7);
    return found == uses.end() ? 0L : found->second.messages;
  };
  noteUses(folder().string(), {{7u, DictionaryUses{3, 300}}});
  const auto after = usesIn(folder().string(), &problem);
  if (count(before) >= (1L << 40)) return 0; // counts that large are held at the largest; not added to here
  const long expected = count(before) + 3;
  if (problem.empty() && count(after) != expected) {
    std::fprintf(stderr, "property broken: %ld messages counted, %ld expected\n", count(after), expected);
    std::abort();
  }
  return 0;
}
