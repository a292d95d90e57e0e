// The token access layer's envelope import: a wrapped private key imported
// into the container that the template names, with the attribute files of
// the imported pair (the token-side road of C_UnwrapKey).
#include "KvCore.h"
#include "KvDevTypes.h"
#include "KvProfile.h"
#include "KvProfileHooks.h"
#include "P11Cnt.h"
#include "P11Frame.h"
#include "P11Store.h"
#include "P11Token.h"
#include "P11TokenKeys.h"
#include "SlotServices.h"
#include "XSlot.h"

namespace {

constexpr u32 kModeRsa = 1;
constexpr u32 kModeSm2 = 2;
// The import option that the envelope hook passes on.
constexpr u32 kImportOption = 1;

// The key spec an envelope goes into.
struct ImportPlace {
  u32 slotId;
  u32 app;
  u32 container;
  u32 keySpec;
};

// The print of the key that a key spec holds.
u32 HeldKeyPrint(const ImportPlace& place, P11KeyPrint* print) {
  BlkAsymKeyTag key{};
  const u32 rv = XSlotCntReadPubKey2(place.container, place.keySpec, &key);
  if (rv == 0) P11KeyPrintOf(key, print);
  return rv;
}

// What the key spec holds before the import: whether it is empty and,
// when it is not, its key's print, which tells the imported key apart.
u32 KeySpecBefore(const ImportPlace& place, P11KeySlotBefore* before, P11KeyPrint* held) {
  const u32 rv = P11ReadKeySlot(place.container, place.keySpec, before);
  if (rv != 0 || before->empty) return rv;
  return HeldKeyPrint(place, held);
}

// Whether an import that failed took the place of the key the key spec
// held: the key spec now holds another key. Read back in the rounds of a
// repair (the driver reads a container again from the token after a cut);
// a key that cannot be read tells nothing.
bool ImportMade(const ImportPlace& place, const P11KeyPrint& held) {
  P11KeyPrint now{};
  const u32 rv = P11Repairing(place.slotId, place.app, [&] { return HeldKeyPrint(place, &now); });
  return rv == 0 && !P11SameKeyPrint(now, held);
}

// An imported key whose attribute files could not be written stays listed
// and usable as the key that the token holds: the key spec's attribute
// files, which told of the key that went or are half written, are removed
// (one that is not there counts as removed), so that the key lists with the
// container's own attributes until a call writes them again.
void KeepKeyListed(const ImportPlace& place) {
  u32 ids[3] = {};
  if (XSlotObjectGetKeyPairId(place.container, place.keySpec, &ids[0], &ids[1], &ids[2]) != 0)
    return;
  for (const u32 id : {ids[1], ids[0]}) {
    (void)P11Repairing(place.slotId, place.app, [&] {
      const u32 rv = XSlotObjectDelete(place.app, id);
      return rv == P11_CARD_NO_SUCH_FILE ? 0 : rv;
    });
  }
}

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
  const ImportPlace place{slotId, app, container, importSpec};
  P11KeySlotBefore before;
  P11KeyPrint held{};
  rv = KeySpecBefore(place, &before, &held);
  if (rv != 0) return rv;
  // Each token step of a logged-in session proves the PIN again when the
  // token lost the login.
  const u32 imported = P11KeepingLogin(slotId, app, [&] {
    return import(slotId, app, container, mode, importSpec, kImportOption, wrapped, wrappedLen);
  });
  // An import that failed (a cut took its answer, or a step of the driver
  // after its command failed) may have taken the old key's place all the
  // same; the pair's attribute files are then made from what the token
  // holds, again after a cut, so that the call ends whole.
  const bool made = imported == 0 || (!before.empty && ImportMade(place, held));
  u32 privateId = 0;
  u32 publicId = 0;
  rv = !made ? imported : P11Repairing(slotId, app, [&] {
    return P11PutKeyPairObjects(app, container, importSpec, blob, blobLen, &privateId, &publicId);
  });
  if (rv == 0) {
    *pKeyHandle = P11MakeObjectHandle(scheme, privateId, P11_CLASS_PRIVATE_KEY);
    return 0;
  }
  // A key slot that was empty is emptied again (the token may hold the
  // imported key whatever the import answered; the container's record says
  // whether it is there); a key that took the place of one that was there
  // stays, listed and usable.
  if (before.empty) {
    P11TakeBackKey(slotId, app, container, importSpec, before, imported == 0);
  } else if (made) {
    KeepKeyListed(place);
  }
  return rv;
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
  return P11StandardCardResult(P11TokenImportEnvelope(slotId, keyType, unwrapKeyHandle, blob,
                                                      blobLen, wrapped, wrappedLen, pKeyHandle));
}
