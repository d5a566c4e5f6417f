/*
 * Turns folder and file names into full path strings below one station folder. That folder is
 * looked up anew on each call, from the environment first and the executable's location otherwise,
 * so a changed variable takes effect at once. The folder functions build on each other by
 * appending parts that end in '/'. ResolveInside works on the text alone, so its target need not
 * exist.
 */
#include "StationPaths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace station {
namespace {

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

std::string ExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable link the station folder is the working directory.
  if (ec) return "./";
  return WithSlash(exe.parent_path().string());
}

}  // namespace

std::string AppDirectory() {
  const char* home = std::getenv("TANDREL_HOME");
  // A variable that is set but empty counts as unset.
  if (home != nullptr && *home != '\0') return WithSlash(home);
  return ExecutableFolder();
}

std::string FolderPath(Folder folder) {
  const char* name = "";
  switch (folder) {
    case Folder::Root: name = ""; break;
    case Folder::Config: name = "config/"; break;
    case Folder::Debug: name = "debug/"; break;
    case Folder::Code: name = "Code/"; break;
    case Folder::Bin: name = "bin/"; break;
    case Folder::Flow: name = "flow/"; break;
    case Folder::Script: name = "script/"; break;
    case Folder::Login: name = "Login/"; break;
    case Folder::Fonts: name = "fonts/"; break;
    case Folder::InputData: name = "InputData/"; break;
  }
  return AppDirectory() + name;
}

std::string DebugPortFolder(int portIndex) {
  char nn[16];
  std::snprintf(nn, sizeof nn, "%02d/", portIndex + 1);
  return FolderPath(Folder::Debug) + nn;
}

std::string DebugTableFolder(int portIndex) { return DebugPortFolder(portIndex) + "TableData/"; }

std::string CodeFolder(std::string_view family) {
  return FolderPath(Folder::Code) + std::string(family) + "/";
}

Resolved ResolveInside(const std::string& folder, std::string_view name, NameRule rule) {
  Resolved r;
  if (name.empty()) {
    r.error = "empty name";
    return r;
  }
  std::string n(name);
  // This comes before the checks so that they see one kind of separator: "sub\page.lua" is refused
  // under FileOnly just like "sub/page.lua".
  for (char& c : n)
    if (c == '\\') c = '/';
  // A colon in second place marks a drive, as in "C:\x".
  if (n.front() == '/' || (n.size() > 1 && n[1] == ':')) {
    r.error = "absolute path refused: " + std::string(name);
    return r;
  }
  if (rule == NameRule::FileOnly && n.find('/') != std::string::npos) {
    r.error = "name with a folder part refused: " + std::string(name);
    return r;
  }
  std::size_t start = 0;
  // Whole parts are compared, so "a/../x" is refused while "a..b" passes. When the last part is
  // done, `start` becomes size + 1 and the loop ends.
  while (start <= n.size()) {
    std::size_t end = n.find('/', start);
    if (end == std::string::npos) end = n.size();
    const std::string_view part(n.data() + start, end - start);
    if (part == "..") {
      r.error = "path outside its folder refused: " + std::string(name);
      return r;
    }
    start = end + 1;
  }
  if (n.find('\0') != std::string::npos) {
    r.error = "name with a NUL refused";
    return r;
  }
  r.ok = true;
  r.path = WithSlash(folder) + n;
  return r;
}

bool MakeFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // create_directories returns false for a folder that already exists, so the result comes from
  // looking at the path afterwards.
  return std::filesystem::is_directory(path, ec);
}

}  // namespace station
