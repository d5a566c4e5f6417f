/*
 * Shows one port as a row: a menu button with the run time beneath it, a flash text and a state
 * box. UpdatePortPanel feeds it from the manager's display records, while the start and finish
 * calls drive the clock separately. Menu choices, tooltip text and the time itself come from the
 * IPanelOwner, so the panel never talks to the manager. A small pie gauge widget is painted here
 * as well.
 */
#include "gui/app/PortPanel.h"

#include <QEvent>
#include <QHelpEvent>
#include <QMenu>
#include <QPainter>
#include <QToolTip>

#include "gui/controls/ColorText.h"
#include "gui/layout/DialogTable.h"
#include "gui/skin/SkinQt.h"
#include "strings/StringTable.h"

namespace {

constexpr COLORREF kButtonFace = 0xF0F0F0;
constexpr COLORREF kSilver = 0xC0C0C0;

// Ports count from 0 inside and from 1 on screen: port 0 shows "01" and port 15 shows "16".
QString PortNumber(int port) { return QString::asprintf("%02d", port + 1); }

// Menu texts: English and Simplified Chinese.
struct MenuText {
  int id;
  const char* en;
  const char* zh;
};
constexpr MenuText kMenu[] = {
    {kCmdPortStart, "Start", "开始量产"},         {kCmdPortStop, "Stop", "停止量产"},
    {kCmdPortRefresh, "Refresh", "刷新"},         {kCmdPortEject, "Eject", "弹出"},
    {kCmdCopyError, "Copy Error Message", "复制错误信息"}, {kCmdPortDebug, "Debug", "调试"},
    {kCmdInformation, "Information", "查看信息"},
};

}  // namespace

CQorEntryItemDlg::CQorEntryItemDlg(int port, IPanelOwner* owner, QWidget* parent)
    : QWidget(parent), m_port(port), m_owner(owner) {
  m_button = new QPushButton(PortNumber(port), this);
  layout::SetControlId(m_button, kPortButtonId);
  // The button stays disabled until a kAttached record arrives, so an empty port offers neither
  // menu nor details.
  m_button->setEnabled(false);
  m_flash = new CColorText(this);
  layout::SetControlId(m_flash, kFlashId);
  m_flash->m_align = Qt::AlignCenter;
  m_state = new CColorText(this);
  layout::SetControlId(m_state, kStateId);
  m_state->m_align = Qt::AlignCenter;
  m_time = new QLabel(QStringLiteral("00:00:00"), this);
  layout::SetControlId(m_time, kTimeId);
  m_time->setContentsMargins(0, 0, 0, 0);
  m_time->setAlignment(Qt::AlignCenter);
  m_time->hide();
  connect(m_button, &QPushButton::clicked, this, &CQorEntryItemDlg::ShowMenu);
  connect(&m_runTimer, &QTimer::timeout, this, &CQorEntryItemDlg::ShowRunTime);
  // This timer runs for the panel's whole life; it only asks for a repaint while the state box is
  // blinking.
  connect(&m_blinkTimer, &QTimer::timeout, this, [this] {
    if (m_state->IsBlink()) m_state->update();
  });
  m_runTimer.setInterval(1000);
  m_blinkTimer.start(500);
  setMouseTracking(true);
}

// The run timer first ticks after a second, so the label is set to zero by hand.
void CQorEntryItemDlg::StartTiming() {
  m_startMs = m_owner ? m_owner->NowMs() : 0;
  m_state->m_clrText = 0;
  m_state->update();
  m_time->setText(QStringLiteral("00:00:00"));
  m_time->show();
  m_runTimer.start();
}

// The label stays visible with the last time shown; ResetPanel is what hides it.
void CQorEntryItemDlg::StopTiming() { m_runTimer.stop(); }

void CQorEntryItemDlg::ShowRunTime() {
  // Clamped at zero in case the clock reads earlier than the start. An elapsed 3725 seconds gives
  // 01:02:05.
  const std::int64_t elapsed = std::max<std::int64_t>(0, (m_owner ? m_owner->NowMs() : 0) - m_startMs) / 1000;
  m_time->setText(QString::asprintf("%02d:%02d:%02d", static_cast<int>(elapsed / 3600),
                                    static_cast<int>(elapsed / 60 % 60), static_cast<int>(elapsed % 60)));
}

// The state text is emptied, but the flash text only turns silver, so the last flash stays
// readable after the device is removed.
void CQorEntryItemDlg::ResetPanel() {
  m_runTimer.stop();
  m_time->hide();
  m_state->SetWindowText("");
  m_state->m_clrText = kSilver;
  m_state->m_clrBack = kButtonFace;
  m_flash->m_clrText = kSilver;
  m_flash->m_clrBack = kButtonFace;
  m_state->update();
  m_flash->update();
}

