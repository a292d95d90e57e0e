// Test-only stand-ins of the dialog bridge's service path and of the device
// table's slot state query.
#include "UiTestSeams.h"

#include <atomic>
#include <mutex>

#include "SlotServices.h"

namespace {
std::mutex g_pathMutex;
std::string g_path = KV_UIANSWER_PATH;  // guarded by g_pathMutex
std::atomic<int> g_presentFor{-1};
std::atomic<int> g_queries{0};
}  // namespace

namespace kvtest {

std::string UiAnswererPath() { return KV_UIANSWER_PATH; }
std::string UiClientPath() { return KV_UICLIENT_PATH; }

void SetUiServicePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_pathMutex);
  g_path = path.empty() ? KV_UIANSWER_PATH : path;
}

void SetTokenPulledAfter(int queries) {
  g_queries = 0;
  g_presentFor = queries;
}

int TokenStateQueries() { return g_queries.load(); }

}  // namespace kvtest

// Replaces the library's generated path for the programs that link this file.
extern "C" const char* UiServiceProgramPath(void) {
  static thread_local std::string copy;
  std::lock_guard<std::mutex> lock(g_pathMutex);
  copy = g_path;
  return copy.c_str();
}

extern "C" u32 DevSlotGetState(u32, u32* pState) {
  if (!pState) return 0xE0601004u;
  const int made = g_queries++;
  const int presentFor = g_presentFor.load();
  *pState = presentFor < 0 || made < presentFor ? DEV_SLOT_STATE_PRESENT : DEV_SLOT_STATE_GONE;
  return 0;
}
