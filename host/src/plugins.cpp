/*
 * Loads node plug-ins as shared libraries and works out where a named plug-in lives. Plugins::load
 * opens each path once and calls its bipGetMessageflowNodeFactory entry. It records as that
 * plug-in's factories the ones cbhFactoryCount gains during the call. The destructor calls
 * cbhForgetFactories before closing every library. The free functions turn a name into a path: an
 * absolute or existing path first, then one beside the flow, else the executable's folder or its
 * installed plug-in folder.
 */
#include "plugins.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "cci_exception.hpp"

namespace flowhost {

Plugins::~Plugins() {
  cbhForgetFactories();
  for (auto &plugin : loaded_) dlclose(plugin->handle);
}

const LoadedPlugin &Plugins::load(const std::filesystem::path &path) {
  // A path already loaded returns its record, so an entry runs once per path. Paths are compared
  // as written, so two spellings of one file load it twice.
  for (const auto &plugin : loaded_)
    if (plugin->path == path) return *plugin;
  if (!std::filesystem::exists(path)) throw std::runtime_error("plug-in " + path.string() + " does not exist");
  // RTLD_NOW resolves every symbol now, so an unresolved one fails here rather than in a later
  // node call.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw std::runtime_error("cannot load plug-in " + path.string() + ": " + dlerror());
  using Entry = CciFactory *(*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "bipGetMessageflowNodeFactory"));
  if (entry == nullptr) {
    dlclose(handle);
    throw std::runtime_error("plug-in " + path.string() + " has no entry bipGetMessageflowNodeFactory");
  }
  // Factories are counted in order of registration, so those the entry adds take the indices from
  // before up to the new count; 3 before and 5 after give indices 3 and 4.
  const int before = cbhFactoryCount();
  try {
    entry();
  } catch (const cci::Exception &e) {
    throw std::runtime_error("the entry of plug-in " + path.string() + " failed: " + e.what());
  }
  // Held through unique_ptr so the returned reference stays valid when loaded_ grows.
  auto plugin = std::make_unique<LoadedPlugin>();
  plugin->path = path;
  plugin->handle = handle;
  for (int i = before; i < cbhFactoryCount(); ++i) plugin->factories.push_back(cbhFactory(i));
  loaded_.push_back(std::move(plugin));
  return *loaded_.back();
}

std::filesystem::path executableDirectory() {
  std::error_code error;
  // /proc/self/exe is Linux's link to the running executable; when it can't be read, the current
  // directory is used.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

// Where plug-ins are looked for by name: beside flowhost (a build folder), then the installed plug-in
// folder relative to flowhost's own place, so that a relocated installation works as well.
std::filesystem::path pluginBesideHost(const std::string &name) {
  const std::filesystem::path beside = executableDirectory() / name;
#ifdef FLOWHOST_PLUGIN_DIRECTORY
  if (!std::filesystem::exists(beside)) {
    const std::filesystem::path installed = executableDirectory() / FLOWHOST_PLUGIN_DIRECTORY / name;
    if (std::filesystem::exists(installed)) return installed.lexically_normal();
  }
#endif
  return beside;
}

// A name used as the lookup key is returned even when no file exists at the host's folders, so
// load reports it missing. An absolute or cwd-relative existing path is taken first, then one in
// the flow's folder.
std::filesystem::path resolvePlugin(const std::string &name, const std::filesystem::path &flowDirectory) {
  const std::filesystem::path given(name);
  if (given.is_absolute() || std::filesystem::exists(given)) return std::filesystem::absolute(given);
  if (std::filesystem::exists(flowDirectory / given)) return std::filesystem::absolute(flowDirectory / given);
  return pluginBesideHost(name);
}

std::filesystem::path defaultPlugin() {
  // An empty FLOWHOST_PLUGIN counts as unset.
  if (const char *path = std::getenv("FLOWHOST_PLUGIN"); path != nullptr && *path != 0) return path;
  return pluginBesideHost("packNode.lil");
}

} // namespace flowhost
