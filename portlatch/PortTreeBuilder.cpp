/*
 * Keeps the process-wide builder in one slot behind a mutex. ActiveTreeBuilder hands out a
 * shared_ptr, so a caller can finish with its builder even after SetTreeBuilder has replaced it.
 */
#include "portlatch/PortTreeBuilder.h"

#include <cstdlib>
#include <mutex>

namespace portlatch {
namespace {

class EmptyTreeBuilder : public IPortTreeBuilder {
 public:
  bool Collect(UsbSnapshot&) override { return false; }
};

std::mutex g_lock;
std::shared_ptr<IPortTreeBuilder> g_builder;

std::shared_ptr<IPortTreeBuilder> BuilderFromEnvironment() {
  const char* station = std::getenv("TANDREL_STATION");
  if (station == nullptr || *station == '\0') return MakeSysfsTreeBuilder();
  return std::make_shared<EmptyTreeBuilder>();
}

}  // namespace

std::shared_ptr<IPortTreeBuilder> ActiveTreeBuilder() {
  std::lock_guard<std::mutex> lock(g_lock);
  // Filled under the lock, so threads that race for the first call share one builder.
  if (!g_builder) g_builder = BuilderFromEnvironment();
  return g_builder;
}

void SetTreeBuilder(std::shared_ptr<IPortTreeBuilder> builder) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_builder = std::move(builder);
}

}  // namespace portlatch
