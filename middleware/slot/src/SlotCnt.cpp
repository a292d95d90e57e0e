// Container operations of the slot layer: create, find, list, delete and
// describe the containers of an application, generate their key pairs (with
// the progress dialog when the profile asks for it) and write and read their
// certificates. A container handle carries the slot id in bits 0-7, the
// application index in bits 8-15 and the driver's container id in bits
// 16-31.
#include <cstring>
#include <vector>

#include "KvCore.h"
#include "KvProfileHooks.h"
#include "SlotCntInternal.h"
#include "SlotOps.h"
#include "UiBridge.h"

using kvslot::AppOf;
using kvslot::CntOf;
using kvslot::KeySpecFits;
using kvslot::SlotOf;
using kvslot::SlotTaken;

namespace {

constexpr u32 kNameMax = 64;
// Capacity of the buffer the driver's container ids are read into; SlotCntList answers kBadAnswer
// when the driver reports more than 512.
constexpr u32 kCntListMax = 512;
constexpr u32 kCntNamesMax = SLOT_CNT_NAMES_MAX;
constexpr u32 kErrBufferShort = 0xE060300Cu;
constexpr u32 kErrNoDialog = 0xE060300Au;
constexpr u32 kBadAnswer = 0xE0602001u;  // the driver answered more than its buffer holds
constexpr u32 kDialogGenKey = 11;
// Deletion: any combination of one key spec's bits and its parts, or one of
// the half-key values.
constexpr u32 kDeleteParts = 0x33;
constexpr u32 kDeleteHalves[] = {0x1001, 0x1002, 0x2001, 0x2002};
// Change notices that other processes turn into events.
constexpr u32 kNoticeKeyGenerated = 64;
constexpr u32 kNoticeCertBefore = 128;
constexpr u32 kNoticeCertAfter = 256;
constexpr u32 kRsa = 1;
constexpr u32 kSm2 = 2;
constexpr u32 kProgressBit = 0x1;

// Packs three ids into one handle: application handle 0x0302 (application 3, slot 2) with id 5
// gives 0x00050302. Only the id's low 16 bits survive the shift.
u32 CntHandle(u32 appHandle, u32 id) { return id << 16 | AppOf(appHandle) << 8 | SlotOf(appHandle); }

// A name of 1 to 64 bytes.
bool NameFits(const char* name) {
  if (!name) return false;
  // The scan stops after 65 bytes, so an unterminated name is not followed further; a result of 65
  // means too long.
  const size_t length = strnlen(name, kNameMax + 1);
  return length >= 1 && length <= kNameMax;
}

bool DeleteFits(u32 what) {
  // The mask admits bits 0, 1, 4 and 5 in any mix, so 0x11 passes here. 0x1001 fails the mask but
  // is found among kDeleteHalves; 0, 0x04 and 0x1003 pass neither test and are refused.
  if (what != 0 && (what & ~kDeleteParts) == 0) return true;
  for (u32 half : kDeleteHalves)
    if (what == half) return true;
  return false;
}

// Ties each algorithm to its own sizes: RSA with 256 bits and SM2 with 2048 are both refused, as
// is any other algorithm id.
bool SizeFits(u32 algorithm, u32 bits) {
  if (algorithm == kRsa) return bits == 1024 || bits == 2048 || bits == 4096;
  return algorithm == kSm2 && bits == 256;
}

// Needs a token the caller has already taken, because the notice goes out through it. Callers
// return a failed notice as their own result, so it ends the operation at that point.
u32 Notify(const SlotTaken& token, u32 slot, u32 bits) {
  return token.Call<KV_COS(CosNotifyChange)>(slot, bits);
}

// The progress dialog of a key generation, ended on every path.
class Progress {
 public:
  ~Progress() {
    if (handle_) UiProgressEnd(&handle_);
  }
  u32 Show(u32 slot, u32 app) {
    BlkUiReqInfoTag info{};
    const u32 rv = SlotTokenGetUiInfo(slot, app, kDialogGenKey, &info);
    if (rv != KV_OK) return rv;
    if (UiProgressBegin(&info, 1, &handle_) != KV_OK) {
      // Reset so that the destructor does not try to end a dialog that never started, whatever the
      // failed call left in the handle.
      handle_ = nullptr;
      return kErrNoDialog;
    }
    UiProgressUpdate(handle_, 1);
    return KV_OK;
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace

extern "C" {

u32 SlotCntCreate(u32 appHandle, const char* name, u32* cntHandle) {
  if (!NameFits(name) || !cntHandle) return KV_ERR_SLOT_BAD_ARGUMENT;
  *cntHandle = 0;
  const u32 slot = SlotOf(appHandle);
  const SlotTaken token(slot);
  // The result has to be checked before the token is used for a call; the hooks and the driver
  // operation below then run while it is taken.
  if (token.Result() != KV_OK) return token.Result();
  const auto before = g_stProfileHooks.stSlot.pfnSlotHookCntCreate;
  // The hook is optional; when it is set, its error stops the creation before the driver is
  // called.
  u32 rv = before ? before(appHandle, name) : KV_OK;
  if (rv != KV_OK) return rv;
  u32 id = 0;
  rv = token.Call<KV_COS(CosCntCreate)>(slot, AppOf(appHandle), name, &id);
  if (rv != KV_OK) return rv;
  *cntHandle = CntHandle(appHandle, id);
  const auto created = g_stProfileHooks.stSlot.pfnSlotHookCntCreated;
  // The handle is already stored, so if this hook fails the caller gets its error together with a
  // usable handle: the container was created and is not removed again here.
  return created ? created(appHandle, name, *cntHandle) : KV_OK;
}

u32 SlotCntFind(u32 appHandle, const char* name, u32* cntHandle) {
  if (!NameFits(name) || !cntHandle) return KV_ERR_SLOT_BAD_ARGUMENT;
  *cntHandle = 0;
  const u32 slot = SlotOf(appHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  u32 id = 0;
  // A lookup runs no profile hook, unlike creation; on a driver error the caller's handle stays 0.
  const u32 rv = token.Call<KV_COS(CosCntFind)>(slot, AppOf(appHandle), name, &id);
  if (rv != KV_OK) return rv;
  *cntHandle = CntHandle(appHandle, id);
  return KV_OK;
}

u32 SlotCntDelete(u32 cntHandle, u32 what) {
  if (!DeleteFits(what)) return KV_ERR_SLOT_BAD_ARGUMENT;
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  const auto hook = g_stProfileHooks.stSlot.pfnSlotHookCntDelete;
  // The hook sees the full handle and the requested parts first, and its error keeps the driver's
  // delete from being called.
  const u32 rv = hook ? hook(cntHandle, what) : KV_OK;
  if (rv != KV_OK) return rv;
  return token.Call<KV_COS(CosCntDelete)>(slot, AppOf(cntHandle), CntOf(cntHandle), what);
}

u32 SlotCntList(u32 appHandle, u32* handles, u32* count) {
  if (!count) return KV_ERR_SLOT_BAD_ARGUMENT;
  const u32 slot = SlotOf(appHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  std::vector<u32> ids(kCntListMax);
  // Goes in as the capacity of ids and comes back as the number of ids the driver reports.
  u32 n = kCntListMax;
  const u32 rv = token.Call<KV_COS(CosCntList)>(slot, AppOf(appHandle), ids.data(), &n);
  if (rv != KV_OK) return rv;
  // Has to come before the loop, which would otherwise run past the end of ids.
  if (n > kCntListMax) return kBadAnswer;
  // Turns each driver id into a full handle in place: id 7 under application handle 0x0201 becomes
  // 0x00070201.
  for (u32 i = 0; i < n; ++i) ids[i] = CntHandle(appHandle, ids[i] & 0xFFFFu);
  // The whole list is read first; handles and count are left to this helper, which is why handles
  // is not checked above.
  return KvGetReturnCount(ids.data(), n, handles, count, sizeof(u32));
}

u32 SlotCntListName(u32 appHandle, char* names, u32* length) {
  if (!length) return KV_ERR_SLOT_BAD_ARGUMENT;
  const u32 slot = SlotOf(appHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  std::vector<u8> list(kCntNamesMax);
  u32 n = kCntNamesMax;
  const u32 rv = token.Call<KV_COS(CosCntListName)>(slot, AppOf(appHandle), list.data(), &n);
  if (rv != KV_OK) return rv;
  if (n > kCntNamesMax) return kBadAnswer;
  // An answer of 0 or 1 bytes counts as no names at all: the length becomes 0 and names is left
  // untouched.
  if (n < 2) {
    *length = 0;
    return KV_OK;
  }
  return KvGetReturnData(list.data(), n, names, length);
}

u32 SlotCntGetInfo(u32 cntHandle, void* info) {
  if (!info) return KV_ERR_SLOT_BAD_ARGUMENT;
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  // The driver fills info directly, so it must have room for the container record; SlotCntReadCert
  // passes a BlkCosCntGetInfoTag to the same operation.
  return token.Call<KV_COS(CosCntGetInfo)>(slot, AppOf(cntHandle), CntOf(cntHandle), info);
}

u32 SlotCntGenKey(u32 cntHandle, u32 keySpec, u32 algorithm, u32 bits, u32 reserved) {
  u32 rv = kvslot::SlotChecks(cntHandle, keySpec, algorithm, bits, reserved);
  if (rv != KV_OK) return rv;
  BlkProfileTag* profile = nullptr;
  rv = kvslot::LoadProfile(&profile);
  if (rv != KV_OK) return rv;
  // Sizes the token cannot make are refused before anything reaches it.
  if (!KeySpecFits(keySpec) || !SizeFits(algorithm, bits)) return KV_ERR_SLOT_BAD_ARGUMENT;
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  // Sent before the dialog and the generation itself, so the notice may have gone out even though
  // a later step fails.
  rv = Notify(token, slot, kNoticeKeyGenerated);
  if (rv != KV_OK) return rv;
  // Declared after token and therefore destroyed before it: the dialog ends once the driver call
  // below has returned, while the token object still exists.
  Progress progress;
  // Without the progress bit the key is generated with no dialog; with it, a dialog that cannot be
  // shown stops the generation.
  if (profile->u4GenKeyFlags & kProgressBit) {
    rv = progress.Show(slot, AppOf(cntHandle));
    if (rv != KV_OK) return rv;
  }
  return token.Call<KV_COS(CosCntGenKey)>(slot, AppOf(cntHandle), CntOf(cntHandle), keySpec,
                                          algorithm, bits);
}

u32 SlotCntWriteCert(u32 cntHandle, u32 keySpec, const u8* cert, u32 certLength) {
  u32 rv = kvslot::SlotChecks(cntHandle, keySpec, cert, certLength);
  if (rv != KV_OK) return rv;
  if (!KeySpecFits(keySpec) || !cert || certLength == 0) return KV_ERR_SLOT_BAD_ARGUMENT;
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  // The order is notice 128, the before hook, the driver's write, the after hook, notice 256 and
  // the content event; each step runs only if the previous one succeeded.
  rv = Notify(token, slot, kNoticeCertBefore);
  if (rv != KV_OK) return rv;
  const auto before = g_stProfileHooks.stSlot.pfnSlotHookCntWriteCertBefore;
  rv = before ? before(cntHandle, keySpec, cert, certLength) : KV_OK;
  if (rv != KV_OK) return rv;
  rv = token.Call<KV_COS(CosCntWriteCert)>(slot, AppOf(cntHandle), CntOf(cntHandle), keySpec,
                                           cert, certLength);
  if (rv != KV_OK) return rv;
  const auto after = g_stProfileHooks.stSlot.pfnSlotHookCntWriteCert;
  // The certificate is already written here. An error from this hook or from the notices after it
  // is returned without undoing the write, so a failure code does not mean that the old
  // certificate is still in place.
  rv = after ? after(cntHandle, keySpec, cert, certLength) : KV_OK;
  if (rv != KV_OK) return rv;
  rv = Notify(token, slot, kNoticeCertAfter);
  if (rv != KV_OK) return rv;
  return Notify(token, slot, SLOT_EVENT_CONTENT);
}

u32 SlotCntReadCert(u32 cntHandle, u32 keySpec, u8* cert, u32* certLength) {
  if (!KeySpecFits(keySpec) || !certLength) return KV_ERR_SLOT_BAD_ARGUMENT;
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  // The container record is read first to learn whether there is a certificate and how long it is,
  // so a size query needs no certificate read.
  BlkCosCntGetInfoTag info{};
  u32 rv = token.Call<KV_COS(CosCntGetInfo)>(slot, AppOf(cntHandle), CntOf(cntHandle),
                                             static_cast<void*>(&info));
  if (rv != KV_OK) return rv;
  // Spec 2 uses the signing block of the record, any other accepted spec the exchange block. Word
  // 0 holds the flags and word 3 the certificate's length.
  const u32* part = keySpec == 2 ? info.au4SignKey : info.au4ExchangeKey;
  const u32 flags = part[0];
  const u32 length = part[3];
  if (length == 0 || !(flags & SLOT_CNT_KEY_CERT)) return SLOT_ERR_NO_CERT;
  if (!cert) {
    *certLength = length;
    return KV_OK;
  }
  // With a 900-byte certificate and 512 in *certLength, 900 is written back with kErrBufferShort,
  // so the caller can come back with enough room.
  if (*certLength < length) {
    *certLength = length;
    return kErrBufferShort;
  }
  // *certLength still holds the caller's capacity, now known to be at least length.
  return token.Call<KV_COS(CosCntReadCert)>(slot, AppOf(cntHandle), CntOf(cntHandle), keySpec,
                                            cert, certLength);
}

u32 SlotCntReadEncryptedPubKey(u32 appHandle, const u32* param, u32 value, u8* out,
                               u32* outLength) {
  // The record's first word may be 0 to 12; it is read only after the null test on param has
  // passed.
  if (!param || kvslot::RecordField<u32>(param, 0) >= 13 || value == 0 || !outLength)
    return KV_ERR_SLOT_BAD_ARGUMENT;
  const u32 slot = SlotOf(appHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  constexpr u32 kAnswerMax = 16384;
  std::vector<u8> answer(kAnswerMax);
  u32 n = kAnswerMax;
  const u32 rv = token.Call<KV_COS(CosCntReadEncryptedPubKey)>(slot, AppOf(appHandle), param,
                                                               answer.data(), &n);
  if (rv != KV_OK) return rv;
  // A count above the 16384 bytes offered would make the copy below read past the end of answer.
  if (n > kAnswerMax) return kBadAnswer;
  return KvGetReturnData(answer.data(), n, out, outLength);
}

u32 SlotCntCheckKeypairMatch(u32 cntHandle, u32 keySpec, void* arg) {
  if (!KeySpecFits(keySpec) || !arg) return KV_ERR_SLOT_BAD_ARGUMENT;
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  return token.Call<KV_COS(CosCntCheckKeypairMatch)>(slot, AppOf(cntHandle), CntOf(cntHandle),
                                                     keySpec);
}

u32 SlotCntGetDevSignature(u32 cntHandle, u32 value, u32* record) {
  const u32 rv = kvslot::SlotChecks(cntHandle, value, record);
  if (rv != KV_OK) return rv;
  if (!record) return KV_ERR_SLOT_BAD_ARGUMENT;
  const u32 kind = kvslot::RecordField<u32>(record, 12);
  // Accepts 0, 1 and 0x7000 in the word at offset 12; a value such as 2 is refused before the
  // token is taken.
  if (kind >= 2 && kind != 0x7000) return KV_ERR_SLOT_BAD_ARGUMENT;
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  return token.Call<KV_COS(CosCntGetDevSignature)>(slot, AppOf(cntHandle), CntOf(cntHandle));
}

}  // extern "C"
