// The token access layer's envelope import: a wrapped private key imported
// into the container that the template names, with the attribute files of
// the imported pair (the token-side road of C_UnwrapKey).
#include "KvCore.h"
#include "KvDevTypes.h"
#include "KvProfile.h"
#include "KvProfileHooks.h"
#include "P11Cnt.h"
#include "P11Store.h"
#include "P11Token.h"
#include "P11TokenKeys.h"
#include "SlotServices.h"

namespace {

constexpr u32 kModeRsa = 1;
constexpr u32 kModeSm2 = 2;
// The import option that the envelope hook passes on.
constexpr u32 kImportOption = 1;

}  // namespace

u32 P11TokenImportEnvelope(u32 slotId, CK_KEY_TYPE keyType, u32 unwrapKeyHandle, const u8* blob,
                           u32 blobLen, const u8* wrapped, u32 wrappedLen, u32* pKeyHandle) {
  if (pKeyHandle == nullptr) return CKR_ARGUMENTS_BAD;
  *pKeyHandle = 0;
  u32 mode = 0;
  if (keyType == CKK_RSA) {
    mode = kModeRsa;
  } else if (keyType == P11_VENDOR(P11_VENDOR_WORD_CKK_SM2)) {
    mode = kModeSm2;
  } else {
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  // The token's information (its handle scheme) is read once, first.
  u32 scheme = 0;
  u32 rv = P11TokenScheme(slotId, &scheme);
  if (rv != 0) return rv;
  u32 app = 0;
  u32 keySpec = 1;
  if (unwrapKeyHandle != 0) {
    rv = P11ObjectContainer(slotId, scheme, unwrapKeyHandle, &app, nullptr, &keySpec, nullptr);
  } else {
    rv = P11ObjectsApplication(slotId, &app);
  }
  if (rv != 0) return rv;
  const auto match = g_stProfileHooks.stP11.pfnP11HookMatchContainer;
  if (match == nullptr) return KV_ERR_FAILED;
  u32 container = 0;
  rv = match(slotId, app, unwrapKeyHandle, blob, blobLen, &container);
  if (rv != 0) return rv;
  const auto confirm = g_stProfileHooks.stP11.pfnP11HookConfirmUse;
  if (confirm != nullptr) {
    rv = confirm(slotId, app, 1, container);
    if (rv != 0) return rv;
  }
  const auto import = g_stProfileHooks.stP11.pfnP11HookImportEnvelope;
  if (import == nullptr) return KV_ERR_FAILED;
  // Key type (mode), key spec, then the import option; the key goes into
  // that key spec, and so do its attribute files.
  const u32 importSpec = keySpec == 1 ? 1u : 2u;
  P11KeySlotBefore before;
  rv = P11ReadKeySlot(container, importSpec, &before);
  if (rv != 0) return rv;
  // Each token step of a logged-in session proves the PIN again when the
  // token lost the login; the pair's attribute files are written whole again.
  const u32 imported = P11KeepingLogin(slotId, app, [&] {
    return import(slotId, app, container, mode, importSpec, kImportOption, wrapped, wrappedLen);
  });
  u32 privateId = 0;
  u32 publicId = 0;
  rv = imported;
  if (rv == 0)
    rv = P11KeepingLogin(slotId, app, [&] {
      return P11PutKeyPairObjects(app, container, importSpec, blob, blobLen, &privateId,
                                  &publicId);
    });
  // The token may hold the imported key whatever the import answered (a
  // step after its command may have failed, or the exchange was cut); the
  // container's record says whether it is there. A key that took the place
  // of one that was there stays.
  if (rv != 0) P11TakeBackKey(slotId, app, container, importSpec, before, imported == 0);
  if (rv != 0) return rv;
  *pKeyHandle = P11MakeObjectHandle(scheme, privateId, P11_CLASS_PRIVATE_KEY);
  return 0;
}

u32 P11TokenUnwrapImport(u32 slotId, CK_KEY_TYPE keyType, u32 unwrapKeyHandle, const u8* blob,
                         u32 blobLen, const u8* wrapped, u32 wrappedLen, u32* pKeyHandle) {
  const P11SlotLockScope lock(slotId);
  if (lock.result() != 0) return lock.result();
  // The build profile through the first entry of the hook table.
  const auto loadConfig = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  if (loadConfig == nullptr) return KV_ERR_FAILED;
  BlkProfileTag* profile = nullptr;
  const u32 rv = loadConfig(&profile);
  if (rv != 0) return rv;
  if (profile == nullptr) return CKR_GENERAL_ERROR;
  return P11TokenImportEnvelope(slotId, keyType, unwrapKeyHandle, blob, blobLen, wrapped,
                                wrappedLen, pKeyHandle);
}
