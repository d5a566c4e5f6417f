/*
 * Routes debug texts to one process-wide sink, or to stderr when there is none. The mutex guards
 * just the shared pointer, which SetDebugSink swaps and DebugOutput copies.
 */
#include "pagescript/DebugOutput.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace pagescript {
namespace {

std::mutex g_sinkLock;
// Shared so that a sink being replaced stays alive while another thread runs it.
std::shared_ptr<const DebugSink> g_sink;

}  // namespace

DebugSink SetDebugSink(DebugSink sink) {
  std::shared_ptr<const DebugSink> next;
  // An empty function leaves next null, which DebugOutput takes as stderr.
  if (sink) next = std::make_shared<const DebugSink>(std::move(sink));
  std::shared_ptr<const DebugSink> previous;
  {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    previous = std::move(g_sink);
    g_sink = std::move(next);
  }
  return previous ? *previous : DebugSink();
}

void DebugOutput(std::string_view text) {
  std::shared_ptr<const DebugSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(text);
  } else {
    // Written by length, since a string_view need not end in a NUL.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace pagescript
