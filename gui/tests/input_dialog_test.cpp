/*
 * Checks the modal text prompts, both the plain one and the one that fills a caller's buffer.
 * Since the prompt blocks its caller, a test queues its answer first, and the prompt's own event
 * loop then runs it.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QTimer>
#include <QtTest/QTest>

#include <future>
#include <thread>

#include "gui/controls/CustomEdit.h"
#include "gui/tests/support/QtApp.h"
#include "gui/windows/InputDialog.h"

namespace {

// Answers the next modal input dialog once it is up.
void AnswerInput(const QString& text, bool ok, QString* promptSeen = nullptr) {
  QTimer::singleShot(0, [=] {
    auto* dlg = qobject_cast<CInputDialog*>(QApplication::activeModalWidget());
    // No dialog is up yet, so queue another try. This repeats for as long as none appears, so a
    // prompt must follow.
    if (!dlg) return AnswerInput(text, ok, promptSeen);
    if (promptSeen)
      *promptSeen = layout::Control<QLabel>(dlg->ClientArea(), CInputDialog::kPromptId)->text();
    dlg->Edit()->setText(text);
    // Ends the dialog, so the prompt has to be read and the text set before it.
    dlg->OnCommand(ok ? layout::IDOK : layout::IDCANCEL);
  });
}

}  // namespace

TEST(InputDialog, AskInputTextGivesTheTextOnOkOnly) {
  guitest::App();
  QString prompt;
  AnswerInput(QStringLiteral("新名字"), true, &prompt);
  EXPECT_EQ(AskInputText("old", "Name:"), "新名字");
  EXPECT_EQ(prompt, QStringLiteral("Name:"));
  AnswerInput(QStringLiteral("ignored"), false);
  EXPECT_EQ(AskInputText(nullptr, nullptr), "");
}

TEST(InputDialog, EngineInputIsBoundedAndLeavesTheBufferOnCancel) {
  guitest::App();
  char out[8] = "keep";
  AnswerInput(QStringLiteral("x"), false);
  EXPECT_EQ(AskEngineInput("Serial?", out, sizeof out, "init"), 2);
  EXPECT_STREQ(out, "keep");
  // A text longer than the buffer is cut, at a character boundary.
  AnswerInput(QStringLiteral("abcdef中文"), true);
  // Eight bytes hold seven plus the terminator. After "abcdef" one byte is left, too few for 中
  // (three in UTF-8), so the text ends there.
  EXPECT_EQ(AskEngineInput("Serial?", out, sizeof out, nullptr), 1);
  EXPECT_STREQ(out, "abcdef");
}

TEST(InputDialog, EngineInputFromAnEngineThreadRunsOnTheUiThread) {
  guitest::App();
  char out[32] = {};
  AnswerInput(QStringLiteral("from ui"), true);
  std::promise<int> result;
  // The call needs this thread to run the dialog, so the loop below keeps processing events while
  // it waits; joining at once would deadlock.
  std::thread engine([&] { result.set_value(AskEngineInput("p", out, sizeof out, "i")); });
  std::future<int> done = result.get_future();
  while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) QCoreApplication::processEvents();
  engine.join();
  EXPECT_EQ(done.get(), 1);
  EXPECT_STREQ(out, "from ui");
}
