// The "Scan" page: the flash to produce (from the flash list), the chip
// count, the bus cycle, the production mode, the ECC level, the
// optimisation goal and the two LEDs.
#pragma once
#include "gui/settings/ScrollChildDialog.h"

class CQorPageMPSetting : public CScrollChildDialog {
  Q_OBJECT
 public:
  static constexpr unsigned kTemplateId = 2001;
  // Item role holding a flash item's whole flash ID.
  static constexpr int kFlashIdRole = Qt::UserRole + 1;

  CQorPageMPSetting();
  void LoadSettings() override;
  // Refuses (false, with a message) a capacity-loss percentage that is not a
  // number while it can be edited.
  bool SaveSettings() override;
  void OnCommand(int id) override;
  void OnCbnSelchangeFlashName();

 private:
  void OnUpdateControls();
};
