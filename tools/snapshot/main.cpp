// guisnapshot <folder>: draws every skinned control and dialog of the
// program's window foundation on the offscreen platform and writes one PNG
// per picture to <folder>/en and <folder>/zh. Exits non-zero when a picture
// cannot be written.
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QAbstractItemView>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QPainter>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "engine/settings/FlashList.h"
#include "engine/settings/UserSetting.h"
#include "engine/store/IniStore.h"
#include "gui/controls/BinItems.h"
#include "gui/controls/BinListBox.h"
#include "gui/controls/CheckListCtrl.h"
#include "gui/controls/ColorText.h"
#include "gui/controls/CustomButton.h"
#include "gui/controls/CustomComboBox.h"
#include "gui/controls/CustomEdit.h"
#include "gui/controls/CustomListBox.h"
#include "gui/controls/CustomScrollBar.h"
#include "gui/controls/CustomTabCtrl.h"
#include "gui/layout/UiLanguage.h"
#include "gui/settings/SettingsDialog.h"
#include "gui/settings/SettingsPrompts.h"
#include "gui/settings/SettingsRules.h"
#include "gui/skin/PngImages.h"
#include "gui/skin/SkinPalette.h"
#include "gui/skin/SkinQt.h"
#include "gui/windows/ChildDialog.h"
#include "gui/windows/CustomDialog.h"
#include "gui/windows/InputDialog.h"
#include "platform/text/Utf.h"
#include "tools/snapshot/Picture.h"

namespace {

using layout::ControlSpec;
using layout::Kind;

// Collects the outcome of a whole folder of pictures. Once ok is false it stays false, so one
// failed picture marks the run without stopping the others.
class Shots {
 public:
  explicit Shots(QString folder) : m_folder(std::move(folder)) {}
  bool ok = true;
  int count = 0;

  // A null image counts as a failure just like a file that cannot be written. The count goes up in
  // either case, so it tells pictures attempted, not files written.
  void Save(const QString& name, const QImage& img) {
    const QString path = m_folder + "/" + name + ".png";
    if (img.isNull() || !img.save(path)) {
      std::fprintf(stderr, "guisnapshot: cannot write %s\n", qPrintable(path));
      ok = false;
    }
    ++count;
  }
  void Save(const QString& name, QWidget& w) { Save(name, snapshot::Picture(w)); }

