/*
 * Builds three small Qt dialogs in code and wires their buttons. The information window is created
 * empty and filled again by each ShowInformation call, which shows it without blocking the caller.
 * The product-type dialog starts from a given type, and its caller reads the answer through
 * ProductType() once exec() reports Accepted. The contact window holds fixed text and a single
 * button.
 */
#include "gui/app/SmallDialogs.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "gui/layout/DialogTable.h"
#include "gui/skin/SkinQt.h"

CInformationDlg::CInformationDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Information"));
  m_edit = new QTextEdit(this);
  layout::SetControlId(m_edit, kEditId);
  m_edit->setReadOnly(true);
  m_edit->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(m_edit);
  resize(520, 420);
}

void CInformationDlg::ShowInformation(const std::string& text) {
  QPalette palette = m_edit->palette();
  palette.setColor(QPalette::Base, skin::FromColorRef(0xB0EDFF));
  m_edit->setPalette(palette);
  m_edit->setPlainText(QString::fromStdString(text));
  // The format is merged over a selection of the whole document because it applies to existing
  // characters only; it has to follow setPlainText on every call.
  QTextCursor all(m_edit->document());
  all.select(QTextCursor::Document);
  QTextCharFormat format;
  format.setFontPointSize(9);
  format.setForeground(skin::FromColorRef(0xC80000));
  format.setFontFamilies({QStringLiteral("Arial"), QStringLiteral("宋体")});
  all.mergeCharFormat(format);
  // Long text would otherwise keep whatever scroll position the view had, so the cursor goes back
  // to the top.
  m_edit->moveCursor(QTextCursor::Start);
  show();
  // The window may already be open behind others, where show() alone changes nothing.
  raise();
}

CProductTypeDialog::CProductTypeDialog(int productType, QWidget* parent)
    : QDialog(parent), m_productType(productType) {
  setWindowTitle(QStringLiteral("生产方式"));
  m_finished = new QRadioButton(QStringLiteral("成品开卡"), this);
  m_sorting = new QRadioButton(QStringLiteral("测试架Sorting"), this);
  layout::SetControlId(m_finished, kFinishedId);
  layout::SetControlId(m_sorting, kSortingId);
  auto* group = new QButtonGroup(this);
  group->addButton(m_finished, 0);
  group->addButton(m_sorting, 1);
  // Any type other than 0 or 1, such as -1 at first start, leaves both buttons unchecked.
  if (productType == 0) m_finished->setChecked(true);
  if (productType == 1) m_sorting->setChecked(true);
  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  auto* cancel = new QPushButton(QStringLiteral("取消"), this);
  layout::SetControlId(ok, layout::IDOK);
  layout::SetControlId(cancel, layout::IDCANCEL);
  connect(ok, &QPushButton::clicked, this, &CProductTypeDialog::OnOK);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* box = new QVBoxLayout(this);
  box->addWidget(new QLabel(QStringLiteral("请选择产品类型："), this));
  box->addWidget(m_finished);
  box->addWidget(m_sorting);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  box->addLayout(buttons);
}

void CProductTypeDialog::OnOK() {
  // With neither button checked the type becomes -1, the dialog stays open and the operator must
  // choose or cancel.
  m_productType = m_finished->isChecked() ? 0 : m_sorting->isChecked() ? 1 : -1;
  if (m_productType == 0 || m_productType == 1) QDialog::accept();
}

CQorIcSupportInfoDialog::CQorIcSupportInfoDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("联系我们"));
  auto* box = new QVBoxLayout(this);
  box->addWidget(new QLabel(QStringLiteral("感谢您对我们产品的支持，欢迎您与我们沟通！"), this));
  box->addWidget(new QLabel(QStringLiteral("Support: the station's supplier"), this));
  box->addWidget(new QLabel(QStringLiteral("https://example.invalid/support"), this));
  box->addWidget(new QLabel(QStringLiteral("扫描左边二维码，可直接微信联系技术支持！"), this));
  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  // accept is virtual, so the click reaches this class's override and only hides the window.
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  box->addWidget(ok, 0, Qt::AlignRight);
}
