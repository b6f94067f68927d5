#include "running/runner.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "cci_exception.hpp"
#include "running/interruption.hpp"
#include "mapping/message_files.hpp"
#include "mapping/queue_message.hpp"
#include "running/queue_runner.hpp"

namespace flowhost {
namespace {

namespace fs = std::filesystem;

struct Printer {
  Catalogues &catalogues;
  Progress &progress;
  bool verbose;
  std::mutex mutex;
  void line(const std::string &text, const std::string &details = "") {
    std::lock_guard<std::mutex> lock(mutex);
    progress.clear();
    std::fprintf(stderr, "flowhost: %s\n%s", text.c_str(), verbose ? details.c_str() : "");
  }
};

thread_local const Input *currentInput = nullptr;

void printLogEntry(void *user, const void *entry) {
  auto *printer = static_cast<Printer *>(user);
  const auto &diagnostic = *static_cast<const cci::Diagnostic *>(entry);
  const std::string where = currentInput != nullptr ? currentInput->path.string() : "(no message)";
  printer->line(where + ": log: " + printer->catalogues.summary(diagnostic), printer->catalogues.describe(diagnostic, "log"));
}

bool endsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Threads are joined on every way out of the run.
struct Workers {
  std::vector<std::thread> threads;
  ~Workers() {
    for (std::thread &thread : threads)
      if (thread.joinable()) thread.join();
  }
};

} // namespace

std::string exitName(const std::string &base, const FlowNode &node, const std::string &terminal, const std::vector<Leaving> &leaving) {
  std::string name = base;
  auto taken = [&](const std::string &candidate) {
    for (const Leaving &l : leaving)
      if (l.name == candidate || l.name.rfind(candidate + ".", 0) == 0) return true;
    return false;
  };
  if (terminal != "out" || taken(name)) name += "." + node.name + "-" + terminal;
  return name;
}

namespace {

thread_local QueuePublisher *publisher = nullptr; // this thread's, when a run publishes

} // namespace

std::string leavingName(const std::string &base, const FlowNode &node, const std::string &terminal, const std::string &bytes,
                        const std::string &inputFormat, const std::vector<Leaving> &leaving) {
  std::string name = exitName(base, node, terminal, leaving);
  // What left a compressing node gets its codec's extension (also when it is empty); what left a
  // decompressing node loses the extension of the layer it took off.
  const std::string outputFormat = formatExtension(bytes.substr(0, 8));
  if (node.className == "PackNode") {
    name += outputFormat.empty() && bytes.empty() ? node.codecExtension : outputFormat;
  } else if (node.className == "DepackNode") {
    const std::string removed = !inputFormat.empty() ? inputFormat : bytes.empty() ? knownExtensionOf(name) : "";
    if (!removed.empty() && outputFormat != removed && endsWith(name, removed)) name.resize(name.size() - removed.size());
  }
  return name;
}

long runInputs(Flow &flow, Catalogues &catalogues, InputSource &inputs, OutputFiles &outputs, const RunOptions &options) {
  Totals totals;
  Progress progress(totals);
  Printer printer{catalogues, progress, options.verbose, {}};
  cbhSetLogHandler(printLogEntry, &printer);
  const auto started = std::chrono::steady_clock::now();

  std::atomic<bool> gaveUp{false};
  auto fail = [&](const Input &input, const std::string &why, const std::string &details = "") {
    totals.failed.fetch_add(1);
    printer.line(input.path.string() + ": " + why, details);
  };

  auto evaluate = [&](const Input &input) {
    if (!input.error.empty()) return fail(input, input.error);
    InputData data = readInput(input, kByteArrayLimit, [&](size_t done, size_t size) { progress.reading(input.path, done, size); });
    const bool tree = isTreeFile(input.path);
    size_t payload = 0;
    MessageGuard message{messageFromBytes(input.path, data.bytes, payload)};
    const std::string inputFormat = tree ? "" : formatExtension(data.bytes.substr(0, 8));
    data.bytes = std::string(); // the message holds its own copy
    totals.messagesIn.fetch_add(1);
    totals.bytesIn.fetch_add(static_cast<long long>(payload));
    progress.evaluating(input.path, payload);
    std::string base = input.outputName;
    if (tree) base.resize(base.size() - std::string(".tree.json").size());

    // What leaves is kept until the evaluation has ended, so a failing message writes nothing.
    std::vector<Leaving> leaving;
    std::string problem;
    std::vector<AmqpMessage> publishing;
    const Flow::Exit exit = [&](const FlowNode &node, const std::string &terminal, CciMessage *out) {
      try {
        if (publisher != nullptr) {
          publishing.push_back(queueMessageFrom(out, node));
          return;
        }
        if (options.trees) {
          leaving.push_back({exitName(base, node, terminal, leaving) + ".tree.json", treeText(out)});
          return;
        }
        CciElement *element = locate(out, node.outputPath);
        auto bytes = element != nullptr ? bytesOf(element) : std::nullopt;
        if (!bytes) {
          problem += "no byte array at the output path of " + node.name + "." + terminal + " (--trees writes whole trees)";
          return;
        }
        std::string name = leavingName(base, node, terminal, *bytes, inputFormat, leaving);
        leaving.push_back({std::move(name), std::move(*bytes)});
      } catch (const std::exception &e) { // nothing is thrown back through the broker
        problem += e.what();
      }
    };
    try {
      flow.evaluate(message.message, exit);
    } catch (const cci::Exception &e) {
      return fail(input, catalogues.summary(e.diagnostic()), catalogues.describe(e.diagnostic(), "exception"));
    }
    if (!problem.empty()) return fail(input, problem);
    if (publisher != nullptr) {
      const Confirmed confirmed = publisher->publishAll(std::move(publishing));
      totals.messagesOut.fetch_add(confirmed.messages);
      totals.bytesOut.fetch_add(confirmed.bytes);
      return;
    }
    if (std::string why = outputs.writeAll(leaving, data); !why.empty()) return fail(input, why);
    for (const Leaving &out : leaving) {
      totals.messagesOut.fetch_add(1);
      totals.bytesOut.fetch_add(static_cast<long long>(out.content.size()));
    }
  };

  // Any failure is this message's: a host error, memory, the file system; the run goes on.
  auto process = [&](const Input &input) {
    currentInput = &input;
    try {
      evaluate(input);
    } catch (const InputError &e) {
      fail(input, e.what());
    } catch (const QueueGaveUp &e) {
      fail(input, e.what());
      gaveUp = true; // no other input would fare better
    } catch (const std::bad_alloc &) {
      fail(input, "out of memory");
    } catch (const std::exception &e) {
      fail(input, std::string("unexpected failure: ") + e.what());
    } catch (...) {
      fail(input, "unexpected failure");
    }
    currentInput = nullptr;
    interruption::finished();
    progress.finished();
  };

  auto worker = [&] {
    std::unique_ptr<QueuePublisher> own = options.publisher ? options.publisher() : nullptr;
    publisher = own.get();
    struct Forget {
      ~Forget() { publisher = nullptr; }
    } forget;
    // What is still unconfirmed when the inputs are done is confirmed before the run ends.
    auto flush = [&] {
      if (publisher == nullptr || gaveUp) return;
      try {
        const Confirmed confirmed = publisher->flush();
        totals.messagesOut.fetch_add(confirmed.messages);
        totals.bytesOut.fetch_add(confirmed.bytes);
      } catch (const QueueGaveUp &e) {
        fail(Input{"(publishing)", "", ""}, e.what());
        gaveUp = true;
      }
    };
    for (;;) {
      if (gaveUp) return;
      std::optional<Input> input;
      try {
        input = inputs.next();
      } catch (const std::exception &e) {
        fail(Input{"(listing inputs)", "", ""}, e.what());
        continue;
      }
      if (!input) return flush();
      process(*input);
    }
  };
  {
    Workers workers;
    for (int t = 1; t < std::max(1, options.threads); ++t) workers.threads.emplace_back(worker);
    worker();
  }
  progress.clear();
  cbhSetLogHandler(nullptr, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!options.quiet) printSummary(outputs.toStandardOutput() ? stderr : stdout, totals, seconds, flow);
  return totals.failed.load();
}

} // namespace flowhost
