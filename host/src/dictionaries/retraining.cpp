#include "dictionaries/retraining.hpp"

#include <zdict.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "compression.h"
#include "dictionaries/ledger.hpp"
#include "dictionaries/trainer.hpp"

namespace flowhost {
namespace {

using Clock = std::chrono::steady_clock;

// The window: the most recent messages, each cut to its start (what the trainer learns from), every tenth
// held back. About 2000 x 16 KiB at most.
constexpr size_t kRecent = 1800;
constexpr size_t kHeldBack = 200;
constexpr size_t kWindowHeldBackEvery = 10;
constexpr size_t kWindowSampleStart = 16 << 10;
// A check needs this many samples in the window, and this many new ones since the last check. A check
// measures the dictionary in use on the held-back messages (about a millisecond); training follows only
// when that has fallen.
constexpr size_t kFewestSamples = 400;
constexpr size_t kCheckEvery = 250;
// After a training that took T, the next waits 9 T: training takes a tenth of a core at most.
constexpr int kIdleShare = 9;
constexpr size_t kDefaultDictionarySize = 112640;

// The dictionary file as it is now ("" when there is none, or it is larger than any dictionary may be).
std::string readDictionary(const std::filesystem::path &path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > (32u << 20)) return {};
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

double ratioOf(const MeasuredSizes &sizes) {
  return sizes.withDictionary > 0 ? static_cast<double>(sizes.original) / static_cast<double>(sizes.withDictionary) : 0.0;
}

std::string ratioText(size_t original, size_t compressed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", compressed > 0 ? static_cast<double>(original) / static_cast<double>(compressed) : 0.0);
  return text;
}

} // namespace

struct Retrainer::State {
  State(RetrainingSettings settings_, RunContext &context_, Publish publish_)
      : settings(std::move(settings_)), context(context_), publish(std::move(publish_)), recent(kRecent), heldBack(kHeldBack) {}

  void sample(std::string_view message) {
    if (message.empty()) return;
    const std::string_view start = message.substr(0, kWindowSampleStart);
    std::lock_guard<std::mutex> lock(mutex);
    const size_t n = sampled++;
    if (n % kWindowHeldBackEvery == kWindowHeldBackEvery - 1) heldBack[(n / kWindowHeldBackEvery) % kHeldBack].assign(start);
    else recent[n % kRecent].assign(start);
    if (sampled - sampledAtCheck >= kCheckEvery) wake.notify_one();
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!done) {
      wake.wait_for(lock, std::chrono::milliseconds(200));
      if (done || sampled - sampledAtCheck < kCheckEvery || sampled < kFewestSamples) continue;
      sampledAtCheck = sampled;
      SampleSet held;
      for (const std::string &s : heldBack) held.add(s);
      lock.unlock();
      check(held, lock);
      lock.lock();
    }
  }

