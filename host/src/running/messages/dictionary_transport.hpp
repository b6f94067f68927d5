// Dictionaries through the broker: a stream (a RabbitMQ stream, a JetStream stream) carries each
// dictionary whole, its ID and its name in headers, to every process that follows it. What is done with
// the channel (following it into the dictionary folder, catching up, publishing, refusing an ID another
// dictionary holds) is written once (running/messages/dictionary_channel.hpp); each engine gives its
// transport, registered by the schemes of its addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "running/messages/message_fields.hpp"
#include "running/run_context.hpp"

namespace flowhost {

// The headers a dictionary travels with.
inline constexpr const char *kDictionaryIdHeader = "dictionary-id";
inline constexpr const char *kDictionaryNameHeader = "dictionary-name";

// The stream: the addresses of a server or of a cluster's nodes, and the stream's name.
struct DictionaryStreamAt {
  std::vector<std::string> addresses;
  std::string queue;
  const std::string *password = nullptr; // for addresses that name a user and no password
};

struct DictionaryStreamError : std::runtime_error {
  // `permanent`: the server refused what trying again cannot mend (a login, a virtual host, a queue of
  // that name that is not a stream): exit status 2, as the same refusal of a run's own ends.
  explicit DictionaryStreamError(const std::string &what, bool permanent_ = false) : std::runtime_error(what), permanent(permanent_) {}
  bool permanent;
};

// A message of the stream that no client can read: it is stepped over (its position given).
struct UnreadableEntry : std::runtime_error {
  UnreadableEntry(const std::string &what, int64_t position_) : std::runtime_error(what), position(position_) {}
  int64_t position;
};

// One engine's way to a dictionary stream. Failures of the link throw LinkLost (permanent: a refusal
// trying again cannot mend); what the stream refuses to take throws DictionaryStreamError.
class DictionaryTransport {
public:
  virtual ~DictionaryTransport() = default;
  // Connects (after a failure, to the next address), the stream made when absent; `role` names the
  // connection in the server's list.
  virtual void connect(const std::string &role) = 0;
  // The stream and the server it is on now, for lines.
  virtual std::string origin() const = 0;
  // The position of the stream's newest message now (as next() gives positions); -1 when it holds none
  // that could be seen.
  virtual int64_t lastPosition() = 0;
  // Reads from the message at `position` (as next() gives them), or from the first (-1).
  virtual void readFrom(int64_t position) = 0;
  // The next message within `milliseconds`, and its position; false when none came.
  virtual bool next(BrokerMessage &message, int64_t &position, int milliseconds) = 0;
  // The message was taken (or refused for good): it is not given again on this connection.
  virtual void taken(const BrokerMessage &message) = 0;
  // Publishes a dictionary and returns once the server confirmed it is stored.
  virtual void publish(const BrokerMessage &message) = 0;
};

using DictionaryTransportMaker = std::function<std::unique_ptr<DictionaryTransport>(const DictionaryStreamAt &at, RunContext &context)>;

// Adds an engine's transport for addresses of `schemes`; `check` reads the addresses and the stream's name
// without connecting (throws DictionaryStreamError).
void registerDictionaryTransport(std::vector<std::string> schemes, std::function<void(const DictionaryStreamAt &)> check,
                                 DictionaryTransportMaker make);
// Checks the addresses and the stream's name without connecting; throws DictionaryStreamError.
void checkDictionaryStream(const DictionaryStreamAt &at);
// The transport of the engine the addresses name; throws DictionaryStreamError when none takes them.
std::unique_ptr<DictionaryTransport> dictionaryTransportFor(const DictionaryStreamAt &at, RunContext &context);

} // namespace flowhost
