// The content cache behind the token state: one TLV tree of application items
// holding certificate and object-data items, parsed with a fixed-width coder
// (u32 tag, u32 length, host order) and written back whole after each change.
#include "CosContentCache.h"

#include <cstring>
#include <utility>
#include <vector>

#include "KvCore.h"
#include "KvTlvTree.h"

namespace {

// ---- the cache's coder ------------------------------------------------------

// A header needs 8 bytes and its value must fit what follows it; anything
// else is malformed, which makes the whole parse fail.
u32 CacheReadHeader(const u8* data, u32 size, u32* tag, u32* length, u32* constructed) {
  if (!data || !tag || !length || !constructed || size < COS_CACHE_HEADER_SIZE) return 0;
  u32 t = 0, l = 0;
  std::memcpy(&t, data, sizeof t);
  std::memcpy(&l, data + sizeof t, sizeof l);
  if (l > size - COS_CACHE_HEADER_SIZE) return 0;
  *tag = t;
  *length = l;
  *constructed = (t & COS_CACHE_TAG_KIND_MASK) == COS_CACHE_TAG_CONSTRUCTED ? 1 : 0;
  return COS_CACHE_HEADER_SIZE;
}

// Tags and lengths alike: one u32 in host order.
u32 CacheWriteWord(u32 word, u8* out) {
  if (out) std::memcpy(out, &word, sizeof word);
  return sizeof word;
}

// ---- the area in the shared segment -----------------------------------------

// The length word and the data bytes the mapping really holds behind it.
struct Area {
  u8* lengthWord = nullptr;
  u8* data = nullptr;
  u32 capacity = 0;  // at most COS_CONTENT_CACHE_MAX
};

// The cache address was checked against the mapping when it was published;
// the data area is bounded by the mapping once more here, since a segment
// built by another process may be shorter than this build's.
bool FindArea(const BlkCosDeviceContextTag* pContext, Area* area) {
  if (!pContext || !pContext->pContentCache || !pContext->pState) return false;
  const u8* state = reinterpret_cast<const u8*>(pContext->pState);
  if (pContext->pContentCache < state) return false;
  const size_t offset = static_cast<size_t>(pContext->pContentCache - state);
  const size_t mapped = pContext->u4MappedSize;
  if (mapped < sizeof(u32) || offset > mapped - sizeof(u32)) return false;
  const size_t room = mapped - offset - sizeof(u32);
  area->lengthWord = pContext->pContentCache;
  area->data = pContext->pContentCache + sizeof(u32);
  area->capacity = static_cast<u32>(room < COS_CONTENT_CACHE_MAX ? room : COS_CONTENT_CACHE_MAX);
  return true;
}

u32 StoredLength(const Area& area) {
  u32 length = 0;
  std::memcpy(&length, area.lengthWord, sizeof length);
  return length;
}

void SetStoredLength(const Area& area, u32 length) {
  std::memcpy(area.lengthWord, &length, sizeof length);
}

// A local copy of cache bytes, wiped when it goes: object data may hold key
// material.
struct Scratch {
  std::vector<u8> bytes;
  explicit Scratch(std::vector<u8> from) : bytes(std::move(from)) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (!bytes.empty()) KvMemSafeClear(bytes.data(), static_cast<u32>(bytes.size()));
  }
};

// ---- one operation's tree ---------------------------------------------------

// The cache parsed from a snapshot of the stored bytes (other processes may
// write the segment; the parse reads each byte once, from this copy), edited,
// and written back by Store. The tree and the coder go with the object.
class CacheTree {
 public:
  CacheTree() = default;
  CacheTree(const CacheTree&) = delete;
  CacheTree& operator=(const CacheTree&) = delete;
  ~CacheTree() {
    KvTlvNodeFree(&root_);
    if (coder_) KvTlvCtxFree(coder_);
  }

  // False: no cache. Otherwise *rv is the parse result; a stored length
  // beyond the area is corrupt data as much as a header that runs past it.
  bool Load(const BlkCosDeviceContextTag* pContext, u32* rv) {
    if (!FindArea(pContext, &area_)) return false;
    *rv = KvTlvCtxCreate(CacheReadHeader, CacheWriteWord, CacheWriteWord, &coder_);
    if (*rv != KV_OK) return true;
    oldLength_ = StoredLength(area_);
    if (oldLength_ == 0) return true;
    if (oldLength_ > area_.capacity) {
      *rv = KV_ERR_FAILED;
      return true;
    }
    const Scratch snapshot(std::vector<u8>(area_.data, area_.data + oldLength_));
    *rv = KvTlvParse(coder_, snapshot.bytes.data(), oldLength_, &root_);
    return true;
  }

