// The token access layer's container-key operations: key pairs generated in
// a container with their attribute files, encryption and decryption with a
// container key, an SM2 key's point, signing and verifying token hash
// objects, and the value of a hash object.
#include "P11TokenKeys.h"

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "KvAsymKey.h"
#include "KvCore.h"
#include "KvDevRepair.h"
#include "KvDevSlot.h"
#include "KvDevTypes.h"
#include "KvDevWaitLimit.h"
#include "KvHash.h"
#include "KvNoDestroy.h"
#include "KvProfileHooks.h"
#include "P11Cnt.h"
#include "P11Frame.h"
#include "P11Session.h"
#include "P11Slot.h"
#include "P11Store.h"
#include "P11Token.h"
#include "SlotServices.h"
#include "XSlot.h"

namespace {

constexpr u32 kAlgorithmRsa = 1;
constexpr u32 kAlgorithmSm2 = 2;
constexpr u32 kSm2Bits = 256;
constexpr u32 kStripPublic = 2;
constexpr u32 kStripPrivate = 3;
// A container key spec's flags: a public or a private key is held.
constexpr u32 kKeyHeld = 0x3;
constexpr u32 kCntNotFound = 0xE0616A88u;  // card status 6A88: no container of that name
constexpr u32 kCardNoRoom = 0xE0616A84u;  // card status 6A84: the token has no room left
// Hash algorithm whose value is the data itself, given with its length.
constexpr u32 kHashUnhashedData = 0x800000FFu;
// The slot layer keeps a hash object's value in this many bytes.
constexpr u32 kHashValueRoom = 512;

// Algorithms of the hash objects opened through this layer, by handle;
// guarded by the library mutex. Never destroyed: a signature still running
// while the process ends releases its hash object here.
std::map<u32, u32>& HashAlgorithms() {
  static kv::NoDestroy<std::map<u32, u32>> algorithms;
  return *algorithms;
}

// The container, key spec and application of a container key's handle.
struct KeyPlace {
  u32 app = 0;
  u32 container = 0;
  u32 keySpec = 0;
};
u32 PlaceOf(u32 slotId, u32 keyHandle, KeyPlace* place) {
  u32 scheme = 0;
  const u32 rv = P11TokenScheme(slotId, &scheme);
  if (rv != 0) return rv;
  return P11ObjectContainer(slotId, scheme, keyHandle, &place->app, &place->container,
                            &place->keySpec, nullptr);
}
// The same once the slot's lock is taken (its failure first).
u32 LockedPlaceOf(const P11SlotLockScope& lock, u32 slotId, u32 keyHandle, KeyPlace* place) {
  return lock.result() != 0 ? lock.result() : PlaceOf(slotId, keyHandle, place);
}
// The public key of a container key once the slot's lock is taken.
u32 LockedPublicKey(const P11SlotLockScope& lock, u32 slotId, u32 keyHandle, BlkAsymKeyTag* key) {
  KeyPlace place;
  const u32 rv = LockedPlaceOf(lock, slotId, keyHandle, &place);
  return rv != 0 ? rv : XSlotCntReadPubKey2(place.container, place.keySpec, key);
}

u32 SlotBufferResult(u32 rv) {
  return rv == KV_ERR_BUFFER_TOO_SMALL ? static_cast<u32>(CKR_BUFFER_TOO_SMALL) : rv;
}

// Modulus bits of an RSA public template (a 4-byte CK_ULONG record).
u32 ModulusBits(const P11TokenObjRecord& pub, u32* bits) {
  u32 value = 0;
  u32 length = 0;
  const u32 rv =
      P11FindAttribute(pub.pBlob, pub.u4BlobLen, CKA_MODULUS_BITS, &value, sizeof value, &length);
  if (rv != 0 || length != sizeof value) return CKR_TEMPLATE_INCOMPLETE;
  *bits = value;
  return 0;
}

// The generated pair's public key read back and its attribute files
// written, with its handles.
u32 WritePairFiles(u32 slotId, u32 scheme, u32 app, u32 container, u32 keySpec,
                   const P11TokenObjRecord& pub, const P11TokenObjRecord& priv, u32* pPubHandle,
                   u32* pPrivHandle) {
  BlkAsymKeyTag key{};
  u32 rv = XSlotCntReadPubKey2(container, keySpec, &key);
  if (rv != 0) return rv;

  P11Bytes pubFile;
  P11Bytes privFile;
  rv = P11BlobStripKey(pub.pBlob, pub.u4BlobLen, kStripPublic, &pubFile);
  if (rv == 0) rv = P11BlobStripKey(priv.pBlob, priv.u4BlobLen, kStripPrivate, &privFile);
  if (rv != 0) return rv;
  if (key.u4AlgId == KV_ASYM_SM2) {
    P11AppendSm2Public(key, &privFile);
  } else {
    P11AppendRsaPublic(key, &privFile);
  }
  u32 ids[3] = {};
  rv = XSlotObjectGetKeyPairId(container, keySpec, &ids[0], &ids[1], &ids[2]);
  if (rv != 0) return rv;
  rv = P11KeepingLogin(slotId, app, [&] {
    const u32 written =
        P11WriteAttrFile(app, P11_CLASS_PUBLIC_KEY, ids[0], pubFile.data(), pubFile.size());
    if (written != 0) return written;
    return P11WriteAttrFile(app, P11_CLASS_PRIVATE_KEY, ids[1], privFile.data(), privFile.size());
  });
  if (rv != 0) return rv;
  *pPubHandle = P11MakeObjectHandle(scheme, ids[0], P11_CLASS_PUBLIC_KEY);
  *pPrivHandle = P11MakeObjectHandle(scheme, ids[1], P11_CLASS_PRIVATE_KEY);
  return 0;
}

// The pair generated into an empty key slot of the container, with its
// attribute files.
u32 GenerateInto(u32 slotId, u32 scheme, u32 app, u32 container, u32 keySpec, u32 algorithm,
                 u32 bits, const P11TokenObjRecord& pub, const P11TokenObjRecord& priv,
                 u32* pPubHandle, u32* pPrivHandle) {
  // A key slot that already holds a key keeps it, with the certificate that
  // belongs to it: creating objects never destroys others.
  P11KeySlotBefore before;
  u32 rv = P11ReadKeySlot(container, keySpec, &before);
  if (rv != 0) return rv;
  if (keySpec != 1 && keySpec != 2) return CKR_FUNCTION_FAILED;
  if (!before.empty) return CKR_ATTRIBUTE_VALUE_INVALID;
  u32 protectMode = 0;
  const auto protect = g_stProfileHooks.stP11.pfnP11HookKeyProtectMode;
  // The fifth word is the algorithm (1 RSA, 2 SM2).
  if (protect != nullptr) {
    rv = protect(slotId, app, container, keySpec, algorithm, bits, &protectMode);
    if (rv != 0) return rv;
  }
  const u32 generated = P11KeepingLogin(slotId, app, [&] {
    return XSlotCntGenKey(container, keySpec, algorithm, bits, protectMode);
  });
  rv = generated;
  if (rv == 0)
    rv = WritePairFiles(slotId, scheme, app, container, keySpec, pub, priv, pPubHandle,
                        pPrivHandle);
  // The token may have made the pair whatever the generation answered (a
  // step after its command may have failed, or the exchange was cut): the
  // container's record, read again after a cut, says whether a pair is
  // there. The files are this call's only when the generation answered and
  // they were written.
  if (rv != 0) P11TakeBackKey(slotId, app, container, keySpec, before, generated == 0);
  return rv;
}

u32 GenerateInContainer(u32 slotId, CK_KEY_TYPE keyType, const P11TokenObjRecord& pub,
                        const P11TokenObjRecord& priv, u32* pPubHandle, u32* pPrivHandle) {
  const bool rsa = keyType == CKK_RSA;
  u32 bits = kSm2Bits;
  // Checked before a container is chosen, so a refused template leaves none.
  if (rsa) {
    const u32 rv = ModulusBits(pub, &bits);
    if (rv != 0) return rv;
  }
  const u32 algorithm = rsa ? kAlgorithmRsa : kAlgorithmSm2;
  u32 scheme = 0;
  u32 rv = P11TokenScheme(slotId, &scheme);
  if (rv != 0) return rv;
  u32 app = 0;
  rv = P11ObjectsApplication(slotId, &app);
  if (rv != 0) return rv;
  const auto findContainer = g_stProfileHooks.stP11.pfnP11HookFindKeyContainer;
  if (findContainer == nullptr) return KV_ERR_FAILED;
  u32 container = 0;
  u32 keySpec = 0;
  // Each token step of a logged-in session proves the PIN again when the
  // token lost the login: the container is found by its label, or made,
  // again; the attribute files are written whole again.
  const P11CntMadeWatch made;
  rv = P11KeepingLogin(slotId, app, [&] {
    return findContainer(slotId, app, pub.pBlob, pub.u4BlobLen, &container, &keySpec);
  });
  if (rv == 0)
    rv = GenerateInto(slotId, scheme, app, container, keySpec, algorithm, bits, pub, priv,
                      pPubHandle, pPrivHandle);
  if (rv != 0) P11TakeBackContainer(slotId, app, made);
  return rv;
}

// A lock period of the proof again waits for another user's hold of the
// token's interface only what the call has left of the device's bound
// (nothing left: it tries once), so that the call waits the bound once in
// all however long its earlier lock periods waited.
class RestOfTheCallsBound {
 public:
  RestOfTheCallsBound() {
    u32 elapsed = 0;
    if (!P11CallElapsed(&elapsed)) return;
    const u32 bound = DevGetWaitLimit();
    const u32 rest = elapsed < bound ? bound - elapsed : 0;
    previous_ = DevSetClaimWait(rest);
    set_ = true;
    if (previous_ != KV_DEV_CLAIM_WAIT_BOUND && previous_ < rest) (void)DevSetClaimWait(previous_);
  }
  ~RestOfTheCallsBound() {
    if (set_) (void)DevSetClaimWait(previous_);
  }
  RestOfTheCallsBound(const RestOfTheCallsBound&) = delete;
  RestOfTheCallsBound& operator=(const RestOfTheCallsBound&) = delete;

