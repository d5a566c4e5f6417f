/*
 * Builds one snapshot record for the tests, working out parent and port from the device name
 * alone.
 */
#include "portlatch/tests/support/FixedBuilder.h"

namespace portlatch::testing {

UsbDeviceRecord Record(const std::string& sysName, bool hub, int portCount, const std::string& speed,
                       const std::string& serial, bool storage) {
  UsbDeviceRecord r;
  r.sysName = sysName;
  r.hub = hub;
  r.portCount = portCount;
  r.speed = speed;
  r.serial = serial;
  r.storage = storage;
  if (sysName.rfind("usb", 0) != 0) {
    const std::size_t dot = sysName.rfind('.');
    const std::size_t dash = sysName.find('-');
    // The last dot ends the parent's name: "1-2.3.4" gives "1-2.3" and port 4. Without a dot, the
    // digits before the dash pick the root hub.
    r.parent = dot == std::string::npos ? "usb" + sysName.substr(0, dash) : sysName.substr(0, dot);
    r.port = std::stoi(sysName.substr(dot == std::string::npos ? dash + 1 : dot + 1));
  }
  r.vendorId = 0x1234;
  r.productId = 0x5678;
  return r;
}

}  // namespace portlatch::testing
