#include "running/run_around.hpp"

#include <cctype>
#include <cstdlib>

namespace flowhost {

TrainedNodes nodesPackingWith(const Flow &flow, const std::string &name) {
  TrainedNodes found;
  const std::string suffix = ":dict=" + name;
  for (const auto &node : flow.nodes()) {
    if (node->coding != Coding::Packs) continue;
    std::string special = attributeOf(node->vft, node->context, "specialString");
    for (char &c : special) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (special.size() <= suffix.size() || special.compare(special.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string level = special.substr(0, special.size() - suffix.size()); // "zstd:LEVEL", as the node took it
    found.level = std::atoi(level.substr(level.find(':') + 1).c_str());
    found.nodes.push_back(node.get());
  }
  if (found.nodes.empty()) throw UsageError("--train " + name + ": no node of the flow packs with dict=" + name);
  return found;
}

} // namespace flowhost
