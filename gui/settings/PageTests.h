// The "Quality" page (the read/write test after production: an external
// H2testw program or the built-in test over a share of the capacity) and
// the "UI Setting" page (what the port panels show).
#pragma once
#include "gui/settings/ScrollChildDialog.h"

class CQorPageH2Test : public CScrollChildDialog {
  Q_OBJECT
 public:
  static constexpr unsigned kTemplateId = 202;
  CQorPageH2Test();
  void LoadSettings() override;
  // Refuses (false, with a message) a test range that is not a number.
  bool SaveSettings() override;
  void OnCommand(int id) override;

 private:
  void UpdateControls();
};

class CQorPageShow : public CScrollChildDialog {
  Q_OBJECT
 public:
  static constexpr unsigned kTemplateId = 105;
  CQorPageShow();
  void LoadSettings() override;
  bool SaveSettings() override;
};
