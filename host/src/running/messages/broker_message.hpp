// Broker messages (from a queue or a stream) as message trees and back: the body is the byte array at Root.BLOB.BLOB, the properties
// are name-value elements under Root.Properties and the headers under Root.Headers (a name an element
// cannot hold byte for byte is written with %XX); what leaves the flow is published with the bytes at the
// node's output path as its body and Root.Properties and Root.Headers as its properties and headers.
#pragma once

#include <string>

#include <optional>

#include "running/messages/compression_marks.hpp"
#include "running/messages/message_fields.hpp"
#include "cci_exception.hpp"
#include "flow/flow_graph.hpp"
#include "imbdfplg_host.h"

namespace flowhost {

// A new message tree; throws InputError when the body is larger than a byte array holds.
CciMessage *messageFromQueue(const BrokerMessage &message);
// What a node sent on, as a queue message: after a compressing node its compression is marked in
// `convention` (by default the one the message follows, else the AMQP content encoding), after a
// decompressing one the mark it undid is gone. Throws InputError when there are no bytes to send.
BrokerMessage queueMessageFrom(CciMessage *message, const FlowNode &node, std::optional<Convention> convention = std::nullopt);
// A message to fail with: its own body and headers, and what went wrong in x-flowhost-* headers (the
// exception's number, catalogue text, trace text and inserts when there was one).
BrokerMessage deadLetterOf(const BrokerMessage &original, const std::string &why, const cci::Diagnostic *diagnostic,
                         const std::string &catalogueText);

} // namespace flowhost
