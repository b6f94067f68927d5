/*
 * Marks, per thread, whether the message being evaluated is the last one; the C function reports
 * this as its inverse, and nested markers restore the previous value.
 */
#include "running/last_message.hpp"

namespace flowhost {
namespace {
thread_local bool evaluatingLast = false;
} // namespace

LastMessage::LastMessage(bool last) noexcept : before_(evaluatingLast) { evaluatingLast = last; }

LastMessage::~LastMessage() { evaluatingLast = before_; }

} // namespace flowhost

extern "C" int kivKeepGivenBlocks(void) { return flowhost::evaluatingLast ? 0 : 1; }
