/*
 * Reads each input into a message and evaluates it through the flow on a set of threads that claim
 * inputs from one shared atomic index. What leaves is kept in memory and written only after the
 * evaluation ended without a problem. Every failure, whether reading, evaluating, finding the
 * bytes or writing, adds to the count that runInputs returns and is printed under one mutex that
 * also clears the progress line. Log entries from the broker are printed through printLogEntry and
 * named after the input of the thread that raised them.
 */
#include "runner.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "cci_exception.hpp"
#include "message_files.hpp"

namespace flowhost {
namespace {

namespace fs = std::filesystem;

// Handed to the log handler as its user pointer; it lives on runInputs' stack, so the handler is
// unset before runInputs returns.
struct LogContext {
  Catalogues *catalogues;
  std::mutex *print;
};
// Set by each evaluation so that a log entry names the message its own thread was on; a worker
// resets it to null once its loop ends.
thread_local const Input *currentInput = nullptr;

void printLogEntry(void *user, const void *entry) {
  auto *context = static_cast<LogContext *>(user);
  const auto &diagnostic = *static_cast<const cci::Diagnostic *>(entry);
  std::lock_guard<std::mutex> lock(*context->print);
  std::fprintf(stderr, "flowhost: %s: log entry\n%s", currentInput ? currentInput->path.c_str() : "(no message)",
               context->catalogues->describe(diagnostic, "log").c_str());
}

// At most eight bytes; a shorter file gives a shorter string (by gcount), and a file that cannot
// be opened gives an empty one.
std::string leadingBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  char bytes[8] = {};
  in.read(bytes, sizeof bytes);
  return std::string(bytes, static_cast<size_t>(in.gcount()));
}

bool endsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct Leaving {
  std::string name;
  std::string content;
};

} // namespace

// A folder is walked recursively for regular files, each named by its path relative to that folder
// and sorted by that name, so a folder's order is the same on every run; a file given directly
// keeps only its file name. Duplicates given twice are listed twice.
std::vector<Input> listInputs(const std::vector<std::string> &paths) {
  std::vector<Input> inputs;
  for (const std::string &given : paths) {
    const fs::path path(given);
    if (!fs::exists(path)) throw InputError("input " + given + " does not exist");
    if (fs::is_directory(path)) {
      std::vector<Input> found;
      for (const auto &entry : fs::recursive_directory_iterator(path))
        if (entry.is_regular_file()) found.push_back({entry.path(), fs::relative(entry.path(), path).string()});
      std::sort(found.begin(), found.end(), [](const Input &a, const Input &b) { return a.outputName < b.outputName; });
      inputs.insert(inputs.end(), found.begin(), found.end());
    } else {
      inputs.push_back({path, path.filename().string()});
    }
  }
  return inputs;
}

