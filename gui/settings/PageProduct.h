// The "Product" page: the drive's USB identity (vendor, product and release
// numbers in hexadecimal, the USB strings), its SCSI vendor and product
// texts and how its serial number is made.
#pragma once
#include "gui/settings/ScrollChildDialog.h"

class CQorPageProduct : public CScrollChildDialog {
  Q_OBJECT
 public:
  static constexpr unsigned kTemplateId = 201;
  CQorPageProduct();
  void LoadSettings() override;
  // Refuses (false, with a message) a VID, PID or BCD that is not 1 to 4
  // hexadecimal digits; the record is then unchanged.
  bool SaveSettings() override;
  void OnCommand(int id) override;
};
