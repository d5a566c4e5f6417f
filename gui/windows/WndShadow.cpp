/*
 * Keeps a separate input-transparent popup around a parent window and paints the picture from
 * BuildShadowBitmap in it. Create installs an event filter on the parent, and the parent's events
 * then drive m_nState, whose kVisible bit says whether the shadow should be showing. Update
 * rebuilds and places the picture but does not show the popup. Without a compositor the picture
 * includes the screen behind it, so Update has to run before the popup is shown, and a move hides
 * the popup until a timer rebuilds it.
 */
#include "gui/windows/WndShadow.h"

#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <cstdlib>

#include "gui/skin/SkinQt.h"

#if defined(TANDREL_HAVE_XCB)
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

namespace {

// Whether a compositing manager owns the X screen's selection; any other
// platform composes translucent windows itself (or draws offscreen).
bool PlatformComposites() {
#if defined(TANDREL_HAVE_XCB) && QT_CONFIG(xcb)
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return true;
  xcb_connection_t* c = x11->connection();
  QByteArray display = qgetenv("DISPLAY");
  // A dot counts only after the colon, since a host name may hold dots too: ":0.1" gives screen 1,
  // while ":0" and "my.host:0" give 0.
  const int dot = display.lastIndexOf('.'), colon = display.lastIndexOf(':');
  const QByteArray screen = dot > colon ? display.mid(dot + 1) : QByteArray("0");
  const QByteArray name = "_NET_WM_CM_S" + screen;
  // The 1 asks for an existing atom only. If there is none, the owner query fails, owner is null
  // and the result is false.
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.constData()), nullptr);
  if (!atom) return false;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
  const bool running = owner && owner->owner != XCB_NONE;
  std::free(owner);
  std::free(atom);
  return running;
#else
  return true;
#endif
}

// Holds the query in a function static, so it is set up on first use; SetCompositorQuery with an
// empty function puts PlatformComposites back.
CWndShadow::CompositorQuery& Query() {
  static CWndShadow::CompositorQuery query = PlatformComposites;
  return query;
}

class ShadowPopup : public QWidget {
 public:
  explicit ShadowPopup(QWidget* owner)
      : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                           Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
  }
  QImage image;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Source mode replaces pixels together with their alpha. With the default blending the
    // transparent fill would change nothing and repaints would pile up.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), Qt::transparent);
    p.drawImage(0, 0, image);
  }
};

// Reduces the mask to one span per row, from the leftmost to the rightmost covered pixel, so gaps
// are filled: pixels 0..9 and 20..29 give {0, 30}. Rows the mask misses stay empty.
std::vector<shadow::RowSpan> ShapeOf(const QWidget* w) {
  const QRegion mask = w->mask();
  if (mask.isEmpty()) return shadow::RectangleShape(w->width(), w->height());
  std::vector<shadow::RowSpan> rows(static_cast<std::size_t>(w->height()), shadow::RowSpan{0, 0});
  for (int y = 0; y < w->height(); ++y) {
    int left = w->width(), right = 0;
    for (const QRect& r : mask) {
      if (y < r.top() || y > r.bottom()) continue;
      left = std::min(left, std::max(0, r.left()));
      right = std::max(right, std::min(w->width(), r.right() + 1));
    }
    if (left < right) rows[y] = {left, right};
  }
  return rows;
}

}  // namespace

void CWndShadow::SetCompositorQuery(CompositorQuery query) { Query() = query ? std::move(query) : PlatformComposites; }

bool CWndShadow::CompositorRunning() { return Query()(); }

CWndShadow::CWndShadow() {
  // Without a compositor the picture holds the screen under it: after a move
  // it is taken again once the window has come to rest.
  m_regrab.setSingleShot(true);
  m_regrab.setInterval(200);
  connect(&m_regrab, &QTimer::timeout, this, [this] {
    // The parent may have been hidden, minimised or maximised during the 200 ms; kVisible is then
    // clear and the popup must stay hidden.
    if (!(m_nState & kVisible) || !m_window) return;
    Update();
    m_window->show();
    if (m_parent) m_parent->raise();
  });
}

CWndShadow::~CWndShadow() {
  if (m_parent) m_parent->removeEventFilter(this);
  delete m_window.data();
}

// Works once: later calls are ignored. The popup stays hidden until Show runs, directly or through
// the parent's events.
void CWndShadow::Create(QWidget* parent) {
  if (m_parent || !parent) return;
  m_parent = parent;
  m_window = new ShadowPopup(parent);
  m_nState = kEnabled;
  parent->installEventFilter(this);
}

bool CWndShadow::ParentMinOrMax() const {
  return m_parent && (m_parent->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized));
}

