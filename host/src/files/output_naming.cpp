#include "files/output_naming.hpp"

#include "mapping/codec_names.hpp"
#include "mapping/message_tree.hpp"

namespace flowhost {
namespace {

bool endsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

std::string exitName(const std::string &base, const FlowNode &node, const std::string &terminal, const std::vector<Leaving> &leaving) {
  std::string name = base;
  auto taken = [&](const std::string &candidate) {
    for (const Leaving &l : leaving)
      if (l.name == candidate || l.name.rfind(candidate + ".", 0) == 0) return true;
    return false;
  };
  if (terminal != "out" || taken(name)) name += "." + node.name + "-" + terminal;
  return name;
}

std::string leavingName(const std::string &base, const FlowNode &node, const std::string &terminal, std::string_view bytes,
                        const std::string &inputFormat, const std::vector<Leaving> &leaving) {
  std::string name = exitName(base, node, terminal, leaving);
  // What left a compressing node gets its codec's extension (also when it is empty); what left a
  // decompressing node loses the extension of the layer it took off.
  const std::string outputFormat = formatExtension(bytes);
  if (node.coding == Coding::Packs) {
    name += outputFormat.empty() && bytes.empty() ? node.codecExtension : outputFormat;
  } else if (node.coding == Coding::Unpacks) {
    const std::string removed = !inputFormat.empty() ? inputFormat : bytes.empty() ? knownExtensionOf(name) : "";
    if (!removed.empty() && outputFormat != removed && endsWith(name, removed)) name.resize(name.size() - removed.size());
  }
  return name;
}

} // namespace flowhost
