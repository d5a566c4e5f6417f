// The libudev source: units from the device layer's sysfs scan at the first
// scan, then the kernel's block events through a udev monitor.
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/arrivals/UdevTranslate.h"
#include "platform/device/LinuxBackend.h"

namespace arrivals {
namespace {

// Rank in the engine's search order; 3 for a class outside it, which PresentUnits then leaves out.
int OrderOf(device::InterfaceClass cls) {
  for (int i = 0; i < 3; ++i)
    if (device::kSearchOrder[i] == cls) return i;
  return 3;
}

// The book maps a block name such as sdb to its interface path. PresentUnits fills it on the
// caller's thread and Run updates it on its own, so it has a lock apart from the one for starting
// and stopping.
class UdevSource : public IDeviceEventSource {
 public:
  UdevSource(std::string sysRoot, std::string devRoot) : m_sysRoot(std::move(sysRoot)), m_devRoot(std::move(devRoot)) {}
  ~UdevSource() override { Stop(); }

  std::vector<std::string> PresentUnits() override {
    std::vector<device::SysfsUnit> units = device::ScanSysfs(m_sysRoot);
    std::vector<std::string> paths;
    std::lock_guard<std::mutex> hold(m_bookLock);
    // One pass for each rank puts the paths in search order and keeps the scan's order within a
    // rank.
    for (int order = 0; order < 3; ++order)
      for (const device::SysfsUnit& u : units)
        if (OrderOf(u.cls) == order && !u.blockName.empty()) {
          paths.push_back(u.path);
          m_book[u.blockName] = u.path;
        }
    return paths;
  }

  std::string AccessProblem(const std::string& path) override {
    return NodeAccessProblem(m_sysRoot, m_devRoot, path, [](const std::string& node) {
      // O_NONBLOCK lets a CD-ROM node open without a medium, so an empty drive is not taken for an
      // access problem.
      const int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return errno;
      close(fd);
      return 0;
    });
  }

  void Watch(std::function<void(const DeviceNotice&)> notify) override {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_thread.joinable()) return;
    // Made before the thread starts, because Run polls it from its first turn.
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this, notify = std::move(notify)] { Run(notify); });
  }

  void Stop() override {
    std::thread thread;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      thread = std::move(m_thread);
    }
    if (!thread.joinable()) return;
    // An eventfd takes a 64-bit count; a nonzero one makes it readable and ends Run's poll.
    const std::uint64_t one = 1;
    (void)!write(m_stopFd, &one, sizeof one);
    thread.join();
    // Closed only after the join, while no poll can still be using it.
    close(m_stopFd);
    m_stopFd = -1;
  }

 private:
  void Run(const std::function<void(const DeviceNotice&)>& notify) {
    udev* context = udev_new();
    udev_monitor* monitor = context ? udev_monitor_new_from_netlink(context, "udev") : nullptr;
    if (monitor != nullptr) {
      udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "disk");
      // unref returns null, so a monitor that can't receive is treated like one that was never
      // made.
      if (udev_monitor_enable_receiving(monitor) < 0) monitor = udev_monitor_unref(monitor);
    }
    const PathOfNode pathOfNode = [this](const std::string& node) { return InterfacePathOfNode(m_sysRoot, node); };
    // Units that came between the first scan and the monitor's start.
    for (const device::SysfsUnit& u : device::ScanSysfs(m_sysRoot)) {
      // The monitor already receives at this point, so a unit plugged in during the scan also has
      // its event queued; the book keeps it from being announced twice.
      if (u.blockName.empty()) continue;
      bool fresh = false;
      {
        std::lock_guard<std::mutex> hold(m_bookLock);
        // emplace succeeds only for a block name not yet in the book, so units from the first scan
        // give no notice.
        fresh = m_book.emplace(u.blockName, u.path).second;
      }
      if (fresh) notify({u.path, true});
    }
    for (;;) {
      // poll ignores a negative descriptor, so without a monitor the thread simply waits for Stop.
      pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {monitor ? udev_monitor_get_fd(monitor) : -1, POLLIN, 0}};
      // After an interrupted poll both revents are still 0, and the loop goes round again.
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      if ((fds[1].revents & POLLIN) == 0) continue;
      udev_device* dev = udev_monitor_receive_device(monitor);
      if (dev == nullptr) continue;
      UdevProperties props;
      // Copied before the unref below, since the value pointers belong to the device.
      for (const char* key : {"ACTION", "SUBSYSTEM", "DEVTYPE", "DEVNAME", "DEVPATH", "ID_BUS", "ID_USB_DRIVER"})
        if (const char* value = udev_device_get_property_value(dev, key)) props[key] = value;
      udev_device_unref(dev);
      std::optional<DeviceNotice> notice;
      {
        std::lock_guard<std::mutex> hold(m_bookLock);
        notice = TranslateUdevEvent(props, pathOfNode, m_book);
      }
      // Called without the book's lock, so that notify may call PresentUnits.
      if (notice) notify(*notice);
    }
    if (monitor != nullptr) udev_monitor_unref(monitor);
    if (context != nullptr) udev_unref(context);
  }

  const std::string m_sysRoot;
  const std::string m_devRoot;
  std::mutex m_lock;      // the thread
  std::mutex m_bookLock;  // the book while an event is translated
  UnitBook m_book;
  std::thread m_thread;
  int m_stopFd = -1;
};

}  // namespace

std::unique_ptr<IDeviceEventSource> MakeUdevSource(std::string sysRoot, std::string devRoot) {
  return std::make_unique<UdevSource>(std::move(sysRoot), std::move(devRoot));
}

}  // namespace arrivals
