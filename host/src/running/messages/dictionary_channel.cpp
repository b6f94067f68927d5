#include "running/messages/dictionary_channel.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "compression.h"
#include "running/failures.hpp"

namespace flowhost {
namespace {

using Clock = std::chrono::steady_clock;

// How long a reader short of the stream's end waits for the rest before it gives up.
constexpr int kShortOfEndMilliseconds = 30000;
// A stream that showed no end (none held, or none seen) has given what it held after this long quiet.
constexpr auto kQuiet = std::chrono::seconds(1);
// The largest dictionary the folder takes.
constexpr std::streamsize kLargestDictionary = 32 << 20;

// Sleeps up to `pause` in slices, so that a stop is seen at once; false when asked to stop.
bool pauseFor(std::chrono::milliseconds pause, const RunContext &context, const std::atomic<bool> &done) {
  const auto until = Clock::now() + pause;
  while (Clock::now() < until) {
    if (context.stopping() || done) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
  }
  return !context.stopping() && !done;
}

const MessageField *headerNamed(const BrokerMessage &message, const char *name) {
  for (const MessageField &field : message.fields)
    if (!field.property && field.name == name) return &field;
  return nullptr;
}

// Whether the message's ID header says `id`: a whole number, or its decimal text (as publishers that set
// every header as text send it, and as every NATS header is).
bool saysId(const BrokerMessage &message, unsigned id) {
  const MessageField *idHeader = headerNamed(message, kDictionaryIdHeader);
  return idHeader != nullptr && ((idHeader->value.kind == FieldValue::Integer && idHeader->value.integer == static_cast<int64_t>(id)) ||
                                 (idHeader->value.kind == FieldValue::Text && idHeader->value.text == std::to_string(id)));
}

// The name a received dictionary gets in the folder: the name it was published under where that is a
// name a dictionary may have and no file of the folder has it, else that name with its ID.
std::string fileNameFor(const BrokerMessage &message, unsigned id) {
  const MessageField *named = headerNamed(message, kDictionaryNameHeader);
  std::string name = named != nullptr && named->value.kind == FieldValue::Text ? named->value.text : "";
  const bool usable = !name.empty() && name.size() <= 200 && name[0] != '.' &&
                      std::all_of(name.begin(), name.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                      });
  if (!usable) name = "dictionary";
  const char *folder = compressionDictionaryFolder();
  std::error_code ignored;
  if (folder == nullptr || std::filesystem::exists(std::filesystem::path(folder) / name, ignored)) {
    name += '-'; // appended apart: GCC 12 warns falsely (-Wrestrict) at -O3 on "-" + a temporary
    name += std::to_string(id);
  }
  return name;
}

// What the stream holds already under the ID of a dictionary about to be published: "" when nothing, "the
// same" when these very bytes, else that other bytes hold it (a squatter that published first): publishing
// it too would make followers trust neither. (A name published before with another ID is how a dictionary
// is renewed: followers keep both.) Read to the message that was its newest as the reading began; a
// stream that stops giving short of it fails the publishing rather than let a squatter go unseen. One
// that showed no end is read until a quiet second.
std::string onStreamAlready(DictionaryTransport &reader, const std::string &queue, unsigned id, const std::string &name, std::string_view bytes,
                            const RunContext &context) {
  const int64_t last = reader.lastPosition();
  reader.readFrom(-1);
  std::string found;
  for (int64_t position = -1; last < 0 || position < last;) {
    BrokerMessage message;
    try {
      const auto until = Clock::now() + (last < 0 ? std::chrono::milliseconds(kQuiet) : std::chrono::milliseconds(kShortOfEndMilliseconds));
      while (!reader.next(message, position, 200)) {
        if (last < 0 && Clock::now() >= until) return found;
        if (context.stopping() || Clock::now() >= until)
          throw DictionaryStreamError("stream " + queue + " gave nothing for " + std::to_string(kShortOfEndMilliseconds / 1000) +
                                      " s before it was read to its end, to see whether it holds ID " + std::to_string(id) + " already");
      }
    } catch (const UnreadableEntry &) { // what no client can read names no dictionary; the rest is not read
      return found;
    }
    reader.taken(message);
    if (!saysId(message, id)) continue;
    if (message.payload() == bytes) {
      found = "the same";
      continue;
    }
    const MessageField *nameHeader = headerNamed(message, kDictionaryNameHeader);
    const std::string under = nameHeader != nullptr && nameHeader->value.kind == FieldValue::Text ? nameHeader->value.text : "(no name)";
    return "its ID " + std::to_string(id) + " is on stream " + queue + " already, with other bytes, as " + under +
           (under == name ? " (the same name)" : "");
  }
  return found;
}

} // namespace

