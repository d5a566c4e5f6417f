/*
 * Runs a frameless dialog that paints its own caption and keeps the template's controls in an
 * inner client widget. The mouse handlers share one hot button index, a captured flag for a
 * pressed button and a drag flag. Caption clicks, control commands and the Enter and Escape keys
 * all end in OnCommand, which acts on the window, calls OnOK or OnCancel, or emits the command
 * signal. The size last set by the program is remembered, and resizeEvent returns to it when the
 * window system imposes another. A filter on the whole application handles keys meant for the
 * dialog's combo boxes.
 */
#include "gui/windows/CustomDialog.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include "gui/controls/CustomComboBox.h"
#include "gui/skin/PngImages.h"
#include "gui/skin/SkinQt.h"

using layout::IDCANCEL;
using layout::IDOK;

CCustomDialog::CCustomDialog(const layout::DialogTemplate& tpl, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      m_caption(tpl.caption),
      m_nCaptionHeight(kSystemCaptionHeight + 4),
      m_client(new QWidget(this)) {
  m_bHasMaximize = tpl.style & layout::kMaximizeBox;
  // Without tracking, moves arrive only while a button is held and hovering would not show. The
  // client tracks too, because moves it leaves unhandled pass up to the dialog, where HoverAt
  // clears the hot button.
  setMouseTracking(true);
  m_client->setMouseTracking(true);
  m_client->setAutoFillBackground(true);
  QPalette pal = m_client->palette();
  pal.setColor(QPalette::Window, skin::FromColorRef(skin::kGround));
  pal.setColor(QPalette::WindowText, Qt::black);
  m_client->setPalette(pal);
  layout::SetControlText(this, m_caption);
  layout::BuildControls(m_client, tpl, [this](int id) { OnCommand(id); });
  setFont(layout::TemplateFont(tpl));

  // Close first, then maximise, then minimise, laid out from the right.
  m_buttons.push_back({QRect(0, m_nBorderWidth, 32, 20), false, false, skin::kPngClose, 4, kCmdClose});
  if (m_bHasMaximize)
    m_buttons.push_back({QRect(0, m_nBorderWidth, 32, 20), false, false, skin::kPngMaximize, 4, kCmdMaximize});
  if (tpl.style & layout::kMinimizeBox)
    m_buttons.push_back({QRect(0, m_nBorderWidth, 32, 20), false, false, skin::kPngMinimize, 4, kCmdMinimize});

  const QSize client = layout::ClientSize(tpl);
  resize(client.width() + 2 * m_nBorderWidth, client.height() + m_nCaptionHeight + m_nBottomBorder);
  // A hidden widget gets its resize event only when it is shown, so the client and the buttons are
  // placed by hand here.
  m_client->setGeometry(m_nBorderWidth, m_nCaptionHeight, client.width(), client.height());
  LayoutButtons();

  m_workArea = [](const QWidget* w) -> std::optional<QRect> {
    QScreen* screen = w->screen();
    if (!screen) return std::nullopt;
    return screen->availableGeometry();
  };
  m_shadow.SetSpread(3);
  m_shadow.SetOffset(0, 0);
  m_shadow.Create(this);
  qApp->installEventFilter(this);
}

// Removed while the members still exist, so no event reaches eventFilter on a half-destroyed
// dialog.
CCustomDialog::~CCustomDialog() { qApp->removeEventFilter(this); }

void CCustomDialog::LayoutButtons() {
  // Works leftwards from two border widths inside the right edge, so the first button in the list
  // is the rightmost. If that start is x 390, 32-pixel buttons begin at 358, 326 and 294.
  int x = width() - 2 * m_nBorderWidth;
  for (CaptionButton& b : m_buttons) {
    const int w = b.rect.width();
    b.rect = QRect(x - w, b.rect.top(), w, b.rect.height());
    x -= w;
  }
}

int CCustomDialog::HitTestButton(const QPoint& pos) const {
  for (std::size_t i = 0; i < m_buttons.size(); ++i)
    if (m_buttons[i].rect.contains(pos)) return static_cast<int>(i);
  return -1;
}

void CCustomDialog::DrawCaption(QPainter& p, bool drawText) {
  using namespace skin;
  p.fillRect(rect(), FromArgb(g_argbSkin));
  if (const QImage* deco = GetPngImage(kPngCaption)) p.drawImage(width() - deco->width(), 0, *deco);
  for (const CaptionButton& b : m_buttons) {
    const QImage* img = GetPngImage(b.nImage);
    // The frame count divides the image width below, so it must not be 0.
    if (!img || b.nFrames == 0) continue;
    // Frames stand side by side: normal, hover, pressed. Pressed wins over hover, and an image
    // with too few frames falls back to a lower one. A 128-pixel image of 4 frames has 32-pixel
    // frames, so hover is copied from x 32.
    const int frame = b.bPressed && b.nFrames > 2 ? 2 : (b.bHover && b.nFrames > 1 ? 1 : 0);
    const int fw = img->width() / static_cast<int>(b.nFrames);
    p.drawImage(b.rect, *img, QRect(frame * fw, 0, fw, img->height()));
  }
  if (drawText) {
    p.setPen(Qt::white);
    p.setFont(SkinFont());
    p.drawText(QRect(QPoint(10, 4), QPoint(width() - 1, m_nCaptionHeight - 1)),
               Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, windowTitle());
  }
}

void CCustomDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  DrawCaption(p, true);
}

