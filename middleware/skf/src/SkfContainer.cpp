// Containers of the SKF interface: create, open, close, list and delete them,
// tell their key type, and store and read their certificates.
#include <cstring>
#include <vector>

#include "KvDevRepair.h"
#include "SkfAppShared.h"
#include "SkfCall.h"
#include "SkfState.h"
#include "SlotCntInternal.h"
#include "SlotLayer.h"
#include "XSlot.h"

namespace {

using kvskf::AppCall;
using kvskf::ContainerCall;

// A new container record under the application for a slot-layer container.
u32 NewContainer(const AppCall& app, u32 slotCnt, SkfHandleArg* phContainer) {
  SkfCntRec rec = {};
  rec.u8DevHandle = app.rec->u8DevHandle;
  rec.u8AppHandle = app.handle;
  rec.u4SlotId = app.rec->u4SlotId;
  rec.u4SlotApp = app.rec->u4SlotApp;
  rec.u4SlotCnt = slotCnt;
  const u32 rv = SkfNewCntHandle(&rec);
  if (rv == KV_OK) *phContainer = SkfHandleToArg(static_cast<SkfHandle>(rec.u8Handle));
  return rv;
}

constexpr u32 kDeviceKind1 = 1;
constexpr u32 kWholeContainer = 0x33;
// Key specs of the slot layer, and the deletion of the certificate of one
// (before a certificate import on a kind-1 token, and the take-back of a
// failed import).
constexpr u32 kSignKeySpec = 2;
constexpr u32 kExchangeKeySpec = 1;
constexpr u32 kSignCertMask = 0x12;
constexpr u32 kExchangeCertMask = 0x11;
// The slot layer's answer to a certificate buffer that is too short (the
// required length written back).
constexpr u32 kSlotBufferShort = 0xE060300Cu;
// The slot layer's answer to a new container in an application that holds
// as many containers as the token takes, and the token's own refusal of one
// for lack of room (card status 6A84).
constexpr u32 kSlotStorageFull = 0xE0603108u;
constexpr u32 kCardNoRoom = 0xE0616A84u;
// A key description's flags: its public or private half is present; its
// certificate is present.
constexpr u32 kKeyPresent = 0x3;
constexpr u32 kCertPresent = 0x4;
// The slot layer's certificate policy refusing a certificate after its
// write (no other container holds a matching one).
constexpr u32 kSlotNoMatchingCert = 0xE060310Au;

constexpr u32 kCntNamesMax = SLOT_CNT_NAMES_MAX;

u32 KeySpec(SkfBool bSignFlag) { return bSignFlag ? kSignKeySpec : kExchangeKeySpec; }
u32 CertMask(SkfBool bSignFlag) { return bSignFlag ? kSignCertMask : kExchangeCertMask; }

// Whether the token's listing of the application's containers holds the
// name. The listing also makes the driver forget the containers that the
// token no longer holds.
u32 CntListed(const AppCall& call, const char* name, bool* listed) {
  *listed = false;
  std::vector<char> names(kCntNamesMax);
  u32 length = kCntNamesMax;
  const u32 rv = XSlotCntListName(call.rec->u4SlotApp, names.data(), &length);
  if (rv != KV_OK) return rv;
  *listed = SkfFileListHas(names.data(), length < kCntNamesMax ? length : kCntNamesMax, name) != 0;
  return KV_OK;
}

// Whether the container's certificate of the key spec, as the token holds
// it now, is those bytes (none, or a longer one, is not).
u32 CertIs(u32 slotCnt, u32 keySpec, const u8* cert, u32 length, bool* same) {
  *same = false;
  std::vector<u8> now(length);
  u32 got = length;
  const u32 rv = XSlotCntReadCert(slotCnt, keySpec, now.data(), &got);
  if (rv == SLOT_ERR_NO_CERT || rv == kSlotBufferShort) return KV_OK;
  if (rv != KV_OK) return rv;
  *same = got == length && std::memcmp(now.data(), cert, length) == 0;
  return KV_OK;
}

// Whether the container holds a certificate of the key spec: one the
// driver read, or one the token holds that it could not read.
u32 HoldsCert(u32 slotCnt, u32 keySpec, bool* held) {
  BlkCosCntGetInfoTag info = {};
  const u32 rv = XSlotCntGetInfo(slotCnt, &info);
  if (rv != KV_OK) return rv;
  const u32 flags = keySpec == kSignKeySpec ? info.au4SignKey[0] : info.au4ExchangeKey[0];
  *held = (flags & (kCertPresent | COS_CNT_CERT_UNREAD)) != 0;
  return KV_OK;
}

// The container's certificate of the key spec as the token holds it: its
// bytes, or none.
u32 OldCert(u32 slotCnt, u32 keySpec, std::vector<u8>* cert) {
  cert->clear();
  u32 length = 0;
  u32 rv = XSlotCntReadCert(slotCnt, keySpec, nullptr, &length);
  if (rv == SLOT_ERR_NO_CERT) return KV_OK;
  if (rv != KV_OK) return rv;
  std::vector<u8> bytes(length);
  rv = XSlotCntReadCert(slotCnt, keySpec, bytes.data(), &length);
  if (rv == SLOT_ERR_NO_CERT) return KV_OK;
  if (rv != KV_OK) return rv;
  bytes.resize(length < bytes.size() ? length : bytes.size());
  cert->swap(bytes);
  return KV_OK;
}

// Writes the certificate back where the token holds none of the key spec
// (a write back that a cut took, made once more, finds it there).
u32 PutBackCert(u32 slotCnt, u32 keySpec, const std::vector<u8>& cert) {
  std::vector<u8> now;
  u32 rv = OldCert(slotCnt, keySpec, &now);
  if (rv == KV_OK && now.empty())
    rv = XSlotCntWriteCert(slotCnt, keySpec, cert.data(), static_cast<u32>(cert.size()));
  return rv;
}

// The type of a container by one key description: 2 an elliptic-curve key,
// 1 another key, 0 none.
u32 KeyType(const u32 key[7]) {
  if ((key[0] & kKeyPresent) == 0) return 0;
  return key[1] == 1 ? 2u : 1u;
}

// The key description that tells the container's type: the signature key's
// when the container holds one, else the exchange key's.
const u32* TypeKey(const BlkCosCntGetInfoTag& info) {
  const bool sign = (info.au4SignKey[0] & (kKeyPresent | COS_CNT_KEY_UNREAD)) != 0;
  return sign ? info.au4SignKey : info.au4ExchangeKey;
}

}  // namespace

