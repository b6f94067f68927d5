// Arbitrary bytes as a tree file: taken or refused with a reason, never a crash; what is taken is written
// as a tree file that reads back into the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mapping/message_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace flowhost;
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::string written;
  try {
    size_t payload = 0;
    MessagePtr message{messageFromBytes("fuzz.tree.json", flowhost::HeapBytes::copyOf(text), payload)};
    written = treeText(message.get());
  } catch (const InputError &) {
    return 0;
  }
  try {
    size_t payload = 0;
    MessagePtr again{messageFromBytes("fuzz.tree.json", flowhost::HeapBytes::copyOf(written), payload)};
    if (treeText(again.get()) != written) {
      std::fprintf(stderr, "property broken: a written tree file reads back differently\n");
      std::abort();
    }
  } catch (const InputError &e) {
    std::fprintf(stderr, "property broken: a written tree file is refused: %s\n", e.what());
    std::abort();
  }
  return 0;
}
