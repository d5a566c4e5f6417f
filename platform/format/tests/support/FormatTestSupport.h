// Helpers of the formatting tests: sparse images, the volume of a disk
// image as its own file, and the Debian checking tools.
#pragma once
#include <cstdint>
#include <string>

#include "platform/format/Tools.h"

namespace formattest {

// A sparse file of `sectors` sectors.
void MakeSparse(const std::string& path, std::uint64_t sectors);
// Copies sectors [start, start + count) of `disk` to a new sparse file
// `volume`, keeping holes.
void ExtractVolume(const std::string& disk, std::uint64_t start, std::uint64_t count, const std::string& volume);
// Runs a tool and returns its result (exit code and output).
format::ToolResult Tool(std::initializer_list<std::string> argv);
// Writes a small tree below `root`: files of 0, 1 and 70,000 bytes, a long
// mixed-case name, a sub-folder with a file and an empty folder.
void WriteSampleTree(const std::string& root);

}  // namespace formattest
