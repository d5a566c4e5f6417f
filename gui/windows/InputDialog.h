// The skinned one-line text input, and the dialogs the program offers the
// engine: its input callback (a text from the operator) and its message
// callback (a message box). Both may be called from any thread; the window
// work always runs on the user-interface thread, the caller waiting for the
// answer (so the user-interface thread must never wait for that caller).
#pragma once
#include <cstddef>
#include <string>

#include "gui/windows/CustomDialog.h"

class CCustomEdit;

class CInputDialog : public CCustomDialog {
  Q_OBJECT
 public:
  static constexpr unsigned kTemplateId = 169;
  static constexpr int kPromptId = 1062;
  static constexpr int kEditId = 1007;

  CInputDialog(const std::string& prompt, const std::string& text, QWidget* parent = nullptr);

  const std::string& Text() const { return m_strText; }
  CCustomEdit* Edit() const { return m_edit; }

  void OnOK() override;

 private:
  std::string m_strPrompt;
  std::string m_strText;
  CCustomEdit* m_edit;
};

// Runs the input dialog; the entered text on OK, an empty text otherwise.
// Null texts count as empty.
std::string AskInputText(const char* initialText, const char* prompt, QWidget* parent = nullptr);

// The engine's input callback: on OK copies the entered text into outText
// (at most outCapacity bytes with the terminator, cut at a character
// boundary) and returns 1; otherwise returns 2 and leaves outText alone.
int AskEngineInput(const char* prompt, char* outText, std::size_t outCapacity, const char* initialText);

// The engine's message callback: a message box with the Windows-style flags
// (buttons in the low 4 bits, icon in the next 4); the caption is not used.
// Returns the pressed button's Windows id (IDOK 1, IDCANCEL 2, IDABORT 3,
// IDRETRY 4, IDIGNORE 5, IDYES 6, IDNO 7).
int ShowEngineMessage(const char* text, const char* caption, unsigned flags);
