/*
 * Looks up interface texts by number in a table that is fixed at compile time. LoadResString reads
 * the process-wide language and passes it to FindString, which searches the table and picks the
 * Chinese or English text. The language is a single atomic value that starts from the locale
 * variables and changes only through SetUiLanguage, so a switch affects later lookups and not
 * texts already fetched. FindString returns pointers to literals, valid for the whole run, while
 * LoadResString returns a copy.
 */
#include "strings/StringTable.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>

namespace strings {
namespace {

// The English text must not be null: it is the fallback, and a null result from FindString means
// that the id is missing.
struct Entry {
  unsigned id;
  const char* en;
  const char* zh;  // null: the English text serves both languages
};

// Sorted by id.
constexpr Entry kTable[] = {
    // The main window's captions (a control whose id is a text id shows it).
    {3, "S&etting", "设定(&E)"},
    {1006, "&Log", "日志(&L)"},
    {1010, "&Start", "全部开始(&S)"},
    {1011, "Sto&p", "全部停止(&P)"},
    {1012, "&Auto Start", "自动开始(&A)"},
    {1013, "&Refresh", "刷新(&R)"},
    {1061, "E&xit", "退出(&X)"},
    {1106, "Currect Setting", "目前设定"},
    {1109, "Language", "语言"},
    {1114, "Scan Level : ", "扫描方式 : "},
    {1115, "Scan Mode : ", "优化模式 : "},
    {1116, "ECC Setting : ", "ECC 设定 : "},
    {1117, "Focus Flash ID : ", "指定Flash ID : "},
    {1118, "Disk Type : ", "磁盘类型 : "},
    {1119, "Disk Lun : ", "磁盘数量 : "},
    {1120, "Disk Label : ", "磁盘卷标 : "},
    {1121, "File Format : ", "文件系统 : "},
    {1152, "Lock port:", "端口锁定："},
    {2000, "Scan", "扫描"},
    {2001, "Product", "产品"},
    {2002, "Disk", "磁盘"},
    {2003, "Bin", "分档"},
    {2004, "Quality", "品质"},
    {2005, "WebKey", "网页按键"},
    {2006, "UI Setting", "界面设置"},
    {2041, "Disk1 setting", "磁盘1设置"},
    {2042, "Disk2 setting", "磁盘2设置"},
    {2045, "Disk3 setting", "磁盘3设置"},
    {2050, "Order insert", "顺序插入"},
    {2051, "Kelmo HUB", "科尔莫HUB"},
    {2052, "Board order", "测试架顺序"},
    {3900, "Disable", "未指定"},
    {10005, "Scaning...", "正在量产..."},
    {10006, "Succeed, Times=", "量产成功, 耗时="},
    {10007, "Fail, ErrorCode=", "量产失败, 错误码="},
    {10009, "Capacity", "容量优先"},
    {10010, "Quality", "稳定优先"},
    {10011, "Speed", "速度优先"},
    {20004, "Detect Flash Error!", "未检测到Flash!"},
    {20005, "RB Abnormal!", "RB异常!"},
    {20007, "You need select a path for copy!", "请选择要拷贝的路径!"},
    {20008, "You must enter the Disk capacity!", "请输入磁盘容量!"},
    {20009, "Wrong Tandrel Version", "请使用对应的工具"},
    {20012, "Wrong Lun number", "Lun 编号错误"},
    {20013, "Current IC not support", "当前主控不支持"},
    {20105, "Import config fail!", "导入配置失败!"},
    {20106, "Export config fail!", "导出配置失败!"},
    {20107, "Import config succeed!", "导入配置成功!"},
    {20108, "Export config succeed!", "导出配置成功!"},
    // The settings pages' own refusals; "%s" is the field's label.
    {20301, "%s: please enter a whole number.", "%s: 请输入整数。"},
    {20302, "%s: please enter 1 to 4 hexadecimal digits.", "%s: 请输入1到4位十六进制数字。"},
    {20303, "A bin with the same capacity already exists!", "已存在一个相同容量的bin!"},
    {30001, "Factory scan", "原厂扫描"},
    {30002, "Stand scan", "低级格式化"},
    {30003, "High scan", "高级格式化"},
    {30004, "Clear + Factory scan", "清空+原厂扫描"},
    {30005, "Clear", "清空"},
    {30010, "Hexadecimal", "十六进制"},
    {30011, "Decimal", "十进制"},
    {30012, "ASCII", "ASCII"},
    {30020, "Removeable disk", "可移动磁盘"},
    {30021, "Local disk", "本地磁盘"},
    {30022, "CD_ROM", "CD_ROM"},
    {30023, "Encrypt disk", "加密盘"},
    {30024, "Boot disk", "启动盘"},
    {30025, "1.44 Floppy", "1.44软盘"},
    {30035, "By low scan params", "按低级扫描参数"},
    {30036, "By current setting", "按当前设置"},
    {30040, "Auto", "自动"},
    {30050, "Auto alloc", "自动分配"},
    {30051, "Copy file fize", "拷贝文件大小"},
    {30052, "Spec capacity", "指定容量"},
    {40110, "Flash write protected", "Flash 写保护"},
    {40112, "Version is too low", "请使用新版本!"},
    {40114, "IC Broken", "主控不良"},
};

// FindString's binary search depends on this order, so an entry put in the wrong place stops the
// build. Equal ids pass the check, and the search then finds the first of them.
static_assert(std::is_sorted(std::begin(kTable), std::end(kTable),
                             [](const Entry& a, const Entry& b) { return a.id < b.id; }));

// Built at the first call, safely even when threads race for it. The environment is read just that
// once, so later changes to it have no effect.
std::atomic<UiLanguage>& Current() {
  static std::atomic<UiLanguage> language{DefaultUiLanguage()};
  return language;
}

}  // namespace

UiLanguage LanguageOfLocale(std::string_view name) {
  // The first two letters match in either case and must be the whole language part: "eng" fails on
  // its third character. The size test before it keeps name[2] from being read in a two-letter
  // name.
  bool english = name.size() >= 2 && (name[0] == 'e' || name[0] == 'E') &&
                 (name[1] == 'n' || name[1] == 'N') &&
                 (name.size() == 2 || name[2] == '_' || name[2] == '-' || name[2] == '.' ||
                  name[2] == '@');
  return english ? UiLanguage::English : UiLanguage::SimplifiedChinese;
}

UiLanguage DefaultUiLanguage() {
  // The first non-empty variable decides alone: LC_ALL=C gives Chinese even when LANG is en_US.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) return LanguageOfLocale(value);
  }
  return UiLanguage::SimplifiedChinese;
}

void SetUiLanguage(UiLanguage language) { Current().store(language); }

UiLanguage GetUiLanguage() { return Current().load(); }

const char* FindString(unsigned id, UiLanguage language) {
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), id,
                             [](const Entry& e, unsigned key) { return e.id < key; });
  // The search stops at the first id not below the wanted one: 30026 lands on 30035 and is
  // rejected here. An id above the last entry gives the end, which must be tested before it is
  // read.
  if (it == std::end(kTable) || it->id != id) return nullptr;
  if (language == UiLanguage::SimplifiedChinese && it->zh) return it->zh;
  return it->en;
}

}  // namespace strings

std::string LoadResString(unsigned id) {
  const char* text = strings::FindString(id, strings::GetUiLanguage());
  // A std::string cannot be built from null, so a missing id becomes an empty text.
  return text ? text : "";
}