long runInputs(Flow &flow, Catalogues &catalogues, const std::vector<Input> &inputs, const RunOptions &options) {
  fs::create_directories(options.outputDirectory);
  Totals totals;
  std::mutex print;
  LogContext logContext{&catalogues, &print};
  // One handler for the whole run, shared by every thread; printLogEntry takes the print mutex
  // itself.
  cbhSetLogHandler(printLogEntry, &logContext);
  Progress progress(static_cast<long>(inputs.size()), totals);
  const auto started = std::chrono::steady_clock::now();
  auto fail = [&](const Input &input, const std::string &why) {
    totals.failed.fetch_add(1);
    std::lock_guard<std::mutex> lock(print);
    progress.clear();
    std::fprintf(stderr, "flowhost: %s: failed\n%s", input.path.c_str(), why.c_str());
  };

  const ElementPath blob = parsePath("Root.BLOB.BLOB");
  auto process = [&](const Input &input) {
    currentInput = &input;
    size_t payload = 0;
    CciMessage *message = nullptr;
    try {
      message = messageFromFile(input.path, payload);
    } catch (const InputError &e) {
      fail(input, std::string("  ") + e.what() + "\n");
      return;
    }
    totals.messagesIn.fetch_add(1);
    totals.bytesIn.fetch_add(static_cast<long long>(payload));
    const bool tree = isTreeFile(input.path);
    const std::string inputFormat = tree ? "" : formatExtension(leadingBytes(input.path));
    std::string base = input.outputName;
    // A tree input's base drops its ".tree.json", e.g. "a/m.tree.json" becomes "a/m", so its
    // outputs are named like those of a byte input.
    if (tree) base.resize(base.size() - std::string(".tree.json").size());

    // What leaves is kept until the evaluation has ended, so a failing message writes nothing.
    std::vector<Leaving> leaving;
    std::string problem;
    const Flow::Exit exit = [&](const FlowNode &node, const std::string &terminal, CciMessage *out) {
      // The usual exit keeps the input's name; any other terminal, or a second message leaving under
      // the same name, is named after its node and terminal.
      std::string name = base;
      // A candidate is taken if some output already has that name or begins with it and a dot:
      // with "m.x" leaving, "m" counts as taken too.
      auto taken = [&](const std::string &candidate) {
        for (const Leaving &l : leaving)
          if (l.name == candidate || l.name.rfind(candidate + ".", 0) == 0) return true;
        return false;
      };
      // For example, base "m" leaving node "Split" by terminal "failure" becomes
      // "m.Split-failure", and a second "out" message gets "m.Split-out".
      if (terminal != "out" || taken(name)) name += "." + node.name + "-" + terminal;
      if (options.trees) {
        leaving.push_back({name + ".tree.json", treeOf(out).dump(1) + "\n"});
        return;
      }
      CciElement *element = locate(out, blob);
      const auto bytes = element != nullptr ? bytesOf(element) : std::nullopt;
      // The exit only notes the problem and returns, so the evaluation goes on; the whole message
      // fails after it, and nothing of it is written.
      if (!bytes) {
        problem += "  no byte array at Root.BLOB.BLOB in what left " + node.name + "." + terminal + " (--trees writes whole trees)\n";
        return;
      }
      // What left a compressing node gets its codec's extension; what left a decompressing node loses
      // the extension of the layer it took off.
      const std::string outputFormat = formatExtension(*bytes);
      // A PackNode output gets the extension its own bytes show. A DepackNode output loses the
      // input's extension only when the output's bytes show a different one and the name ends with
      // the input's.
      if (node.className == "PackNode") name += outputFormat;
      else if (node.className == "DepackNode" && !inputFormat.empty() && outputFormat != inputFormat && endsWith(name, inputFormat))
        name.resize(name.size() - inputFormat.size());
      leaving.push_back({name, *bytes});
    };
    try {
      flow.evaluate(message, exit);
    } catch (const cci::Exception &e) {
      // Each way out of the evaluation deletes the message exactly once before failing or writing.
      int rc = 0;
      cniDeleteMessage(&rc, message);
      fail(input, catalogues.describe(e.diagnostic(), "exception"));
      return;
    } catch (const std::exception &e) { // not a broker exception: still only this message fails
      int rc = 0;
      cniDeleteMessage(&rc, message);
      fail(input, std::string("  unexpected failure: ") + e.what() + "\n");
      return;
    }
    int rc = 0;
    cniDeleteMessage(&rc, message);
    if (!problem.empty()) {
      fail(input, problem);
      return;
    }
    // Outputs are written in the order they left; a failure partway leaves the earlier outputs of
    // this message written and counted.
    for (const Leaving &out : leaving) {
      const fs::path target = options.outputDirectory / out.name;
      std::error_code error;
      // Checked only when the target exists; an error from equivalent makes it false, and the
      // overwrite check below still applies.
      if (fs::exists(target) && fs::equivalent(target, input.path, error)) {
        fail(input, "  its output " + target.string() + " would replace the input itself\n");
        return;
      }
      if (!options.overwrite && fs::exists(target)) {
        fail(input, "  " + target.string() + " exists (--force replaces it)\n");
        return;
      }
      // An error making the folder is ignored here: the open then fails and is reported by the
      // !file check.
      fs::create_directories(target.parent_path(), error);
      std::ofstream file(target, std::ios::binary | std::ios::trunc);
      file.write(out.content.data(), static_cast<std::streamsize>(out.content.size()));
      if (!file) {
        fail(input, "  cannot write " + target.string() + "\n");
        return;
      }
      totals.messagesOut.fetch_add(1);
      totals.bytesOut.fetch_add(static_cast<long long>(out.content.size()));
    }
    // Only a message that wrote everything ticks the progress line.
    progress.tick();
  };

  std::atomic<size_t> next{0};
  auto worker = [&] {
    // Each index is claimed by exactly one thread, so each input is evaluated once, in no fixed
    // order across threads.
    for (size_t i = next.fetch_add(1); i < inputs.size(); i = next.fetch_add(1)) process(inputs[i]);
    currentInput = nullptr;
  };
  std::vector<std::thread> threads;
  // threads minus one extra threads, the calling thread being the last worker; zero or a negative
  // count runs on the calling thread alone.
  for (int t = 1; t < std::max(1, options.threads); ++t) threads.emplace_back(worker);
  worker();
  for (auto &thread : threads) thread.join();
  progress.clear();
  // Unset only after every thread joined, so no callback can reach logContext after it goes.
  cbhSetLogHandler(nullptr, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!options.quiet) printSummary(stdout, totals, seconds, flow);
  return totals.failed.load();
}

} // namespace flowhost
