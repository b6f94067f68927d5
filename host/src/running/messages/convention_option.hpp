// The --convention option of a sink that publishes messages (a queue, a stream): how a packed message
// says its compression, read and checked once for every end that takes it.
#pragma once

#include <optional>

#include "flow/flow_graph.hpp"
#include "running/messages/compression_marks.hpp"
#include "running/ends.hpp"

namespace flowhost {

// The convention --convention names (nullopt: as the message came); throws EndError.
std::optional<Convention> conventionIn(const EndSettings &settings);
// A convention named for the sink must name every codec the flow packs with, as its clients read it;
// throws EndError.
void checkConventionFlow(const EndSettings &settings, const Flow &flow);

} // namespace flowhost
