// What one AMQP message may hold on its way to a RabbitMQ server, checked before it is sent: a message
// the server or the client library would refuse mid-way would take the connection down with it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "queues/amqp_link.hpp"

namespace flowhost {

// The largest message a RabbitMQ server takes unless its operator changed max_message_size.
constexpr size_t kServerMessageBytes = size_t{128} << 20;
// The frame size flowhost asks for; properties and headers go in one frame.
constexpr size_t kFrameBytes = 131072;

// Why a message cannot be published as it is, or "": its properties and headers fit one frame and its
// body fits the server's largest message.
std::string unpublishable(const BrokerMessage &message, size_t frameMax = kFrameBytes);

// Leaves out the headers the server writes itself (dead-lettering's x-death and x-first-death-*/x-last-
// death-*, a quorum queue's x-delivery-count, a shovel's or federation's x-received-from): they describe
// the message's past on another queue, and an output that carried them would tell its consumers a past it
// did not have.
void leaveOutServerHeaders(std::vector<MessageField> &fields);

// Makes a dead letter fit what the server takes: the original headers are dropped (and the x-flowhost-*
// texts cut to 4 KiB) when they do not fit one frame beside the reason. Returns what was dropped, or "".
std::string trimToFit(BrokerMessage &letter);

} // namespace flowhost
