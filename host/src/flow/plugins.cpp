#include "flow/plugins.hpp"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <unistd.h>
#endif
#include "windows_headers.hpp"

#include <cstdlib>
#include <stdexcept>

#include "cci_exception.hpp"

namespace flowhost {
namespace {

// The system's library loader: dlopen, or LoadLibrary on Windows.
#if defined(_WIN32)
void *openLibrary(const std::filesystem::path &path, std::string &error) {
  HMODULE module = LoadLibraryW(path.wstring().c_str());
  if (module == nullptr) error = "error " + std::to_string(GetLastError());
  return reinterpret_cast<void *>(module);
}
void *librarySymbol(void *library, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}
void closeLibrary(void *library) { FreeLibrary(reinterpret_cast<HMODULE>(library)); }
#else
void *openLibrary(const std::filesystem::path &path, std::string &error) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) error = dlerror();
  return handle;
}
void *librarySymbol(void *library, const char *name) { return dlsym(library, name); }
void closeLibrary(void *library) { dlclose(library); }
#endif

} // namespace

Plugins::~Plugins() {
  cbhForgetFactories();
  for (auto &plugin : loaded_) closeLibrary(plugin->handle);
}

const LoadedPlugin &Plugins::load(const std::filesystem::path &path) {
  for (const auto &plugin : loaded_)
    if (plugin->path == path) return *plugin;
  if (!std::filesystem::exists(path)) throw std::runtime_error("plug-in " + path.string() + " does not exist");
  std::string why;
  void *handle = openLibrary(path, why);
  if (handle == nullptr) throw std::runtime_error("cannot load plug-in " + path.string() + ": " + why);
  using Entry = CciFactory *(*)();
  auto entry = reinterpret_cast<Entry>(librarySymbol(handle, "bipGetMessageflowNodeFactory"));
  if (entry == nullptr) {
    closeLibrary(handle);
    throw std::runtime_error("plug-in " + path.string() + " has no entry bipGetMessageflowNodeFactory");
  }
  const int before = cbhFactoryCount();
  try {
    entry();
  } catch (const cci::Exception &e) {
    throw std::runtime_error("the entry of plug-in " + path.string() + " failed: " + e.what());
  }
  auto plugin = std::make_unique<LoadedPlugin>();
  plugin->path = path;
  plugin->handle = handle;
  for (int i = before; i < cbhFactoryCount(); ++i) plugin->factories.push_back(cbhFactory(i));
  loaded_.push_back(std::move(plugin));
  return *loaded_.back();
}

std::filesystem::path executableDirectory() {
#if defined(_WIN32)
  std::wstring name(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  if (length == 0 || length >= name.size()) return std::filesystem::current_path();
  name.resize(length);
  return std::filesystem::path(name).parent_path();
#else
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
#endif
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

std::filesystem::path resolvePlugin(const std::string &name, const std::filesystem::path &flowDirectory) {
  const std::filesystem::path given(name);
  if (given.is_absolute() || std::filesystem::exists(given)) return std::filesystem::absolute(given);
  if (std::filesystem::exists(flowDirectory / given)) return std::filesystem::absolute(flowDirectory / given);
  return pluginBesideHost(name);
}

std::filesystem::path defaultPlugin() {
  if (const char *path = std::getenv("FLOWHOST_PLUGIN"); path != nullptr && *path != 0) return path;
  return pluginBesideHost("packNode.lil");
}

} // namespace flowhost
