/*
 * Drives the main window from a timer as a small state machine. Each tick counts the attached and
 * finished panels and then acts on the current phase: wait for drives, press Start, picture the
 * run, wait for its end, write the results and leave. m_ticks is reset on most phase changes, so
 * the delays count from the start of a phase.
 */
#include "gui/app/Autopilot.h"

#include <QAbstractButton>
#include <QLabel>

#include <fstream>

#include "gui/app/MainDialog.h"
#include "gui/controls/ColorText.h"
#include "gui/layout/DialogTable.h"
#include "gui/ports/PortManager.h"

// The dialog becomes the QObject parent and so deletes this object along with itself.
CAutopilot::CAutopilot(CQorTandrelDlg* dlg, std::string folder, int drives)
    : QObject(dlg), m_dlg(dlg), m_folder(std::move(folder)), m_drives(drives) {
  connect(&m_timer, &QTimer::timeout, this, &CAutopilot::Step);
  // One tick is 100 ms, which the tick limits in Step build on: 4 ticks are about 400 ms.
  m_timer.start(100);
}

void CAutopilot::Picture(const char* name) {
  m_dlg->grab().save(QString::fromStdString(m_folder + "/" + name));
}

void CAutopilot::Step() {
  ++m_ticks;
  int attached = 0, finished = 0;
  for (int p = 0; p < 16; ++p) {
    CQorEntryItemDlg* panel = m_dlg->Panel(p);
    if (panel->PortButton()->isEnabled()) ++attached;
    // A run ended, or its drive went away (the panel is reset then).
    if ((panel->TimeLabel()->isVisible() && !panel->RunTimerActive()) || !panel->PortButton()->isEnabled()) ++finished;
  }
  QWidget* setting = layout::FindControl(m_dlg, CQorTandrelDlg::kSettingId);
  auto* start = layout::Control<QAbstractButton>(m_dlg, CQorTandrelDlg::kStartId);
  switch (m_phase) {
    case 0:  // wait for the drives, then let a record tick show their texts
      if (attached >= m_drives) {
        m_phase = 1;
        m_ticks = 0;
      }
      break;
    case 1:
      if (m_ticks < 4) break;
      Picture("idle.png");
      start->click();
      m_phase = 2;
      m_ticks = 0;
      break;
    case 2:  // running: the first picture once a progress shows
      // The disabled setting control is required too, so the picture shows the window locked by a
      // run.
      if (m_ticks >= 3 && m_dlg->PortManager().RunningCount() > 0 && !setting->isEnabled()) {
        Picture("running.png");
        m_phase = 3;
      } else if (finished >= m_drives) {
        m_phase = 3;  // ended before a picture could be taken
      }
      break;
    case 3:
      if (finished >= m_drives && m_dlg->PortManager().RunningCount() == 0 && setting->isEnabled()) {
        m_phase = 4;
        m_ticks = 0;
      }
      break;
    case 4:
      if (m_ticks < 3) break;
      Picture("finished.png");
      WriteReport();
      // Stopped before the exit command, so no further tick can repeat this phase while the window
      // closes.
      m_timer.stop();
      m_dlg->OnCommand(CQorTandrelDlg::kExitId);
      break;
  }
}

void CAutopilot::WriteReport() {
  std::ofstream out(m_folder + "/panels.txt");
  QWidget* setting = layout::FindControl(m_dlg, CQorTandrelDlg::kSettingId);
  out << "setting\t" << (setting->isEnabled() ? "enabled" : "disabled") << "\n";
  for (int p = 0; p < 16; ++p) {
    CQorEntryItemDlg* panel = m_dlg->Panel(p);
    char colours[64];
    // Three colours as six-digit hexadecimal, joined by tabs so that they form separate columns of
    // the port line.
    std::snprintf(colours, sizeof colours, "%06X\t%06X\t%06X", static_cast<unsigned>(panel->FlashLine()->m_clrText),
                  static_cast<unsigned>(panel->FlashLine()->m_clrBack),
                  static_cast<unsigned>(panel->StateBox()->m_clrText));
    out << "port\t" << p + 1 << "\t" << panel->PortButton()->text().toStdString() << "\t"
        << (panel->PortButton()->isEnabled() ? 1 : 0) << "\t" << colours << "\t"
        << panel->TimeLabel()->text().toStdString() << "\t" << panel->FlashLine()->GetWindowText() << "\t"
        << panel->StateBox()->GetWindowText() << "\n";
  }
}
