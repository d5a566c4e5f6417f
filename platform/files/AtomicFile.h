// The one way this project replaces a file: a reader sees the old content or
// the new one, never a part, and a failed write leaves the old file whole.
// Every writer of stored files (the protected store, flow files, and the
// writers still to come) goes through it.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace files {

// Writes `size` bytes as the file at `path`: into a new temporary file in the
// same folder, synced to disk, renamed over `path`, then the folder synced so
// the rename lasts. A file that was there keeps its permission bits; a new
// file gets the process's usual ones (0666 under the umask). On failure the
// temporary file is removed, `path` is left as it was, and *error (when
// given) says why. Temporary files are named "<path>.tmp<pid>_<n>"; after a
// save, such files of `path` whose process is gone (a save that was killed)
// or that this process is not writing are removed.
bool ReplaceFile(const std::string& path, const void* data, std::size_t size, std::string* error = nullptr);

inline bool ReplaceFile(const std::string& path, std::string_view bytes, std::string* error = nullptr) {
  return ReplaceFile(path, bytes.data(), bytes.size(), error);
}

}  // namespace files