 private:
  QString m_folder;
};

// Puts a widget on a grey card with a margin, so its frame shows.
QImage OnCard(QWidget& w, int margin = 8) {
  const QImage shot = snapshot::Picture(w);
  // The margin is added on both sides: with the default of 8, a button of 110 by 26 gives a card
  // of 126 by 42.
  QImage card(shot.width() + 2 * margin, shot.height() + 2 * margin, QImage::Format_RGB32);
  card.fill(skin::FromColorRef(skin::kGround));
  QPainter p(&card);
  p.drawImage(margin, margin, shot);
  return card;
}

// The host with the combo's list open over it.
QImage Dropped(QWidget& host, CCustomComboBox& combo) {
  // The list opens before the host is drawn, so the combo shows its open face. The list is a
  // window of its own and therefore missing from the host's picture; it is drawn separately and
  // laid over it below.
  combo.showPopup();
  QImage shot = snapshot::Picture(host);
  QWidget* popup = combo.view()->window();
  // A window's position is in screen coordinates, while the picture starts at the host's own
  // corner.
  const QPoint at = host.mapFromGlobal(popup->pos());
  // The canvas grows only when the list passes the right or bottom edge. In a host of 200 by 140,
  // a list of 150 by 120 at (10, 32) ends at 152, so the picture becomes 200 by 152. A part left
  // of or above the host would be cut off.
  if (at.x() + popup->width() > shot.width() || at.y() + popup->height() > shot.height()) {
    QImage larger(std::max(shot.width(), at.x() + popup->width()), std::max(shot.height(), at.y() + popup->height()),
                  QImage::Format_RGB32);
    larger.fill(Qt::white);
    QPainter p(&larger);
    p.drawImage(0, 0, shot);
    p.end();
    shot = larger;
  }
  {
    // The inner scope ends the painter before the image is returned.
    QPainter p(&shot);
    p.drawImage(at, snapshot::Picture(*popup));
  }
  combo.hidePopup();
  return shot;
}

// Sends the enter event straight to the widget, since no real pointer moves over it on the
// offscreen platform. Call it before the picture is taken.
void Hover(QWidget& w) {
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QCoreApplication::sendEvent(&w, &enter);
}

// Five swatches of 60 pixels: the loop fills 0 to 239 from COLORREF values, and the last, from
// 240, comes from an ARGB value and so needs the other conversion.
void Palette(Shots& s) {
  QImage img(5 * 60, 40, QImage::Format_RGB32);
  QPainter p(&img);
  const COLORREF colours[] = {g_clrSkin, g_clrSkinLight, g_clrSkinPale, g_clrSkinDeep};
  for (int i = 0; i < 4; ++i) p.fillRect(i * 60, 0, 60, 40, skin::FromColorRef(colours[i]));
  p.fillRect(240, 0, 60, 40, skin::FromArgb(g_argbSkin));
  p.end();
  s.Save("palette", img);
}

// The images are laid on the skin colour, so their transparent parts show as they would on a
// skinned window. Each id listed must have an image, as the pointer is used at once.
void Images(Shots& s) {
  for (unsigned id : {131u, 132u, 143u, 145u, 165u, 170u}) {
    const QImage* img = skin::GetPngImage(id);
    QImage card(img->size(), QImage::Format_RGB32);
    card.fill(skin::FromArgb(g_argbSkin));
    QPainter p(&card);
    p.drawImage(0, 0, *img);
    p.end();
    s.Save(QString("png_%1").arg(id), card);
  }
}

void Buttons(Shots& s) {
  const QString text = QString::fromStdString(LoadResString(30001));
  // A new button for each picture keeps one state from carrying over into the next.
  auto make = [&] {
    auto b = std::make_unique<CCustomButton>(text);
    b->resize(110, 26);
    return b;
  };
  auto normal = make();
  s.Save("button_normal", OnCard(*normal));
  auto hover = make();
  Hover(*hover);
  s.Save("button_hover", OnCard(*hover));
  auto pressed = make();
  pressed->setDown(true);
  s.Save("button_pressed", OnCard(*pressed));
  auto disabled = make();
  disabled->setEnabled(false);
  s.Save("button_disabled", OnCard(*disabled));
  auto framed = make();
  framed->SetFramed(true);
  s.Save("button_framed", OnCard(*framed));
}

void Combos(Shots& s) {
  auto make = [] {
    auto c = std::make_unique<CCustomComboBox>();
    c->resize(150, 22);
    c->setFont(skin::PointFont("MS Shell Dlg", 8));
    // Five strings are added, so the indices 0 to 4 used below are valid.
    for (unsigned id = 30001; id <= 30005; ++id) c->AddString(QString::fromStdString(LoadResString(id)));
    return c;
  };
  auto none = make();
  // A QComboBox makes the first item added to an empty box current, so showing no selection takes
  // an explicit -1 after the items are in.
  none->setCurrentIndex(-1);
  s.Save("combo_no_selection", OnCard(*none));
  auto selected = make();
  selected->setCurrentIndex(2);
  s.Save("combo_selected", OnCard(*selected));
  auto hover = make();
  hover->setCurrentIndex(0);
  Hover(*hover);
  s.Save("combo_hover", OnCard(*hover));
  auto disabled = make();
  disabled->setCurrentIndex(1);
  disabled->setEnabled(false);
  s.Save("combo_disabled", OnCard(*disabled));

  // The open list under its combo.
  QWidget host;
  host.resize(200, 140);
  // Without this a child-style background would not be filled from the palette set below, which
  // gives the host the same ground colour as the cards.
  host.setAutoFillBackground(true);
  QPalette pal = host.palette();
  pal.setColor(QPalette::Window, skin::FromColorRef(skin::kGround));
  host.setPalette(pal);
  // The host owns the combo as its child and deletes it, hence the plain new.
  auto* combo = new CCustomComboBox(&host);
  combo->setGeometry(10, 10, 150, 22);
  for (int i = 0; i < 12; ++i) combo->AddString(QString("Flash %1").arg(i));
  // Twelve items with five visible make the open list scroll, so its bar is in the picture too.
  combo->setMaxVisibleItems(5);
  combo->setCurrentIndex(3);
  // The host must be visible before its list opens. Picture hides a window again when it had to
  // show it itself, which would take the host away under the open list.
  host.show();
  s.Save("combo_dropped", Dropped(host, *combo));

  // A long list whose items are wider than the combo.
  QWidget wide;
  wide.resize(420, 600);
  wide.setAutoFillBackground(true);
  wide.setPalette(pal);
  auto* flashes = new CCustomComboBox(&wide);
  flashes->setGeometry(10, 10, 255, 19);
  flashes->setFont(skin::PointFont("Courier New", 8.6));
  flashes->SetCompactFace(true);
  // The id ends in the index as four hexadecimal digits: item 10 becomes 98DE9493000A and the
  // last, 44, becomes 98DE9493002C.
  for (int i = 0; i < 45; ++i)
    flashes->AddString(QString::fromStdString(settings::FlashItemText(
        QString("98DE9493%1").arg(i, 4, 16, QChar('0')).toUpper().toStdString(),
        QString("TLC 256Gb 2-plane BiCS4 part %1").arg(i).toStdString())));
  flashes->setCurrentIndex(3);
  wide.show();
  s.Save("combo_long_face", OnCard(*flashes));
  s.Save("combo_long_dropped", Dropped(wide, *flashes));
}

void Edits(Shots& s) {
  CCustomEdit edit;
  edit.resize(160, 22);
  edit.setText("4096");
  s.Save("edit_normal", OnCard(edit));
  // The same edit is used again, so the disabled picture has to come after the normal one.
  edit.setEnabled(false);
  s.Save("edit_disabled", OnCard(edit));
  CScriptEdit script;
  script.resize(240, 110);
  script.setPlainText("-- page order\nlocal n = Bit.band(page, 0xFF)\nreturn n\n");
  SkinWindowScrollBars(14, &script);
  // Three short lines need no scrolling, so the bar is forced on to get it into the picture.
  script.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  s.Save("script_edit", OnCard(script));
}

void Tabs(Shots& s) {
  CCustomTabCtrl tabs;
  tabs.setFont(skin::PointFont("MS Shell Dlg", 8));
  for (unsigned id = 30001; id <= 30005; ++id) tabs.addTab(QString::fromStdString(LoadResString(id)));
  tabs.setCurrentIndex(1);
  // The width is taken from the size hint, which depends on the font and the labels, so it is
  // asked for only after both are set. Labels differ in length between the languages, and a fixed
  // width could cut them.
  tabs.resize(tabs.sizeHint().width() + 20, 40);
  s.Save("tab_ctrl", OnCard(tabs));
  CCustomTabCtrl empty;
  empty.resize(200, 40);
  s.Save("tab_ctrl_empty", OnCard(empty));
}

void Lists(Shots& s) {
  CCustomListBox list;
  list.resize(200, 120);
  for (unsigned id = 30020; id <= 30025; ++id) list.addItem(QString::fromStdString(LoadResString(id)));
  for (int i = 0; i < 6; ++i) list.addItem(QString("Item %1").arg(i));
  // Row 2 is the third of the strings loaded above, id 30022; the numbered items start at row 6.
  list.setCurrentRow(2);
  s.Save("list_box", OnCard(list));

  CBinListBox bins;
  bins.resize(360, 130);
  for (const char* item : {"4096#0000ff", "[Empty]", "8192#00c000", "16384#ff8000", "[Empty]"})
    bins.AddBin(item);
  // Row 1 is an [Empty] entry, so the picture shows how a selected empty bin looks.
  bins.setCurrentRow(1);
  s.Save("bin_list", OnCard(bins));

  CCheckListCtrl checks;
  checks.resize(320, 130);
  // The count comes first because the calls after it address items by number. The picture then
  // combines parsed values, a disabled item and a current row.
  checks.SetItemCount(64);
  checks.ParseValueList("0-64:3");
  checks.SetItemEnabled(5, false);
  checks.setCurrentIndex(checks.model()->index(4, 0));
  s.Save("check_list", OnCard(checks));
  // Disables the whole control on top of the item states set above, which are not reset.
  checks.setEnabled(false);
  s.Save("check_list_disabled", OnCard(checks));
}

void ScrollBars(Shots& s) {
  struct Bar {
    const char* name;
    Qt::Orientation orientation;
    QSize size;
    // The values are the range's two ends, the page and the position, then -1. In the third bar a
    // page of 10 covers the whole range 0 to 9, so nothing is left to scroll; the fourth is only
    // 40 pixels long, which leaves little room between its arrows.
    scrollbar::ScrollInfo info;
  } bars[] = {
      {"scroll_vertical", Qt::Vertical, {16, 160}, {0, 99, 20, 30, -1}},
      {"scroll_horizontal", Qt::Horizontal, {200, 16}, {0, 99, 20, 60, -1}},
      {"scroll_nothing_to_scroll", Qt::Vertical, {16, 100}, {0, 9, 10, 0, -1}},
      {"scroll_no_thumb", Qt::Vertical, {16, 40}, {0, 99, 10, 0, -1}},
  };
  for (const Bar& b : bars) {
    CCustomScrollBar bar(b.orientation);
    bar.resize(b.size);
    bar.SetScrollInfo(b.info);
    s.Save(b.name, OnCard(bar));
  }
}

void TextViews(Shots& s) {
  QFont font = skin::PointFont("MS Shell Dlg", 8);
  CColorText plain;
  plain.setFont(font);
  plain.resize(220, 50);
  plain.SetWindowText(LoadResString(10006) + "00:01:23");
  s.Save("color_text_plain", OnCard(plain));
  CColorText marked;
  marked.setFont(font);
  marked.resize(220, 80);
  marked.m_clrBack = 0xFFFFFF;
  marked.m_clrText = 0x008000;
  marked.SetWindowText("->>Port 1\n-" + LoadResString(30002) + "\n->busy\nplain");
  s.Save("color_text_markup_phase1", OnCard(marked));
  // No call here changes the widget between the two pictures, so anything that differs comes from
  // the widget's own state.
  s.Save("color_text_markup_phase2", OnCard(marked));

  auto record = std::make_unique<UserSetting>();
  // Clears the record as raw bytes, so fields not set below are 0. This is valid only while
  // UserSetting stays trivially copyable; a string or vector member would be corrupted.
  std::memset(record.get(), 0, sizeof(UserSetting));
  record->DiskNum = 2;
  record->Disk[0] = {};
  record->Disk[0].DiskType = 3;
  record->Disk[0].DiskCapType = 2;
  record->Disk[0].DiskValue = 4096;
  record->Disk[0].FatFormat = 1;
  record->Disk[0].ReadOnly = 1;
  text::ToField("LOGIN", record->Disk[0].Volume);
  record->Disk[1].Lun = 1;
  record->Disk[1].FatFormat = 0;
  // Declared before its child on purpose: locals are destroyed in reverse, so the view goes first
  // and leaves the host's child list. The other way round, the host would delete an object on the
  // stack.
  QWidget host;
  host.setFont(font);
  CDiskStatic disks(&host);
  disks.resize(480, 170);
  // The view gets a plain pointer; the record is declared earlier and outlives it.
  disks.SetSetting(record.get());
  s.Save("disk_view", OnCard(disks));

  for (int percent : {0, 35, 100}) {
    QImage img(180, 180, QImage::Format_RGB32);
    QPainter p(&img);
    // The pie is painted by a function, not a widget, so it needs neither Picture nor a card. The
    // three values take both ends and a point between.
    PaintBusyPie({QRect(0, 0, 180, 180), 143}, static_cast<float>(percent), p, 0xF0F0F0);
    p.end();
    s.Save(QString("busy_pie_%1").arg(percent), img);
  }
}

// A label is either a string id alone, or 0 followed by its English and Chinese texts. The
// rightmost button ends at 170 + 50 = 220 of the template's width of 230, and the lower row at 76
// + 14 = 90 of its height of 96. Dialogs looks up the combo by its id 1002.
constexpr ControlSpec kDemoControls[] = {
    {1001, Kind::Static, 10, 10, 120, 8, {30050}},
    {1002, Kind::Combo, 10, 22, 120, 12, {}},
    {1003, Kind::Edit, 140, 22, 80, 12, {}},
    {1004, Kind::ColorText, 10, 42, 210, 24, {0, "Ready", "就绪"}},
    {layout::IDOK, Kind::Button, 110, 76, 50, 14, {0, "OK", "确定"}},
    {layout::IDCANCEL, Kind::Button, 170, 76, 50, 14, {0, "Cancel", "取消"}},
};

// Only the style varies between the demo dialogs, so their pictures differ by the caption buttons
// alone.
layout::DialogTemplate DemoTemplate(unsigned style) {
  return {900, {0, "Block selection", "块选择"}, "MS Shell Dlg", 8, layout::kShellDlg8, 230, 96, style, kDemoControls};
}

void Dialogs(Shots& s) {
  struct Variant {
    const char* name;
    unsigned style;
  } variants[] = {{"dialog_close_only", 0},
                  {"dialog_minimize", layout::kMinimizeBox},
                  {"dialog_minimize_maximize", layout::kMinimizeBox | layout::kMaximizeBox}};
  for (const Variant& v : variants) {
    CCustomDialog dlg(DemoTemplate(v.style));
    // The lookup can give null, in which case the dialog is drawn without an item in its combo.
    if (auto* combo = layout::Control<CCustomComboBox>(dlg.ClientArea(), 1002)) {
      combo->AddString(QString::fromStdString(LoadResString(30020)));
      combo->setCurrentIndex(0);
    }
    s.Save(v.name, dlg);
  }

  // The dialog with its drop shadow, as a desktop shows it.
  CCustomDialog dlg(DemoTemplate(layout::kMinimizeBox | layout::kMaximizeBox));
  // The shadow is a separate window that follows the dialog, so the dialog is shown before the
  // shadow's size and position are read.
  dlg.show();
  QWidget* shadow = dlg.Shadow().ShadowWindow();
  QImage desk(shadow->width() + 40, shadow->height() + 40, QImage::Format_RGB32);
  desk.fill(QColor(0xFF, 0xFF, 0xFF));
  {
    QPainter p(&desk);
    p.drawImage(20, 20, shadow->grab().toImage());
    // The shadow is drawn first and the dialog over it, shifted by the distance between the two
    // windows. With the shadow at (95, 95) and the dialog at (100, 100), the dialog lands at (25,
    // 25).
    p.drawImage(20 + dlg.x() - shadow->x(), 20 + dlg.y() - shadow->y(), dlg.grab().toImage());
  }
  s.Save("dialog_with_shadow", desk);
  // Hover and pressed caption buttons.
  QMouseEvent move(QEvent::MouseMove, QPointF(dlg.Buttons()[1].rect.center()),
                   QPointF(dlg.mapToGlobal(dlg.Buttons()[1].rect.center())), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(&dlg, &move);
  // No release follows, so button 0 is still held down when the picture is taken. The dialog is
  // also still visible, so Picture neither shows nor hides it in between.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(dlg.Buttons()[0].rect.center()),
                    QPointF(dlg.mapToGlobal(dlg.Buttons()[0].rect.center())), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(&dlg, &press);
  s.Save("dialog_caption_pressed", dlg);
  dlg.hide();

  CInputDialog input(LoadResString(30052) + ":", "4096");
  s.Save("input_dialog", input);

  // A tall page inside its scrolling frame, scrolled down a little.
  CFrameDialog frame;
  frame.resize(360, 200);
  // The frame owns the page. At 345 of the frame's 360 pixels the page leaves 15 at the side, and
  // at 400 it is twice the frame's height.
  auto* page = new CChildDialog(DemoTemplate(0), &frame);
  page->resize(345, 400);
  // 400 - 200 = 200 pixels of the page are out of sight. The page size of 80 is added to the
  // maximum because the position can only go up to about the maximum less the page: 280 - 80 =
  // 200.
  frame.SetScrollInfo({0, 400 - 200 + 80, 80, 40, -1});
  frame.show();
  s.Save("frame_dialog", frame);
  frame.hide();
}

// The settings dialog on each of its tabs, with a sample record.
void SettingsPages(Shots& s) {
  auto record = std::make_unique<UserSetting>();
  std::memset(record.get(), 0, sizeof(UserSetting));
  record->ScanLevel = 2;
  record->CycleIndex = 0x51;
  record->EccLevel = 8;
  record->VID = 0x1E3D;
  record->PID = 0x0A3B;
  text::ToField("Tandrel", record->VendorString);
  record->DiskNum = 2;
  record->Disk[0].DiskCapType = 2;
  record->Disk[0].DiskValue = 4096;
  record->Disk[1].Lun = 1;
  record->Disk[2].Lun = 2;
  record->Bins[0] = {8000, 0x00C000};
  record->Bins[1] = {4000, 0x0000FF};
  record->IsRWTest = 1;
  record->RWTestType = 1;
  record->RWPercent = 30;
  record->ShowCapacity = record->ShowMpTime = 1;
  // A flash file of 45 flashes with long names.
  QTemporaryDir folder;
  CIniStore flashFile;
  for (int i = 0; i < 45; ++i)
    flashFile.SetString(QString("98DE9493%1").arg(i, 4, 16, QChar('0')).toUpper().toStdString(), "Name",
                        QString("TLC 256Gb 2-plane BiCS4 part %1").arg(i).toStdString());
  const std::string flashPath = folder.filePath("flash.bin").toStdString();
  CFlashList flashes;
  // If saving or loading fails, the list is not built and the tabs are still drawn; this alone
  // does not fail the run.
  if (flashFile.SaveFile(flashPath) && flashes.Load(flashPath)) flashes.BuildList();
  record->IsSpecFlash = 1;
  // This is the entry written for i = 3 above, so the chosen flash is one the list contains.
  text::ToField("98DE94930003", record->SpecFlashId);
  // The dialog is given the addresses of the record and the flash list, both declared earlier so
  // that they outlive it.
  CQorSettingDlg dlg(record.get(), &flashes);
  dlg.show();
  // The number of tabs is asked of the dialog, so a new tab gets its picture without a change
  // here.
  for (int tab = 0; tab < dlg.Tabs()->count(); ++tab) {
    dlg.Tabs()->RequestCurrentIndex(tab);
    s.Save(QString("settings_tab%1").arg(tab), dlg);
    if (tab == 0)
      if (auto* flash = layout::Control<CCustomComboBox>(dlg.ClientArea(), 1021))
        s.Save("settings_tab0_flash_dropped", Dropped(dlg, *flash));
  }
  dlg.hide();

  // The prompts the pages and the dialog show.
  auto box = settings::MakeMessageBox(nullptr, LoadResString(20107), settings::MessageIcon::None);
  s.Save("message_box", *box);
  auto open = settings::MakeFileDialog(nullptr, {"Ini file(*.ini);;all files(*.*)", "ini", ""}, false);
  open->setDirectory(folder.path());
  open->resize(560, 340);
  s.Save("file_dialog_open", *open);
}

// An existing folder is fine for mkpath. If it cannot be made, nothing is drawn and the result is
// false; otherwise every group runs and the result tells whether all pictures were written.
bool RenderAll(const QString& folder) {
  if (!QDir().mkpath(folder)) return false;
  Shots s(folder);
  Palette(s);
  Images(s);
  Buttons(s);
  Combos(s);
  Edits(s);
  Tabs(s);
  Lists(s);
  ScrollBars(s);
  TextViews(s);
  Dialogs(s);
  SettingsPages(s);
  std::printf("guisnapshot: %d pictures in %s\n", s.count, qPrintable(folder));
  return s.ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: guisnapshot <folder>\n");
    return 2;
  }
  // Qt reads the platform when the application object is made, so this must come first. A value
  // already in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  skin::InstallFontSubstitutes();
  // The g_clrSkin colours are globals read while drawing, so they are built before the first
  // picture.
  BuildSkinPaletteFromBase(kDefaultSkinColor);
  const QString root = QString::fromLocal8Bit(argv[1]);
  bool ok = true;
  for (auto [language, name] : {std::pair{strings::UiLanguage::English, "en"},
                                std::pair{strings::UiLanguage::SimplifiedChinese, "zh"}}) {
    // Strings are loaded while the widgets are being built, so the language is switched before
    // each round.
    layout::SwitchUiLanguage(language);
    // RenderAll stands on the left of the && so that the second language is drawn even when the
    // first has failed.
    ok = RenderAll(root + "/" + name) && ok;
  }
  return ok ? 0 : 1;
}
