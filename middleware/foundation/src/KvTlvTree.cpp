// TLV trees: parse, edit and serialize chains of nodes through a coder
// context. Invariants kept by the editing operations: a node with children
// has no value and its length is the encoded size of its child chain; a node
// with a value has no children and its value holds exactly length bytes.
#include "KvTlvTree.h"

#include <cstring>
#include <new>

#include "KvBer.h"
#include "KvCore.h"

namespace {

constexpr u32 kTagScratch = 16;
constexpr u32 kLenScratch = 256;
constexpr u8 kMaxTagBytes = 4;
constexpr u8 kMaxLenBytes = 8;

// ---- BER coders of the default context -------------------------------------

// One header: one- or two-byte tags (a first byte with its low five bits set
// takes one more byte), short lengths and the forms 0x81 to 0x84.
u32 BerParse(const u8* data, u32 size, u32* tag, u32* length, u32* constructed) {
  if (!data || size < 2 || !tag || !length || !constructed) return 0;
  u32 pos = 1;
  u32 t = data[0];
  if ((data[0] & 0x1F) == 0x1F) {
    if (size < 3) return 0;
    t = t * 256 + data[1];
    pos = 2;
  }
  const u8 first = data[pos++];
  u32 len = 0;
  if (first <= 0x80) {
    len = first & 0x7Fu;
  } else {
    const u32 count = first & 0x7Fu;
    if (count > 4 || size - pos < count) return 0;
    for (u32 i = 0; i < count; ++i) len = (len << 8) | data[pos++];
  }
  if (size - pos < len) return 0;
  *tag = t;
  *length = len;
  *constructed = (data[0] & 0x20) ? 1 : 0;
  return pos;
}

// The tag writer keeps the low 16 bits; lengths take the minimal DER forms,
// so that DER parsed with the default context is written back byte for byte.
u32 BerWriteTag(u32 tag, u8* out) { return KvBerEncodeTag(static_cast<u16>(tag), out); }

u32 BerWriteLen(u32 length, u8* out) { return KvBerEncodeLen(length, out); }

// ---- shared steps -----------------------------------------------------------

bool Complete(const KvTlvCtx* ctx) { return ctx && ctx->parse && ctx->writeTag && ctx->writeLen; }

// Runs a writer into its zeroed scratch buffer and copies the bytes out under
// a capacity; a null out only stores the count.
template <u32 Scratch, typename Writer>
u32 Encode(Writer writer, u32 value, u8* out, u8* capacity) {
  u8 scratch[Scratch] = {};
  const u32 n = writer(value, scratch);
  if (n > Scratch) return KV_ERR_BUFFER_TOO_SMALL;  // the coder broke its bound
  if (!out) {
    *capacity = static_cast<u8>(n);
    return KV_OK;
  }
  if (n > *capacity) {
    *capacity = static_cast<u8>(n);
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, scratch, n);
  *capacity = static_cast<u8>(n);
  return KV_OK;
}

u32 KvTlvUpdateHeaderLen(const KvTlvCtx* ctx, KvTlvNode* node) {
  const u32 tagBytes = ctx->writeTag(node->tag, nullptr);
  const u32 lenBytes = ctx->writeLen(node->length, nullptr);
  if (tagBytes > kTagScratch || lenBytes > kLenScratch || tagBytes + lenBytes > 0xFF)
    return KV_ERR_BUFFER_TOO_SMALL;
  node->headerLen = static_cast<u8>(tagBytes + lenBytes);
  return KV_OK;
}

// Encoded size of a chain; false when it does not fit 32 bits.
bool ChainSize(const KvTlvNode* first, u32* size) {
  u64 total = 0;
  for (const KvTlvNode* n = first; n; n = n->next) {
    total += static_cast<u64>(n->headerLen) + n->length;
    if (total > 0xFFFFFFFFu) return false;
  }
  *size = static_cast<u32>(total);
  return true;
}

u32 KvTlvUpdateLen(const KvTlvCtx* ctx, KvTlvNode* node) {
  if (node->child) {
    u32 size = 0;
    if (!ChainSize(node->child, &size)) return KV_ERR_FAILED;
    node->length = size;
  } else if (!node->value) {
    node->length = 0;
  } else {
    return KV_OK;  // a leaf keeps its value's length and header
  }
  return KvTlvUpdateHeaderLen(ctx, node);
}

u32 FixAncestors(const KvTlvCtx* ctx, KvTlvNode* from) {
  for (KvTlvNode* n = from; n; n = n->parent) {
    const u32 rv = KvTlvUpdateLen(ctx, n);
    if (rv != KV_OK) return rv;
  }
  return KV_OK;
}

void FreeValue(KvTlvNode* node) {
  u8* value = node->value;
  if (value) {
    KvMemSafeClear(value, node->length);
    delete[] value;
  }
  node->value = nullptr;
}

// A node that takes children becomes a container: its own value goes.
void BecomeContainer(KvTlvNode* node) { FreeValue(node); }

// A container whose last child left is empty.
void ChildrenGone(KvTlvNode* node) {
  FreeValue(node);
  node->length = 0;
}

u32 KvTlvFindPrev(const KvTlvNode* node, KvTlvNode** prev) {
  *prev = nullptr;
  const KvTlvNode* parent = node->parent;
  if (!parent || parent->child == node) return KV_OK;
  for (KvTlvNode* n = parent->child; n; n = n->next) {
    if (n->next == node) {
      *prev = n;
      return KV_OK;
    }
  }
  return KV_ERR_FAILED;
}

// A moved node takes its following siblings with it; none of them may be the
// new parent or one of its ancestors, nor the anchor whose chain receives
// them. A node at top level has no parent to find its predecessor by, so it
// must not already stand in the receiving chain.
bool WouldCycle(const KvTlvNode* node, const KvTlvNode* newParent, const KvTlvNode* anchor) {
  for (const KvTlvNode* n = node; n; n = n->next) {
    if (n == anchor) return true;
    for (const KvTlvNode* a = newParent; a; a = a->parent)
      if (a == n) return true;
  }
  if (!node->parent) {
    const KvTlvNode* start = anchor ? anchor : (newParent ? newParent->child : nullptr);
    for (const KvTlvNode* c = start; c; c = c->next)
      if (c == node) return true;
  }
  return false;
}

// Cuts the chain before the node: the node and its following siblings leave
// their former parent, whose lengths are fixed.
u32 Detach(const KvTlvCtx* ctx, KvTlvNode* node, KvTlvNode* prev) {
  KvTlvNode* oldParent = node->parent;
  if (!oldParent) return KV_OK;
  if (prev) {
    prev->next = nullptr;
  } else {
    oldParent->child = nullptr;
    ChildrenGone(oldParent);
  }
  return FixAncestors(ctx, oldParent);
}

void SetParent(KvTlvNode* first, KvTlvNode* parent) {
  for (KvTlvNode* n = first; n; n = n->next) n->parent = parent;
}

u32 PrepareMove(const KvTlvCtx* ctx, KvTlvNode* node, const KvTlvNode* newParent,
                const KvTlvNode* anchor) {
  KvTlvNode* prev = nullptr;
  u32 rv = KvTlvFindPrev(node, &prev);
  if (rv != KV_OK) return rv;
  if (WouldCycle(node, newParent, anchor)) return KV_ERR_BAD_ARGUMENT;
  return Detach(ctx, node, prev);
}

// ---- parse ------------------------------------------------------------------

KvTlvNode* NewNode() { return new (std::nothrow) KvTlvNode{}; }

u32 CopyValue(KvTlvNode* node, const u8* value) {
  if (node->length == 0) return KV_OK;
  node->value = new (std::nothrow) u8[node->length];
  if (!node->value) return KV_ERR_NO_MEMORY;
  std::memcpy(node->value, value, node->length);
  return KV_OK;
}

// One header at data; the value must lie inside size.
u32 ParseHeader(const KvTlvCtx* ctx, const u8* data, u32 size, KvTlvNode* node, u32* constructed) {
  u32 tag = 0, length = 0;
  *constructed = 0;
  const u32 headerLen = ctx->parse(data, size, &tag, &length, constructed);
  if (headerLen == 0 || headerLen > 0xFF || headerLen > size || length > size - headerLen)
    return KV_ERR_FAILED;
  node->tag = tag;
  node->length = length;
  node->headerLen = static_cast<u8>(headerLen);
  return KV_OK;
}

// Siblings in a loop, children by recursion bounded by the nesting cap.
u32 ParseChain(const KvTlvCtx* ctx, const u8* data, u32 size, KvTlvNode* parent, u32 depth,
               KvTlvNode** out) {
  if (depth > KV_TLV_MAX_DEPTH) return KV_ERR_FAILED;
  KvTlvNode* first = nullptr;
  KvTlvNode* last = nullptr;
  u32 rv = KV_OK;
  for (u32 pos = 0; pos < size && rv == KV_OK;) {
    KvTlvNode* node = NewNode();
    if (!node) {
      rv = KV_ERR_NO_MEMORY;
      break;
    }
    node->parent = parent;
    if (last)
      last->next = node;
    else
      first = node;
    last = node;
    u32 constructed = 0;
    rv = ParseHeader(ctx, data + pos, size - pos, node, &constructed);
    if (rv != KV_OK) break;
    const u8* value = data + pos + node->headerLen;
    KvTlvNode* children = nullptr;
    if (constructed && node->length)
      rv = ParseChain(ctx, value, node->length, node, depth + 1, &children);
    else if (!constructed)
      rv = CopyValue(node, value);
    node->child = children;
    pos += node->headerLen + node->length;  // both lie inside size - pos
  }
  if (rv != KV_OK) {
    KvTlvNodeFree(&first);
    return rv;
  }
  *out = first;
  return KV_OK;
}

// ---- serialize -------------------------------------------------------------

u32 WriteChain(const KvTlvCtx* ctx, const KvTlvNode* first, u8* out, u32 capacity, u32* written) {
  u32 pos = 0;
  for (const KvTlvNode* n = first; n; n = n->next) {
    u8 tagBytes = kMaxTagBytes;
    u8 lenBytes = kMaxLenBytes;
    u8 tag[kMaxTagBytes];
    u8 len[kMaxLenBytes];
    u32 rv = Encode<kTagScratch>(ctx->writeTag, n->tag, tag, &tagBytes);
    if (rv == KV_OK) rv = Encode<kLenScratch>(ctx->writeLen, n->length, len, &lenBytes);
    if (rv != KV_OK) return rv;
    if (static_cast<u32>(tagBytes) + lenBytes > capacity - pos) return KV_ERR_BUFFER_TOO_SMALL;
    std::memcpy(out + pos, tag, tagBytes);
    std::memcpy(out + pos + tagBytes, len, lenBytes);
    pos += tagBytes + lenBytes;
    if (n->child) {
      u32 childBytes = 0;
      rv = WriteChain(ctx, n->child, out + pos, capacity - pos, &childBytes);
      if (rv != KV_OK) return rv;
      // A length field that disagrees with what follows would corrupt the output.
      if (childBytes != n->length) return KV_ERR_FAILED;
      pos += childBytes;
    } else {
      if (n->length > capacity - pos) return KV_ERR_BUFFER_TOO_SMALL;
      if (n->length && !n->value) return KV_ERR_FAILED;
      if (n->length) std::memcpy(out + pos, n->value, n->length);
      pos += n->length;
    }
  }
  *written = pos;
  return KV_OK;
}

u32 RemoveFromChain(const KvTlvCtx* ctx, KvTlvNode** chain, u32 tag) {
  KvTlvNode* parent = (*chain)->parent;
  KvTlvNode* prev = nullptr;
  if (KvTlvFindPrev(*chain, &prev) != KV_OK) return KV_ERR_FAILED;
  KvTlvNode* node = *chain;
  while (node) {
    KvTlvNode* next = node->next;
    if (node->tag != tag) {
      prev = node;
      node = next;
      continue;
    }
    if (prev)
      prev->next = next;
    else if (parent)
      parent->child = next;
    if (node == *chain) *chain = next;  // never leave the caller on a freed node
    node->next = nullptr;
    KvTlvNodeFree(&node);
    node = next;
  }
  if (!parent) return KV_OK;
  if (!parent->child) ChildrenGone(parent);
  return FixAncestors(ctx, parent);
}

}  // namespace