 private:
  u32 previous_ = KV_DEV_CLAIM_WAIT_BOUND;
  bool set_ = false;
};

}  // namespace

u32 P11KeepingLogin(u32 slotId, u32 appHandle, const std::function<u32()>& op) {
  u32 rv = op();
  if (rv != KV_CARD_NOT_SATISFIED || slotId < 1 || slotId > P11_SLOT_COUNT) return rv;
  BlkP11SlotTag* slot = &P11SlotTable[slotId - 1];
  if (!P11SessionsInState(slot, P11_STATE_CLASS_USER)) return rv;
  // The proof and the command again in one lock period: its claim of the
  // token's interface, from the first exchange to the unlock, keeps every
  // other process from closing the application in between, so one proof
  // decides. A close before the first exchange meets the proof's own
  // application command, which the card-OS driver re-opens and sends again.
  const P11SlotLockScope lock(slotId);
  if (lock.result() != 0) return lock.result();
  const RestOfTheCallsBound bound;
  const u32 proved = XSlotCachePinVerifyEx(appHandle, 0);
  if (proved == SLOT_ERR_NOT_CACHED || P11PinRefused(proved)) {
    P11UpdateSessionStates(slot, CKU_USER, false);
    return rv;
  }
  // A proof that the token refuses otherwise (6982 off the secure session,
  // any card status) says nothing of the PIN: the call answers the step's
  // refusal, and the login stays for the next call to prove again. The
  // device layer's own failures (the other user holding the interface past
  // the wait bound, a pull, a cut of the proof, which a repair round may
  // follow) keep their codes.
  if (proved != 0) return DevProofRefused(proved) ? rv : proved;
  // Refused again after a proof that the token took, with nobody else on the
  // token in between: the token's refusal is answered as such
  // (CKR_USER_NOT_LOGGED_IN), and the login stays, as no cached PIN was
  // refused.
  return op();
}

