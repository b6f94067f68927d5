#include "files/file_ends.hpp"

#include <system_error>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "files/file_sink.hpp"
#include "files/file_source.hpp"
#include "running/ends.hpp"

namespace flowhost {
namespace {

namespace fs = std::filesystem;

std::string sourceDescribed(const EndSettings &settings) {
  if (settings.addresses.empty()) throw EndError("give input files or folders");
  return settings.addresses.size() == 1 && settings.addresses[0] == "-" ? "from standard input"
                                                                        : "from " + std::to_string(settings.addresses.size()) + " files or folders";
}

std::string sinkDescribed(const EndSettings &settings) {
  if (settings.addresses.size() != 1) throw EndError("files go to one folder, or to standard output (-)");
  if (settings.addresses[0].empty()) throw EndError("the output folder has no name");
  return settings.addresses[0] == "-" ? "to standard output" : "to " + settings.addresses[0];
}

SourcePlan openSource(const EndSettings &settings, EndWorld &) {
  SourcePlan plan;
  plan.described = sourceDescribed(settings);
  auto inputs = std::make_shared<InputSource>(settings.addresses);
  plan.make = [inputs](Progress &progress) -> std::unique_ptr<Source> {
    return std::make_unique<FileSource>(*inputs, [&progress](const fs::path &path, size_t done, size_t size) { progress.reading(path, done, size); });
  };
  plan.isInput = [inputs](const fs::path &file) { return inputs->isInput(file); };
  plan.skipFolder = [inputs](const fs::path &folder) { inputs->skipFolder(folder); };
  plan.shared = inputs;
  return plan;
}

// Every input there (a run would fail each that is not), and standard input as it is.
void probeInputs(const EndSettings &settings, EndProbe &probe) {
  for (const std::string &input : settings.addresses) {
    std::error_code error;
    if (input != "-" && !fs::exists(input, error)) probe.configuration.push_back("the input " + input + " does not exist");
  }
}

// The output folder writable, or made where its nearest existing folder is writable.
void probeOutput(const EndSettings &settings, EndProbe &probe) {
  if (settings.addresses[0] == "-") return;
  fs::path folder = settings.addresses[0];
  std::error_code error;
  if (fs::exists(folder, error) && !fs::is_directory(folder, error)) {
    probe.configuration.push_back("the output folder " + folder.string() + " is not a folder");
    return;
  }
#if !defined(_WIN32)
  const fs::path whole = fs::absolute(folder, error);
  fs::path existing = whole;
  while (!existing.empty() && !fs::exists(existing, error) && existing != existing.parent_path()) existing = existing.parent_path();
  if (::access(existing.c_str(), W_OK | X_OK) != 0)
    probe.configuration.push_back("the output folder " + folder.string() +
                                  (existing == whole ? " is not writable" : " cannot be made: " + existing.string() + " is not writable"));
#endif
}

SinkPlan openSink(const EndSettings &settings, const SourcePlan &source, EndWorld &) {
  SinkPlan plan;
  plan.described = sinkDescribed(settings);
  const bool toStandardOutput = settings.addresses[0] == "-";
  fs::path folder;
  if (!toStandardOutput) {
    folder = settings.addresses[0];
    std::error_code code;
    fs::create_directories(folder, code);
    if (code) throw EndError("cannot make the output folder " + folder.string() + ": " + code.message());
    if (source.skipFolder) source.skipFolder(folder);
  }
  plan.inOrder = toStandardOutput; // standard output takes the messages in order
  // What a source settles for good (a queue's message) is durable before it is settled, and waits for
  // room on the host rather than failing.
  auto outputs = std::make_shared<OutputFiles>(folder, settings.switchOn("force"), source.isInput,
                                               settings.switchOn("sync") || source.settlesForGood, source.settlesForGood);
  const bool trees = settings.switchOn("trees");
  plan.make = [outputs, trees]() -> std::unique_ptr<Sink> { return std::make_unique<FileSink>(*outputs, trees); };
  plan.shared = outputs;
  return plan;
}

} // namespace

void registerFileEnds() {
  EndKind files;
  files.name = "files";
  files.schemes = {"file"};
  files.sinkOptions = {
      {"force", "-f,--force", "Replace existing output files (never an input, never an output of this run)", true},
      {"trees", "--trees", "Write whole message trees (*.tree.json) rather than the bytes at the last node's output path", true},
      {"sync", "--sync", "Make each output file durable (synced with its folder) before the message is settled, as from a queue", true}};
  files.checkSource = sourceDescribed;
  files.checkSink = sinkDescribed;
  files.probeSource = probeInputs;
  files.probeSink = probeOutput;
  files.openSource = openSource;
  files.openSink = openSink;
  registerEnd(std::move(files));
}

} // namespace flowhost
