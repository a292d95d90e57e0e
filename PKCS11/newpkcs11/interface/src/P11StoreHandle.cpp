// Object handles of token objects (schemes 1 and 2), object kinds and the
// container state of the token object store.
#include <algorithm>
#include <cstring>
#include <vector>

#include "P11Store.h"
#include "SlotServices.h"
#include "XSlot.h"

namespace {

constexpr u32 kCardWrongData = 0xE0616A80u;     // card status 6A80: data refused
constexpr u32 kCardNothingThere = 0xE0616A93u;  // card status 6A93: no such object

struct KindRow {
  u32 kind;
  u32 classValue;
  u32 isPrivate;
};
constexpr KindRow kKinds[] = {
    {0, P11_CLASS_DATA, 0},
    {P11_KIND_PRIVATE_FLAG, P11_CLASS_DATA, 1},
    {1, P11_CLASS_CERTIFICATE, 0},
    {2, P11_CLASS_PUBLIC_KEY, 0},
    {3, P11_CLASS_PRIVATE_KEY, 0},
    {4, P11_CLASS_SECRET_KEY, 0},
    {P11_KIND_PRIVATE_FLAG | 4, P11_CLASS_SECRET_KEY, 1},
    {P11_KIND_VENDOR, P11_CLASS_VENDOR, 0},
};

}  // namespace

u32 P11MapObjectClass(u32 kind, u32* isPrivate) {
  for (const KindRow& row : kKinds) {
    if (row.kind == kind) {
      if (isPrivate) *isPrivate = row.isPrivate;
      return row.classValue;
    }
  }
  if (isPrivate) *isPrivate = 0;
  return P11_CLASS_NONE;
}

u32 P11MakeObjectHandle(u32 scheme, u32 id, u32 classValue) {
  if (scheme != P11_SCHEME_1) return id;
  const u32 classByte = classValue >= 256 ? (0x80u | (classValue & 0x7Fu)) : classValue;
  return (id & 0xFFFFFFu) | classByte << 24;
}

u32 P11TokenScheme(u32 slotId, u32* scheme) {
  BlkTokenInfoTag info{};
  const u32 rv = XSlotGetTokenInfo(slotId, &info);
  if (rv != 0) return rv;
  *scheme = info.u4TokenState;
  return 0;
}

u32 P11ParseObjectHandle(u32 slotId, u32 scheme, u32 handle, u32* appHandle, u32* objectId,
                         u32* classValue) {
  const u32 top = handle >> 28;
  if (top == P11_HANDLE_VENDOR_TOP) {
    if (appHandle) *appHandle = slotId;
    if (objectId) *objectId = handle & 0x0FFFFFFFu;
    if (classValue) *classValue = P11_CLASS_VENDOR;
    return 0;
  }
  if (handle & 0x80000000u) return P11_CKR_FUNCTION_FAILED;
  if (scheme == P11_SCHEME_1) {
    if (appHandle) *appHandle = slotId;
    if (objectId) *objectId = handle & 0xFFFFFFu;
    if (classValue) *classValue = handle >> 24;
    return 0;
  }
  u32 kind = 0;
  u32 id = 0;
  u32 app = 0;
  const u32 rv = XSlotObjectParseHandle(slotId, handle, &kind, &id, &app);
  if (rv != 0) return rv;
  const u32 mapped = P11MapObjectClass(kind, nullptr);
  if (mapped == P11_CLASS_NONE) return P11_CKR_FUNCTION_FAILED;
  if (appHandle) *appHandle = app;
  if (objectId) *objectId = id;
  if (classValue) *classValue = mapped;
  return 0;
}

u32 P11ObjectKind(u32 slotId, u32 scheme, u32 handle, u32* classValue) {
  return P11ParseObjectHandle(slotId, scheme, handle, nullptr, nullptr, classValue);
}

