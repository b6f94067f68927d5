// Arbitrary bytes as a flow file: a flow description or a FlowError saying what is wrong, never a crash,
// a hang or an unbounded recursion (cycles, long chains and deep JSON included).
#include <cstdint>
#include <string>

#include "flow/flow_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  try {
    flowhost::parseFlowFile(text, "fuzz.flow.json");
  } catch (const flowhost::FlowError &) {
  } catch (const std::filesystem::filesystem_error &) { // a plug-in name the file system refuses to look up
  }
  return 0;
}
