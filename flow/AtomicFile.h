// Replacing a file so that a reader sees either the old or the new content,
// never a part. Library-private.
#pragma once
#include <string>
#include <string_view>

namespace flow::detail {

// Writes bytes to a new temporary file beside path, flushes it to disk and
// renames it over path. On any failure the temporary file is removed, path
// is left as it was and false is returned.
bool ReplaceFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace flow::detail
