// NATS messages in the terms the queue mapping reads and writes (fields and a body), so that a message
// tree, a compression mark and a dead letter are made one way for every engine. A NATS message's headers
// are its headers; Content-Type and Content-Encoding are its ContentType and ContentEncoding properties
// (the compression marks of the AMQP convention read and write them alike). The server's own headers
// (Nats-*: a message ID, the stream or sequence a publish expects, a rollup) are instructions to the
// server, not part of the message: they are dropped as it comes in and left out on the way out (a message
// from a queue may carry them), so that a publisher cannot make the outputs of its message refused or
// rolled up. Going out, a header is a name and a line of text: a number
// is written in decimal, a truth as true or false.
#pragma once

#include <nats/nats.h>

#include <memory>
#include <string>
#include <vector>

#include "running/messages/message_fields.hpp"

namespace flowhost {

// Opens the client library once for the process (messages are made and destroyed before any connection
// opens it); false when it could not be.
bool openNatsLibrary();

// The message's fields, and its body kept in place by `owner` (which keeps `message`).
BrokerMessage messageOfNats(natsMsg *message, std::shared_ptr<const void> owner);

// How a field that cannot go as a NATS header is treated: the message fails, or (a dead letter, which
// must go) its line breaks become spaces and what is not text is left out; Checked: the fields passed
// natsHeaderProblem already and are not looked at again.
enum class HeaderRule { Strict, Lenient, Checked };

// Why the fields cannot all go as NATS headers by the strict rule ("" when they can), without a message.
std::string natsHeaderProblem(const std::vector<MessageField> &fields);
// Adds the fields to `out` as headers; "" or, by the strict rule, why a field cannot be sent.
std::string addNatsHeaders(natsMsg *out, const std::vector<MessageField> &fields, HeaderRule rule);

// The bytes the server counts for a message: its body and its headers as written.
size_t natsSize(const BrokerMessage &message);

} // namespace flowhost
