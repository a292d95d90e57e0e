// Start and end of the dialog bridge: the no-UI value, and the process-wide
// proxy that the inter-process back end uses.
#include <atomic>

#include "UiBridge.h"
#include "UiClient.h"

namespace {
constexpr u32 kNoUi = 1;
std::atomic<u32> g_noUiFlag{0};
}  // namespace

bool uibridge::UiNoUiSelected() { return g_noUiFlag.load() == kNoUi; }

extern "C" u32 UiInit(u32 noUi, u32 uiId, const char* name) {
  g_noUiFlag = noUi;
  if (noUi != 0) return 1;
  return UiProxyInit(uiId, name);
}

extern "C" u32 UiRelease(void) { return uibridge::UiNoUiSelected() ? 1 : UiProxyRelease(); }
