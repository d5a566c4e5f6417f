// What the settings dialog and pages ask of the operator outside their own
// controls: file and folder choosers and message boxes. Injectable, so tests
// answer them without windows; the default uses Qt's dialogs.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QFileDialog;
class QMessageBox;
class QWidget;

namespace settings {

enum class MessageIcon { None, Information, Warning, Error };

struct FileRequest {
  std::string filter;         // Qt form: "Ini file(*.ini);;all files(*.*)"
  std::string defaultSuffix;  // without the dot
  std::string fileName;       // the initial name or path
};

struct Prompts {
  std::function<std::optional<std::string>(QWidget*, const FileRequest&)> openFile;
  std::function<std::optional<std::string>(QWidget*, const FileRequest&)> saveFile;
  std::function<std::optional<std::string>(QWidget*, const std::string& title, const std::string& start)>
      chooseFolder;
  std::function<void(QWidget*, const std::string& text, MessageIcon)> message;
};

// The process-wide prompts (Qt dialogs until replaced).
Prompts& CurrentPrompts();

// The Qt dialogs behind them, not yet run, with their buttons and labels in
// the program's language.
std::unique_ptr<QFileDialog> MakeFileDialog(QWidget* parent, const FileRequest& request, bool save);
std::unique_ptr<QFileDialog> MakeFolderDialog(QWidget* parent, const std::string& title, const std::string& start);
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, const std::string& text, MessageIcon icon);

}  // namespace settings
