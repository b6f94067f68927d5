// Dictionaries through the broker: a RabbitMQ stream (a queue of type stream, which keeps every message
// for consumers that come later) carries each dictionary whole, its ID and its name in headers. A
// publisher adds one and waits for the server's confirm; a follower reads the stream from its start and
// then follows it, adding each dictionary to the dictionary folder (checked as the folder's files are,
// whole or not at all), so that frames naming it unpack wherever the stream reaches.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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

// Checks the addresses and the stream's name without connecting; throws DictionaryStreamError.
void checkDictionaryStream(const DictionaryStreamAt &at);

// Publishes a dictionary (checked first) under `name` to the stream, declared when absent, and returns its
// ID once the server confirmed it. Throws DictionaryStreamError.
// With `checkStream` (a dictionary published by hand), the stream is read first: an ID it holds with other
// bytes is refused, and these very bytes there already are not published again. (A run that retrains
// publishes a fresh random ID: no check.)
unsigned publishDictionary(const DictionaryStreamAt &at, const std::string &name, std::string bytes, RunContext &context,
                           bool checkStream = false);
// The same for a dictionary file, under its file name.
unsigned publishDictionaryFile(const DictionaryStreamAt &at, const std::string &file, RunContext &context);

// Reads the stream on a thread of its own for as long as it lives; a lost connection is made again (to
// the next address), from the start of the stream (what the folder has already is passed over).
class DictionaryFollower {
public:
  // `added` hears of each dictionary added to the folder: its file name and where it came from.
  using Added = std::function<void(const std::string &name, const std::string &origin)>;
  DictionaryFollower(const DictionaryStreamAt &at, RunContext &context, Added added = nullptr);
  ~DictionaryFollower();
  DictionaryFollower(const DictionaryFollower &) = delete;
  DictionaryFollower &operator=(const DictionaryFollower &) = delete;
  // Waits until the stream was read to where it ended when the follower connected, for as long as it
  // delivers and at most `seconds` after it last did; false when that time passed (or the run was asked
  // to stop) first.
  bool awaitCaughtUp(double seconds);
  // How far it got: "read N of the M messages it held".
  std::string progress() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace flowhost
