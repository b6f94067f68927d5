// The dictionary parts of a run, handed to it by the command line: the folder's notes of where
// dictionaries came from and how many messages used them, and a dictionary kept up with the messages.
#pragma once

#include "running/run_around.hpp"

namespace flowhost {

RunAround runDictionaries();

} // namespace flowhost