u32 P11Repairing(u32 slotId, u32 appHandle, const std::function<u32()>& op) {
  // As many rounds as the device layer's repair rule gives, timed from the
  // start of the interface's call.
  u32 rv = 0;
  for (u32 round = 1;; ++round) {
    rv = P11KeepingLogin(slotId, appHandle, op);
    if (rv == 0) break;
    u32 elapsed = 0;
    if (!DevRepairAgain(round, rv, P11CallElapsed(&elapsed) ? elapsed : KV_DEV_REPAIR_UNTIMED))
      break;
  }
  return rv;
}

u32 P11Removed(u32 slotId, u32 appHandle, const std::function<u32()>& first,
               const std::function<u32()>& again) {
  const u32 rv = P11KeepingLogin(slotId, appHandle, first);
  if (rv == 0 || !DevRepairMayBeCut(rv)) return rv;
  return P11Repairing(slotId, appHandle, again) == 0 ? 0 : rv;
}

u32 P11StandardCardResult(u32 rv) {
  // The statuses the interface's exit maps to a code of the standard
  // (6982, 6983) keep it; so does the token's lack of room, which callers
  // answer themselves. A wrong PIN (a proof of the PIN that another process
  // changed) is the standard's own answer.
  if (!KV_IS_CARD_STATUS(rv) || rv == kCardNoRoom || P11MapResult("", rv) < CKR_VENDOR_DEFINED)
    return rv;
  return P11WrongPin(rv) ? CKR_PIN_INCORRECT : CKR_DEVICE_ERROR;
}

