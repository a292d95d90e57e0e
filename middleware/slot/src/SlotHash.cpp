// Hash objects of the slot layer: a running hash per handle in the token
// object's map, with a copy of the data for the sign descriptor, mid-states
// in and out, the road that leaves the end of the data to the token, and the
// preparation of a finished object for a signature.
//
// Every operation holds the slot's lock from the look-up of its object to
// its last use of it (SlotHashFind, or the token its caller holds), so a
// release in another thread waits for the use to end and the next look-up
// finds nothing.
#include "SlotHash.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "CosContext.h"
#include "KvAlgEcc.h"
#include "KvBer.h"
#include "KvCore.h"
#include "KvHash.h"
#include "KvList.h"
#include "SlotCos.h"
#include "SlotLayer.h"
#include "SlotOps.h"

using kvslot::CosCall;

namespace {

constexpr u32 kBadArgument = KV_ERR_SLOT_BAD_ARGUMENT;
constexpr u32 kTokenHashFirst = 1;
constexpr u32 kTokenHashLast = 6;
constexpr u32 kHostHashBit = 0x80000000u;
constexpr u32 kZaSize = 32;
constexpr u32 kSlotShift = 24;
constexpr u32 kHandleMask = 0x00FFFFFFu;
constexpr u32 kUsageShowData = 0x2;
constexpr u8 kDerSequence = 0x30;

bool TokenHashes(u32 hashId) { return hashId >= kTokenHashFirst && hashId <= kTokenHashLast; }

// The host hash of an id: the small ids name the same hashes as the token's.
u32 HostHashId(u32 hashId) { return TokenHashes(hashId) ? (kHostHashBit | hashId) : hashId; }

u32 SlotOfHandle(u32 handle) { return handle >> kSlotShift; }

KvList* MapOf(const BlkTokenObjTag* token) { return static_cast<KvList*>(token->pHashObjects); }

void DropDataCopy(BlkSlotHashObjTag* object) { KvArrayReleaseEx(&object->pData); }

// The descriptor points into the data copy: once the copy changes it is
// built again before anything reads it.
void ForgetDescriptor(BlkSlotHashObjTag* object) {
  std::memset(&object->stDesc, 0, sizeof object->stDesc);
  object->u4Prepared = 0;
}

// The running hash of a fresh context, released on every path.
class Context {
 public:
  Context() = default;
  ~Context() {
    if (h_) KvHashRelease(h_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  u32 Init(u32 hashId) { return KvHashInit(&h_, nullptr, HostHashId(hashId)); }
  void* Get() const { return h_; }

 private:
  void* h_ = nullptr;
};

// The remainder followed by the data: whole blocks go to the token now, the
// rest waits for the next call; with final everything goes and the token
// finishes. The object changes only when the token accepted.
u32 SlotHashUpdateOnToken(BlkTokenObjTag* token, BlkSlotHashObjTag* object, const u8* data,
                          u32 length, u32 final) {
  const u32 slot = token->u4SlotId;
  const u32 kept = object->u4RemainderLen;
  std::vector<u8> input(object->au1Remainder, object->au1Remainder + kept);
  if (length) input.insert(input.end(), data, data + length);
  const u32 total = static_cast<u32>(input.size());
  const BlkCosFunListTag& cos = token->stCosFunList;
  if (!final) {
    const u32 block = (object->u4HashId == 4 || object->u4HashId == 5) ? 128u : 64u;
    const u32 whole = total / block * block;
    if (whole) {
      const u32 rv =
          CosCall<PFN_CosHashUpdate>(cos, COS_FUN_INDEX_CosHashUpdate, slot, input.data(), whole);
      if (rv != KV_OK) return rv;
    }
    object->u4RemainderLen = total - whole;
    std::memcpy(object->au1Remainder, input.data() + whole, total - whole);
    return KV_OK;
  }
  // The driver's table hands the last bytes over as one more update before
  // the final; the driver writes its result into the value field.
  if (total) {
    const u32 rv =
        CosCall<PFN_CosHashUpdate>(cos, COS_FUN_INDEX_CosHashUpdate, slot, input.data(), total);
    if (rv != KV_OK) return rv;
    // The token holds these bytes now: a final that fails and is tried
    // again must not send them twice.
    object->u4RemainderLen = 0;
  }
  u32 valueLength = sizeof object->au1Value;
  const u32 rv = CosCall<PFN_CosHashFinal>(cos, COS_FUN_INDEX_CosHashFinal, slot, object->au1Value,
                                           &valueLength);
  if (rv != KV_OK) return rv;
  object->u4RemainderLen = 0;
  object->u4TokenFinal = 1;
  return KV_OK;
}

// The object of a handle with its slot's token taken for the scope.
class HashTaken {
 public:
  explicit HashTaken(u32 handle) : rv_(SlotHashFind(handle, &token_, &object_)) {}
  ~HashTaken() {
    if (token_) SlotTokenRelease(token_);
  }
  HashTaken(const HashTaken&) = delete;
  HashTaken& operator=(const HashTaken&) = delete;
  u32 Result() const { return rv_; }
  BlkTokenObjTag* Token() const { return token_; }
  BlkSlotHashObjTag* Object() const { return object_; }

 private:
  BlkTokenObjTag* token_ = nullptr;
  BlkSlotHashObjTag* object_ = nullptr;
  u32 rv_;
};

// One complete DER element that starts a SEQUENCE: data the token cannot
// show as text, which is signed plainly.
bool OneDerSequence(const u8* data, u32 length) {
  if (!data || length < 2 || data[0] != kDerSequence || data[1] == 0x80) return false;
  BlkBerItemTag item{};
  if (KvBerParse(data, length, &item) != KV_OK) return false;
  return static_cast<u64>(item.headerLen) + item.length == length;
}

void MakePlain(BlkSlotSignDescTag* desc) {
  desc->u4DataType = SLOT_SIGN_DATA_PLAIN;
  desc->u4Charset = SLOT_SIGN_NO_CHARSET;
  desc->u4HostPart = desc->u4DataLen;
  desc->szText[0] = '\0';
}

}  // namespace

extern "C" {

void* SlotHashObjClone(const void* item) {
  void* copy = nullptr;
  if (!item || KvMemAlloc(&copy, nullptr, sizeof(BlkSlotHashObjTag)) != KV_OK) return nullptr;
  std::memcpy(copy, item, sizeof(BlkSlotHashObjTag));
  return copy;
}

void SlotHashObjFree(void* item) {
  if (!item) return;
  auto* object = static_cast<BlkSlotHashObjTag*>(item);
  DropDataCopy(object);
  if (object->hHash) KvHashRelease(object->hHash);
  // Values and mid-states of data that was signed leave nothing behind.
  KvMemSafeClear(object, sizeof *object);
  KvMemFree(&item);
}

s32 SlotHashObjCompare(const void* item, const void* key) {
  const u32 stored = static_cast<const BlkSlotHashObjTag*>(item)->u4Handle;
  const u32 wanted = static_cast<const BlkSlotHashObjTag*>(key)->u4Handle;
  return stored == wanted ? 0 : 1;
}

u32 SlotHashMapCreate(void** ppMap) {
  if (!ppMap) return kBadArgument;
  KvList* map = nullptr;
  const u32 rv = KvListCreate(&map, SlotHashObjClone, SlotHashObjFree, SlotHashObjCompare);
  if (rv == KV_OK) *ppMap = map;
  return rv;
}

u32 SlotHashLookup(BlkTokenObjTag* pToken, u32 hashHandle, BlkSlotHashObjTag** ppObject) {
  if (!pToken || !ppObject) return kBadArgument;
  *ppObject = nullptr;
  if (SlotOfHandle(hashHandle) != pToken->u4SlotId || !MapOf(pToken))
    return SLOT_ERR_NO_HASH_OBJECT;
  // The key carries the handle in its first field, as the records do.
  BlkSlotHashObjTag key;
  key.u4Handle = hashHandle;
  void* found = nullptr;
  if (KvListFind(MapOf(pToken), &key, &found) != KV_OK || !found) return SLOT_ERR_NO_HASH_OBJECT;
  *ppObject = static_cast<BlkSlotHashObjTag*>(found);
  return KV_OK;
}

u32 SlotHashFind(u32 hashHandle, BlkTokenObjTag** ppToken, BlkSlotHashObjTag** ppObject) {
  if (!ppToken || !ppObject) return kBadArgument;
  *ppToken = nullptr;
  *ppObject = nullptr;
  const u32 slot = SlotOfHandle(hashHandle);
  if (slot < 1 || slot > KV_DEV_SLOT_COUNT) return SLOT_ERR_NO_HASH_OBJECT;
  const u32 rv = SlotTokenGet(slot, ppToken);
  if (rv != KV_OK) return rv;
  return SlotHashLookup(*ppToken, hashHandle, ppObject);
}

u32 SlotHashInit(u32 slot, u32 hashId, u32* hashHandle) {
  if (!hashHandle) return kBadArgument;
  const kvslot::SlotTaken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  KvList* map = MapOf(taken.Token());
  if (!map) return SLOT_ERR_NO_TOKEN;
  BlkSlotHashObjTag object;
  std::memset(&object, 0, sizeof object);
  u32 handle = 0;
  u32 rv = KvListNewHandle(map, &handle);
  if (rv != KV_OK) return rv;
  rv = KvHashInit(&object.hHash, nullptr, HostHashId(hashId));
  if (rv == KV_OK && TokenHashes(hashId)) {
    u32 tokenHandle = 0;
    rv = taken.Call<KV_COS(CosHashInit)>(slot, hashId, &tokenHandle);
  }
  if (rv == KV_OK) rv = KvArrayInit(&object.pData);
  if (rv == KV_OK) {
    object.u4Handle = (slot << kSlotShift) | (handle & kHandleMask);
    object.u4HashId = hashId;
    // The map stores its copy without the context and the data copy, and
    // takes them over once the copy stands: a map that fails to store frees
    // its copy, which then owns nothing of ours.
    BlkSlotHashObjTag record;
    std::memcpy(&record, &object, sizeof record);
    record.hHash = nullptr;
    record.pData = nullptr;
    rv = KvListPushBack(map, &record);
    BlkSlotHashObjTag* stored = nullptr;
    if (rv == KV_OK && SlotHashLookup(taken.Token(), object.u4Handle, &stored) != KV_OK) {
      (void)KvListRemove(map, &record);
      rv = SLOT_ERR_NO_HASH_OBJECT;
    }
    if (rv == KV_OK) {
      stored->hHash = object.hHash;
      stored->pData = object.pData;
      *hashHandle = object.u4Handle;
      return KV_OK;
    }
  }
  DropDataCopy(&object);
  if (object.hHash) KvHashRelease(object.hHash);
  return rv;
}

u32 SlotHashData(u32 hashHandle, const u8* data, u32 length, u32 final) {
  const HashTaken taken(hashHandle);
  if (taken.Result() != KV_OK) return taken.Result();
  BlkSlotHashObjTag* object = taken.Object();
  if (object->u4Finished) return SLOT_ERR_HASH_FINISHED;
  if (length != 0 && !data) return kBadArgument;
  const bool onToken = TokenHashes(object->u4HashId);
  if (length != 0) {
    const u32 rv = onToken ? SlotHashUpdateOnToken(taken.Token(), object, data, length, 0)
                           : KvHashUpdate(object->hHash, data, length);
    if (rv != KV_OK) return rv;
    if (object->pData && KvArrayAppend(object->pData, data, length) != KV_OK) DropDataCopy(object);
    ForgetDescriptor(object);
  }
  if (!final) return KV_OK;
  if (!onToken) {
    const u32 rv = KvHashFinal(object->hHash, object->au1Value);
    if (rv != KV_OK) return rv;
  } else if (!object->u4TokenFinal) {
    const u32 rv = SlotHashUpdateOnToken(taken.Token(), object, nullptr, 0, 1);
    if (rv != KV_OK) return rv;
  }
  object->u4Finished = 1;
  return KV_OK;
}

u32 SlotHashGetValue(u32 hashHandle, u8* value, u32* length) {
  if (!length) return kBadArgument;
  const HashTaken taken(hashHandle);
  if (taken.Result() != KV_OK) return taken.Result();
  BlkSlotHashObjTag* object = taken.Object();
  u32 size = 0;
  u32 rv = KvHashGetInfo(object->hHash, nullptr, nullptr, &size);
  if (rv != KV_OK) return rv;
  if (size > sizeof object->au1Value) return kBadArgument;
  if (!value) {
    *length = size;
    return KV_OK;
  }
  if (*length < size) {
    *length = size;
    return SLOT_ERR_HASH_SHORT_BUFFER;
  }
  if (!object->u4Finished) {
    u32 capacity = sizeof object->au1Value;
    rv = KvHashGetMidValue(object->hHash, object->au1Value, &capacity);
    if (rv != KV_OK) return rv;
  }
  std::memcpy(value, object->au1Value, size);
  *length = size;
  return KV_OK;
}

u32 SlotHashSetValue(u32 hashHandle, const u32* value) {
  if (!value) return kBadArgument;
  const HashTaken taken(hashHandle);
  if (taken.Result() != KV_OK) return taken.Result();
  BlkSlotHashObjTag* object = taken.Object();
  const u8* bytes = reinterpret_cast<const u8*>(value);
  u32 size = 0;
  if (HostHashId(object->u4HashId) == KV_HASH_RAW_DATA) {
    std::memcpy(&size, bytes, sizeof size);
    if (size > sizeof object->au1Value) return kBadArgument;
    bytes += sizeof size;
    const u32 rv = KvHashSetMidValue(object->hHash, bytes, size);
    if (rv != KV_OK) return rv;
  } else {
    const u32 rv = KvHashGetInfo(object->hHash, nullptr, nullptr, &size);
    if (rv != KV_OK) return rv;
    if (size > sizeof object->au1Value) return kBadArgument;
  }
  std::memcpy(object->au1Value, bytes, size);
  object->u4Finished = 1;
  DropDataCopy(object);
  // A descriptor of the dropped data, or a preparation of the former value,
  // would no longer describe what is signed.
  ForgetDescriptor(object);
  return KV_OK;
}

u32 SlotHashGetDataType(u32 hashHandle, u32* dataType) {
  if (!dataType) return kBadArgument;
  const HashTaken taken(hashHandle);
  if (taken.Result() != KV_OK) return taken.Result();
  BlkSlotHashObjTag* object = taken.Object();
  const u32 slot = taken.Token()->u4SlotId;
  BlkDevSettingsTag* settings = nullptr;
  u32 rv = SlotGetDevSettings(slot, &settings);
  if (rv != KV_OK) return rv;
  rv = SlotBuildSignDisplay(slot, object);
  if (rv != KV_OK) return rv;
  const u32 plainWord = settings->au4Word[SLOT_SETTINGS_PLAIN_SIGN_WORD];
  *dataType = (plainWord & 1u) ? SLOT_SIGN_DATA_PLAIN : object->stDesc.u4DataType;
  return KV_OK;
}

u32 SlotHashRelease(u32 hashHandle) {
  const HashTaken taken(hashHandle);
  if (taken.Result() != KV_OK) return taken.Result();
  BlkSlotHashObjTag key;
  key.u4Handle = hashHandle;
  return KvListRemove(MapOf(taken.Token()), &key);
}

u32 SlotHashSizes(u32 hashId, u32* pBlockSize, u32* pStateSize, u32* pDigestSize) {
  struct Sizes {
    u32 hashId;
    u32 block;
    u32 state;
    u32 digest;
  };
  static constexpr Sizes kSizes[] = {
      {KV_HASH_MD5, 64, 16, 16},     {KV_HASH_SHA1, 64, 20, 20},   {KV_HASH_SHA256, 64, 32, 32},
      {KV_HASH_SHA384, 128, 64, 48}, {KV_HASH_SHA512, 128, 64, 64}, {KV_HASH_SM3, 64, 32, 32},
      {KV_HASH_MD5_SHA1, 64, 36, 36},
  };
  for (const Sizes& sizes : kSizes) {
    if (sizes.hashId != hashId) continue;
    if (pBlockSize) *pBlockSize = sizes.block;
    if (pStateSize) *pStateSize = sizes.state;
    if (pDigestSize) *pDigestSize = sizes.digest;
    return KV_OK;
  }
  return SLOT_HASH_UNKNOWN_ID;
}

u32 SlotHashZa(void* hHash, const u8* id, u32 idLen, const BlkAsymKeyTag* pKey) {
  if (!hHash || !pKey || (!id && idLen != 0)) return kBadArgument;
  u32 algId = 0;
  if (KvHashGetAlgId(hHash, &algId) != KV_OK || algId != KV_HASH_SM3) return kBadArgument;
  char signer[SLOT_SIGN_ID_SIZE + 1] = {};
  if (idLen) std::memcpy(signer, id, std::min(idLen, SLOT_SIGN_ID_SIZE));
  u8 za[kZaSize];
  const u32 rv = KvSm2GetZa(signer, pKey->key.sm2.x, pKey->key.sm2.y, za);
  if (rv != KV_OK) return rv;
  return KvHashUpdate(hHash, za, sizeof za);
}

u32 SlotHashPrepareSign(u32 slotId, BlkSlotHashObjTag* pObject, const BlkAsymKeyTag* pKey,
                        u32 usage, u32 tokenParses) {
  if (!pObject) return kBadArgument;
  if (SlotOfHandle(pObject->u4Handle) != slotId) return SLOT_ERR_NO_HASH_OBJECT;
  if (!pObject->u4Finished) return SLOT_ERR_HASH_NOT_READY;
  if (pObject->u4Prepared) return KV_OK;
  u32 rv = SlotBuildSignDisplay(slotId, pObject);
  if (rv != KV_OK) return rv;
  // Worked on a copy: a failure leaves the object's descriptor as it was.
  BlkSlotSignDescTag desc;
  std::memcpy(&desc, &pObject->stDesc, sizeof desc);
  if (!(usage & kUsageShowData)) {
    MakePlain(&desc);
  } else if (tokenParses == 0 && OneDerSequence(desc.pu1Data, desc.u4DataLen)) {
    MakePlain(&desc);
  } else if (desc.u4DataType == SLOT_SIGN_DATA_TOKEN_ONLY) {
    return SLOT_ERR_HASH_NOT_READY;
  }
  u32 block = 0;
  u32 size = 0;
  rv = KvHashGetInfo(pObject->hHash, &block, nullptr, &size);
  if (rv != KV_OK) return rv;
  if (size > sizeof desc.au1Digest || block == 0) return kBadArgument;
  const bool sm2 = pKey && pKey->u4AlgId == KV_ASYM_SM2;
  const u32 za = sm2 && desc.u4Za == 1 ? kZaSize : 0;
  const u32 host = std::min(desc.u4HostPart, desc.u4DataLen);
  Context fresh;
  if (desc.pu1Data && desc.u4DataLen && host < desc.u4DataLen) {
    // The token sees the end of the data: the host hashes whole blocks only.
    const u32 whole = (za + host) / block * block;
    if (block > za + host || whole < za) {
      desc.u4Processed = SLOT_SIGN_WHOLE_DIGEST;
      desc.u4HostPart = 0;
    } else {
      rv = fresh.Init(desc.u4HashId);
      if (rv == KV_OK && za)
        rv = SlotHashZa(fresh.Get(), desc.au1SignerId, desc.u4SignerIdLen, pKey);
      const u32 hashed = whole - za;
      if (rv == KV_OK) rv = KvHashUpdate(fresh.Get(), desc.pu1Data, hashed);
      u32 mid = 0;
      if (rv == KV_OK) rv = KvHashGetInfo(fresh.Get(), nullptr, &mid, &size);
      if (rv == KV_OK && (mid > sizeof desc.au1Digest || size > sizeof desc.au1Digest))
        rv = kBadArgument;
      if (rv == KV_OK) rv = KvHashGetMidValue(fresh.Get(), desc.au1Digest, nullptr);
      if (rv != KV_OK) return rv;
      desc.u4DigestLen = size;
      desc.u4Processed = whole;
      desc.pu1Data += hashed;
      desc.u4DataLen -= hashed;
      desc.u4HostPart = host - hashed;
    }
  } else {
    if (za) {
      rv = fresh.Init(desc.u4HashId);
      if (rv == KV_OK) rv = SlotHashZa(fresh.Get(), desc.au1SignerId, desc.u4SignerIdLen, pKey);
      if (rv == KV_OK && desc.u4DataLen)
        rv = KvHashUpdate(fresh.Get(), desc.pu1Data, desc.u4DataLen);
      if (rv == KV_OK) rv = KvHashGetInfo(fresh.Get(), nullptr, nullptr, &size);
      if (rv == KV_OK && size > sizeof desc.au1Digest) rv = kBadArgument;
      if (rv == KV_OK) rv = KvHashFinal(fresh.Get(), desc.au1Digest);
      if (rv != KV_OK) return rv;
    } else {
      std::memcpy(desc.au1Digest, pObject->au1Value, size);
    }
    desc.u4DigestLen = size;
    desc.u4DataType = SLOT_SIGN_DATA_PLAIN;
    desc.u4HashId = pObject->u4HashId;
    desc.u4Charset = SLOT_SIGN_NO_CHARSET;
    desc.u4Processed = SLOT_SIGN_WHOLE_DIGEST;
    desc.u4Za = 0;
    std::memset(desc.au1SignerId, 0, sizeof desc.au1SignerId);
    desc.u4SignerIdLen = 0;
    desc.pu1Data = nullptr;
    desc.u4DataLen = 0;
    desc.u4HostPart = 0;
    desc.szText[0] = '\0';
  }
  std::memcpy(&pObject->stDesc, &desc, sizeof desc);
  pObject->u4Prepared = 1;
  return KV_OK;
}

}  // extern "C"
