// Stored objects of the token: the "KVOBJ" object files of an application
// and the certificate, public-key and private-key objects of its
// containers, listed, filtered, created, read, written and deleted through
// their object handles. Container objects are kept in the content cache
// once read or written.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "CosApdu.h"
#include "CosApduTag.h"
#include "CosCommand.h"
#include "CosContentCache.h"
#include "CosContext.h"
#include "CosFunList.h"
#include "CosObjectFiles.h"
#include "CosObjectFilesInternal.h"
#include "CosOpened.h"
#include "CosRecordUtil.h"
#include "CosServices.h"
#include "KvCore.h"
#include "KvDevTypes.h"

namespace {

constexpr u32 kKindFile = 0;
constexpr u32 kKindFile4 = 4;
constexpr u32 kKindCert = 1;
constexpr u32 kKindPublic = 2;
constexpr u32 kKindPrivate = 3;
constexpr u32 kSpecExchange = 1;
constexpr u32 kSpecSign = 2;
constexpr u32 kRightsPublic = 0xFF;
constexpr u32 kRightsPrivate = 0x11;
constexpr u32 kPrivateKind = 0x8000;
constexpr u32 kCntMax = COS_CNT_RECORDS;
constexpr u32 kDraws = 65535;
constexpr u32 kAppIndexLimit = 256;

u32 KindOf(u32 handle) { return handle >> 28; }
u32 IdOf(u32 handle) { return handle & 0xFFFFu; }
u32 SpecOf(u32 handle) { return (handle >> 16) & 0xFu; }
bool IsFileKind(u32 kind) { return kind == kKindFile || kind == kKindFile4; }

u32 MakeHandle(u32 kind, u32 appIndex, u32 spec, u32 id) {
  return kind << 28 | (appIndex & 0xFFu) << 20 | (spec & 0xFu) << 16 | (id & 0xFFFFu);
}

struct Records {
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosSharedAppTag* app = nullptr;
};

u32 FetchApp(u32 slotId, u32 appIndex, Records* r) {
  return cosopen::OpenApp(slotId, appIndex, &r->ctx, &r->app);
}

// The key block of a key spec and the length word of an object kind in it.
BlkCosKeyBlockTag* BlockOf(BlkCosSharedCntTag* cnt, u32 spec) {
  return spec == kSpecSign ? &cnt->stSignBlock : &cnt->stExchBlock;
}
// The length words sit unaligned in the packed shared record.
u8* LengthField(BlkCosKeyBlockTag* block, u32 kind) {
  u8* base = reinterpret_cast<u8*>(block);
  switch (kind) {
    case kKindCert: return base + offsetof(BlkCosKeyBlockTag, u4CertObjectLen);
    case kKindPublic: return base + offsetof(BlkCosKeyBlockTag, u4PublicObjectLen);
    default: return base + offsetof(BlkCosKeyBlockTag, u4PrivateObjectLen);
  }
}
u32 ObjectLength(BlkCosSharedCntTag* cnt, u32 spec, u32 kind) {
  u32 value = 0;
  std::memcpy(&value, LengthField(BlockOf(cnt, spec), kind), sizeof value);
  return value;
}
void SetObjectLength(BlkCosSharedCntTag* cnt, u32 spec, u32 kind, u32 value) {
  std::memcpy(LengthField(BlockOf(cnt, spec), kind), &value, sizeof value);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Up to count hex digits of text from at; false on a character that is no
// hex digit. Digits missing at the end count as none.
bool ParseHex(const std::string& text, size_t at, size_t count, u32* value) {
  *value = 0;
  for (size_t i = at; i < at + count && i < text.size(); ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0) return false;
    *value = *value << 4 | static_cast<u32>(d);
  }
  return true;
}

}  // namespace

extern "C" u32 CosParseObjectName(const char* name, u32 length, u32* pKind, u32* pId) {
  if (!name || !pKind || !pId || length < COS_OBJECT_PREFIX_LEN ||
      std::memcmp(name, COS_OBJECT_PREFIX, COS_OBJECT_PREFIX_LEN) != 0)
    return 0;
  const std::string text(name, length);
  constexpr size_t kKindAt = COS_OBJECT_PREFIX_LEN;
  constexpr size_t kIdAt = kKindAt + 8;
  u32 kind = 0;
  u32 id = 0;
  if (text.size() >= kIdAt && !ParseHex(text, kKindAt, 8, &kind)) return 0;
  if (!ParseHex(text, kIdAt, 4, &id)) return 0;
  *pKind = text.size() >= kIdAt ? (kind & 0xFu) : 0;
  *pId = id;
  return 1;
}

