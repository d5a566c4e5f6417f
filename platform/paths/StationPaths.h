// Every path of the station is built here from the station folder, with '/'
// separators and one spelling per folder.
#pragma once
#include <string>
#include <string_view>

namespace station {

// The station folder: $TANDREL_HOME when set, else the folder of the running
// executable; always ends with '/'.
std::string AppDirectory();

// Sub-folders of the station folder, each with its one spelling (trailing '/').
enum class Folder { Root, Config, Debug, Code, Bin, Flow, Script, Login, Fonts, InputData };
std::string FolderPath(Folder folder);

// "debug/NN/" for a port index (NN = index + 1, two digits), and its "TableData/".
std::string DebugPortFolder(int portIndex);
std::string DebugTableFolder(int portIndex);
// "Code/<family>/"
std::string CodeFolder(std::string_view family);

enum class NameRule {
  FileOnly,       // a plain file name: no folder part at all
  RelativePath,   // may hold sub-folders below the folder, never ".." or absolute
};

struct Resolved {
  bool ok = false;
  std::string path;   // the full path when ok
  std::string error;  // a clear reason when not ok
};

// Resolves a name that came from a file or an operator inside `folder`
// (a path that ends with '/'). Backslashes in the name count as separators.
Resolved ResolveInside(const std::string& folder, std::string_view name,
                       NameRule rule = NameRule::FileOnly);

// Creates a folder and its parents; true when it exists afterwards.
bool MakeFolders(const std::string& path);

}  // namespace station