std::vector<std::pair<int, unsigned>> CQorEntryItemDlg::MenuItems() {
  std::vector<std::pair<int, unsigned>> items;
  for (const MenuText& m : kMenu)
    if (m.id != kCmdPortDebug) items.push_back({m.id, 0});
  return items;
}

void CQorEntryItemDlg::ShowMenu() {
  auto* menu = new QMenu(this);
  // Each click builds a new menu, which deletes itself on closing. popup() returns at once, so the
  // menu can't live on the stack.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const bool english = strings::GetUiLanguage() == strings::UiLanguage::English;
  for (const MenuText& m : kMenu) {
    if (m.id == kCmdPortDebug) continue;  // the engineering window is not offered here
    QAction* action = menu->addAction(QString::fromUtf8(english ? m.en : m.zh));
    const int id = m.id;
    connect(action, &QAction::triggered, this, [this, id] {
      if (m_owner) m_owner->OnPortCommand(id, m_port);
    });
  }
  // The window's OnMenuCommand finds the panel through the focused button.
  m_button->setFocus();
  menu->popup(m_button->mapToGlobal(m_button->rect().topRight()));
}

void CQorEntryItemDlg::resizeEvent(QResizeEvent*) {
  const int h = height();
  // At a width of 400 the button gets 56, the state box 100 and the flash text 232, from x 62 to
  // 294, 4 pixels short of the state box at 298.
  const int buttonW = std::min(56, width() / 5);
  const int stateW = std::min(140, width() / 4);
  m_button->setGeometry(2, 2, buttonW, h / 2);
  m_time->setGeometry(0, h / 2 + 2, buttonW + 4, h / 2 - 4);
  m_state->setGeometry(width() - stateW - 2, 0, stateW, h);
  m_flash->setGeometry(buttonW + 6, 0, width() - stateW - buttonW - 12, h);
}

bool CQorEntryItemDlg::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(e);
    std::string text;
    // The details are fetched when the tooltip is asked for, so they are current. A disabled
    // button, a non-zero result or an empty text hides the tooltip.
    if (m_button->isEnabled() && m_owner && m_owner->GetPortDetail(this, text) == 0 && !text.empty())
      QToolTip::showText(help->globalPos(), QString::fromStdString(text), this);
    else
      QToolTip::hideText();
    return true;
  }
  return QWidget::event(e);
}

void UpdatePortPanel(CQorEntryItemDlg& panel, const ports::PortDisplayRecord& r) {
  CColorText* flash = panel.FlashLine();
  CColorText* state = panel.StateBox();
  // Comes before the text blocks so that a colour sent in the same record replaces the black set
  // here.
  if (r.kind == ports::kAttached) {
    panel.PortButton()->setEnabled(true);
    flash->m_clrText = 0;
    state->m_clrText = 0;
  }
  // Letters 0 and 255 leave the caption alone. Port 2 with letter E shows "03_E:".
  if (r.driveLetter != 0 && r.driveLetter != 255)
    panel.PortButton()->setText(QString::asprintf("%02d_%c:", panel.Port() + 1, r.driveLetter));
  if (!r.flashText.empty()) {
    flash->SetWindowText(r.flashText);
    flash->m_clrText = r.flashColour;
  }
  if (!r.stateText.empty()) {
    state->SetWindowText(r.stateText);
    state->m_clrText = r.stateColour;
  }
  // A letter change leaves the state box alone. In other records a percentage above 0 replaces the
  // state text set just before, but keeps its colour.
  if (r.kind != ports::kLetterChanged) {
    if (r.percentValid && r.percent > 0) state->SetWindowText(std::to_string(r.percent) + "%");
    state->m_clrBack = kButtonFace;
  }
  if (r.backgroundValid) flash->m_clrBack = r.background;
  // Removal is handled last, so the reset wins over texts and colours the same record has just
  // applied.
  if (r.kind == ports::kRemoved) {
    panel.PortButton()->setEnabled(false);
    panel.PortButton()->setText(PortNumber(panel.Port()));
    panel.ResetPanel();
  }
  flash->update();
  state->update();
}

// The pie is drawn afresh from m_percent at each paint, so a new value shows only after the next
// repaint.
void CPercentStatic::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  PaintBusyPie(PieGauge{rect(), 143}, m_percent, painter, 0xF0F0F0);
}
