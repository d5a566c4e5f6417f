// Skinned pop-up dialog: no system frame; a caption band in the skin colour
// with a decoration image, the title in white and image buttons for close,
// maximise/restore and minimise (as the template asks), one-pixel borders in
// the skin colour and a drop shadow. The caption drags the window (not while
// maximised); maximise fills the work area of the screen that holds the
// window and restore returns to the exact rectangle before.
//
// A caption button is clicked by a press and a release over the same
// button. Commands (caption buttons, the template's buttons, Enter and
// Escape) arrive at OnCommand. While a skinned combo below the dialog has
// the focus, keys do not change its selection: each key but Tab and
// Shift+Tab is consumed and reported as the combo's notification 5; Space,
// F4 and the up and down arrows open its list (where the keys choose), and
// Escape and Enter still act as Cancel and OK.
//
// The window keeps the size its owner gives it: a resize from outside is
// undone (there is no sizing border), except while maximised.
#pragma once
#include <QDialog>

#include <functional>
#include <optional>
#include <vector>

#include "gui/layout/DialogTable.h"
#include "gui/windows/WndShadow.h"

class CCustomComboBox;
class QKeyEvent;

class CCustomDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kSystemCaptionHeight = 23;
  static constexpr int kCmdMaximize = 9997;
  static constexpr int kCmdMinimize = 9998;
  static constexpr int kCmdClose = 9999;
  static constexpr int kComboEditChange = 5;

  struct CaptionButton {
    QRect rect;  // window coordinates
    bool bHover = false;
    bool bPressed = false;
    unsigned nImage = 0;
    unsigned nFrames = 4;
    int nCommand = 0;
  };
  // The work area for a window; none when no screen holds it.
  using WorkAreaSource = std::function<std::optional<QRect>(const QWidget*)>;

  explicit CCustomDialog(const layout::DialogTemplate& tpl, QWidget* parent = nullptr);
  ~CCustomDialog() override;

  // Parent of the template's controls, inside the borders.
  QWidget* ClientArea() const { return m_client; }
  int CaptionHeight() const { return m_nCaptionHeight; }
  bool IsMaximized() const { return m_bMaximized; }
  const std::vector<CaptionButton>& Buttons() const { return m_buttons; }
  int HotButton() const { return m_nHotButton; }
  bool Captured() const { return m_bCaptured; }
  // The first button holding the point (window coordinates), else -1.
  int HitTestButton(const QPoint& pos) const;
  void SetWorkAreaSource(WorkAreaSource source) { m_workArea = std::move(source); }
  CWndShadow& Shadow() { return m_shadow; }

  // Paints the caption, borders and buttons (and the title when drawText).
  void DrawCaption(QPainter& painter, bool drawText);

  virtual void OnCommand(int id, int code = 0);
  virtual void OnOK() { accept(); }
  virtual void OnCancel() { reject(); }

 signals:
  // A command the dialog does not handle itself.
  void command(int id, int code);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void LayoutButtons();
  void ResetButton(int index);
  void ClickButton(int index);
  void OnCaptionMaximize();
  void HoverAt(const QPoint& pos);
  void ComboKey(CCustomComboBox* combo, const QKeyEvent& key);
  void KeepSizeHint(const QSize& size);

  layout::ControlText m_caption;
  int m_nCaptionHeight;
  int m_nBorderWidth = 1;
  int m_nBottomBorder = 1;
  int m_nHotButton = -1;
  bool m_bCaptured = false;
  QRect m_rcRestore;
  std::vector<CaptionButton> m_buttons;
  CWndShadow m_shadow;
  bool m_bHasMaximize = false;
  bool m_bMaximized = false;
  bool m_bCentred = false;
  QSize m_keptSize;
  bool m_bDragging = false;
  QPoint m_dragOffset;
  QWidget* m_client;
  WorkAreaSource m_workArea;
};
