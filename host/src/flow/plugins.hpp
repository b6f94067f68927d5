// Loading node plug-ins as the broker does: dlopen, then the entry bipGetMessageflowNodeFactory, which
// defines the plug-in's factories and classes in the stand-in broker.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "imbdfplg_host.h"

namespace flowhost {

struct LoadedPlugin {
  std::filesystem::path path;
  void *handle = nullptr;
  std::vector<CciFactory *> factories;
};

class Plugins {
public:
  Plugins() = default;
  Plugins(const Plugins &) = delete;
  Plugins &operator=(const Plugins &) = delete;
  ~Plugins();
  // Loads the plug-in and calls its entry; throws std::runtime_error with the reason on failure.
  const LoadedPlugin &load(const std::filesystem::path &path);
  const std::vector<std::unique_ptr<LoadedPlugin>> &loaded() const { return loaded_; }

private:
  std::vector<std::unique_ptr<LoadedPlugin>> loaded_;
};

// The folder of the running flowhost, where the build puts packNode.lil.
std::filesystem::path executableDirectory();
// A plug-in named in a flow file: as given, else relative to the flow file, else beside flowhost.
std::filesystem::path resolvePlugin(const std::string &name, const std::filesystem::path &flowDirectory);
// packNode.lil: FLOWHOST_PLUGIN if set, else beside flowhost.
std::filesystem::path defaultPlugin();

} // namespace flowhost
