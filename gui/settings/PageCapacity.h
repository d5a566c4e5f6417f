// The "Bin" page: a fixed capacity reported instead of the scanned one, and
// the table of capacity bins (capacity and colour), edited in place in the
// bin list, which the page keeps sorted from the largest capacity down.
#pragma once
#include <cstdint>
#include <string>

#include "gui/settings/ScrollChildDialog.h"

class CBinListBox;

class CQorPageCapacity : public CScrollChildDialog {
  Q_OBJECT
 public:
  static constexpr unsigned kTemplateId = 205;
  // The text the page shows when a capacity is given twice.
  static constexpr unsigned kDuplicateBinText = 20303;

  CQorPageCapacity();
  void LoadSettings() override;
  // Refuses (false, with a message) a fixed capacity that is not a number
  // while it can be edited.
  bool SaveSettings() override;
  void OnCommand(int id) override;

  // The bin list's notices.
  void OnBinCapacityChanged(std::uint32_t capacityMb, int index);
  void OnBinColorChanged(std::uint32_t color, int index);

  // The station's UIConfig.ini asks for the upgrade switches.
  static bool ShowUpgrade();

 private:
  void UpdateControls();
  void ShowSelectedCapacity();
  void ReplaceItem(int index, const std::string& text);
  CBinListBox* List() const;
};
