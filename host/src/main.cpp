// flowhost: runs messages through node plug-ins without a broker.
//   flowhost classes [PLUGIN...]                     factories, classes and their attributes
//   flowhost run FLOW.json INPUT... [-o DIR]          a flow file over files and folders
//   flowhost pack FILE... [-s SPECIAL] [-o DIR]       one PackNode
//   flowhost depack FILE... [-o DIR]                  one DepackNode
// Exit status: 0 when every message went through, 1 when some failed, 2 when the flow or the command
// line is wrong.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "catalogue.hpp"
#include "compression.h"
#include "cci_exception.hpp"
#include "flow.hpp"
#include "flow_file.hpp"
#include "message_files.hpp"
#include "plugins.hpp"
#include "runner.hpp"

namespace {

using namespace flowhost;

constexpr int kAllWent = 0;
constexpr int kSomeFailed = 1;
constexpr int kBadUse = 2;

void addCatalogueDirectories(const Plugins &plugins, Catalogues &catalogues) {
  for (const auto &plugin : plugins.loaded()) catalogues.addDirectory(plugin->path.parent_path());
}

int listClasses(std::vector<std::string> paths) {
  if (paths.empty()) paths.push_back(defaultPlugin().string());
  Plugins plugins;
  for (const std::string &path : paths) {
    const LoadedPlugin &plugin = plugins.load(std::filesystem::absolute(path));
    std::printf("%s\n", plugin.path.c_str());
    for (CciFactory *factory : plugin.factories) {
      std::printf("  factory %s\n", cbhFactoryName(factory));
      for (int i = 0; i < cbhClassCount(factory); ++i) {
        const CniNodeVft *vft = cbhClassVft(factory, i);
        std::printf("    class %s\n", cbhClassName(factory, i));
        CciNode *object = cbhCreateNodeObject("probe");
        std::vector<CciChar> name(64, 0);
        CciContext *context = vft->createContext(factory, name.data(), object);
        for (const auto &[attribute, value] : attributesOf(vft, context))
          std::printf("      %-14s default \"%s\"\n", attribute.c_str(), value.c_str());
        vft->deleteContext(context);
        cbhDeleteNodeObject(object);
      }
    }
  }
  return kAllWent;
}

int runFlow(const FlowDescription &described, const std::vector<std::string> &inputPaths, const RunOptions &options) {
  Plugins plugins;
  Catalogues catalogues;
  Flow flow(described, plugins);
  addCatalogueDirectories(plugins, catalogues);
  const auto inputs = listInputs(inputPaths);
  return runInputs(flow, catalogues, inputs, options) == 0 ? kAllWent : kSomeFailed;
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{"flowhost: runs messages through node plug-ins (PackNode, DepackNode) without a broker"};
  app.require_subcommand(1);

  std::vector<std::string> classPlugins;
  auto *classes = app.add_subcommand("classes", "List the factories, classes and attributes (with defaults) of plug-ins");
  classes->add_option("plugins", classPlugins, "Plug-in files (default: packNode.lil beside flowhost)");

  std::string flowFile;
  std::vector<std::string> inputs;
  std::vector<std::string> settings;
  RunOptions options;
  std::string outputDirectory = "flow-out";
  auto *run = app.add_subcommand("run", "Run files and folders through the flow of a flow file");
  run->add_option("flow", flowFile, "Flow file (JSON)")->required()->check(CLI::ExistingFile);
  run->add_option("inputs", inputs, "Input files and folders (*.tree.json files give whole trees)")->required();
  run->add_option("-o,--output", outputDirectory, "Output folder")->capture_default_str();
  run->add_option("-t,--threads", options.threads, "Evaluate messages on this many threads")->check(CLI::Range(1, 256));
  run->add_option("--set", settings, "Set an attribute over the flow file's: node.attribute=value");
  run->add_flag("--trees", options.trees, "Write whole message trees (*.tree.json) rather than the bytes at Root.BLOB.BLOB");
  run->add_flag("-q,--quiet", options.quiet, "No summary");

  std::vector<std::string> files;
  std::string special;
  std::string plugin;
  bool force = false;
  auto *pack = app.add_subcommand("pack", "Compress files with one PackNode");
  auto *depack = app.add_subcommand("depack", "Decompress files with one DepackNode");
  for (CLI::App *command : {pack, depack}) {
    command->add_option("files", files, "Files and folders")->required();
    command->add_option("-o,--output", outputDirectory, "Output folder (default: the current folder)");
    command->add_option("-t,--threads", options.threads, "Threads")->check(CLI::Range(1, 256));
    command->add_option("--plugin", plugin, "The plug-in file (default: packNode.lil beside flowhost)");
    command->add_flag("-f,--force", force, "Replace existing output files");
    command->add_flag("-q,--quiet", options.quiet, "No summary");
  }
  pack->add_option("-s,--special", special, "The codec: zstd (default), gzip, zlib, lz4, xz, bzip2, with :level");

  CLI11_PARSE(app, argc, argv);
  try {
    if (classes->parsed()) return listClasses(classPlugins);
    // A misconfigured output bound stops the run before any work, not once per message.
    if (const char *why = compressionConfigurationError()) {
      std::fprintf(stderr, "flowhost: %s\n", why);
      return kBadUse;
    }
    if (run->parsed()) {
      FlowDescription described = readFlowFile(flowFile);
      for (const std::string &setting : settings) applySetting(described, setting);
      options.outputDirectory = outputDirectory;
      return runFlow(described, inputs, options);
    }
    const bool packing = pack->parsed();
    const std::filesystem::path pluginPath = plugin.empty() ? defaultPlugin() : std::filesystem::absolute(plugin);
    std::vector<std::pair<std::string, std::string>> attributes;
    if (packing) attributes.emplace_back("specialString", special);
    options.outputDirectory = outputDirectory == "flow-out" ? "." : outputDirectory;
    options.overwrite = force;
    return runFlow(singleNodeFlow(pluginPath, packing ? "PackNode" : "DepackNode", attributes), files, options);
  } catch (const FlowError &e) {
    std::fprintf(stderr, "flowhost: %s\n", e.what());
  } catch (const InputError &e) {
    std::fprintf(stderr, "flowhost: %s\n", e.what());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "flowhost: %s\n", e.what());
  }
  return kBadUse;
}
