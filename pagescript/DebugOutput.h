// Where the script host's error and trace texts go: stderr unless a sink is
// installed (the engine can route them to its log, tests capture them).
#pragma once
#include <functional>
#include <string_view>

namespace pagescript {

// Called with one complete text (usually ending in "\n"). May be called from
// several threads at once; the sink must be safe for that.
using DebugSink = std::function<void(std::string_view text)>;

// Installs `sink` for the whole process; an empty sink restores stderr.
// Returns the sink that was installed before (empty for stderr).
DebugSink SetDebugSink(DebugSink sink);

// Sends a text to the current sink. No lock is held while the sink runs.
void DebugOutput(std::string_view text);

}  // namespace pagescript