u32 P11ReadKeySlot(u32 container, u32 keySpec, P11KeySlotBefore* before) {
  P11CntInfo info;
  const u32 rv = P11CntGetInfo(container, &info);
  if (rv != 0) return rv;
  bool held = false;
  // A key the token holds and that could not be read is there all the same.
  before->empty = (P11CntKeyInfo(info, keySpec).flags & (kKeyHeld | P11_CNT_KEY_UNREAD)) == 0;
  (void)P11CntHasKind(info, keySpec, P11_CLASS_PUBLIC_KEY, &held, &before->pubFile);
  (void)P11CntHasKind(info, keySpec, P11_CLASS_PRIVATE_KEY, &held, &before->privFile);
  return 0;
}

void P11TakeBackKey(u32 slotId, u32 app, u32 container, u32 keySpec,
                    const P11KeySlotBefore& before, bool filesWritten) {
  if (!before.empty) return;
  const bool pubFile = filesWritten && !before.pubFile;
  const bool privFile = filesWritten && !before.privFile;
  u32 ids[3] = {};
  // A file no longer there was removed (by an earlier round whose answer a
  // cut took, or never made).
  const auto removeFile = [&](u32 id) {
    (void)P11Repairing(slotId, app, [&] {
      const u32 rv = XSlotObjectDelete(app, id);
      return rv == P11_CARD_NO_SUCH_FILE ? 0 : rv;
    });
  };
  if ((pubFile || privFile) &&
      XSlotObjectGetKeyPairId(container, keySpec, &ids[0], &ids[1], &ids[2]) == 0) {
    if (pubFile) removeFile(ids[0]);
    if (privFile) removeFile(ids[1]);
  }
  // The container's record decides whether a key is there; a command of
  // the call that a cut left unknown had it read again from the token.
  (void)P11Repairing(slotId, app,
                     [&] { return XSlotCntDelete(container, P11_CNT_DELETE_PAIR | keySpec); });
}