  // Measures the dictionary in use on the held-back messages; when its ratio has fallen by the share since
  // it was last found good, trains a candidate and puts it in use if it does better by the share.
  void check(const SampleSet &held, std::unique_lock<std::mutex> &lock) {
    const char *folder = compressionDictionaryFolder();
    if (folder == nullptr || held.sizes.empty()) return;
    const std::string current = readDictionary(std::filesystem::path(folder) / settings.name);
    const unsigned currentId = current.empty() ? 0 : ZDICT_getDictID(current.data(), current.size());
    try {
      const MeasuredSizes now = current.empty() ? MeasuredSizes{} : measure(held, current, false);
      const double ratio = ratioOf(now);
      if (currentId != goodId) { // a dictionary not seen before: this is what it does
        goodId = currentId;
        goodRatio = ratio;
        return;
      }
      if (!current.empty() && ratio >= goodRatio * (1 - settings.share)) return; // it holds up
      if (Clock::now() < nextTraining) return;
      SampleSet training;
      lock.lock();
      for (const std::string &s : recent) training.add(s);
      lock.unlock();
      const auto started = Clock::now();
      std::uniform_int_distribution<unsigned> ids(32768, 0x7FFFFFFF); // IDs below 32768 are zstd's registered ones
      const std::string candidate = trainOn(training, current.empty() ? kDefaultDictionarySize : current.size(), ids(random), true);
      nextTraining = Clock::now() + (Clock::now() - started) * kIdleShare;
      const MeasuredSizes next = measure(held, candidate);
      if (!current.empty() && ratioOf(next) < ratio * (1 + settings.share)) {
        goodRatio = ratio; // the messages changed, not for a better dictionary: this is what it does now
        return;
      }
      const unsigned nextId = ZDICT_getDictID(candidate.data(), candidate.size());
      context.say("info", "dictionaries",
                  "dictionary " + settings.name + ": on " + std::to_string(held.sizes.size()) + " held-back recent messages " +
                      ratioText(next.original, next.plain) + " without a dictionary, " +
                      (current.empty() ? std::string("none in use") : ratioText(now.original, now.withDictionary) + " with ID " + std::to_string(currentId)) +
                      ", " + ratioText(next.original, next.withDictionary) + " with one trained on " + std::to_string(training.sizes.size()) +
                      " recent messages: retraining as ID " + std::to_string(nextId));
      // In the folder first (not in use yet), then on the stream, confirmed by the server, and only then in
      // use: no frame names a dictionary that is not on the stream.
      const std::string waiting = settings.name + "-" + std::to_string(nextId);
      unsigned placed = 0;
      int written = 0;
      if (compressionAddDictionary(candidate.data(), candidate.size(), waiting.c_str(), &placed, &written) != COMPRESSION_OK)
        throw UsageError(compressionLastError());
      try {
        if (publish) publish(settings.name, candidate);
      } catch (...) {
        std::error_code ignored;
        if (written != 0) std::filesystem::remove(std::filesystem::path(folder) / waiting, ignored);
        throw;
      }
      if (compressionReplaceDictionary(candidate.data(), candidate.size(), settings.name.c_str(), &placed) != COMPRESSION_OK)
        throw UsageError(compressionLastError());
      goodId = placed;
      goodRatio = ratioOf(next);
      const auto origins = originsIn(folder);
      const auto former = origins.find(settings.name);
      if (currentId != 0) noteOrigin(folder, settings.name + "-" + std::to_string(currentId), former != origins.end() ? former->second : "file");
      noteOrigin(folder, settings.name, "trained by a run");
      ++retrainings;
      ++context.totals.dictionariesRetrained;
      context.say("info", "dictionaries", "dictionary " + settings.name + " is ID " + std::to_string(placed) + " from now on" +
                                              (currentId != 0 ? "; ID " + std::to_string(currentId) + " stays as " + settings.name + "-" +
                                                                    std::to_string(currentId)
                                                              : std::string()));
    } catch (const std::exception &e) {
      // The dictionary in use stays; a later check tries again.
      context.say("warning", "dictionaries", "dictionary " + settings.name + " not retrained: " + e.what());
    }
  }

  const RetrainingSettings settings;
  RunContext &context;
  const Publish publish;
  Measurer measure{settings.level};
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::string> recent, heldBack;
  size_t sampled = 0, sampledAtCheck = 0;
  bool done = false;
  std::atomic<long> retrainings{0};
  unsigned goodId = 0;     // the dictionary last measured, and its ratio when it was found good
  double goodRatio = 0;
  Clock::time_point nextTraining{};
  std::mt19937 random{std::random_device{}()};
  std::thread thread;
};

Retrainer::Retrainer(RetrainingSettings settings, RunContext &context, Publish publish)
    : state_(std::make_unique<State>(std::move(settings), context, std::move(publish))) {
  state_->thread = std::thread([state = state_.get()] { state->work(); });
}

Retrainer::~Retrainer() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->done = true;
  }
  state_->wake.notify_one();
  state_->thread.join();
}

void Retrainer::sample(std::string_view message) { state_->sample(message); }
long Retrainer::retrained() const { return state_->retrainings.load(); }

} // namespace flowhost