extern "C" {

u32 KvSKF_CreateContainer(SkfHandleArg hApplication, const char* szContainerName,
                          SkfHandleArg* phContainer) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  if (rv == KV_OK && (!szContainerName || !phContainer)) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK)
    rv = SkfVerifyCachedPin(call.rec->u4SlotId, call.rec->u4SlotApp,
                            SKF_PIN_OP_CREATE_CONTAINER);
  u32 slotCnt = 0;
  // A login that a card reset took under the creation is proved again.
  bool reached = false;
  if (rv == KV_OK)
    rv = kvskf::KeepingLogin(call.rec, [&] {
      reached = true;
      return XSlotCntCreate(call.rec->u4SlotApp, szContainerName, &slotCnt);
    });
  // A creation whose answer a cut took may have run: the token's listing
  // tells whether the container is there, and one that is there is opened,
  // as the creation opens a container of that name that the token holds.
  // One that is not there was not made. A cut before the creation was sent
  // is the call's failure.
  bool listed = false;
  if (reached && DevRepairMayBeCut(rv) &&
      kvskf::Repairing(call.rec, call.startMs, [&] {
        u32 step = CntListed(call, szContainerName, &listed);
        if (step == KV_OK && listed)
          step = XSlotCntFind(call.rec->u4SlotApp, szContainerName, &slotCnt);
        return step;
      }) == KV_OK &&
      listed)
    rv = KV_OK;
  if (rv == kSlotStorageFull || rv == kCardNoRoom) rv = SAR_REACH_MAX_CONTAINER_COUNT;
  if (rv == KV_OK) rv = NewContainer(call, slotCnt, phContainer);
  return call.Exit("KvSKF_CreateContainer", rv);
}

u32 KvSKF_OpenContainer(SkfHandleArg hApplication, const char* szContainerName,
                        SkfHandleArg* phContainer) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  if (rv == KV_OK && (!szContainerName || !phContainer)) rv = SAR_INVALIDPARAMERR;
  u32 slotCnt = 0;
  if (rv == KV_OK) rv = XSlotCntFind(call.rec->u4SlotApp, szContainerName, &slotCnt);
  if (rv == KV_OK) rv = NewContainer(call, slotCnt, phContainer);
  return call.Exit("KvSKF_OpenContainer", rv);
}

