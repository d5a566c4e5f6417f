// The record's store handle: deep copies, deleting, and plain copies that
// outlive their owner's store.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/settings/BinHelpers.h"
#include "engine/store/IniStore.h"
#include "engine/settings/UserSetting.h"

namespace {

// The returned record carries just the handle of a registered store, so the caller has to end with
// DeleteIniStore.
UserSetting RecordWith(const char* value) {
  UserSetting r{};
  auto store = std::make_unique<CIniStore>();
  store->SetString("PageMask", "AD3A", value);
  // Clears the flag after the setup write, so that the store starts out as unmodified.
  store->SetModified(false);
  r.Store = RegisterIniStore(std::move(store));
  return r;
}

TEST(SettingsStore, CopyUserSettingSharesNothing) {
  UserSetting from = RecordWith("1");
  from.ScanLevel = 3;
  UserSetting to{};
  CopyUserSetting(from, to);
  EXPECT_EQ(to.ScanLevel, 3);
  ASSERT_NE(to.Store, 0u);
  // A copy gets a store of its own under a new handle. Equal handles would mean that the write
  // below also changes the source.
  EXPECT_NE(to.Store, from.Store);
  EXPECT_FALSE(GetUserSettingStore(&to)->IsModified());
  GetUserSettingStore(&to)->SetString("PageMask", "AD3A", "2");
  EXPECT_EQ(GetUserSettingStore(&from)->GetString("PageMask", "AD3A", ""), "1");
  DeleteIniStore(to);
  // Deleting also sets the record's handle to 0, which is what makes the second call harmless.
  EXPECT_EQ(to.Store, 0u);
  DeleteIniStore(to);  // nothing happens the second time
  EXPECT_EQ(GetUserSettingStore(&from)->GetString("PageMask", "AD3A", ""), "1");
  DeleteIniStore(from);
}

TEST(SettingsStore, PlainCopyStillReadsAReplacedStore) {
  UserSetting program = RecordWith("old");
  // Plain assignment copies the handle number, so both records now name the same store.
  const UserSetting engineCopy = program;  // what a drive took before the dialog
  // The settings dialog's OK: the copy's store replaces the program's.
  UserSetting dialog{};
  CopyUserSetting(program, dialog);
  GetUserSettingStore(&dialog)->SetString("PageMask", "AD3A", "new");
  // The old store has to be deleted before the assignment, which overwrites the last handle the
  // program could delete it by. Afterwards program and dialog share one handle, so only program is
  // deleted at the end.
  DeleteIniStore(program);
  program = dialog;

  // A deleted store is no longer live but its handle still resolves, and to the old content. Code
  // that needs to know whether the store is current must ask IsIniStoreLive, not test for null.
  EXPECT_FALSE(IsIniStoreLive(engineCopy.Store));
  ASSERT_NE(GetUserSettingStore(&engineCopy), nullptr);
  EXPECT_EQ(GetUserSettingStore(&engineCopy)->GetString("PageMask", "AD3A", ""), "old");
  EXPECT_EQ(GetUserSettingStore(&program)->GetString("PageMask", "AD3A", ""), "new");
  DeleteIniStore(program);
}

TEST(SettingsStore, UnknownHandlesResolveToNothing) {
  UserSetting r{};
  EXPECT_EQ(GetUserSettingStore(&r), nullptr);
  EXPECT_EQ(GetUserSettingStore(nullptr), nullptr);
  // A non-zero handle that was not handed out resolves to null, just as handle 0 does.
  r.Store = 0xFFFFFFF0u;
  EXPECT_EQ(GetUserSettingStore(&r), nullptr);
  SaveUserSetting(r);  // no store: nothing to write into
  // A null store is not registered: it gets 0, the same value a record without a store holds.
  EXPECT_EQ(RegisterIniStore(nullptr), 0u);
}

TEST(SettingsStore, ConcurrentReadersWhileTheProgramReplacesTheStore) {
  UserSetting program = RecordWith("v0");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> drives;
  for (int t = 0; t < 4; ++t) {
    // Each thread takes its own copy of the record at creation, with the handle of "v0". The
    // threads do not touch program, which the main thread keeps reassigning.
    drives.emplace_back([&, copy = program]() mutable {
      while (!stop.load()) {
        const CIniStore* store = GetUserSettingStore(&copy);
        if (store == nullptr || store->GetString("PageMask", "AD3A", "").empty()) {
          ADD_FAILURE() << "a copy lost its store";
          return;
        }
        reads.fetch_add(1);
      }
    });
  }
  // Each round replaces the store as the dialog does: deep copy, change, delete the old one, take
  // over the new handle. The threads' store is deleted in round 1 and must stay readable through
  // all the rest.
  for (int round = 1; round <= 50; ++round) {
    UserSetting dialog{};
    CopyUserSetting(program, dialog);
    GetUserSettingStore(&dialog)->SetString("PageMask", "AD3A", ("v" + std::to_string(round)).c_str());
    DeleteIniStore(program);
    program = dialog;
  }
  while (reads.load() < 100) std::this_thread::yield();
  // Set only after 100 reads, because the 50 rounds could be over before the threads have started.
  stop = true;
  for (auto& t : drives) t.join();
  EXPECT_EQ(GetUserSettingStore(&program)->GetString("PageMask", "AD3A", ""), "v50");
  DeleteIniStore(program);
}

TEST(SettingsStore, ConcurrentSaveIntoTheStoreWhileRunsReadPageMasks) {
  // The engine's copies hold the program's own handle (a plain copy of the
  // record); saving the record writes every field into that store while
  // the runs read their page-mask keys from it.
  UserSetting program = RecordWith("FF00");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> runs;
  for (int t = 0; t < 3; ++t) {
    runs.emplace_back([&, copy = program] {
      while (!stop.load()) {
        // The pointer is used without a null check, since this test does not delete the store
        // until the threads have been joined.
        const CIniStore* store = GetUserSettingStore(&copy);
        const std::string mask = store->GetString("PageMask", "AD3A", "");
        // Two values are ever stored under this key, so anything else, such as empty or mixed
        // text, means a reader saw a write half done.
        if (mask != "FF00" && mask != "00FF") {
          ADD_FAILURE() << "page mask read as \"" << mask << "\"";
          return;
        }
        // The result is dropped: the call is here to run a second kind of lookup against the
        // SetHex below.
        store->GetHex("PageMask", "PageMaskGroup", 0);
        reads.fetch_add(1);
      }
    });
  }
  CIniStore* store = GetUserSettingStore(&program);
  for (int round = 0; round < 40; ++round) {
    program.ScanLevel = round % 5;
    SaveUserSetting(program);
    // Even rounds write "00FF" and odd ones "FF00", so the value the readers look up changes every
    // round.
    store->SetString("PageMask", "AD3A", round % 2 != 0 ? "FF00" : "00FF");
    store->SetHex("PageMask", "PageMaskGroup", static_cast<uint32_t>(round));
  }
  while (reads.load() < 100) std::this_thread::yield();
  stop = true;
  for (auto& t : runs) t.join();
  // The last round is 39, so the stored level must be 39 % 5 = 4.
  EXPECT_EQ(store->GetInt("Config", "ScanLevel", -1), 39 % 5) << "the saved record is in the store";
  DeleteIniStore(program);
}

}  // namespace