void CCustomDialog::KeepSizeHint(const QSize& size) {
  // The window manager offers no resizing: the frame has no sizing border.
  m_keptSize = size;
  // Equal minimum and maximum pin the window to one size. Before the native window exists only
  // m_keptSize is stored, and showEvent applies it later.
  if (QWindow* handle = windowHandle()) {
    handle->setMinimumSize(size);
    handle->setMaximumSize(size);
  }
}

void CCustomDialog::resizeEvent(QResizeEvent* event) {
  // A size from outside (a window manager that resizes anyway) is undone:
  // the window keeps the size its owner gave it, so no control is cut off.
  // (The event's own size may be an older one: compare the window's.)
  if (event->spontaneous() && !m_bMaximized && m_keptSize.isValid() && size() != m_keptSize) {
    resize(m_keptSize);
    return;
  }
  // A resize by the program itself is not spontaneous and becomes the new size to keep.
  if (!event->spontaneous()) KeepSizeHint(size());
  QDialog::resizeEvent(event);
  m_client->setGeometry(m_nBorderWidth, m_nCaptionHeight, width() - 2 * m_nBorderWidth,
                        height() - m_nCaptionHeight - m_nBottomBorder);
  LayoutButtons();
  update();
}

void CCustomDialog::showEvent(QShowEvent* event) {
  // Centring happens at the first show only, so a dialog that is hidden and shown again stays
  // where the operator left it.
  if (!m_bCentred) {
    m_bCentred = true;
    QRect around;
    if (parentWidget())
      around = parentWidget()->window()->frameGeometry();
    else if (std::optional<QRect> area = m_workArea(this))
      around = *area;
    if (around.isValid()) move(around.center() - QPoint(width() / 2, height() / 2));
  }
    QDialog::showEvent(event);
  KeepSizeHint(m_keptSize.isValid() ? m_keptSize : size());
}

// Accepts -1, so callers can pass m_nHotButton without checking that a button is hot.
void CCustomDialog::ResetButton(int index) {
  if (index < 0 || index >= static_cast<int>(m_buttons.size())) return;
  m_buttons[index].bHover = m_buttons[index].bPressed = false;
  update();
}

void CCustomDialog::ClickButton(int index) {
  CaptionButton& b = m_buttons[index];
  if (!b.bPressed) return;
  // The look is cleared before the command runs, since the command may close or minimise the
  // window and a later show would find the button still down.
  b.bPressed = b.bHover = false;
  update();
  OnCommand(b.nCommand);
}

void CCustomDialog::HoverAt(const QPoint& pos) {
  if (pos.y() < 0 || pos.y() > m_nCaptionHeight) {
    // Client area: the caption buttons lose their hover look.
    if (m_nHotButton >= 0) ResetButton(m_nHotButton);
    m_nHotButton = -1;
    return;
  }
  const int index = HitTestButton(pos);
  if (index == m_nHotButton) return;
  ResetButton(m_nHotButton);
  m_nHotButton = -1;
  if (index >= 0) {
    m_nHotButton = index;
    m_buttons[index].bHover = true;
    update();
  }
}

void CCustomDialog::mousePressEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (event->button() != Qt::LeftButton || m_bCaptured || pos.y() > m_nCaptionHeight) return QDialog::mousePressEvent(event);
  const int index = HitTestButton(pos);
  if (index < 0) {
    ResetButton(m_nHotButton);
    m_nHotButton = -1;
    if (!IsMaximized()) {
      m_bDragging = true;
      // Remembers where in the window the pointer took hold. A press at (520, 310) on a window at
      // (500, 300) stores (20, 10), so a pointer at (600, 400) puts the window at (580, 390).
      m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
  } else {
    m_nHotButton = index;
    m_buttons[index].bPressed = true;
    // Until the release, hovering is frozen and m_nHotButton keeps naming the pressed button.
    m_bCaptured = true;
    update();
  }
  event->accept();
}

void CCustomDialog::mouseMoveEvent(QMouseEvent* event) {
  if (m_bDragging && (event->buttons() & Qt::LeftButton)) {
    move(event->globalPosition().toPoint() - m_dragOffset);
  } else if (!m_bCaptured) {
    HoverAt(event->position().toPoint());
  }
  event->accept();
}