  KvTlvNode* App(u32 appId) { return KvTlvFindTag(root_, COS_CACHE_TAG_APP(appId)); }

  u32 Read(u32 appId, u32 tag, u8* pOut, u32* pLen) {
    KvTlvNode* app = App(appId);
    const KvTlvNode* item = app ? KvTlvFindTag(app->child, tag) : nullptr;
    if (!item || item->child) return COS_ERR_NOT_OPEN;
    return KvGetReturnData(item->value, item->length, pOut, pLen);
  }

  u32 Put(u32 appId, u32 tag, const u8* pValue, u32 valueLen) {
    KvTlvNode* item = nullptr;
    u32 rv = KvTlvNodeNew(coder_, tag, valueLen, pValue, &item);
    if (rv != KV_OK) return rv;
    KvTlvNode* app = App(appId);
    if (app) {
      rv = KvTlvRemoveChildTag(coder_, app, tag);
      if (rv == KV_OK) rv = KvTlvAddChild(coder_, app, item);
      if (rv != KV_OK) KvTlvNodeFree(&item);
      return rv;
    }
    rv = KvTlvNodeNew(coder_, COS_CACHE_TAG_APP(appId), 0, nullptr, &app);
    if (rv != KV_OK) {
      KvTlvNodeFree(&item);
      return rv;
    }
    rv = KvTlvAddChild(coder_, app, item);
    if (rv != KV_OK) {
      KvTlvNodeFree(&item);
      KvTlvNodeFree(&app);
      return rv;
    }
    if (!root_) {
      root_ = app;
      return KV_OK;
    }
    rv = KvTlvAppend(coder_, root_, app);
    if (rv != KV_OK) KvTlvNodeFree(&app);
    return rv;
  }

  // An application item is kept only while it has a child.
  u32 Drop(u32 appId, u32 tag) {
    KvTlvNode* app = App(appId);
    if (!app) return KV_OK;
    u32 rv = KvTlvRemoveChildTag(coder_, app, tag);
    if (rv == KV_OK && !app->child) rv = KvTlvRemoveTag(coder_, &root_, COS_CACHE_TAG_APP(appId));
    return rv;
  }

  u32 DropApp(u32 appId) {
    if (!root_) return KV_OK;
    return KvTlvRemoveTag(coder_, &root_, COS_CACHE_TAG_APP(appId));
  }

  // Writes the tree back. Data that would not fit the area (never more than
  // COS_CONTENT_CACHE_MAX bytes) leaves the cache as it was and *stored
  // false. Bytes of the old data beyond the new end are zeroed.
  u32 Store(bool* stored = nullptr) {
    if (stored) *stored = false;
    u32 size = 0;
    if (root_) {
      const u32 rv = KvTlvSerialize(coder_, root_, nullptr, &size);
      if (rv != KV_OK) return rv;
    }
    if (size > area_.capacity) return KV_OK;
    if (size) {
      Scratch out{std::vector<u8>(size)};
      u32 written = size;
      const u32 rv = KvTlvSerialize(coder_, root_, out.bytes.data(), &written);
      if (rv != KV_OK) return rv;
      if (written != size) return KV_ERR_FAILED;
      std::memcpy(area_.data, out.bytes.data(), size);
    }
    if (oldLength_ > size) std::memset(area_.data + size, 0, oldLength_ - size);
    SetStoredLength(area_, size);
    if (stored) *stored = true;
    return KV_OK;
  }

  bool Empty() const { return oldLength_ == 0; }

 private:
  Area area_;
  KvTlvCtx* coder_ = nullptr;
  KvTlvNode* root_ = nullptr;
  u32 oldLength_ = 0;
};