void P11TakeBackContainer(u32 slotId, u32 app, const P11CntMadeWatch& made) {
  if (made.name().empty()) return;
  (void)P11Repairing(slotId, app, [&] {
    u32 container = made.container();
    if (container != 0) {
      // One that the token no longer lists went in an earlier round whose
      // answer a cut took.
      return P11CntRemovedOrGone(app, container, XSlotCntDelete(container, P11_CNT_DELETE_WHOLE));
    }
    // A creation whose answer a cut took: the container of that name, only
    // while it holds nothing (this call put nothing in it); none of that name
    // was never made or went already.
    const u32 found = XSlotCntFind(app, made.name().c_str(), &container);
    if (found == kCntNotFound) return 0u;
    if (found != 0) return found;
    return P11CntDeleteIfEmpty(container);
  });
}

void P11KeyPrintOf(const BlkAsymKeyTag& key, P11KeyPrint* print) {
  static_assert(2 * sizeof(u32) + sizeof(BlkRsaKeyTag::e) + sizeof(BlkRsaKeyTag::n) <=
                    P11_KEY_PRINT_MAX,
                "a print holds an RSA key's public parts");
  static_assert(sizeof(BlkEccKeyTag::x) + sizeof(BlkEccKeyTag::y) <=
                    sizeof(BlkRsaKeyTag::e) + sizeof(BlkRsaKeyTag::n),
                "the widest public parts are the RSA key's");
  print->length = 0;
  const auto append = [print](const void* bytes, u32 length) {
    std::memcpy(print->bytes + print->length, bytes, length);
    print->length += length;
  };
  // A number within its field (at most room bytes) without its leading
  // zeros: an imported key keeps the exponent as its caller gave it, the
  // token answers it at its own length.
  const auto number = [](const u8* bytes, u32 length, u32 room) {
    u32 taken = length < room ? length : room;
    while (taken > 0 && *bytes == 0) {
      ++bytes;
      --taken;
    }
    return std::make_pair(bytes, taken);
  };
  std::pair<const u8*, u32> first;
  std::pair<const u8*, u32> second;
  if (key.u4AlgId == KV_ASYM_RSA) {
    first = number(key.key.rsa.e, key.key.rsa.u4ExpLen, sizeof key.key.rsa.e);
    second = number(key.key.rsa.n, key.u4KeyLen, sizeof key.key.rsa.n);
  } else if (key.u4AlgId == KV_ASYM_SM2) {
    first = number(key.key.sm2.x, key.u4KeyLen, sizeof key.key.sm2.x);
    second = number(key.key.sm2.y, key.u4KeyLen, sizeof key.key.sm2.y);
  } else {
    first = number(key.key.ecc.x, key.u4KeyLen, sizeof key.key.ecc.x);
    second = number(key.key.ecc.y, key.u4KeyLen, sizeof key.key.ecc.y);
  }
  append(&key.u4AlgId, sizeof key.u4AlgId);
  append(&first.second, sizeof first.second);
  append(first.first, first.second);
  append(second.first, second.second);
}

bool P11SameKeyPrint(const P11KeyPrint& a, const P11KeyPrint& b) {
  return a.length == b.length && std::memcmp(a.bytes, b.bytes, a.length) == 0;
}

u32 P11TokenKeyPrint(u32 slotId, u32 keyHandle, P11KeyPrint* print) {
  const P11SlotLockScope lock(slotId);
  BlkAsymKeyTag key{};
  const u32 rv = LockedPublicKey(lock, slotId, keyHandle, &key);
  if (rv == 0) P11KeyPrintOf(key, print);
  return rv;
}

u32 P11TokenKeyCheck(const P11SlotLockScope& lock, u32 slotId, u32 keyHandle,
                     const P11KeyPrint& print) {
  if (print.length == 0) return 0;
  BlkAsymKeyTag key{};
  // The driver's "no such application or child" from the lookup may mean
  // a container that went or an application not open in this process; the
  // lookup cannot tell the two apart and the caller takes it as a missing
  // key.
  const u32 rv = LockedPublicKey(lock, slotId, keyHandle, &key);
  if (rv != 0) return rv;
  P11KeyPrint now;
  P11KeyPrintOf(key, &now);
  return P11SameKeyPrint(now, print) ? 0u : static_cast<u32>(CKR_KEY_HANDLE_INVALID);
}

