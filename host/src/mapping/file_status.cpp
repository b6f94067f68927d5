/*
 * Tells which file a status belongs to. On Windows the path is opened without access rights to
 * read the volume serial and file index. Elsewhere the device and inode come from the status
 * itself, and the path is unused.
 */
#include "mapping/file_status.hpp"

#include "windows_headers.hpp"

namespace flowhost::files {

#if defined(_WIN32)
std::optional<Identity> identityOf(const std::filesystem::path &path, const Status &) {
  // Folders open only with backup semantics; no access is asked for, only the file's information.
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // A file that cannot be opened, missing or denied, gives nothing.
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = GetFileInformationByHandle(handle, &information) != 0;
  // The handle is closed before the result is checked, so both outcomes release it.
  CloseHandle(handle);
  if (!known) return std::nullopt;
  return Identity{information.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}
#else
std::optional<Identity> identityOf(const std::filesystem::path &, const Status &status) {
  return Identity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}
#endif

} // namespace flowhost::files