u32 ReadItem(BlkCosDeviceContextTag* pContext, u32 appId, u32 tag, u8* pOut, u32* pLen) {
  CacheTree tree;
  u32 rv = KV_OK;
  if (!tree.Load(pContext, &rv)) return COS_ERR_NOT_OPEN;
  if (!pLen) return COS_ERR_BAD_ARGUMENT;
  if (rv != KV_OK) return rv;
  if (tree.Empty()) return COS_ERR_NOT_OPEN;
  return tree.Read(appId, tag, pOut, pLen);
}

// A drop: nothing to do without a cache or with an empty one.
template <typename Change>
u32 DropFrom(BlkCosDeviceContextTag* pContext, Change change) {
  CacheTree tree;
  u32 rv = KV_OK;
  if (!tree.Load(pContext, &rv) || rv != KV_OK || tree.Empty()) return rv;
  rv = change(tree);
  return rv == KV_OK ? tree.Store() : rv;
}

u32 DropItem(BlkCosDeviceContextTag* pContext, u32 appId, u32 tag) {
  return DropFrom(pContext, [&](CacheTree& tree) { return tree.Drop(appId, tag); });
}

// A value that does not fit is not cached, and an older value of the same
// item goes with the refusal: readers then ask the token rather than being
// served what it replaced.
u32 PutItem(BlkCosDeviceContextTag* pContext, u32 appId, u32 tag, const u8* pValue,
            u32 valueLen) {
  if (!pValue || valueLen == 0) return KV_OK;
  // A value that alone exceeds the area can never be stored: no copy is made.
  if (valueLen > COS_CONTENT_CACHE_MAX) return DropItem(pContext, appId, tag);
  CacheTree tree;
  u32 rv = KV_OK;
  if (!tree.Load(pContext, &rv) || rv != KV_OK) return rv;
  rv = tree.Put(appId, tag, pValue, valueLen);
  bool stored = false;
  if (rv == KV_OK) rv = tree.Store(&stored);
  if (rv != KV_OK || stored) return rv;
  rv = tree.Drop(appId, tag);
  return rv == KV_OK ? tree.Store() : rv;
}

}  // namespace

extern "C" {

u32 CosCacheReadCert(BlkCosDeviceContextTag* pContext, u32 appId, u32 cntId, u32 keySpec,
                     u8* pOut, u32* pLen) {
  return ReadItem(pContext, appId, COS_CACHE_TAG_CERT(cntId, keySpec), pOut, pLen);
}

u32 CosCacheReadObject(BlkCosDeviceContextTag* pContext, u32 appId, u32 objectId, u32 subKey1,
                       u32 subKey2, u8* pOut, u32* pLen) {
  return ReadItem(pContext, appId, COS_CACHE_TAG_OBJECT(objectId, subKey1, subKey2), pOut, pLen);
}

u32 CosCachePutCert(BlkCosDeviceContextTag* pContext, u32 appId, u32 cntId, u32 keySpec,
                    const u8* pValue, u32 valueLen) {
  return PutItem(pContext, appId, COS_CACHE_TAG_CERT(cntId, keySpec), pValue, valueLen);
}

u32 CosCachePutObject(BlkCosDeviceContextTag* pContext, u32 appId, u32 objectId, u32 subKey1,
                      u32 subKey2, const u8* pValue, u32 valueLen) {
  return PutItem(pContext, appId, COS_CACHE_TAG_OBJECT(objectId, subKey1, subKey2), pValue,
                 valueLen);
}

u32 CosCacheDropCert(BlkCosDeviceContextTag* pContext, u32 appId, u32 cntId, u32 keySpec) {
  return DropItem(pContext, appId, COS_CACHE_TAG_CERT(cntId, keySpec));
}

u32 CosCacheDropObject(BlkCosDeviceContextTag* pContext, u32 appId, u32 objectId, u32 subKey1,
                       u32 subKey2) {
  return DropItem(pContext, appId, COS_CACHE_TAG_OBJECT(objectId, subKey1, subKey2));
}

u32 CosCacheDropApp(BlkCosDeviceContextTag* pContext, u32 appId) {
  return DropFrom(pContext, [&](CacheTree& tree) { return tree.DropApp(appId); });
}

u32 CosCacheClear(BlkCosDeviceContextTag* pContext) {
  Area area;
  if (!FindArea(pContext, &area)) return KV_OK;
  std::memset(area.data, 0, area.capacity);
  SetStoredLength(area, 0);
  return KV_OK;
}

}  // extern "C"
