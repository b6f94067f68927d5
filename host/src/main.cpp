// flowhost: runs messages through node plug-ins without a broker. The command line alone; the commands
// are in cli/commands.cpp.
//   flowhost classes [PLUGIN...]                          factories, classes and their attributes
//   flowhost run FLOW.json [INPUT... | --from URI --from-queue Q] [-o DIR | -c | --to URI --to-queue Q]
//                [--dictionaries-from URI --dictionaries-stream STREAM] [--train NAME]
//                                                         a flow from files or a queue to files, standard
//                                                         output or a queue; dictionaries followed on a
//                                                         stream, one kept up with the messages
//   flowhost pack FILE... [-s SPECIAL] [-o DIR | -c]       one PackNode
//   flowhost depack FILE... [-o DIR | -c]                  one DepackNode
//   flowhost dict train SAMPLES... -o FILE [--size BYTES]  a zstd dictionary from sample messages
//   flowhost dict list [FOLDER]                            the dictionary folder (COMPRESSION_DICTIONARIES)
//   flowhost dict publish FILE --to URI --to-stream STREAM a dictionary to a stream that runs follow
//   flowhost check FLOW.json                                a deployment file checked without running it
//   flowhost top ADDRESS... [--once [--json]]              running flowhosts, live, through their metrics
// "-" reads standard input. Exit status: 0 when every message went through, 1 when some failed, 2 when
// the command line, the flow or the setup is wrong, 128 + the signal when interrupted.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <malloc.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "cli/commands.hpp"
#include "cli/run_choice.hpp"
#include "compression.h"
#include "dictionaries/listing.hpp"
#include "dictionaries/run_dictionaries.hpp"
#include "dictionaries/training.hpp"
#include "flow/plugins.hpp"
#include "cli/secrets.hpp"
#include "mapping/cci_text.hpp"
#include "mapping/nearest_word.hpp"
#include "running/log_lines.hpp"
#ifdef FLOWHOST_METRICS
#include "top/top_command.hpp"
#endif

namespace {

using namespace flowhost;

constexpr int kAllWent = 0;
constexpr int kSomeFailed = 1;
constexpr int kBadUse = 2;
constexpr const char *kVersion = "flowhost 0.1.0";

// What the parser could not take, said as the tools people know say it: the unknown command or option
// named, with the nearest known one; "" when it is something else.
std::string parseHint(CLI::App &app, const std::vector<std::string> &args) {
  CLI::App *at = &app;
  std::string path = "flowhost";
  for (const std::string &arg : args) {
    if (arg == "--") break;
    if (arg.rfind("--", 0) == 0) {
      const std::string name = arg.substr(0, arg.find('='));
      std::vector<std::string> known;
      for (const CLI::Option *option : at->get_options())
        for (const std::string &l : option->get_lnames()) known.push_back("--" + l);
      if (std::find(known.begin(), known.end(), name) == known.end())
        return "\"" + name + "\" is not an option of " + path + didYouMean(name, known) + " (" + path + " --help lists them)";
      continue;
    }
    if (arg.empty() || arg[0] == '-') continue;
    std::vector<std::string> commands;
    for (const CLI::App *sub : at->get_subcommands([](CLI::App *) { return true; })) commands.push_back(sub->get_name());
    if (commands.empty()) continue; // an operand or an option's value
    if (std::find(commands.begin(), commands.end(), arg) == commands.end()) {
      std::string list;
      for (const std::string &c : commands) list += (list.empty() ? "" : ", ") + c;
      return "\"" + arg + "\" is not a command of " + path + didYouMean(arg, commands) + "; the commands are " + list;
    }
    at = at->get_subcommand(arg);
    path += " " + arg;
  }
  return "";
}

// gzip, xz and zstd take -1 to -19 as the level: pack does too, for the codec -s names (zstd by default).
// Taken out of the arguments before they are parsed; 0 when none is given, -1 when one is out of range.
int takeLevel(std::vector<std::string> &args, std::string &given) {
  if (args.empty() || args[0] != "pack") return 0;
  int level = 0;
  for (auto it = args.begin() + 1; it != args.end() && *it != "--";) {
    const std::string &arg = *it;
    const bool digits = arg.size() >= 2 && arg.size() <= 4 && arg[0] == '-' && std::all_of(arg.begin() + 1, arg.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
      ++it;
      continue;
    }
    given = arg;
    level = std::atoi(arg.c_str() + 1);
    if (level < 1 || level > 19) return -1;
    it = args.erase(it);
  }
  return level;
}

} // namespace

