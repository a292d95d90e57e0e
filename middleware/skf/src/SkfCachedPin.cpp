// The cached-PIN check before every use of a container's private key (the
// build's SKF hook decides), the proof again of a login that the token lost
// under a body's step that needs the user's rights, and the repair rounds of
// a change whose answer a cut took.
#include "KvDevRepair.h"
#include "KvProfileHooks.h"
#include "KvSystem.h"
#include "SkfAppShared.h"
#include "SkfServices.h"
#include "SlotServices.h"

extern "C" u32 SkfVerifyCachedPin(u32 slotId, u32 slotHandle, u32 opCode) {
  const auto hook = g_stProfileHooks.stSkf.pfnSkfHookCachePinVerify;
  if (!hook) return KV_ERR_FAILED;
  return hook(slotId, slotHandle, opCode);
}

namespace kvskf {

SkfAppRec* AppOfHandle(u64 appHandle) {
  MapLock lock;
  if (lock.Result() != KV_OK) return nullptr;
  void* found = nullptr;
  if (KvListFind(SkfMapOf(SKF_KIND_APP), &appHandle, &found) != KV_OK) return nullptr;
  return static_cast<SkfAppRec*>(found);
}

u32 KeepingLogin(SkfAppRec* app, const std::function<u32()>& step,
                 const std::function<bool()>& needsUser) {
  const u32 rv = step();
  if (rv != KV_CARD_NOT_SATISFIED || !app || (app->u4UserPin & SKF_APP_USER_VERIFIED) == 0 ||
      (needsUser && !needsUser()))
    return rv;
  // No operation of the hook's list: a proof again, not the check before a
  // key's use.
  const u32 proved = SkfVerifyCachedPin(app->u4SlotId, app->u4SlotApp, 0);
  if (proved == KV_OK) return step();
  // The token refused the cached PIN (wrong, or blocked): this process's
  // login ended with it.
  if (SkfPinRetryResult(proved, nullptr) != proved) app->u4UserPin &= ~SKF_APP_USER_VERIFIED;
  // No PIN cached, or one the token refused: the step's own refusal. The
  // device's own failure (the other user holding the interface past the wait
  // bound, a pull, a cut of the proof) is the body's.
  return proved == SLOT_ERR_NOT_CACHED || DevProofRefused(proved) ? rv : proved;
}

u32 Repairing(SkfAppRec* app, u32 startMs, const std::function<u32()>& round) {
  u32 rv = KV_OK;
  for (u32 made = 1;; ++made) {
    rv = KeepingLogin(app, round);
    if (rv == KV_OK || !DevRepairAgain(made, rv, KvOsGetTickCount() - startMs)) break;
  }
  return rv;
}

}  // namespace kvskf