namespace {

// The names of the application's object files.
u32 ObjectFileNames(const Records& r, std::vector<std::string>* names) {
  std::vector<u8> buffer;
  try {
    buffer.assign(COS_FILE_LIST_SIZE, 0);
  } catch (const std::bad_alloc&) {
    return COS_ERR_LIST_MEMORY;
  }
  u32 length = COS_FILE_LIST_SIZE;
  const u32 rv = CosEnumObjectFiles(r.ctx, r.app, 1, buffer.data(), &length);
  if (rv != KV_OK) return rv;
  *names = cosrec::ListedNames(reinterpret_cast<const char*>(buffer.data()), length);
  return KV_OK;
}

u32 AddHandle(std::vector<u32>* handles, u32 handle) {
  if (handles->size() >= COS_OBJECT_LIST_MAX) return COS_ERR_TOO_MANY_OBJECTS;
  handles->push_back(handle);
  return KV_OK;
}

u32 ContainerHandles(u32 slotId, u32 appIndex, const Records& r, u32 privateFlag,
                     std::vector<u32>* handles) {
  u32 ids[kCntMax] = {};
  u32 count = kCntMax;
  u32 rv = CosCntList(slotId, appIndex, ids, &count);
  if (rv != KV_OK) return rv;
  if (count > kCntMax) return COS_ERR_BAD_ANSWER;
  struct Part {
    u32 kind, spec;
  };
  static const Part kPublic[] = {{kKindPublic, kSpecExchange},
                                 {kKindCert, kSpecExchange},
                                 {kKindPublic, kSpecSign},
                                 {kKindCert, kSpecSign}};
  static const Part kPrivate[] = {{kKindPrivate, kSpecExchange}, {kKindPrivate, kSpecSign}};
  for (u32 i = 0; i < count; ++i) {
    BlkCosSharedCntTag* cnt = nullptr;
    rv = CosGetCntRecords(r.ctx, r.app, ids[i], &cnt);
    if (rv != KV_OK) return rv;
    const Part* parts = privateFlag ? kPrivate : kPublic;
    const size_t n = privateFlag ? 2 : 4;
    for (size_t p = 0; p < n; ++p) {
      if (ObjectLength(cnt, parts[p].spec, parts[p].kind) == 0) continue;
      rv = AddHandle(handles, MakeHandle(parts[p].kind, appIndex, parts[p].spec, ids[i]));
      if (rv != KV_OK) return rv;
    }
  }
  return KV_OK;
}

u32 ObjectFileHandles(u32 appIndex, const Records& r, u32 privateFlag,
                      std::vector<u32>* handles) {
  std::vector<std::string> names;
  u32 rv = ObjectFileNames(r, &names);
  if (rv != KV_OK) return rv;
  for (const std::string& name : names) {
    u32 kind = 0, id = 0;
    if (!CosParseObjectName(name.data(), static_cast<u32>(name.size()), &kind, &id)) continue;
    BlkCosFileAttrTag attr{};
    rv = CosApduGetFileInfo(r.ctx->u4SlotId, r.app->u4AppId, name.data(),
                            static_cast<u32>(name.size()), &attr);
    // A file removed since the names were listed (another process destroyed
    // its object) is no object. A refusal for want of a PIN says the file is
    // not public: no object of a public listing, while a private one fails.
    // Any other failure (an exchange cut by a reset) says nothing of the
    // file: the listing fails rather than leave it out.
    if (cosapdu::IsStatus(rv, 0x6A82)) continue;
    if (cosapdu::IsStatus(rv, 0x6982) && privateFlag == 0) continue;
    if (rv != KV_OK) return rv;
    const bool isPrivate = attr.u4ReadRights != kRightsPublic || attr.u4WriteRights != kRightsPublic;
    if (isPrivate != (privateFlag != 0)) continue;
    rv = AddHandle(handles, MakeHandle(kind, appIndex, isPrivate ? 1 : 0, id));
    if (rv != KV_OK) return rv;
  }
  return KV_OK;
}

// A container object's records: the decoded handle, the shared container
// record and the object's length word.
struct CntObject {
  u32 id = 0, spec = 0, number = 0, kind = 0;
  BlkCosSharedCntTag* cnt = nullptr;
};

u32 FindCntObject(const Records& r, u32 handle, CntObject* o) {
  o->kind = KindOf(handle);
  u32 rv = CosObjectHandleToName(handle, &o->id, &o->spec, &o->number, nullptr, 0);
  if (rv != KV_OK) return rv;
  return CosGetCntRecords(r.ctx, r.app, o->id, &o->cnt);
}

bool NumberKnown(u32 number) { return number >= 1 && number <= 6; }

// A container object's creation, write or removal whose exchange was cut (a
// reset, a lost answer) may have run although the record and the cache never
// took it: the object's cached data goes and the record goes unread, so that
// the container's next look-up reads the object's length from the token
// again and a read-back sees what the token holds.
u32 CntObjectCommandFailed(const Records& r, const CntObject& o, u32 rv) {
  if (KV_DEV_EXCHANGE_CUT(rv))
    (void)CosCacheDropObject(r.ctx, r.app->u4AppId, o.cnt->u4CntId, o.spec, o.kind);
  return CosCntWriteFailed(o.cnt, rv);
}

// The object file's name for a handle of kind 0 or 4.
void FileName(u32 handle, char (&name)[COS_OBJECT_NAME_LEN + 1]) {
  (void)CosObjectHandleToName(handle, nullptr, nullptr, nullptr, name, sizeof name);
}

}  // namespace