void CCustomDialog::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QDialog::mouseReleaseEvent(event);
  m_bDragging = false;
  if (!m_bCaptured) return event->accept();
  m_bCaptured = false;
  const int index = HitTestButton(event->position().toPoint());
  // A click counts only when the button is released where it was pressed. Released over another
  // button, the press is dropped and that one becomes hot; released elsewhere, nothing stays hot.
  if (index >= 0 && index == m_nHotButton) {
    m_nHotButton = -1;
    ClickButton(index);
  } else if (index >= 0) {
    ResetButton(m_nHotButton);
    m_nHotButton = index;
    m_buttons[index].bHover = true;
    update();
  } else if (m_nHotButton >= 0) {
    ResetButton(m_nHotButton);
    m_nHotButton = -1;
  }
  event->accept();
}

// QWidget treats a double click as another press by default. Taking it here keeps the second press
// from starting a drag or pressing a button.
void CCustomDialog::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

void CCustomDialog::leaveEvent(QEvent* event) {
  // While captured the index must stay, because the release compares against it.
  if (!m_bCaptured && m_nHotButton >= 0) {
    ResetButton(m_nHotButton);
    m_nHotButton = -1;
  }
  QDialog::leaveEvent(event);
}

void CCustomDialog::OnCaptionMaximize() {
  auto image = [this](unsigned id) {
    for (CaptionButton& b : m_buttons)
      if (b.nCommand == kCmdMaximize) b.nImage = id;
  };
  if (IsMaximized()) {
    image(skin::kPngMaximize);
    // The size pin moves before the geometry, as the window would otherwise still be held to the
    // maximised size.
    KeepSizeHint(m_rcRestore.size());
    setGeometry(m_rcRestore);
    m_bMaximized = false;
    update();
    return;
  }
  const std::optional<QRect> area = m_workArea ? m_workArea(this) : std::nullopt;
  if (!area) return;
  m_rcRestore = geometry();
  image(skin::kPngRestore);
  // Set before the geometry changes, so that resizeEvent does not undo a size reported by the
  // window system while maximised.
  m_bMaximized = true;
  KeepSizeHint(area->size());
  setGeometry(*area);
  update();
}

void CCustomDialog::OnCommand(int id, int code) {
  switch (id) {
    case kCmdClose: close(); return;
    case kCmdMinimize: showMinimized(); return;
    case kCmdMaximize: OnCaptionMaximize(); return;
    case IDOK:
      // Only code 0, a plain press, confirms the dialog. The same id with another code goes out
      // through the signal like any other notification.
      if (code == 0) return OnOK();
      break;
    case IDCANCEL:
      if (code == 0) return OnCancel();
      break;
    default: break;
  }
  emit command(id, code);
}

void CCustomDialog::keyPressEvent(QKeyEvent* event) {
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      OnCommand(IDOK);
      return event->accept();
    }
    if (event->key() == Qt::Key_Escape) {
      OnCommand(IDCANCEL);
      return event->accept();
    }
  }
  QDialog::keyPressEvent(event);
}

void CCustomDialog::closeEvent(QCloseEvent* event) {
  // Closing counts as cancelling, whether it comes from the caption button or the window system.
  OnCancel();
  QDialog::closeEvent(event);
}

void CCustomDialog::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) layout::RelabelControls(this);
  QDialog::changeEvent(event);
}

void CCustomDialog::ComboKey(CCustomComboBox* combo, const QKeyEvent& key) {
  // The key does not change the selection itself; the keys that open a
  // list open it, where the arrows and Enter choose, and Escape and Enter
  // still act on the dialog.
  const Qt::KeyboardModifiers mods = key.modifiers() & ~Qt::KeypadModifier;
  switch (key.key()) {
    case Qt::Key_Escape:
      if (mods == Qt::NoModifier) OnCommand(IDCANCEL);
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (mods == Qt::NoModifier) OnCommand(IDOK);
      return;
    case Qt::Key_Space:
    case Qt::Key_F4:
    case Qt::Key_Up:
    case Qt::Key_Down:
      if (mods == Qt::NoModifier || mods == Qt::AltModifier) combo->showPopup();
      return;
    default: return;
  }
}

bool CCustomDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* combo = qobject_cast<CCustomComboBox*>(watched);
    // The filter sees key presses for every object in the program, so combo boxes in other
    // windows, nested dialogs included, must be left alone.
    if (combo && isAncestorOf(combo) && combo->window() == this) {
      const auto* key = static_cast<QKeyEvent*>(event);
      // Tab and Backtab pass through so that the focus can still move on.
      if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab) {
        // The notification goes out before the key acts, and for keys that ComboKey then ignores
        // too.
        OnCommand(layout::ControlId(combo), kComboEditChange);
        ComboKey(combo, *key);
        return true;
      }
    }
  }
  return QDialog::eventFilter(watched, event);
}
