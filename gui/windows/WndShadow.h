// Soft drop shadow of a frameless window: a separate translucent window
// that lets every click through, owned by the window that casts it, placed
// around it and painted with the picture of gui/windows/ShadowBitmap.h. It
// follows its window through an event filter: moves, resizes, shows, hides,
// minimises and maximises (which hide it) and the window's end.
//
// The picture is rebuilt only when needed: on the first show, at once on a
// shrink or other size change, at the window's next paint when it grew.
//
// Without a compositor (a plain X server) a translucent window is shown
// with its alpha dropped, so the picture is laid over the screen it covers
// and shown opaque; it hides while its window moves and is taken again once
// the window rests.
#pragma once
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QTimer>
#include <QWidget>

#include <functional>

#include "gui/windows/ShadowBitmap.h"

class CWndShadow : public QObject {
  Q_OBJECT
 public:
  enum StateBit : unsigned { kEnabled = 1, kVisible = 2, kParentVisible = 4 };

  // Whether the desktop blends translucent windows; tests replace it (an
  // empty query restores the platform's).
  using CompositorQuery = std::function<bool()>;
  static void SetCompositorQuery(CompositorQuery query);
  static bool CompositorRunning();

  CWndShadow();
  ~CWndShadow() override;

  // Starts following parent (a top-level window). Once only.
  void Create(QWidget* parent);

  void SetSpread(int spread);
  void SetOffset(int x, int y);
  void SetAlpha(int alpha);
  void SetBlur(int blur);
  const shadow::ShadowParams& Params() const { return m_params; }

  // Rebuilds the picture and places the shadow window.
  void Update();
  // Shows or hides the shadow from the parent's state.
  void Show();

  unsigned State() const { return m_nState; }
  bool PendingUpdate() const { return m_bPendingUpdate; }
  QWidget* ShadowWindow() const { return m_window; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool ParentMinOrMax() const;
  void ParamChanged();

  QPointer<QWidget> m_parent;
  QPointer<QWidget> m_window;
  shadow::ShadowParams m_params;
  unsigned m_nState = 0;
  QSize m_lastSize;
  bool m_bPendingUpdate = false;
  QTimer m_regrab;
};