u32 KvSKF_CloseContainer(SkfHandleArg hContainer) {
  // No slot operation and no identity check: a container of a removed or
  // replaced token always closes.
  SkfLockToken token = 0;
  SkfHandle handle = 0;
  u32 rv = SkfHandleFromArg(hContainer, &handle);
  if (rv == KV_OK && SKF_HANDLE_KIND(handle) != SKF_KIND_CONTAINER) rv = SAR_INVALIDHANDLEERR;
  if (rv == KV_OK) rv = SkfResolveObject(handle, 0, nullptr, &token);
  // A token that is gone has no lock to take; its handle still closes.
  if (rv == SLOT_ERR_NO_TOKEN) rv = KV_OK;
  if (rv == KV_OK) rv = SkfCloseCntHandle(handle);
  return SkfMapError("KvSKF_CloseContainer", rv, &token);
}

u32 KvSKF_DeleteContainer(SkfHandleArg hApplication, const char* szContainerName) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  if (rv == KV_OK && !szContainerName) rv = SAR_INVALIDPARAMERR;
  u32 slotCnt = 0;
  if (rv == KV_OK) rv = XSlotCntFind(call.rec->u4SlotApp, szContainerName, &slotCnt);
  if (rv == KV_OK)
    rv = SkfVerifyCachedPin(call.rec->u4SlotId, call.rec->u4SlotApp,
                            SKF_PIN_OP_DELETE_CONTAINER);
  bool reached = false;
  if (rv == KV_OK)
    rv = kvskf::KeepingLogin(call.rec, [&] {
      reached = true;
      return XSlotCntDelete(slotCnt, kWholeContainer);
    });
  // A deletion whose answer a cut took may have run: a container that the
  // token no longer lists went with its keys and certificates (the listing
  // makes the driver forget it); one still there is deleted again. Under the
  // slot lock that the body holds nobody else deleted it. A cut before the
  // deletion was sent (the look-up, the PIN check) is the call's failure.
  if (reached && DevRepairMayBeCut(rv) &&
      kvskf::Repairing(call.rec, call.startMs, [&] {
        bool listed = true;
        const u32 step = CntListed(call, szContainerName, &listed);
        if (step != KV_OK || !listed) return step;
        return XSlotCntDelete(slotCnt, kWholeContainer);
      }) == KV_OK)
    rv = KV_OK;
  if (rv == KV_OK) {
    // The most recently opened handle of the container goes with it; older
    // ones stay until their owners close them.
    const u32 slotId = call.rec->u4SlotId;
    SkfHandle open = 0;
    rv = kvskf::FirstRecord<SkfCntRec>(
        SKF_KIND_CONTAINER,
        [&](const SkfCntRec& rec) { return rec.u4SlotId == slotId && rec.u4SlotCnt == slotCnt; },
        &open);
    if (rv == KV_OK && open != 0) rv = SkfCloseCntHandle(open);
  }
  return call.Exit("KvSKF_DeleteContainer", rv);
}

u32 KvSKF_EnumContainer(SkfHandleArg hApplication, char* szContainerName, u32* pulSize) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  if (rv == KV_OK && !pulSize) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK) rv = XSlotCntListName(call.rec->u4SlotApp, szContainerName, pulSize);
  return call.Exit("KvSKF_EnumContainer", rv);
}

u32 KvSKF_GetContainerType(SkfHandleArg hContainer, u32* pulContainerType) {
  ContainerCall call;
  u32 rv = pulContainerType ? KV_OK : SAR_INVALIDPARAMERR;
  if (rv == KV_OK) rv = call.Resolve(hContainer);
  BlkCosCntGetInfoTag info = {};
  if (rv == KV_OK) rv = XSlotCntGetInfo(call.rec->u4SlotCnt, &info);
  // A key that could not be read tells no type.
  if (rv == KV_OK) rv = kvskf::KnownKey(TypeKey(info));
  if (rv == KV_OK) *pulContainerType = KeyType(TypeKey(info));
  return call.Exit("KvSKF_GetContainerType", rv);
}

