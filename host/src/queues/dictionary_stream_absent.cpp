// A flowhost built without the RabbitMQ client library: dictionary streams are refused as such.
#include "queues/dictionary_stream.hpp"

namespace flowhost {
namespace {

[[noreturn]] void refuse() { throw DictionaryStreamError("this flowhost was built without queue support (librabbitmq)"); }

} // namespace

struct DictionaryFollower::State {};

void checkDictionaryStream(const DictionaryStreamAt &) { refuse(); }
unsigned publishDictionary(const DictionaryStreamAt &, const std::string &, std::string, RunContext &, bool) { refuse(); }
unsigned publishDictionaryFile(const DictionaryStreamAt &, const std::string &, RunContext &) { refuse(); }
DictionaryFollower::DictionaryFollower(const DictionaryStreamAt &, RunContext &, Added) { refuse(); }
DictionaryFollower::~DictionaryFollower() = default;
bool DictionaryFollower::awaitCaughtUp(double) { refuse(); }
std::string DictionaryFollower::progress() const { return ""; }

} // namespace flowhost