unsigned publishDictionaryFile(const DictionaryStreamAt &at, const std::string &file, RunContext &context) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw DictionaryStreamError("cannot read dictionary file " + file);
  std::string bytes(static_cast<size_t>(kLargestDictionary) + 1, '\0');
  in.read(bytes.data(), kLargestDictionary + 1);
  if (in.bad()) throw DictionaryStreamError("cannot read dictionary file " + file);
  bytes.resize(static_cast<size_t>(in.gcount()));
  try {
    return publishDictionary(at, std::filesystem::path(file).filename().string(), std::move(bytes), context, true);
  } catch (const DictionaryStreamError &e) {
    throw DictionaryStreamError("dictionary file " + file + ": " + e.what());
  }
}

unsigned publishDictionary(const DictionaryStreamAt &at, const std::string &name, std::string bytes, RunContext &context, bool checkStream) {
  checkDictionaryStream(at);
  unsigned id = 0;
  if (compressionCheckDictionary(bytes.data(), bytes.size(), &id) != COMPRESSION_OK)
    throw DictionaryStreamError(compressionLastError());
  BrokerMessage message;
  message.fields.push_back({kDictionaryIdHeader, {FieldValue::Integer, "", static_cast<int64_t>(id)}, false});
  message.fields.push_back({kDictionaryNameHeader, {FieldValue::Text, name, 0}, false});
  message.body = MessageBody(std::move(bytes));
  try {
    const std::unique_ptr<DictionaryTransport> link = dictionaryTransportFor(at, context);
    link->connect("dictionary publisher");
    if (checkStream) {
      const std::unique_ptr<DictionaryTransport> reader = dictionaryTransportFor(at, context);
      reader->connect("dictionary publisher");
      const std::string already = onStreamAlready(*reader, at.queue, id, name, message.body.view(), context);
      if (already == "the same") return id; // published before: once is enough
      if (!already.empty()) throw DictionaryStreamError("dictionary " + name + " (ID " + std::to_string(id) + ") is not published: " + already);
    }
    link->publish(message);
  } catch (const LinkLost &e) {
    throw DictionaryStreamError(std::string("cannot publish to stream ") + at.queue + ": " + e.what(), e.permanent);
  }
  return id;
}

struct DictionaryFollower::State {
  State(const DictionaryStreamAt &at, RunContext &context_, Added added_)
      : transport(dictionaryTransportFor(at, context_)), queue(at.queue), context(context_), added(std::move(added_)) {}

  void follow() {
    auto pause = std::chrono::milliseconds(100);
    bool connectedOnce = false;
    // Where the next connection starts: the position after the last message taken (-1: the stream's first).
    // What was taken before is not read again, and a message that cannot be read at all is stepped over.
    int64_t next = -1;
    while (!done && !context.stopping()) {
      try {
        transport->connect("dictionaries");
        origin = transport->origin();
        // Caught up once the message that was the newest as it connected is taken: a server that is slow
        // to deliver (a loaded one pauses for seconds) does not end the catching up early.
        const int64_t last = transport->lastPosition();
        streamLast = last;
        if (last >= 0 && last < next) caughtUp(); // nothing newer than what was taken before
        transport->readFrom(next);
        if (connectedOnce) ++context.totals.reconnects;
        connectedOnce = true;
        pause = std::chrono::milliseconds(100);
        auto lastHeard = Clock::now();
        while (!done && !context.stopping()) {
          BrokerMessage message;
          int64_t position = 0;
          if (!transport->next(message, position, 100)) {
            if (last < 0 && Clock::now() - lastHeard >= kQuiet) caughtUp();
            continue;
          }
          if (!take(message)) return; // asked to stop while the folder could not take it
          ++read;
          lastHeard = Clock::now(); // quiet is counted from the end of the work on it
          transport->taken(message);
          next = position + 1;
          if (last >= 0 && position >= last) caughtUp();
        }
      } catch (const UnreadableEntry &e) {
        if (done || context.stopping()) return;
        refuse(std::string("a message that cannot be read: ") + e.what());
        next = e.position + 1;
        if (!pauseFor(pause, context, done)) return;
      } catch (const LinkLost &e) {
        if (done || context.stopping()) return;
        if (e.permanent) {
          fail(std::string("dictionary stream ") + queue + ": " + e.what());
          return;
        }
        context.say("warning", "dictionaries", std::string("dictionary stream ") + queue + ": " + e.what() + "; connecting again");
        if (!pauseFor(pause, context, done)) return;
        pause = std::min(pause * 2, std::chrono::milliseconds(5000));
      }
    }
  }