int main(int argc, char **argv) {
  // A host passes messages of similar sizes one after another: its heap keeps blocks of up to 32 MiB
  // instead of mapping, returning and faulting them in again for every message.
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
#if !defined(_WIN32)
  // Every descriptor the system allows this process: output files, connections and the metrics port.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
#endif
#if defined(_WIN32)
  // Messages are bytes: no newline translation on the standard streams.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  CLI::App app{"flowhost: runs messages through node plug-ins (PackNode, DepackNode) without a broker"};
  app.require_subcommand(1);
  app.set_version_flag("--version", kVersion);

  std::vector<std::string> classPlugins;
  auto *classes = app.add_subcommand("classes", "List the factories, classes and attributes (with defaults) of plug-ins");
  classes->add_option("plugins", classPlugins, "Plug-in files (default: packNode.lil beside flowhost)");

  registerKnownEnds();
  std::string flowFile;
  std::vector<std::string> inputs;
  std::vector<std::string> settings;
  std::optional<std::string> outputFolder;
  bool toStandardOutput = false;
  bool force = false;
  bool quiet = false;
  bool verbose = false;
  int threads = 1;
  GivenRun given;
  auto *run = app.add_subcommand("run", "Run messages through the flow of a flow file, from files, standard input or a queue to files, standard output or a queue");
  run->add_option("flow", flowFile, "Flow file (JSON)")->required();
  run->add_option("inputs", inputs, "Input files and folders (*.tree.json files give whole trees; - is standard input)");
  run->add_option("--from", given.from.addresses,
                  "Take messages from here: amqp[s]://[USER[:PASS]@]HOST[:PORT][/VHOST][?QUERY] or nats://[USER:PASS@]HOST[:PORT] (once for each node of a cluster), or files")
      ->allow_extra_args(false);
  run->add_option("--to", given.to.addresses, "Send what leaves the flow here: an AMQP URI or a NATS address (once for each node of a cluster), or a folder")
      ->allow_extra_args(false);
  // Each end's own options, as the ends registered them.
  for (const EndKind &kind : registeredEnds())
    for (auto [options, side] : {std::pair{&kind.sourceOptions, &given.from}, std::pair{&kind.sinkOptions, &given.to}})
      for (const EndOption &option : *options) {
        if (option.flag.empty() || run->get_option_no_throw(option.flag.substr(option.flag.rfind(',') + 1)) != nullptr) continue;
        const std::string shown = option.flag.substr(option.flag.rfind(',') + 1);
        EndText *end = side;
        const std::string key = option.key;
        if (option.isSwitch)
          run->add_flag_callback(option.flag, [end, key, shown] { end->values[key] = "true", end->origins[key] = shown; }, option.help);
        else
          run->add_option_function<std::string>(
                 option.flag, [end, key, shown](const std::string &value) { end->values[key] = value, end->origins[key] = shown; }, option.help)
              ->allow_extra_args(false);
      }
  run->add_option("--dictionaries-from", given.dictionaries.addresses,
                  "Follow the dictionary stream on this server (once for each node of a cluster), adding its dictionaries to the folder")
      ->allow_extra_args(false);
  run->add_option_function<std::string>(
         "--dictionaries-stream,--dictionaries-queue",
         [&given](const std::string &value) { given.dictionaries.values["queue"] = value, given.dictionaries.origins["queue"] = "--dictionaries-stream"; },
         "The dictionary stream's name (a RabbitMQ stream, or a JetStream stream on nats:// addresses)")
      ->allow_extra_args(false);
  run->add_option_function<std::string>(
         "--dictionary-wait", [&given](const std::string &value) { given.dictionaries.values["wait"] = value, given.dictionaries.origins["wait"] = "--dictionary-wait"; },
         "Hold a message whose dictionary has not arrived yet this many seconds before it fails (default 60)")
      ->allow_extra_args(false);
  run->add_option("--train", given.train,
                  "Keep the dictionary NAME up with the messages that nodes pack with dict=NAME: retrain it when a new one does better, publish it to the dictionary stream, then use it");
  run->add_option("--retry", given.retry, "Try a lost connection again for this many seconds before giving up")->check(CLI::Range(0.0, 1e9));
  run->add_option("-o,--output", outputFolder, "Output folder (default: flow-out)");
  run->add_option("--set", settings, "Set an attribute over the flow file's: node.attribute=value");
  run->add_flag("-c,--stdout", toStandardOutput, "Write what leaves to standard output (one thread, in order)");
  run->add_option("--metrics", given.metrics, "Serve /metrics (Prometheus), /healthz and /readyz on HOST:PORT (:PORT: loopback)");
  run->add_option("--password-file", given.passwordFile,
                  "The password for server addresses that name a user but no password (or FLOWHOST_AMQP_PASSWORD)");
  run->add_option("--log-format", given.logFormat, "Lines on standard error as text or json (one object a line)")
      ->check(CLI::IsMember({"text", "json"}));

  std::string special;
  std::string plugin;
  auto *pack = app.add_subcommand("pack", "Compress files with one PackNode");
  auto *depack = app.add_subcommand("depack", "Decompress files with one DepackNode");
  for (CLI::App *command : {pack, depack}) {
    command->add_option("files", inputs, "Files and folders (- is standard input)")->required();
    command->add_option("-o,--output", outputFolder, "Output folder (default: the current folder)");
    command->add_flag("-c,--stdout", toStandardOutput, "Write to standard output (one thread, in order)");
    command->add_option("--plugin", plugin, "The plug-in file (default: packNode.lil beside flowhost)");
  }
  run->add_option("-t,--threads", given.threads, "Evaluate messages on this many threads")->check(CLI::Range(1, 256));
  for (CLI::App *command : {pack, depack}) {
    command->add_option("-t,--threads", threads, "Evaluate messages on this many threads")->check(CLI::Range(1, 256));
    command->add_flag("-f,--force", force, "Replace existing output files (never an input, never an output of this run)");
  }
  for (CLI::App *command : {run, pack, depack}) {
    command->add_flag("-q,--quiet", quiet, "No summary");
    command->add_flag("-v,--verbose", verbose, "Failures and log entries with trace text, inserts and origin");
  }
  pack->add_option("-s,--special", special,
                   "The codec: zstd (default), gzip, zlib, lz4, xz, bzip2, with :level; zstd:LEVEL:dict=NAME for a dictionary");

  std::string checkedFile;
  auto *check = app.add_subcommand("check", "Check a flow file as a deployment without running it (plug-ins, attributes, options, addresses)");
  check->add_option("flow", checkedFile, "Flow file (JSON)")->required();

  auto *dict = app.add_subcommand("dict", "zstd dictionaries: train one from samples, list the dictionary folder, publish one to a stream");
  dict->require_subcommand(1);
  TrainingOptions training;
  auto *train = dict->add_subcommand("train", "Train a zstd dictionary from sample messages (files, or folders of them)");
  train->add_option("samples", training.samples, "Sample files and folders")->required();
  train->add_option("-o,--output", training.output, "The dictionary file to write")->required();
  train->add_option("--size", training.size, "Largest size of the dictionary in bytes (default 112640)");
  train->add_flag("-f,--force", training.force, "Replace an existing dictionary file");
  std::string publishedFile;
  EndText stream;
  std::string streamPasswordFile;
  auto *publish = dict->add_subcommand("publish", "Publish a dictionary file to a dictionary stream (a RabbitMQ or JetStream stream) for runs that follow it");
  publish->add_option("file", publishedFile, "The dictionary file")->required();
  publish->add_option("--to", stream.addresses, "The server: an AMQP URI or a NATS address (once for each node of a cluster)")->required()->allow_extra_args(false);
  publish->add_option_function<std::string>("--to-stream,--to-queue", [&stream](const std::string &value) { stream.values["queue"] = value; }, "The stream's name")
      ->required();
  publish->add_option("--password-file", streamPasswordFile, "The password for an address that names a user but no password (or FLOWHOST_AMQP_PASSWORD)");
  std::string dictionaryFolder;
  auto *list = dict->add_subcommand("list", "List the dictionaries of a folder (default: COMPRESSION_DICTIONARIES)");
  list->add_option("folder", dictionaryFolder, "The folder");

#ifdef FLOWHOST_METRICS
  TopChoice topChoice;
  auto *top = app.add_subcommand("top", "Watch running flowhosts live through their metrics endpoints (q quits, j/k move, s sorts, ? keys)");
  top->add_option("addresses", topChoice.options.addresses, "Each process's metrics address, as --metrics takes it: HOST:PORT or :PORT")->required();
  top->add_flag("--once", topChoice.once, "Print one plain snapshot and exit (1 when a process did not answer)");
  top->add_flag("--json", topChoice.json, "With --once: the snapshot as one JSON object");
  top->add_option("--sort", topChoice.options.sortKey, "Sort the processes by address (default), state, in, out, failed, rate, ratio or held");
  top->add_option("--interval", topChoice.options.intervalSeconds, "Seconds between refreshes (default 1)");
#endif

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string levelGiven;
  const int level = takeLevel(args, levelGiven);
  if (level < 0) {
    std::fprintf(stderr, "flowhost: pack takes a level from -1 to -19, not %s (the codecs' own ranges: gzip, zlib and bzip2 1 to 9, xz 0 to 9, zstd 1 to 22 with -s CODEC:LEVEL)\n", levelGiven.c_str());
    return kBadUse;
  }
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend()); // as CLI11 takes them
    app.parse(reversed);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &) {
    std::printf("%s\n", kVersion);
    return kAllWent;
  } catch (const CLI::ParseError &e) {
    const std::string hint = parseHint(app, args);
    if (!hint.empty()) std::fprintf(stderr, "flowhost: %s\n", withoutSecrets(hint).c_str());
    else std::fprintf(stderr, "flowhost: %s (flowhost --help shows the usage)\n", withoutSecrets(e.what()).c_str());
    return kBadUse;
  }
  if (level > 0) {
    // The level goes with the codec -s names; a special string that gives its own is a contradiction.
    if (special.find(':') != std::string::npos) {
      std::fprintf(stderr, "flowhost: %s and -s %s both give a level; give one\n", levelGiven.c_str(), special.c_str());
      return kBadUse;
    }
    special = (special.empty() ? std::string("zstd") : special) + ":" + std::to_string(level);
    const CciUnits units(special);
    if (const char *why = compressionSpecialError(units.data())) {
      std::fprintf(stderr, "flowhost: %s: %s\n", levelGiven.c_str(), why);
      return kBadUse;
    }
  }
  // Other users of the machine see the command line (ps, /proc): passwords in addresses are overwritten
  // there once parsed.
  for (int i = 1; i < argc; ++i) {
    const std::string shown = withoutSecrets(argv[i]);
    if (shown == argv[i]) continue;
    const size_t length = std::strlen(argv[i]);
    std::memset(argv[i], ' ', length);
    std::memcpy(argv[i], shown.data(), std::min(length, shown.size()));
  }
  try {
    // Every line from here on takes the format the command line asked for; a flow file's applies once read.
    if (given.logFormat) try {
        setLogFormat(logFormatNamed(*given.logFormat));
      } catch (const std::invalid_argument &e) {
        throw UsageError(e.what());
      }
    if (classes->parsed()) return listClasses(classPlugins);
    if (train->parsed()) return trainDictionary(training);
    if (list->parsed()) return listDictionaries(dictionaryFolder);
    if (publish->parsed()) return publishDictionaryFile(publishedFile, stream, streamPasswordFile);
    if (check->parsed()) return checkFlowFile(checkedFile);
#ifdef FLOWHOST_METRICS
    if (top->parsed()) return watchProcesses(topChoice);
#endif
    // A misconfigured output bound stops the run before any work, not once per message.
    if (const char *why = compressionConfigurationError()) throw UsageError(why);
    if (toStandardOutput && outputFolder) throw UsageError("-c writes to standard output; it does not go with -o");
    given.quiet = quiet;
    given.verbose = verbose;
    if (run->parsed()) {
      FlowDescription described = readFlowFile(flowFile);
      if (!given.from.addresses.empty() && !inputs.empty()) throw UsageError("--from names the source; give no input files with it");
      if (!given.to.addresses.empty() && (outputFolder || toStandardOutput)) throw UsageError("--to names the destination; it does not go with -o or -c");
      if (given.from.addresses.empty()) given.from.addresses = inputs;
      if (outputFolder) given.to.addresses = {*outputFolder};
      if (toStandardOutput) given.to.addresses = {"-"};
      const RunChoice chosen = chooseRun(described.run, flowFile, given);
      try {
        setLogFormat(logFormatNamed(chosen.logFormat));
      } catch (const std::invalid_argument &e) {
        throw UsageError(e.what());
      }
      for (const std::string &setting : settings) applySetting(described, setting);
      return runPipeline(described, chosen, runDictionaries());
    }
    const bool packing = pack->parsed();
    const bool standardInputOnly = inputs.size() == 1 && inputs[0] == "-";
    // Standard input goes to standard output unless a folder is named, as the standard tools do.
    RunChoice chosen;
    chosen.from.addresses = inputs;
    if (toStandardOutput || (standardInputOnly && !outputFolder)) {
      if (packing && isatty(STDOUT_FILENO) != 0)
        throw UsageError("will not write compressed data to a terminal (redirect it, or use -o)");
      chosen.to.addresses = {"-"};
    } else {
      chosen.to.addresses = {outputFolder.value_or(".")};
    }
    if (force) chosen.to.values["force"] = "true";
    chosen.threads = threads;
    chosen.quiet = quiet;
    chosen.verbose = verbose;
    const std::filesystem::path pluginPath = plugin.empty() ? defaultPlugin() : std::filesystem::absolute(plugin);
    std::vector<std::pair<std::string, std::string>> attributes;
    if (packing) attributes.emplace_back("specialString", special);
    return runPipeline(singleNodeFlow(pluginPath, packing ? "PackNode" : "DepackNode", attributes), chosen, runDictionaries());
  } catch (const SetupFailure &e) {
    logLine("error", "run", e.what());
    return kSomeFailed;
  } catch (const std::exception &e) {
    logLine("error", "run", e.what());
  }
  return kBadUse;
}