extern "C" {

u32 KvTlvCtxCreate(KvTlvParseFn parse, KvTlvWriteTagFn writeTag, KvTlvWriteLenFn writeLen,
                   KvTlvCtx** out) {
  if (!out) return KV_ERR_BAD_ARGUMENT;
  *out = nullptr;
  const bool none = !parse && !writeTag && !writeLen;
  const bool all = parse && writeTag && writeLen;
  if (!none && !all) return KV_ERR_BAD_ARGUMENT;
  KvTlvCtx* ctx = new (std::nothrow) KvTlvCtx{};
  if (!ctx) return KV_ERR_NO_MEMORY;
  ctx->parse = all ? parse : BerParse;
  ctx->writeTag = all ? writeTag : BerWriteTag;
  ctx->writeLen = all ? writeLen : BerWriteLen;
  *out = ctx;
  return KV_OK;
}

u32 KvTlvCtxFree(KvTlvCtx* ctx) {
  if (!ctx) return KV_ERR_BAD_ARGUMENT;
  *ctx = KvTlvCtx{};
  delete ctx;
  return KV_OK;
}

u32 KvTlvNodeNew(const KvTlvCtx* ctx, u32 tag, u32 length, const u8* value, KvTlvNode** out) {
  if (!Complete(ctx) || !out || (length && !value)) return KV_ERR_BAD_ARGUMENT;
  *out = nullptr;
  KvTlvNode* node = NewNode();
  if (!node) return KV_ERR_NO_MEMORY;
  node->tag = tag;
  node->length = length;
  u32 rv = CopyValue(node, value);
  if (rv == KV_OK) rv = KvTlvUpdateHeaderLen(ctx, node);
  if (rv != KV_OK) {
    KvTlvNodeFree(&node);
    return rv;
  }
  *out = node;
  return KV_OK;
}

// Without recursion: a child chain is spliced in before the node's following
// siblings, so neither long chains nor deep trees use the stack.
u32 KvTlvNodeFree(KvTlvNode** node) {
  if (!node) return KV_ERR_BAD_ARGUMENT;
  KvTlvNode* n = *node;
  *node = nullptr;
  while (n) {
    if (n->child) {
      KvTlvNode* last = n->child;
      while (last->next) last = last->next;
      last->next = n->next;
      n->next = n->child;
      n->child = nullptr;
    }
    KvTlvNode* next = n->next;
    FreeValue(n);
    KvMemSafeClear(n, sizeof *n);
    delete n;
    n = next;
  }
  return KV_OK;
}

u32 KvTlvParse(const KvTlvCtx* ctx, const u8* data, u32 size, KvTlvNode** out) {
  if (!ctx || !ctx->parse || !data || !out) return KV_ERR_BAD_ARGUMENT;
  if (size == 0) return KV_ERR_FAILED;
  return ParseChain(ctx, data, size, nullptr, 1, out);
}

u32 KvTlvParseOne(const KvTlvCtx* ctx, const u8* data, u32 size, KvTlvNode** out) {
  if (!ctx || !ctx->parse || !data || !out) return KV_ERR_BAD_ARGUMENT;
  if (size == 0) return KV_ERR_FAILED;
  KvTlvNode* node = NewNode();
  if (!node) return KV_ERR_NO_MEMORY;
  u32 constructed = 0;
  u32 rv = ParseHeader(ctx, data, size, node, &constructed);
  if (rv == KV_OK) rv = CopyValue(node, data + node->headerLen);
  if (rv != KV_OK) {
    KvTlvNodeFree(&node);
    return rv;
  }
  *out = node;
  return KV_OK;
}

u32 KvTlvSerialize(const KvTlvCtx* ctx, const KvTlvNode* first, u8* out, u32* outLen) {
  if (!ctx || !ctx->writeTag || !ctx->writeLen || !first || !outLen) return KV_ERR_BAD_ARGUMENT;
  u32 total = 0;
  if (!ChainSize(first, &total)) return KV_ERR_FAILED;
  if (total == 0 || !out) {
    *outLen = total;
    return KV_OK;
  }
  if (*outLen < total) return KV_ERR_BUFFER_TOO_SMALL;
  u32 written = 0;
  const u32 rv = WriteChain(ctx, first, out, *outLen, &written);
  if (rv != KV_OK) return rv;
  *outLen = written;
  return KV_OK;
}

u32 KvTlvAddChild(const KvTlvCtx* ctx, KvTlvNode* parent, KvTlvNode* node) {
  if (!Complete(ctx) || !parent || !node) return KV_ERR_BAD_ARGUMENT;
  u32 rv = PrepareMove(ctx, node, parent, nullptr);
  if (rv != KV_OK) return rv;
  SetParent(node, parent);
  if (!parent->child) {
    BecomeContainer(parent);
    parent->child = node;
  } else {
    KvTlvNode* last = parent->child;
    while (last->next) last = last->next;
    last->next = node;
  }
  return FixAncestors(ctx, parent);
}

u32 KvTlvAppend(const KvTlvCtx* ctx, KvTlvNode* chain, KvTlvNode* node) {
  if (!Complete(ctx) || !chain || !node) return KV_ERR_BAD_ARGUMENT;
  u32 rv = PrepareMove(ctx, node, chain->parent, chain);
  if (rv != KV_OK) return rv;
  KvTlvNode* last = chain;
  while (last->next) last = last->next;
  last->next = node;
  SetParent(node, last->parent);
  return FixAncestors(ctx, last->parent);
}

u32 KvTlvRemoveTag(const KvTlvCtx* ctx, KvTlvNode** chain, u32 tag) {
  if (!Complete(ctx) || !chain || !*chain) return KV_ERR_BAD_ARGUMENT;
  return RemoveFromChain(ctx, chain, tag);
}

u32 KvTlvRemoveChildTag(const KvTlvCtx* ctx, KvTlvNode* node, u32 tag) {
  if (!Complete(ctx) || !node) return KV_ERR_BAD_ARGUMENT;
  if (!node->child) return KV_OK;
  KvTlvNode* chain = node->child;  // the parent's child pointer moves with it
  return RemoveFromChain(ctx, &chain, tag);
}

KvTlvNode* KvTlvFindTag(KvTlvNode* first, u32 tag) {
  for (KvTlvNode* n = first; n; n = n->next)
    if (n->tag == tag) return n;
  return nullptr;
}

KvTlvNode* KvTlvFindTagEx(KvTlvNode* first, u32 tag) { return KvTlvFindTag(first, tag); }

u32 KvTlvNodeEqual(const KvTlvNode* a, const KvTlvNode* b) {
  if (!a || !b || a->tag != b->tag || a->length != b->length) return 0;
  if (a->child) {
    if (!b->child) return 0;
    const KvTlvNode* x = a->child;
    const KvTlvNode* y = b->child;
    for (; x && y; x = x->next, y = y->next)
      if (!KvTlvNodeEqual(x, y)) return 0;
    return (!x && !y) ? 1 : 0;
  }
  if (b->child) return 0;
  if (a->length == 0) return 1;
  if (!a->value || !b->value) return 0;
  return std::memcmp(a->value, b->value, a->length) == 0 ? 1 : 0;
}

}  // extern "C"
