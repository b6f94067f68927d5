// Arbitrary text as a NATS address of a run's end: it is taken or refused with a reason, never crashes;
// the address as flowhost shows it and the text with its secrets masked never hold a password of eight
// bytes or more that the text gave (once). Subjects and names are checked the same way: never a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "streams/nats_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace flowhost;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string masked = withoutNatsSecrets(text);
  try {
    const NatsAddress address = parseNatsAddress(text);
    // (Not a password holding a star of the mask, which the mask and the text around it can spell again.)
    const size_t first = text.find(address.password);
    const bool secret = address.passwordGiven && address.password.size() >= 8 && address.password.find('*') == std::string::npos && address.user.find(address.password) == std::string::npos &&
                        address.host.find(address.password) == std::string::npos && first != std::string::npos &&
                        text.find(address.password, first + 1) == std::string::npos;
    if (secret && (address.server().find(address.password) != std::string::npos || masked.find(address.password) != std::string::npos)) {
      std::fprintf(stderr, "property broken: the password is shown\n");
      std::abort();
    }
  } catch (const NatsAddressError &) {
  }
  try {
    checkSubject(text, "--to-subject");
    if (!subjectMatches(text, text) || !subjectMatches(">", text)) {
      std::fprintf(stderr, "property broken: a subject does not match itself or >\n");
      std::abort();
    }
  } catch (const NatsAddressError &) {
  }
  try {
    checkStreamName(text, "--from-stream");
  } catch (const NatsAddressError &) {
  }
  return 0;
}
