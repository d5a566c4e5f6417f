// The program Tandrel: a small launcher that loads the operator program's
// library (beside it, else in its bin/ folder) and runs it. A library that
// cannot be found, the program's or one it needs, is named in a message
// box and the program ends cleanly instead of the loader's silent exit.
#include <dlfcn.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

std::string ProgramFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tandrel"));
  const char* const kLibrary = "libTandrelApp.so";
  const std::string folder = ProgramFolder();
  std::string failure;
  void* library = nullptr;
  for (const std::string& path : {folder + "/" + kLibrary, folder + "/bin/" + kLibrary}) {
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) break;
    const char* why = dlerror();
    if (failure.empty() || std::filesystem::exists(path)) failure = why != nullptr ? why : kLibrary;
  }
  using Entry = int (*)(int, char**);
  Entry entry = library != nullptr ? reinterpret_cast<Entry>(dlsym(library, "TandrelAppMain")) : nullptr;
  if (entry == nullptr) {
    if (library != nullptr) failure = std::string(kLibrary) + ": TandrelAppMain missing";
    const int code = errno;
    // Stderr too: a station run from a terminal or a script sees it there.
    fprintf(stderr, "Tandrel: %s\n", failure.c_str());
    if (qEnvironmentVariable("QT_QPA_PLATFORM") != QStringLiteral("offscreen")) {
      QMessageBox box(QMessageBox::Critical,
                      QString::asprintf("Delay LoadLibray Fail with errcode:%d", code),
                      QString::fromStdString(failure), QMessageBox::Ok);
      box.exec();
    }
    return 3;
  }
  return entry(argc, argv);
}