u32 P11CntObjectHandle(u32 scheme, u32 container, u32 keySpec, u32 classValue, u32* handle) {
  u32 ids[3] = {};
  const u32 rv = XSlotObjectGetKeyPairId(container, keySpec, &ids[0], &ids[1], &ids[2]);
  if (rv != 0) return rv;
  u32 id = 0;
  switch (classValue) {
    case P11_CLASS_PUBLIC_KEY: id = ids[0]; break;
    case P11_CLASS_PRIVATE_KEY: id = ids[1]; break;
    case P11_CLASS_CERTIFICATE: id = ids[2]; break;
    default: return P11_CKR_FUNCTION_FAILED;
  }
  *handle = P11MakeObjectHandle(scheme, id, classValue);
  return 0;
}

u32 P11ObjectContainer(u32 slotId, u32 scheme, u32 handle, u32* appHandle, u32* container,
                       u32* keySpec, u32* classValue) {
  u32 app = 0;
  u32 id = 0;
  u32 cls = 0;
  u32 rv = P11ParseObjectHandle(slotId, scheme, handle, &app, &id, &cls);
  if (rv != 0) return rv;
  // In scheme 2 the slot layer knows its own handles; scheme 1 ids are
  // addressed through the slot.
  rv = XSlotObjectGetCntHandle(app, scheme == P11_SCHEME_1 ? id : handle, container, keySpec);
  if (rv != 0) return rv;
  if (appHandle) *appHandle = app;
  if (classValue) *classValue = cls;
  return 0;
}

u32 P11CntGetInfo(u32 container, P11CntInfo* info) {
  std::memset(info, 0, sizeof *info);
  const u32 rv = XSlotCntGetInfo(container, info);
  info->name[sizeof info->name - 1] = '\0';
  return rv;
}

u32 P11CntHasKind(const P11CntInfo& info, u32 keySpec, u32 classValue, bool* held, bool* hasFile) {
  if (keySpec != 1 && keySpec != 2) return P11_CKR_FUNCTION_FAILED;
  const P11CntInfo::KeySpecInfo& spec = P11CntKeyInfo(info, keySpec);
  u32 bit = 0;
  u32 unread = P11_CNT_KEY_UNREAD;
  u32 file = 0;
  switch (classValue) {
    case P11_CLASS_PUBLIC_KEY: bit = 1; file = spec.pubHasFile; break;
    case P11_CLASS_PRIVATE_KEY: bit = 2; file = spec.privHasFile; break;
    case P11_CLASS_CERTIFICATE:
      bit = 4;
      unread = P11_CNT_CERT_UNREAD;
      file = spec.certHasFile;
      break;
    default: return P11_CKR_FUNCTION_FAILED;
  }
  // A key or certificate that the token holds and that could not be read is
  // no object: a listing leaves it out and its handle names nothing. Nor is
  // a key half whose attribute object is the mark of its destroyed object.
  const bool gone = classValue != P11_CLASS_CERTIFICATE && P11IsGoneMark(file);
  *held = (spec.flags & bit) != 0 && (spec.flags & unread) == 0 && !gone;
  *hasFile = file != 0 && !gone;
  return 0;
}

bool P11CntKeyHalf(const P11CntInfo& info, u32 keySpec, u32 classValue) {
  const P11CntInfo::KeySpecInfo& spec = P11CntKeyInfo(info, keySpec);
  const u32 bit = classValue == P11_CLASS_PUBLIC_KEY ? 1u : 2u;
  return (spec.flags & bit) != 0 && (spec.flags & P11_CNT_KEY_UNREAD) == 0;
}

u32 P11CntHasObject(const P11CntInfo& info, u32 keySpec, u32 classValue, u32* state) {
  bool held = false;
  bool hasFile = false;
  const u32 rv = P11CntHasKind(info, keySpec, classValue, &held, &hasFile);
  if (rv != 0) return rv;
  *state = (held ? 1u : 0u) | (hasFile ? 2u : 0u);
  return 0;
}