u32 P11ObjectsApplication(u32 slotId, u32* pAppHandle) {
  char name[P11_APP_NAME_SIZE] = {};
  const u32 rv = P11ObjectsAppName(name, sizeof name);
  return rv != 0 ? rv : P11ResolveApplication(slotId, name, pAppHandle);
}

void P11TokenHashNote(u32 hash, u32 hashAlgId) {
  try {
    HashAlgorithms()[hash] = hashAlgId;
  } catch (const std::bad_alloc&) {
    // Without a note the value cannot be set: P11TokenHashSetValue refuses.
  }
}

void P11TokenHashForget(u32 hash) { HashAlgorithms().erase(hash); }

u32 P11TokenGenKeyPair(CK_KEY_TYPE keyType, u32 slotId, const P11TokenObjRecord* pub,
                       const P11TokenObjRecord* priv, u32* pPubHandle, u32* pPrivHandle) {
  if (keyType != CKK_RSA && keyType != P11_VENDOR(P11_VENDOR_WORD_CKK_SM2))
    return CKR_ARGUMENTS_BAD;
  if (pub == nullptr || priv == nullptr || pPubHandle == nullptr || pPrivHandle == nullptr)
    return CKR_ARGUMENTS_BAD;
  *pPubHandle = 0;
  *pPrivHandle = 0;
  const auto matches = g_stProfileHooks.stP11.pfnP11HookMatchAttributes;
  if (matches != nullptr) {
    const u32 rv = matches(pub->pBlob, pub->u4BlobLen, priv->pBlob, priv->u4BlobLen);
    if (rv != 0) return rv;
  }
  const P11SlotLockScope lock(slotId);
  if (lock.result() != 0) return lock.result();
  return GenerateInContainer(slotId, keyType, *pub, *priv, pPubHandle, pPrivHandle);
}

u32 P11TokenEncrypt(u32 slotId, u32 keyHandle, u8* out, u32* pOutLen, const u8* in, u32 inLen,
                    u32 mode) {
  if (pOutLen == nullptr) return CKR_ARGUMENTS_BAD;
  const P11SlotLockScope lock(slotId);
  KeyPlace place;
  const u32 rv = LockedPlaceOf(lock, slotId, keyHandle, &place);
  if (rv != 0) return rv;
  return SlotBufferResult(
      XSlotCntEnc(place.container, place.keySpec, mode, in, inLen, out, pOutLen));
}

u32 P11TokenDecrypt(u32 slotId, u32 keyHandle, u8* out, u32* pOutLen, const u8* in, u32 inLen,
                    u32 mode) {
  if (pOutLen == nullptr) return CKR_ARGUMENTS_BAD;
  const P11SlotLockScope lock(slotId);
  KeyPlace place;
  u32 rv = LockedPlaceOf(lock, slotId, keyHandle, &place);
  if (rv != 0) return rv;
  P11CntInfo info;
  rv = P11CntGetInfo(place.container, &info);
  if (rv != 0) return rv;
  // A length query asks no confirmation.
  if (out != nullptr) {
    const auto confirm = g_stProfileHooks.stP11.pfnP11HookConfirmDecrypt;
    if (confirm == nullptr) return KV_ERR_FAILED;
    rv = confirm(slotId, place.app, place.container, place.keySpec);
    if (rv != 0) return rv;
  }
  const u32 capacity = *pOutLen;
  return SlotBufferResult(P11KeepingLogin(slotId, place.app, [&] {
    *pOutLen = capacity;
    return XSlotCntDec(place.container, place.keySpec, mode, in, inLen, out, pOutLen);
  }));
}

