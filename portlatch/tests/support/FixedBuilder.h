// Test helpers: a builder that hands out a fixed snapshot, and a guard that
// makes a builder the active one for one test.
#pragma once
#include <memory>
#include <utility>

#include "portlatch/PortTreeBuilder.h"

namespace portlatch::testing {

class FixedBuilder : public IPortTreeBuilder {
 public:
  explicit FixedBuilder(UsbSnapshot snapshot, bool ok = true) : m_snapshot(std::move(snapshot)), m_ok(ok) {}
  bool Collect(UsbSnapshot& out) override {
    out = m_snapshot;
    return m_ok;
  }

 private:
  UsbSnapshot m_snapshot;
  bool m_ok;
};

class ActiveBuilder {
 public:
  explicit ActiveBuilder(std::shared_ptr<IPortTreeBuilder> builder) { SetTreeBuilder(std::move(builder)); }
  ~ActiveBuilder() { SetTreeBuilder(nullptr); }
  ActiveBuilder(const ActiveBuilder&) = delete;
  ActiveBuilder& operator=(const ActiveBuilder&) = delete;
};

// One record of a snapshot, named by its sysfs name; parent and port follow
// from the name ("1-2.3" hangs on port 3 of "1-2", "1-2" on port 2 of "usb1").
UsbDeviceRecord Record(const std::string& sysName, bool hub, int portCount, const std::string& speed,
                       const std::string& serial = "", bool storage = false);

}  // namespace portlatch::testing
