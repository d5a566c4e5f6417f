// One port's panel in the main window: the port button (its menu), the
// flash line, the state box and the run-time label, fed only by display
// records on the user-interface thread; and the percentage gauge.
#pragma once
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

#include "gui/ports/PortDisplayRecord.h"

class CColorText;

// What a panel asks of its main window.
class IPanelOwner {
 public:
  virtual ~IPanelOwner() = default;
  // The port's detail text for the tooltip, cut to the 2,048-unit buffer;
  // 0 with the text, 1 for a panel the window does not know.
  virtual int GetPortDetail(const class CQorEntryItemDlg* panel, std::string& text) = 0;
  // A command of the port menu, for the panel's port.
  virtual void OnPortCommand(int command, int port) = 0;
  // The clock of the run-time labels, in milliseconds.
  virtual std::int64_t NowMs() = 0;
};

// Port-menu commands.
inline constexpr int kCmdPortStart = 32780;
inline constexpr int kCmdPortStop = 32781;
inline constexpr int kCmdPortRefresh = 32782;
inline constexpr int kCmdPortEject = 32783;
inline constexpr int kCmdPortDebug = 32785;
inline constexpr int kCmdCopyError = 32881;
inline constexpr int kCmdInformation = 32882;

class CQorEntryItemDlg : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kPortButtonId = 1063;
  static constexpr int kTimeId = 1122;
  static constexpr int kFlashId = 1123;
  static constexpr int kStateId = 1124;
  static constexpr int kRunTimer = 1001;
  static constexpr int kBlinkTimer = 7878;

  CQorEntryItemDlg(int port, IPanelOwner* owner, QWidget* parent = nullptr);

  int Port() const { return m_port; }
  QPushButton* PortButton() const { return m_button; }
  CColorText* FlashLine() const { return m_flash; }
  CColorText* StateBox() const { return m_state; }
  QLabel* TimeLabel() const { return m_time; }
  bool RunTimerActive() const { return m_runTimer.isActive(); }

  void StartTiming();  // the window's "port started"
  void StopTiming();   // the window's "port finished": the label keeps its time
  void ResetPanel();
  // Timer 1001's work: the time since the start as hh:mm:ss.
  void ShowRunTime();
  // The port menu's items in order (Debug is never offered).
  static std::vector<std::pair<int, unsigned>> MenuItems();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void ShowMenu();

  int m_port;
  IPanelOwner* m_owner;
  QPushButton* m_button;
  CColorText* m_flash;
  CColorText* m_state;
  QLabel* m_time;
  QTimer m_runTimer;
  QTimer m_blinkTimer;
  std::int64_t m_startMs = 0;
};

// The window's panel update from one record, in its fixed order.
void UpdatePortPanel(CQorEntryItemDlg& panel, const ports::PortDisplayRecord& record);

// A percentage gauge over picture 143.
class CPercentStatic : public QWidget {
  Q_OBJECT
 public:
  explicit CPercentStatic(QWidget* parent = nullptr) : QWidget(parent) {}
  float m_percent = 0;  // 0..100, written by the owner before a repaint

 protected:
  void paintEvent(QPaintEvent* event) override;
};