u32 KvSKF_ImportCertificate(SkfHandleArg hContainer, SkfBool bSignFlag, const u8* pbCert,
                            u32 ulCertLen) {
  ContainerCall call;
  u32 rv = call.Resolve(hContainer);
  if (rv == KV_OK && (!pbCert || ulCertLen == 0)) rv = SAR_INVALIDPARAMERR;
  BlkTokenInfoTag info = {};
  if (rv == KV_OK) rv = XSlotGetTokenInfo(call.rec->u4SlotId, &info);
  // Both steps need the user's rights.
  SkfAppRec* app = rv == KV_OK ? kvskf::AppOfHandle(call.rec->u8AppHandle) : nullptr;
  const u32 slotCnt = rv == KV_OK ? call.rec->u4SlotCnt : 0;
  const u32 keySpec = KeySpec(bSignFlag);
  // A kind-1 token takes a certificate only in place of none: the one there
  // is deleted first, its bytes kept to be written back when the import
  // fails before its own write ran.
  const bool kind1 = rv == KV_OK && info.u4TokenState == kDeviceKind1;
  std::vector<u8> old;
  if (kind1) rv = kvskf::KeepingLogin(app, [&] { return OldCert(slotCnt, keySpec, &old); });
  // Whether the key spec holds a certificate that the import writes over.
  bool over = false;
  if (!kind1 && rv == KV_OK)
    rv = kvskf::KeepingLogin(app, [&] { return HoldsCert(slotCnt, keySpec, &over); });
  // Into a key spec without a certificate, what is left of one destroyed
  // before goes first: an attribute object whose removal the token refused
  // would otherwise lend the new certificate the old one's attributes (the
  // driver sends nothing when there is none).
  bool deleted = false;
  if ((kind1 || !over) && rv == KV_OK)
    rv = kvskf::KeepingLogin(app, [&] {
      deleted = true;
      return XSlotCntDelete(slotCnt, CertMask(bSignFlag));
    });
  const auto write = [&] { return XSlotCntWriteCert(slotCnt, keySpec, pbCert, ulCertLen); };
  bool reached = false;
  if (rv == KV_OK)
    rv = kvskf::KeepingLogin(app, [&] {
      reached = true;
      return write();
    });
  // A write whose answer a cut took may have run (the driver reads the
  // container from the token again): the certificate read back decides.
  // Other bytes there, or none, are what was there before: the import
  // failed. These bytes there are written once more, which changes nothing
  // on the token and makes the slot layer's steps after a write (its hook,
  // the notices to other processes), so that the import is whole. A kind-1
  // token refuses that second write: there the read-back settles the
  // import, and the slot layer's steps after a write are not made (the cut
  // write made the driver read the container again already).
  bool there = false;
  if (reached && DevRepairMayBeCut(rv) &&
      kvskf::Repairing(app, call.startMs, [&] {
        u32 step = CertIs(slotCnt, keySpec, pbCert, ulCertLen, &there);
        if (step == KV_OK && there && !kind1) step = write();
        return step;
      }) == KV_OK &&
      there)
    rv = KV_OK;
  // A failure after the write was sent may leave the certificate on the
  // token: the write ran and a step after it failed (the slot layer's look
  // at the other containers, its notices, the read-back or the write once
  // more of the repair). Into a key spec that held none (on a kind-1 token
  // the one there was deleted first) the certificate is taken back, and the
  // old one of a kind-1 token put back. Over a certificate of another kind
  // of token it stays: the old one is not read before (its write back would
  // be the write that just failed, with the same steps after it), and a key
  // spec left with none would keep less than either answer tells. A
  // certificate that stays so (over another, or its take-back failed) and is
  // there whole is the import's, made: the call answers so, unless the slot
  // layer's certificate policy refused it, which is the call's answer.
  if (rv != KV_OK && reached && rv != kSlotNoMatchingCert &&
      (over || kvskf::Repairing(app, call.startMs, [&] {
                 return XSlotCntDelete(slotCnt, CertMask(bSignFlag));
               }) != KV_OK) &&
      kvskf::Repairing(app, call.startMs,
                       [&] { return CertIs(slotCnt, keySpec, pbCert, ulCertLen, &there); }) ==
          KV_OK &&
      there)
    rv = KV_OK;
  // A refused certificate into a key spec that held none is still taken
  // back.
  if (rv == kSlotNoMatchingCert && reached && !over)
    (void)kvskf::Repairing(app, call.startMs,
                           [&] { return XSlotCntDelete(slotCnt, CertMask(bSignFlag)); });
  if (rv != KV_OK && deleted && !old.empty())
    (void)kvskf::Repairing(app, call.startMs, [&] { return PutBackCert(slotCnt, keySpec, old); });
  return call.Exit("KvSKF_ImportCertificate", rv);
}

u32 KvSKF_ExportCertificate(SkfHandleArg hContainer, SkfBool bSignFlag, u8* pbCert,
                            u32* pulCertLen) {
  ContainerCall call;
  u32 rv = call.Resolve(hContainer);
  if (rv == KV_OK && !pulCertLen) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK) rv = XSlotCntReadCert(call.rec->u4SlotCnt, KeySpec(bSignFlag), pbCert, pulCertLen);
  if (rv == kSlotBufferShort) rv = SAR_BUFFER_TOO_SMALL;
  return call.Exit("KvSKF_ExportCertificate", rv);
}

}  // extern "C"