u32 P11TokenReadPubKey(u32 slotId, u32 keyHandle, u8* x, u32* pXLen, u8* y, u32* pYLen) {
  if (pXLen == nullptr || pYLen == nullptr) return CKR_ARGUMENTS_BAD;
  const P11SlotLockScope lock(slotId);
  BlkAsymKeyTag key{};
  const u32 rv = LockedPublicKey(lock, slotId, keyHandle, &key);
  if (rv != 0) return rv;
  if (key.u4AlgId != KV_ASYM_SM2 || key.u4KeyLen > sizeof key.key.sm2.x)
    return CKR_KEY_TYPE_INCONSISTENT;
  const u32 xCapacity = *pXLen;
  const u32 yCapacity = *pYLen;
  *pXLen = key.u4KeyLen;
  *pYLen = key.u4KeyLen;
  if (x == nullptr || y == nullptr) return 0;
  if (xCapacity < key.u4KeyLen || yCapacity < key.u4KeyLen) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(x, key.key.sm2.x, key.u4KeyLen);
  std::memcpy(y, key.key.sm2.y, key.u4KeyLen);
  return 0;
}

u32 P11TokenSignHash(CK_MECHANISM_TYPE mechanism, u32 slotId, u32 keyHandle, u32 hash, u8* out,
                     u32* pOutLen) {
  if (pOutLen == nullptr) return CKR_ARGUMENTS_BAD;
  KeyPlace place;
  u32 rv = PlaceOf(slotId, keyHandle, &place);
  if (rv != 0) return rv;
  u32 needed = 0;
  rv = XSlotCntSignHash(place.container, place.keySpec, hash, nullptr, &needed);
  if (rv != 0) return rv;
  P11CntInfo info;
  rv = P11CntGetInfo(place.container, &info);
  if (rv != 0) return rv;
  u32 hashAlgId = 0;
  rv = P11HashAlgOfMech(mechanism, &hashAlgId);
  if (rv != 0) return rv;
  // A length query or a short buffer asks no confirmation.
  if (out == nullptr || *pOutLen < needed) {
    const u32 capacity = *pOutLen;
    *pOutLen = needed;
    return out == nullptr || capacity >= needed ? 0u : static_cast<u32>(CKR_BUFFER_TOO_SMALL);
  }
  const auto sign = g_stProfileHooks.stP11.pfnP11HookSignHash;
  if (sign == nullptr) return KV_ERR_FAILED;
  u32 length = 0;
  rv = P11KeepingLogin(slotId, place.app, [&] {
    length = *pOutLen;
    return sign(slotId, place.app, place.container, place.keySpec, hashAlgId, hash, out, &length);
  });
  if (rv == 0) *pOutLen = length;
  return SlotBufferResult(rv);
}

u32 P11TokenVerifyHash(u32 slotId, u32 keyHandle, u32 hash, const u8* signature, u32 signatureLen) {
  const P11SlotLockScope lock(slotId);
  BlkAsymKeyTag key{};
  const u32 rv = LockedPublicKey(lock, slotId, keyHandle, &key);
  if (rv != 0) return rv;
  return XSlotVerifySignHash2(slotId, &key, hash, signature, signatureLen);
}

u32 P11TokenHashSetValue(u32 hash, const u8* value, u32 length) {
  if (value == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
  const auto found = HashAlgorithms().find(hash);
  if (found == HashAlgorithms().end()) return CKR_OPERATION_NOT_INITIALIZED;
  // The slot layer reads a digest's own length, or a length word and then
  // that many bytes: the value goes through a buffer of that form.
  std::vector<u8> words((sizeof(u32) + kHashValueRoom + 3) / 4 * 4, 0);
  if (found->second == kHashUnhashedData) {
    if (length > KV_HASH_RAW_MAX) return CKR_DATA_LEN_RANGE;
    std::memcpy(words.data(), &length, sizeof length);
    if (length != 0) std::memcpy(words.data() + sizeof length, value, length);
  } else {
    u32 digestLength = 0;
    const u32 rv = XSlotHashGetValue(hash, nullptr, &digestLength);
    if (rv != 0) return rv;
    if (length != digestLength || length > kHashValueRoom) return CKR_DATA_LEN_RANGE;
    std::memcpy(words.data(), value, length);
  }
  const u32 rv = XSlotHashSetValue(hash, reinterpret_cast<const u32*>(words.data()));
  KvMemSafeClear(words.data(), static_cast<u32>(words.size()));
  return rv;
}
