// Files and folders as the ends of a run: paths (and "-", the standard streams) as its addresses; the
// sink takes --force, --trees and --sync.
#pragma once

namespace flowhost {

void registerFileEnds();

} // namespace flowhost