u32 P11CntObjectState(const P11CntInfo& info, u32 keySpec, u32 classValue, u32* state) {
  return P11CntHasObject(info, keySpec, classValue, state);
}

u32 P11CntDeleteIfEmpty(u32 container, bool* deleted) {
  if (deleted) *deleted = false;
  P11CntInfo info;
  u32 rv = P11CntGetInfo(container, &info);
  if (rv != 0) return rv;
  // What the token holds and could not be read keeps the container too.
  constexpr u32 kHeld = 7u | P11_CNT_KEY_UNREAD | P11_CNT_CERT_UNREAD;
  if ((info.spec1.flags & kHeld) != 0 || (info.spec2.flags & kHeld) != 0) return 0;
  rv = XSlotCntDelete(container, P11_CNT_DELETE_WHOLE);
  if (deleted) *deleted = rv == 0;
  return rv;
}

u32 P11CntListed(u32 appHandle, u32 container, bool* listed) {
  std::vector<u32> cnts(P11_CNT_LIST_CAPACITY);
  u32 n = P11_CNT_LIST_CAPACITY;
  const u32 rv = XSlotCntList(appHandle, cnts.data(), &n);
  if (rv != 0) return rv;
  const auto end = cnts.begin() + std::min(n, P11_CNT_LIST_CAPACITY);
  *listed = std::find(cnts.begin(), end, container) != end;
  return 0;
}

u32 P11CntRemovedOrGone(u32 appHandle, u32 container, u32 removed) {
  bool listed = true;
  if (removed == 0 || P11CntListed(appHandle, container, &listed) != 0 || listed) return removed;
  return 0;
}

u32 P11ObjectFileCreate(u32 appHandle, u32 classValue, u32 objectId, u32 size) {
  if (classValue < 1 || classValue > 3) return KV_ERR_SLOT_BAD_ARGUMENT;
  u32 id = objectId;
  return XSlotObjectCreate(appHandle, classValue, size, &id);
}

u32 P11WriteAttrFile(u32 appHandle, u32 classValue, u32 objectId, const u8* blob, u32 length) {
  // A key attribute object that short would read as a destroyed half's mark.
  const bool key = classValue == P11_CLASS_PUBLIC_KEY || classValue == P11_CLASS_PRIVATE_KEY;
  if (key && P11IsGoneMark(length)) return P11_CKR_FUNCTION_FAILED;
  // An old object may be there or not. Any other failure of its removal (a
  // refusal for want of the login, a cut) is the write's: an old object left
  // in place would keep the old attributes, or ones half written, while the
  // caller took them for written or taken away.
  u32 rv = XSlotObjectDelete(appHandle, objectId);
  if (rv != 0 && rv != kCardNothingThere && rv != P11_CARD_NO_SUCH_FILE) return rv;
  if (length == 0) return 0;
  rv = P11ObjectFileCreate(appHandle, classValue, objectId, length);
  if (rv != 0) return rv;
  rv = XSlotObjectWrite(appHandle, objectId, blob, length);
  if (rv == kCardWrongData) {
    // Data the token refused goes on without the object; one whose removal
    // failed (a cut) would stay blank.
    rv = XSlotObjectDelete(appHandle, objectId);
    return rv == kCardNothingThere || rv == P11_CARD_NO_SUCH_FILE ? 0 : rv;
  }
  return rv;
}

u32 P11SymmAlgFromKey(u32 family, u32 keyLength) {
  struct Row {
    u32 family;
    u32 length;  // 0: any
    u32 algorithm;
  };
  static constexpr Row kRows[] = {{16, 8, 1},   {16, 16, 2},  {16, 24, 4}, {19, 16, 8},
                                  {19, 24, 16}, {19, 32, 32}, {17, 0, 256}};
  for (const Row& row : kRows) {
    if (row.family == family && (row.length == 0 || row.length == keyLength)) return row.algorithm;
  }
  return 0;
}
