// What a message is called when it leaves as a file, on every engine.
#pragma once

#include <string>

#include "running/messages/message_fields.hpp"

namespace flowhost {

// A name for the files of a message: its FileName header or message id (the last component, when it is
// a safe file name), or the run's name and the message's place in the run.
std::string fileNameOf(const BrokerMessage &message, const std::string &runName, long number);

} // namespace flowhost
