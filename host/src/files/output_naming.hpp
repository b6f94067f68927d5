// The names of what leaves a flow as files: the input's name, with a codec's extension added after a
// compressing node or taken off after a decompressing one (as the codec library names the bytes' format),
// and other exits named after their node and terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/output_files.hpp"
#include "flow/flow_graph.hpp"

namespace flowhost {

// The usual exit keeps the input's name; any other terminal, or a second message leaving under the same
// name, is named after its node and terminal.
std::string exitName(const std::string &base, const FlowNode &node, const std::string &terminal, const std::vector<Leaving> &leaving);
// The file name of what left `node` by `terminal`: the input's base name, with the node and terminal
// added for any other exit or a second output under the same name, and a codec's extension added (after
// a compressing node) or taken off (after a decompressing one).
std::string leavingName(const std::string &base, const FlowNode &node, const std::string &terminal, std::string_view bytes,
                        const std::string &inputFormat, const std::vector<Leaving> &leaving);

} // namespace flowhost
