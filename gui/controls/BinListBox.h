// The list of capacity bins: one row per bin with its number, capacity in MB
// and a colour swatch, sorted from the largest capacity down with empty bins
// last (item texts: gui/controls/BinItems.h). A double click on the number
// edits the capacity in place; on the swatch or right of it, it opens the
// colour chooser. Delete empties the selected bin. Each change is posted
// (delivered from the event loop, never from inside the handler) to the
// owner, which rebuilds the item.
#pragma once
#include <QLineEdit>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "gui/controls/CustomListBox.h"

class CBinListBox : public CCustomListBox {
  Q_OBJECT
 public:
  static constexpr int kItemHeight = 20;
  static constexpr int kEditorId = 713;

  // Asks the operator for a colour (0x00BBGGRR) starting from initial;
  // nothing when cancelled.
  using ColorChooser = std::function<std::optional<std::uint32_t>(std::uint32_t initial, QWidget* parent)>;

  explicit CBinListBox(QWidget* parent = nullptr);

  // Adds an item text at its sorted place; returns its index.
  int AddBin(const std::string& itemText);
  std::string BinText(int index) const;
  // The first item whose capacity part equals text exactly, else -1.
  int FindCapacity(const std::string& text) const;

  void SetColorChooser(ColorChooser chooser) { m_chooser = std::move(chooser); }

  // The double-click action at a point (viewport coordinates) of the
  // selected item.
  void EditAt(const QPoint& pos);
  // Left edge of the swatch of an item (viewport x), and the in-place
  // editor's rectangle.
  int SwatchLeft(int index) const;
  QRect EditorRect(int index) const;
  QLineEdit* Editor() const { return m_edit; }
  int EditItem() const { return m_nEditItem; }

  static QFont BinFont();

 signals:
  void binCapacityChanged(std::uint32_t capacityMb, int index);
  void binColorChanged(std::uint32_t color, int index);

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QRect LabelRect(int index) const;
  void PostCapacity(std::uint32_t capacity, int index);

  QLineEdit* m_edit = nullptr;
  int m_nEditItem = -1;
  ColorChooser m_chooser;
};