extern "C" {

u32 CosObjectHandleToName(u32 handle, u32* pId, u32* pKeySpec, u32* pObjectNumber, char* name,
                          u32 capacity) {
  const u32 kind = KindOf(handle);
  if (kind > 4) return COS_ERR_BAD_ARGUMENT;
  if (name && capacity < COS_OBJECT_NAME_LEN + 1) return COS_ERR_BAD_ARGUMENT;
  if (IsFileKind(kind)) {
    if (pId) *pId = IdOf(handle);
    if (pKeySpec) *pKeySpec = 0;
    if (pObjectNumber) *pObjectNumber = COS_OBJECT_NUMBER_NONE;
    if (name)
      std::snprintf(name, capacity, "%s%08X%04X", COS_OBJECT_PREFIX, static_cast<unsigned>(kind),
                    static_cast<unsigned>(IdOf(handle)));
    return KV_OK;
  }
  const u32 spec = SpecOf(handle);
  // Object numbers by kind (certificate, public, private) and key spec.
  static const u32 kNumber[3][2] = {{3, 6}, {1, 4}, {2, 5}};
  if (pId) *pId = IdOf(handle);
  if (pKeySpec) *pKeySpec = spec;
  if (pObjectNumber)
    *pObjectNumber = spec == kSpecExchange || spec == kSpecSign ? kNumber[kind - 1][spec - 1] : 0;
  if (name) name[0] = '\0';
  return KV_OK;
}

u32 CosObjectGetCntHandle(u32 slotId, u32 appIndex, u32 handle, u32* containerId, u32* keySpec) {
  (void)slotId;
  if (appIndex >= kAppIndexLimit) return COS_ERR_BAD_INDEX;
  return CosObjectHandleToName(handle, containerId, keySpec, nullptr, nullptr, 0);
}

u32 CosObjectList(u32 slotId, u32 appIndex, u32 privateFlag, u32* handles, u32* count) {
  Records r;
  u32 rv = FetchApp(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  if (!count) return COS_ERR_BAD_ARGUMENT;
  std::vector<u32> found;
  rv = ContainerHandles(slotId, appIndex, r, privateFlag, &found);
  if (rv == KV_OK) rv = ObjectFileHandles(appIndex, r, privateFlag, &found);
  if (rv != KV_OK) return rv;
  return KvGetReturnCount(found.data(), static_cast<u32>(found.size()), handles, count,
                          sizeof(u32));
}

u32 CosObjectFilter(u32 slotId, u32 appIndex, u32 filter, u32* handles, u32* count) {
  (void)slotId;
  if (appIndex >= kAppIndexLimit) return COS_ERR_BAD_INDEX;
  if (!handles || !count) return COS_ERR_BAD_ARGUMENT;
  const bool containerKind = filter == kKindCert || filter == kKindPublic || filter == kKindPrivate;
  const bool fileKind = IsFileKind(filter & ~kPrivateKind) && (filter & ~(kPrivateKind | 4)) == 0;
  if (!containerKind && !fileKind) return COS_ERR_BAD_KIND;
  const u32 wantPrivate = (filter & kPrivateKind) ? COS_OBJECT_PRIVATE_BIT : 0;
  u32 kept = 0;
  for (u32 i = 0; i < *count; ++i) {
    const u32 h = handles[i];
    const bool keep = containerKind
                          ? KindOf(h) == filter
                          : KindOf(h) == (filter & 0xF) && (h & COS_OBJECT_PRIVATE_BIT) == wantPrivate;
    if (keep) handles[kept++] = h;
  }
  *count = kept;
  return KV_OK;
}

u32 CosObjectCreate(u32 slotId, u32 appIndex, u32 fileKind, u32 size, u32* handle) {
  Records r;
  u32 rv = FetchApp(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  if (!handle) return COS_ERR_BAD_ARGUMENT;
  // An object file asked for by its handle keeps that handle's id (a file
  // made again with new content); the kind comes from fileKind.
  const u32 askedId = *handle != 0 && IsFileKind(KindOf(*handle)) ? IdOf(*handle) : 0;
  if (*handle != 0 && askedId == 0) {
    if (IsFileKind(KindOf(*handle))) return COS_ERR_BAD_ARGUMENT;
    CntObject o;
    rv = FindCntObject(r, *handle, &o);
    if (rv != KV_OK) return rv;
    if (!NumberKnown(o.number)) return COS_ERR_BAD_ARGUMENT;
    rv = CosApduExtCreateObject(slotId, r.app->u4AppId, o.cnt->u4CntId, o.number, size, 0xFF,
                                0xFF, 0xFF);
    if (rv != KV_OK) return CntObjectCommandFailed(r, o, rv);
    SetObjectLength(o.cnt, o.spec, o.kind, size);
    return CosCacheDropObject(r.ctx, r.app->u4AppId, o.cnt->u4CntId, o.spec, o.kind);
  }
  const u32 kind = fileKind & ~kPrivateKind;
  if (!IsFileKind(kind) || (fileKind & ~(kPrivateKind | 4)) != 0) return COS_ERR_BAD_ARGUMENT;
  const bool isPrivate = (fileKind & kPrivateKind) != 0;
  std::vector<std::string> names;
  rv = ObjectFileNames(r, &names);
  if (rv != KV_OK) return rv;
  std::set<u32> used;
  for (const std::string& name : names) {
    u32 k = 0, id = 0;
    if (!CosParseObjectName(name.data(), static_cast<u32>(name.size()), &k, &id)) continue;
    if (used.size() >= COS_OBJECT_LIST_MAX) return COS_ERR_TOO_MANY_OBJECTS;
    used.insert(id);
  }
  if (askedId != 0 && used.count(askedId) != 0) return COS_ERR_BAD_ARGUMENT;
  u32 id = askedId;
  for (u32 draws = 0; id == 0; ++draws) {
    if (draws >= kDraws) return COS_ERR_NO_FREE_ID;
    u16 draw = 0;
    KvGetRand(&draw, sizeof draw);
    if (draw != 0 && used.count(draw) == 0) id = draw;
  }
  const u32 made = MakeHandle(kind, appIndex, isPrivate ? 1 : 0, id);
  BlkCosFileAttrTag attr{};
  char name[COS_OBJECT_NAME_LEN + 1] = {};
  FileName(made, name);
  std::memcpy(attr.szFileName, name, COS_OBJECT_NAME_LEN);
  attr.u4FileSize = size;
  attr.u4ReadRights = attr.u4WriteRights = isPrivate ? kRightsPrivate : kRightsPublic;
  u32 nameForm = 0;
  std::memcpy(&nameForm, r.app->au1OpenInfoEx, sizeof nameForm);
  rv = CosApduCreateFile(slotId, r.app->u4AppId, attr, nameForm);
  if (rv != KV_OK) return rv;
  *handle = made;
  return KV_OK;
}

u32 CosObjectRead(u32 slotId, u32 appIndex, u32 handle, u8* out, u32* outLength) {
  Records r;
  u32 rv = FetchApp(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  if (!outLength) return COS_ERR_BAD_ARGUMENT;
  if (KindOf(handle) > 4) return COS_ERR_BAD_ARGUMENT;
  if (IsFileKind(KindOf(handle))) {
    char name[COS_OBJECT_NAME_LEN + 1] = {};
    FileName(handle, name);
    return CosApduReadFile(slotId, r.app->u4AppId, name, COS_OBJECT_NAME_LEN, 0, 0, out,
                           outLength);
  }
  CntObject o;
  rv = FindCntObject(r, handle, &o);
  if (rv != KV_OK) return rv;
  if (!NumberKnown(o.number)) {
    *outLength = 0;
    return KV_OK;
  }
  // The length word comes from the token's key information, kept in a
  // record that other processes share: one that no object can have is
  // refused before a caller allocates by it.
  const u32 length = ObjectLength(o.cnt, o.spec, o.kind);
  if (length > COS_TAG_OBJECT_MAX) return COS_ERR_BAD_ANSWER;
  if (!out || *outLength == 0) {
    *outLength = length;
    return KV_OK;
  }
  if (*outLength < length) {
    *outLength = length;
    return COS_ERR_OBJECT_SHORT;
  }
  const u32 capacity = *outLength;
  u32 n = capacity;
  if (CosCacheReadObject(r.ctx, r.app->u4AppId, o.cnt->u4CntId, o.spec, o.kind, out, &n) ==
      KV_OK) {
    *outLength = n;
    return KV_OK;
  }
  n = capacity;
  rv = CosApduExtReadObject(slotId, r.app->u4AppId, o.cnt->u4CntId, o.number, length, out, &n);
  if (rv != KV_OK) return rv;
  *outLength = n;
  return CosCachePutObject(r.ctx, r.app->u4AppId, o.cnt->u4CntId, o.spec, o.kind, out, n);
}

u32 CosObjectWrite(u32 slotId, u32 appIndex, u32 handle, const u8* data, u32 length) {
  Records r;
  u32 rv = FetchApp(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  if (!data) return COS_ERR_BAD_ARGUMENT;
  if (KindOf(handle) > 4) return COS_ERR_BAD_ARGUMENT;
  if (IsFileKind(KindOf(handle))) {
    char name[COS_OBJECT_NAME_LEN + 1] = {};
    FileName(handle, name);
    return CosApduWriteFile(slotId, r.app->u4AppId, name, COS_OBJECT_NAME_LEN, 0, data, length);
  }
  CntObject o;
  rv = FindCntObject(r, handle, &o);
  if (rv != KV_OK) return rv;
  if (!NumberKnown(o.number)) return COS_ERR_BAD_ARGUMENT;
  rv = CosApduExtWriteObject(slotId, r.app->u4AppId, o.cnt->u4CntId, o.number, data, length);
  if (rv != KV_OK) return CntObjectCommandFailed(r, o, rv);
  return CosCachePutObject(r.ctx, r.app->u4AppId, o.cnt->u4CntId, o.spec, o.kind, data, length);
}

u32 CosObjectDelete(u32 slotId, u32 appIndex, u32 handle) {
  Records r;
  u32 rv = FetchApp(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  if (KindOf(handle) > 4) return COS_ERR_BAD_ARGUMENT;
  if (IsFileKind(KindOf(handle))) {
    char name[COS_OBJECT_NAME_LEN + 1] = {};
    FileName(handle, name);
    return CosApduDeleteFile(slotId, r.app->u4AppId, name, COS_OBJECT_NAME_LEN);
  }
  CntObject o;
  rv = FindCntObject(r, handle, &o);
  if (rv != KV_OK) return rv;
  if (!NumberKnown(o.number)) return COS_ERR_BAD_ARGUMENT;
  rv = CosApduExtDeleteObject(slotId, r.app->u4AppId, o.cnt->u4CntId, o.number, 0);
  if (rv != KV_OK) return CntObjectCommandFailed(r, o, rv);
  SetObjectLength(o.cnt, o.spec, o.kind, 0);
  return CosCacheDropObject(r.ctx, r.app->u4AppId, o.cnt->u4CntId, o.spec, o.kind);
}

}  // extern "C"