void CWndShadow::Update() {
  auto* window = static_cast<ShadowPopup*>(m_window.data());
  if (!window || !m_parent) return;
  const QRect r = m_parent->frameGeometry();
  // ShapeOf counts the widget's own rows. If a frame makes r taller, the counts differ and the
  // full rectangle is used.
  const shadow::ShadowImage img = shadow::BuildShadowBitmap(r.width(), r.height(), ShapeOf(m_parent), m_params);
  QImage picture(img.width, img.height, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < img.height; ++y)
    std::copy_n(img.pixels.data() + static_cast<std::size_t>(y) * img.width, img.width,
                reinterpret_cast<std::uint32_t*>(picture.scanLine(y)));
  // Matches the area BuildShadowBitmap clears: with the window at x 100, spread 0 and offset 5,
  // the picture starts at 105 and its hole at -5, which is 100 again.
  const QRect place(r.left() - m_params.spread + m_params.offsetX, r.top() - m_params.spread + m_params.offsetY,
                    img.width, img.height);
  if (!CompositorRunning()) {
    // Nobody blends a translucent window onto the desktop: the shadow's
    // alpha would be dropped and its dark colour shown as a solid band. The
    // shadow is laid over what the screen showed there instead, or over the
    // program's ground where the screen cannot be read.
    QImage backdrop(picture.size(), QImage::Format_ARGB32_Premultiplied);
    backdrop.fill(skin::FromColorRef(skin::kGround));
    QPainter blend(&backdrop);
    // Only an X server's screen can be read back as it shows.
    QScreen* screen = m_parent->screen();
    // While the popup is visible a grab would contain the old shadow, so the plain ground is used
    // then.
    if (screen && !window->isVisible() && QGuiApplication::platformName() == QLatin1String("xcb")) {
      const QImage desk = screen->grabWindow(0, place.x(), place.y(), place.width(), place.height()).toImage();
      if (desk.size() == picture.size() && !desk.hasAlphaChannel()) blend.drawImage(0, 0, desk);
    }
    blend.drawImage(0, 0, picture);
    blend.end();
    picture = std::move(backdrop);
  }
  window->image = std::move(picture);
  window->setGeometry(place);
  window->update();
}

void CWndShadow::Show() {
  // Drops the visibility bits so that they are worked out afresh; a minimised or maximised parent
  // gets kParentVisible without kVisible.
  m_nState &= kEnabled;
  if (m_nState & kEnabled) {
    m_nState |= kParentVisible;
    if (!ParentMinOrMax()) m_nState |= kVisible;
  }
  if (!m_window) return;
  if (m_nState & kVisible) {
    // Built before it shows, so that without a compositor the screen under
    // it is read without the shadow itself.
    Update();
    m_window->show();
    if (m_parent) m_parent->raise();
  } else {
    m_window->hide();
  }
}

// A hidden shadow needs no rebuild here, because it is built with the current parameters before it
// is next shown.
void CWndShadow::ParamChanged() {
  if (m_nState & kVisible) Update();
}
// The cast keeps eight bits, so the spread must lie in -128 to 127; the offsets have the same
// range, alpha and blur 0 to 255.
void CWndShadow::SetSpread(int spread) {
  m_params.spread = static_cast<std::int8_t>(spread);
  ParamChanged();
}
// A move of the popup would not be enough: the cleared area inside the picture depends on the
// offsets too.
void CWndShadow::SetOffset(int x, int y) {
  m_params.offsetX = static_cast<std::int8_t>(x);
  m_params.offsetY = static_cast<std::int8_t>(y);
  ParamChanged();
}
void CWndShadow::SetAlpha(int alpha) {
  m_params.alpha = static_cast<std::uint8_t>(alpha);
  ParamChanged();
}
void CWndShadow::SetBlur(int blur) {
  m_params.blur = static_cast<std::uint8_t>(blur);
  ParamChanged();
}

// Returns false in every case, so the parent still handles its own events.
bool CWndShadow::eventFilter(QObject* watched, QEvent* event) {
  if (watched != m_parent || !m_window) return false;
  switch (event->type()) {
    case QEvent::Move:
      if (!(m_nState & kVisible)) break;
      if (!CompositorRunning()) {
        m_window->hide();
        m_regrab.start();
        break;
      }
      // With a compositor the picture does not depend on what lies behind it, so moving the popup
      // is enough.
      m_window->move(m_parent->x() + m_params.offsetX - m_params.spread,
                     m_parent->y() + m_params.offsetY - m_params.spread);
      break;
    case QEvent::Resize:
      if (ParentMinOrMax()) {
        m_window->hide();
        m_nState &= ~kVisible;
      } else if (m_parent->isVisible()) {
        m_nState |= kParentVisible;
        const QSize size = m_parent->size();
        if (m_nState & kVisible) {
          // Growth in either direction waits for the parent's next paint: 300 x 200 to 320 x 180
          // is deferred because the width grew. Several such resizes before one paint then cost a
          // single rebuild.
          if (size.width() > m_lastSize.width() || size.height() > m_lastSize.height())
            m_bPendingUpdate = true;
          else
            Update();
        } else {
          // Reached when the parent is visible but its shadow is not, as after leaving the
          // maximised state.
          m_nState |= kVisible;
          Update();
          m_window->show();
          m_bPendingUpdate = true;
        }
      }
      // Recorded for hidden, minimised and maximised parents as well, so the next resize compares
      // with the size just before it.
      m_lastSize = m_parent->size();
      break;
    case QEvent::Paint:
      if (m_bPendingUpdate) {
        Update();
        m_bPendingUpdate = false;
      }
      break;
    case QEvent::Show: Show(); break;
    case QEvent::Hide:
      m_window->hide();
      // kEnabled is kept, so the parent's next Show event brings the shadow back.
      m_nState &= ~(kVisible | kParentVisible);
      break;
    case QEvent::WindowStateChange:
      if (ParentMinOrMax()) {
        m_window->hide();
        m_nState &= ~kVisible;
      } else if (m_parent->isVisible()) {
        Show();
      }
      break;
    default: break;
  }
  return false;
}
