/*
 * Keeps one process-wide list of dictionary transports, each claiming some address schemes, and
 * chooses one by the scheme of the stream's first address. Checking runs without connecting: the
 * other addresses must share that scheme or be another scheme of the same transport, then the
 * transport's own check runs. Each transport made is checked this way first.
 */
#include "running/messages/dictionary_transport.hpp"

#include <algorithm>

#include "running/ends.hpp"

namespace flowhost {
namespace {

struct Transport {
  std::vector<std::string> schemes;
  std::function<void(const DictionaryStreamAt &)> check;
  DictionaryTransportMaker make;
};

std::vector<Transport> &transports() {
  // A function-local static is built on first use, so registrations from other files' static
  // initializers find it ready.
  static std::vector<Transport> registered;
  return registered;
}

const Transport &transportOf(const DictionaryStreamAt &at) {
  if (at.addresses.empty()) throw DictionaryStreamError("the dictionary stream needs a server address");
  const std::string scheme = schemeOf(at.addresses.front());
  std::string known;
  // The first registered transport that claims the scheme wins; the schemes gathered on the way
  // are used only when none matches, and then list them all.
  for (const Transport &transport : transports())
    for (const std::string &taken : transport.schemes) {
      if (taken == scheme) return transport;
      known += (known.empty() ? "" : ", ") + taken + "://";
    }
  throw DictionaryStreamError("no dictionary stream of this flowhost is reached by " + scheme + ":// addresses" +
                              (known.empty() ? std::string(" (it was built without a broker's client library)") : "; it takes " + known));
}

} // namespace

void registerDictionaryTransport(std::vector<std::string> schemes, std::function<void(const DictionaryStreamAt &)> check,
                                 DictionaryTransportMaker make) {
  transports().push_back({std::move(schemes), std::move(check), std::move(make)});
}

void checkDictionaryStream(const DictionaryStreamAt &at) {
  const Transport &transport = transportOf(at);
  for (const std::string &address : at.addresses)
    if (schemeOf(address) != schemeOf(at.addresses.front()) &&
        std::find(transport.schemes.begin(), transport.schemes.end(), schemeOf(address)) == transport.schemes.end())
      throw DictionaryStreamError("the addresses of a dictionary stream are all of one kind");
  transport.check(at);
}

std::unique_ptr<DictionaryTransport> dictionaryTransportFor(const DictionaryStreamAt &at, RunContext &context) {
  checkDictionaryStream(at);
  return transportOf(at).make(at, context);
}

} // namespace flowhost
