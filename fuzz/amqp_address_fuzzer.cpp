// Arbitrary text as an address of a run's end, as a flow file or a command line gives it: it is taken or
// refused with a reason, never crashes; the address as flowhost shows it and the text with its secrets
// masked never hold a password of eight bytes or more that the text gave (once).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "queues/amqp_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace flowhost;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string masked = withoutPassword(text);
  try {
    const AmqpAddress address = parseAmqpAddress(text);
    // (A password the text holds a second time, outside the address as read, is not looked for; nor one
    // holding a star of the mask, which the mask and the text around it can spell again. The masked text
    // is searched only for a password written as it is between ':' and '@': one written %-encoded there
    // can stand as it is elsewhere in the text, in a fragment say, which the mask leaves as it was given.)
    const size_t first = text.find(address.password);
    const bool secret = address.passwordGiven && address.password.size() >= 8 && address.password.find('*') == std::string::npos && address.user.find(address.password) == std::string::npos &&
                        address.host.find(address.password) == std::string::npos && address.vhost.find(address.password) == std::string::npos &&
                        first != std::string::npos && text.find(address.password, first + 1) == std::string::npos;
    const bool writtenAsItIs = secret && first > 0 && text[first - 1] == ':' && first + address.password.size() < text.size() &&
                               text[first + address.password.size()] == '@';
    if ((secret && address.server().find(address.password) != std::string::npos) || (writtenAsItIs && masked.find(address.password) != std::string::npos)) {
      std::fprintf(stderr, "property broken: the password is shown\n");
      std::abort();
    }
  } catch (const AddressError &) {
  }
  return 0;
}
