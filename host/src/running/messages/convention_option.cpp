/*
 * Reads the sink's convention setting and rejects names conventionNamed does not know, citing
 * where the setting came from. checkConventionFlow then fails the run when the chosen convention
 * cannot name the codec of some packing node; without the setting nothing is checked.
 */
#include "running/messages/convention_option.hpp"

namespace flowhost {

std::optional<Convention> conventionIn(const EndSettings &settings) {
  const std::string *name = settings.value("convention");
  if (name == nullptr) return std::nullopt;
  const auto convention = conventionNamed(*name);
  if (!convention) throw EndError(settings.origin("convention") + " takes amqp, kombu or spring, not " + *name);
  return convention;
}

void checkConventionFlow(const EndSettings &settings, const Flow &flow) {
  const auto convention = conventionIn(settings);
  if (!convention) return;
  // Only nodes that pack are checked, and cannotName's non-empty text ends the error as its
  // reason.
  for (const auto &node : flow.nodes())
    if (node->coding == Coding::Packs)
      if (const std::string why = cannotName(*convention, node->codecName); !why.empty())
        throw EndError(settings.origin("convention") + " " + nameOf(*convention) + ": node " + node->name + " packs with " + node->codecName + ", and " + why);
}

} // namespace flowhost
