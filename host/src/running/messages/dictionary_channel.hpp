// The dictionary channel, the same on every engine: a publisher adds a dictionary and waits for the
// server to store it; a follower reads the stream from its start and then follows it, adding each
// dictionary to the dictionary folder (checked as the folder's files are, whole or not at all), so that
// frames naming it unpack wherever the stream reaches. An ID the folder or the stream holds with other
// bytes is refused. The engine is the transport the addresses name (messages/dictionary_transport.hpp).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "running/messages/dictionary_transport.hpp"
#include "running/run_context.hpp"

namespace flowhost {

// Publishes a dictionary (checked first) under `name` to the stream, made when absent, and returns its ID
// once the server stored it. Throws DictionaryStreamError.
// With `checkStream` (a dictionary published by hand), the stream is read first: an ID it holds with other
// bytes is refused, and these very bytes there already are not published again. (A run that retrains
// publishes a fresh random ID: no check.)
unsigned publishDictionary(const DictionaryStreamAt &at, const std::string &name, std::string bytes, RunContext &context,
                           bool checkStream = false);
// The same for a dictionary file, under its file name.
unsigned publishDictionaryFile(const DictionaryStreamAt &at, const std::string &file, RunContext &context);

// Reads the stream on a thread of its own for as long as it lives; a lost connection is made again (to
// the next address), from where it left off.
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