  // Adds one dictionary to the folder; while the folder cannot take it (full, unreadable), waits and tries
  // again without acknowledging it. False when asked to stop meanwhile.
  bool take(const BrokerMessage &message) {
    const std::string_view bytes = message.payload();
    unsigned id = 0;
    if (compressionCheckDictionary(bytes.data(), bytes.size(), &id) != COMPRESSION_OK) {
      refuse(std::string("a message that is no dictionary: ") + compressionLastError());
      return true;
    }
    if (!saysId(message, id)) {
      refuse("dictionary ID " + std::to_string(id) + ": its " + kDictionaryIdHeader + " header does not say " + std::to_string(id));
      return true;
    }
    const std::string name = fileNameFor(message, id);
    auto pause = std::chrono::milliseconds(100);
    bool holding = false;
    for (;;) {
      int written = 0;
      unsigned checked = 0;
      const int result = compressionAddDictionary(bytes.data(), bytes.size(), name.c_str(), &checked, &written);
      if (result == COMPRESSION_OK || result == COMPRESSION_NO_DICTIONARY || result == COMPRESSION_BAD_ARGUMENT) {
        if (holding) context.health.released();
        if (result != COMPRESSION_OK) {
          refuse("dictionary ID " + std::to_string(id) + ": " + compressionLastError());
          distrustIfTaken(id);
        } else if (written != 0) {
          ++context.totals.dictionariesAdded;
          context.say("info", "dictionaries", "dictionary ID " + std::to_string(id) + " from stream " + queue + " added as " + name);
          if (added) added(name, origin);
        }
        return true;
      }
      const std::string why = "dictionary ID " + std::to_string(id) + " from stream " + queue + " cannot be added now: " + compressionLastError();
      if (!holding) {
        holding = true;
        context.health.holding(why);
        context.say("warning", "dictionaries", why + "; trying again");
      }
      if (!pauseFor(pause, context, done)) {
        context.health.released();
        return false;
      }
      pause = std::min(pause * 2, std::chrono::milliseconds(5000));
    }
  }

  // The stream carries an ID the folder holds with other bytes: neither can be trusted, so neither is
  // used, and the frames that name it fail saying so rather than as corrupt data.
  void distrustIfTaken(unsigned id) {
    struct Found {
      unsigned id;
      std::string name;
    } found{id, ""};
    compressionListDictionaries(
        [](const CompressionDictionary *d, void *into) {
          auto *f = static_cast<Found *>(into);
          if (d->id == f->id && f->name.empty()) f->name = d->name;
        },
        &found);
    if (found.name.empty()) return;
    const std::string why = "it came from " + origin + " with other bytes than " + found.name + " in the dictionary folder holds";
    compressionRefuseDictionaryId(id, why.c_str());
    context.say("error", "dictionaries", "dictionary ID " + std::to_string(id) + " is used for neither: " + why);
  }

  void refuse(const std::string &why) {
    ++context.totals.dictionariesRefused;
    context.say("error", "dictionaries", "stream " + queue + ": refused " + why);
  }

  void caughtUp() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!isCaughtUp) {
      isCaughtUp = true;
      changed.notify_all();
    }
  }
  void fail(const std::string &why) {
    std::lock_guard<std::mutex> lock(mutex);
    failure = why;
    changed.notify_all();
  }

  const std::unique_ptr<DictionaryTransport> transport;
  const std::string queue;
  RunContext &context;
  const Added added;
  std::string origin; // the stream and the server it is read from now
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool isCaughtUp = false;
  std::string failure;
  std::atomic<long> read{0};           // messages of the stream taken or refused
  std::atomic<int64_t> streamLast{-1}; // the position of the stream's newest message when last connected
  std::thread thread;
};

DictionaryFollower::DictionaryFollower(const DictionaryStreamAt &at, RunContext &context, Added added)
    : state_(std::make_unique<State>(at, context, std::move(added))) {
  state_->thread = std::thread([state = state_.get()] { state->follow(); });
}

DictionaryFollower::~DictionaryFollower() {
  state_->done = true;
  state_->thread.join();
}

bool DictionaryFollower::awaitCaughtUp(double seconds) {
  State &s = *state_;
  // The limit is for a stream that gives nothing: one that still delivers is waited for.
  const auto quiet = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto until = Clock::now() + quiet;
  long seen = s.read;
  std::unique_lock<std::mutex> lock(s.mutex);
  while (!s.isCaughtUp && s.failure.empty() && !s.context.stopping() && Clock::now() < until) {
    s.changed.wait_for(lock, std::chrono::milliseconds(50));
    if (const long now = s.read; now != seen) {
      seen = now;
      until = Clock::now() + quiet;
    }
  }
  if (!s.failure.empty()) throw DictionaryStreamError(s.failure, true); // it fails only on a permanent refusal
  return s.isCaughtUp;
}

std::string DictionaryFollower::progress() const {
  const int64_t last = state_->streamLast.load();
  return "read " + std::to_string(state_->read.load()) + " messages" +
         (last >= 0 ? ", the stream's newest being at position " + std::to_string(last) : ", the stream showing no end");
}

} // namespace flowhost
