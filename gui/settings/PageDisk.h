// The "Disk" page: up to three disks (logical units) of the produced drive,
// each with its capacity kind and size, unit, type, write protection,
// label, file system and files to copy; disk 1 also with the password of an
// encrypted disk and the boot kind. A summary at the top draws the disks as
// they would be made, from a private copy of the record refreshed every
// second. The page is taller than the settings dialog's page area.
#pragma once
#include <QTimer>

#include <memory>

#include "gui/settings/ScrollChildDialog.h"

class CQorPageDisk : public CScrollChildDialog {
  Q_OBJECT
 public:
  static constexpr unsigned kTemplateId = 203;
  static constexpr int kSummaryId = 1147;

  CQorPageDisk();
  ~CQorPageDisk() override;
  void LoadSettings() override;
  // Refuses (false, with the page's messages) a copy disk without a path, a
  // given capacity of 0 or not a number, and a disk 1 unit beyond the disk
  // count.
  bool SaveSettings() override;
  void OnCommand(int id) override;

  // The disk count of the controls as they stand.
  int DiskCount() const;
  const UserSetting& Preview() const { return *m_preview; }
  void RefreshPreview();

 private:
  void UpdateControls();
  void OnDiskTypeChanged();
  void OnLunChanged(int disk);
  void Browse(int disk);

  std::unique_ptr<UserSetting> m_preview;
  QTimer m_timer;
  bool m_bLoading = false;
};
