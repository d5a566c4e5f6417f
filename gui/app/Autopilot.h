// An unattended run of the main window for scripted checks: once the given
// number of drives is attached it presses Start, waits until every run has
// ended, and writes pictures of the window (idle, running, finished) and a
// report of every panel into a folder, then closes the window.
#pragma once
#include <QObject>
#include <QTimer>

#include <string>

class CQorTandrelDlg;

class CAutopilot : public QObject {
  Q_OBJECT
 public:
  CAutopilot(CQorTandrelDlg* dlg, std::string folder, int drives);

 private:
  void Step();
  void Picture(const char* name);
  void WriteReport();

  CQorTandrelDlg* m_dlg;
  std::string m_folder;
  int m_drives;
  int m_phase = 0;
  int m_ticks = 0;
  QTimer m_timer;
};
