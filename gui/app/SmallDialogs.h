// The main window's small dialogs: the information window, the product-type
// question asked once at start, and the contact window.
#pragma once
#include <QDialog>

class QRadioButton;
class QTextEdit;

class CInformationDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kEditId = 1152;
  explicit CInformationDlg(QWidget* parent = nullptr);
  void ShowInformation(const std::string& text);
  QTextEdit* Edit() const { return m_edit; }

 protected:
  void reject() override { hide(); }  // closing only hides it
  void accept() override { hide(); }

 private:
  QTextEdit* m_edit;
};

class CProductTypeDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kFinishedId = 1103;
  static constexpr int kSortingId = 1104;
  explicit CProductTypeDialog(int productType, QWidget* parent = nullptr);
  int ProductType() const { return m_productType; }
  QRadioButton* Radio(int type) const { return type == 0 ? m_finished : m_sorting; }
  void OnOK();

 private:
  int m_productType;
  QRadioButton* m_finished;
  QRadioButton* m_sorting;
};

class CQorIcSupportInfoDialog : public QDialog {
  Q_OBJECT
 public:
  explicit CQorIcSupportInfoDialog(QWidget* parent = nullptr);

 protected:
  void reject() override { hide(); }
  void accept() override { hide(); }
};
