// Test-only stand-in of the dialog bridge's service path.
#include "UiTestSeams.h"

#include <mutex>

namespace {
std::mutex g_pathMutex;
std::string g_path = KV_UIANSWER_PATH;  // guarded by g_pathMutex
}  // namespace

namespace kvtest {

std::string UiAnswererPath() { return KV_UIANSWER_PATH; }
std::string UiClientPath() { return KV_UICLIENT_PATH; }

void SetUiServicePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_pathMutex);
  g_path = path.empty() ? KV_UIANSWER_PATH : path;
}

}  // namespace kvtest

// Replaces the library's generated path for the programs that link this file.
extern "C" const char* UiServiceProgramPath(void) {
  static thread_local std::string copy;
  std::lock_guard<std::mutex> lock(g_pathMutex);
  copy = g_path;
  return copy.c_str();
}
