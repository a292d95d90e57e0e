// BER headers, trees of nodes and their DER form (X.690), and the character
// conversions of the ASN.1 string types.
#include "KvBer.h"

#include <climits>
#include <cstring>

#include "KvCore.h"

namespace {

// Width of one character of the universal string types 0 to 30: 0 UTF-8,
// 1/2/4 octets per character, -1 not a character string.
const s32 gs_pu4Tag2nbyte[31] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0,  -1, -1, -1,
    -1, -1, 1,  1,  1,  -1, 1,  1,  1,  -1, 1,  -1, 4,  -1, 2};

// A two-octet tag keeps its first octet in the high byte, so the constructed bit 0x20 moves to
// 0x2000: 0x30 and 0x7F21 are constructed, 0x5F37 is primitive.
bool TagIsConstructed(u16 tag) { return tag < 256 ? (tag & 0x20) != 0 : (tag & 0x2000) != 0; }

// Frees a buffer after wiping it: trees carry private keys (PKCS#1, PKCS#8).
void FreeWiped(u8** buffer, u32 len) {
  // len must be the length the buffer was stored with, or part of the content would escape the
  // wipe.
  if (*buffer) KvMemSafeClear(*buffer, len);
  KvMemFree(reinterpret_cast<void**>(buffer));
}

// Sets only the tag fields. The length, value and links have to come zeroed from KvMemAlloc,
// because the header size is computed from length right away.
u32 NewNode(u16 tag, BlkBerTreeTag** node) {
  void* memory = nullptr;
  const u32 rv = KvMemAlloc(&memory, nullptr, sizeof(BlkBerTreeTag));
  if (rv != KV_OK) return rv;
  auto* fresh = static_cast<BlkBerTreeTag*>(memory);
  fresh->tag = tag;
  fresh->constructed = TagIsConstructed(tag) ? 1 : 0;
  KvBerCalcTagLenSize(fresh);
  *node = fresh;
  return KV_OK;
}

// 64 bits are needed because a header of up to 7 octets on top of a 32-bit length can pass 2^32.
u64 EncodedSize(const BlkBerTreeTag* node) {
  return static_cast<u64>(KvBerTreeGetHeadLen(node)) + node->length;
}

// Parses the element at data (within len octets) with its subtree. *consumed
// is the element's size as it stood in the input. A constructed node's length
// is the sum of its children in their shortest form, so the tree stays
// consistent even when the input used longer length fields than DER allows.
u32 ParseElement(const u8* data, u32 len, u32 depth, BlkBerTreeTag** out, u32* consumed) {
  BlkBerItemTag header{};
  u32 rv = KvBerParse(data, len, &header);
  if (rv != KV_OK) return rv;
  const u32 size = header.headerLen + header.length;  // KvBerParse checked it fits len
  const u8* content = data + header.headerLen;
  BlkBerTreeTag* node = nullptr;
  // Leaves return before the depth check, so a primitive element may sit at KV_BER_MAX_DEPTH while
  // a constructed one there is refused. The limit bounds the recursion.
  if (!header.constructed) {
    rv = KvBerTreeNew(header.tag, header.length, content, &node);
    if (rv != KV_OK) return rv;
    *out = node;
    *consumed = size;
    return KV_OK;
  }
  if (depth >= KV_BER_MAX_DEPTH) return KV_ERR_FAILED;
  rv = NewNode(header.tag, &node);
  if (rv != KV_OK) return rv;
  // Each child is appended in constant time: a wide SEQUENCE parses in time
  // linear in its children. The node's length grows with each child and
  // never passes the input's content length.
  kvber::ChildAppender children(node);
  u32 offset = 0;
  // Every element takes at least two octets, so offset always advances. Empty content yields a
  // node without children.
  while (offset < header.length) {
    BlkBerTreeTag* child = nullptr;
    u32 used = 0;
    rv = ParseElement(content + offset, header.length - offset, depth + 1, &child, &used);
    if (rv == KV_OK) rv = children.Add(child);
    if (rv != KV_OK) {
      // A failed child is never linked: it is null if parsing failed, and Add checks before it
      // links. It must therefore be freed apart from node, whose own free covers the earlier
      // children.
      KvBerTreeFree(child);
      KvBerTreeFree(node);
      return rv;
    }
    offset += used;
  }
  *out = node;
  *consumed = size;
  return KV_OK;
}

// Writes node as DER into exactly room octets; refuses a tree whose stored
// lengths disagree with its children instead of leaving octets unwritten.
u32 WriteNode(const BlkBerTreeTag* node, u8* out, u32 room, u32* written) {
  const u64 size = EncodedSize(node);
  // Checked before the first write, so a child whose length exceeds what its parent has left
  // cannot run past the buffer.
  if (size > room) return KV_ERR_FAILED;
  u32 pos = KvBerEncodeTag(node->tag, out);
  pos += KvBerEncodeLen(node->length, out + pos);
  if (!node->children) {  // a constructed node may carry ready-made content
    if (node->length && !node->value) return KV_ERR_FAILED;
    if (node->length) std::memcpy(out + pos, node->value, node->length);
    *written = static_cast<u32>(size);
    return KV_OK;
  }
  const u32 end = static_cast<u32>(size);
  for (const BlkBerTreeTag* child = node->children; child; child = child->next) {
    u32 used = 0;
    const u32 rv = WriteNode(child, out + pos, end - pos, &used);
    if (rv != KV_OK) return rv;
    pos += used;
  }
  // Catches a parent that claims more than its children fill: with a length of 5 and a single
  // 3-octet child, pos stops at 5 while end is 7.
  if (pos != end) return KV_ERR_FAILED;
  *written = end;
  return KV_OK;
}

// Reads the character with its most significant octet first; the wide output callbacks write the
// opposite order.
u32 ValueFromUnits(const u8* p, int width) {
  u32 value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | p[i];
  return value;
}

// Reads one RFC 2279 sequence; returns its size, or 0 when malformed.
int GetUtf8(const u8* p, int len, u32* value) {
  struct Row {
    u8 mask, lead;
    int size;
    u32 lowest;
  };
  static const Row rows[] = {{0x80, 0x00, 1, 0},        {0xE0, 0xC0, 2, 0x80},
                             {0xF0, 0xE0, 3, 0x800},    {0xF8, 0xF0, 4, 0x10000},
                             {0xFC, 0xF8, 5, 0x200000}, {0xFE, 0xFC, 6, 0x4000000}};
  // C3 A9 matches the second row: 0xC3 leaves 3, and 3 << 6 | 0x29 gives 0xE9. A stray
  // continuation octet (0x80 to 0xBF) and the leads 0xFE and 0xFF match no row and count as
  // malformed. The caller guarantees at least one octet.
  for (const Row& row : rows) {
    if ((p[0] & row.mask) != row.lead) continue;
    if (row.size > len) return 0;
    u32 v = p[0] & static_cast<u8>(~row.mask);
    for (int i = 1; i < row.size; ++i) {
      if ((p[i] & 0xC0) != 0x80) return 0;
      v = (v << 6) | (p[i] & 0x3F);
    }
    if (v < row.lowest) return 0;  // overlong form
    *value = v;
    return row.size;
  }
  return 0;
}

int InputForm(s32 width) { return width == 0 ? 0 : width; }

}  // namespace

namespace kvber {

// Returns 1 when the input is used up, -1 on a malformed or cut-off character, or the callback's
// own result once that is 0 or less. Characters before the stop have already been passed to the
// callback. Empty input returns 1 without touching p, which may then be null.
int traverse_string(const u8* p, int len, int inForm, StringCallback callback, void* arg) {
  while (len > 0) {
    u32 value = 0;
    int step = 0;
    if (inForm == 1 || inForm == 2 || inForm == 4) {
      step = inForm;
      if (step > len) return -1;
      value = ValueFromUnits(p, step);
    } else {
      step = GetUtf8(p, len, &value);
      if (step == 0) return -1;
    }
    const int rv = callback(value, arg);
    if (rv <= 0) return rv;
    p += step;
    len -= step;
  }
  return 1;
}

// The walk to the last child happens once, which makes each Add constant in time. Nothing else may
// change the child list while the appender is in use, or last_ goes stale.
ChildAppender::ChildAppender(BlkBerTreeTag* parent) : parent_(parent) {
  if (!parent) return;
  for (BlkBerTreeTag* c = parent->children; c; c = c->next) last_ = c;
}

// On success the parent's tree owns the child; on failure nothing has changed and the caller still
// does. Only the direct parent's length grows, so trees are built from the leaves up: adding to a
// node that already hangs in a tree leaves its ancestors' lengths behind, and WriteNode then
// refuses the tree.
u32 ChildAppender::Add(BlkBerTreeTag* child) {
  if (!parent_ || !child || !parent_->constructed) return KV_ERR_BAD_ARGUMENT;
  const u64 grown = parent_->length + EncodedSize(child);
  if (grown > 0xFFFFFFFFu) return KV_ERR_FAILED;
  child->parent = parent_;
  // A node taken from another list must not drag its old siblings along.
  child->next = nullptr;
  if (last_)
    last_->next = child;
  else
    parent_->children = child;
  last_ = child;
  parent_->length = static_cast<u32>(grown);
  KvBerCalcTagLenSize(parent_);
  return KV_OK;
}

// A null out only counts. 0x20AC needs three octets: the loop fills AC and 82 from the end, 2
// remains, and the lead becomes E2.
u32 PutUtf8(u32 value, u8* out) {
  static const u32 limits[] = {0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  static const u8 leads[] = {0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  u32 size = 1;
  while (size < 6 && value >= limits[size - 1]) ++size;
  if (out) {
    for (u32 i = size - 1; i > 0; --i) {
      out[i] = static_cast<u8>(0x80 | (value & 0x3F));
      value >>= 6;
    }
    out[0] = static_cast<u8>(leads[size - 1] | value);
  }
  return size;
}

int in_utf8(u32, void* arg) {
  ++*static_cast<u32*>(arg);
  return 1;
}

// The octet count is kept in 64 bits: six output octets per input character
// could pass 2^32 on a huge input.
int out_utf8(u32 value, void* arg) {
  *static_cast<u64*>(arg) += PutUtf8(value, nullptr);
  return 1;
}

// Writes the low octet first, so U+20AC becomes AC 20. p refers to the caller's cursor, which is
// how the position survives from one callback to the next.
int cpy_bmp(u32 value, void* arg) {
  u8*& p = *static_cast<u8**>(arg);
  p[0] = static_cast<u8>(value);
  p[1] = static_cast<u8>(value >> 8);
  p += 2;
  return 1;
}

int cpy_univ(u32 value, void* arg) {
  u8*& p = *static_cast<u8**>(arg);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (8 * i));
  p += 4;
  return 1;
}

int cpy_utf8(u32 value, void* arg) {
  u8*& p = *static_cast<u8**>(arg);
  p += PutUtf8(value, p);
  return 1;
}

}  // namespace kvber

extern "C" {

// Fills item only on success and never touches item->value. For 30 82 01 00 the length field has n
// = 2 octets, so headerLen is 4 and length 256, and the input must hold at least 260 octets.
u32 KvBerParse(const u8* data, u32 len, BlkBerItemTag* item) {
  if (!data || !item) return KV_ERR_FAILED;
  if (len < 2) return KV_ERR_FAILED;
  const u32 tagOctets = (data[0] & 0x1F) == 0x1F ? 2u : 1u;
  if (len < tagOctets + 1) return KV_ERR_FAILED;
  const u16 tag = tagOctets == 2 ? static_cast<u16>(data[0] << 8 | data[1]) : data[0];
  const u8 first = data[tagOctets];
  u32 headerLen = tagOctets + 1;
  u32 length = 0;
  if (first > 0x80) {
    const u32 n = first & 0x7Fu;
    headerLen += n;
    if (len < headerLen) return KV_ERR_FAILED;
    // Leading zeros carry no value, so 84 00 00 01 00 still reads as 256; only the remaining
    // octets must fit in 32 bits.
    u32 i = tagOctets + 1;
    while (i < headerLen && data[i] == 0) ++i;
    if (headerLen - i > 4) return KV_ERR_FAILED;
    for (; i < headerLen; ++i) length = length << 8 | data[i];
  } else if (first < 0x80) {
    length = first;
  }  // 0x80, the indefinite form, reads as no content
  // The sum is taken in 64 bits, since a length near 2^32 would otherwise wrap and pass the check.
  if (static_cast<u64>(headerLen) + length > len) return KV_ERR_FAILED;
  item->tag = tag;
  item->length = length;
  // At most 2 + 1 + 127 = 130, so the cast to u8 loses nothing.
  item->headerLen = static_cast<u8>(headerLen);
  item->constructed = (data[0] & 0x20) ? 1 : 0;
  return KV_OK;
}

// With null data the result is a blank item. Otherwise the content gets a buffer of its own, which
// KvBerFree releases, and *item is set only on success.
u32 KvBerNew(const u8* data, u32 len, BlkBerItemTag** item) {
  if (!item) return KV_ERR_BAD_ARGUMENT;
  void* memory = nullptr;
  u32 rv = KvMemAlloc(&memory, nullptr, sizeof(BlkBerItemTag));
  if (rv != KV_OK) return rv;
  auto* fresh = static_cast<BlkBerItemTag*>(memory);
  if (data) {
    rv = KvBerParse(data, len, fresh);
    if (rv == KV_OK && fresh->length)
      rv = KvMemAlloc(reinterpret_cast<void**>(&fresh->value), data + fresh->headerLen,
                      fresh->length);
    if (rv != KV_OK) {
      KvBerFree(fresh);
      return rv;
    }
  }
  *item = fresh;
  return KV_OK;
}

void KvBerFree(BlkBerItemTag* item) {
  if (!item) return;
  // The value goes first, because its pointer and length are lost once the item is wiped.
  FreeWiped(&item->value, item->length);
  KvMemSafeClear(item, sizeof *item);
  void* memory = item;
  KvMemFree(&memory);
}

u32 KvBerEncodeTag(u16 tag, u8* out) {
  if (tag < 256) {
    if (out) out[0] = static_cast<u8>(tag);
    return 1;
  }
  if (out) {
    out[0] = static_cast<u8>(tag >> 8);
    out[1] = static_cast<u8>(tag);
  }
  return 2;
}

// Uses the shortest form, as DER demands: 127 is 7F, 128 is 81 80 and 300 is 82 01 2C. A null out
// only returns the size.
u32 KvBerEncodeLen(u32 len, u8* out) {
  if (len < 0x80) {
    if (out) out[0] = static_cast<u8>(len);
    return 1;
  }
  // Stopping at 4 also keeps the shift below 32, where it would be undefined.
  u32 n = 1;
  while (n < 4 && (len >> (8 * n)) != 0) ++n;
  if (out) {
    out[0] = static_cast<u8>(0x80 | n);
    for (u32 i = 0; i < n; ++i) out[1 + i] = static_cast<u8>(len >> (8 * (n - 1 - i)));
  }
  return n + 1;
}

u32 KvBerTreeGetHeadLen(const BlkBerTreeTag* node) {
  if (!node) return 0;
  return KvBerEncodeTag(node->tag, nullptr) + KvBerEncodeLen(node->length, nullptr);
}

// Has to follow every change of length, or headerLen goes stale. EncodedSize and WriteNode do not
// rely on it and work the header size out again.
void KvBerCalcTagLenSize(BlkBerTreeTag* node) {
  if (node) node->headerLen = static_cast<u8>(KvBerTreeGetHeadLen(node));
}

// A constructed tag may be given ready-made content as value. Such a node must not get children as
// well: its length would count both, and WriteNode, which then writes only the children, would
// refuse it.
u32 KvBerTreeNew(u16 tag, u32 len, const u8* value, BlkBerTreeTag** node) {
  if (!node || (len && !value)) return KV_ERR_BAD_ARGUMENT;
  BlkBerTreeTag* fresh = nullptr;
  u32 rv = NewNode(tag, &fresh);
  if (rv != KV_OK) return rv;
  if (len) {
    rv = KvMemAlloc(reinterpret_cast<void**>(&fresh->value), value, len);
    if (rv != KV_OK) {
      KvBerTreeFree(fresh);
      return rv;
    }
    // Set only once the value exists, so that length never describes a missing buffer.
    fresh->length = len;
    KvBerCalcTagLenSize(fresh);
  }
  *node = fresh;
  return KV_OK;
}

// Frees the whole subtree, recursing by depth and not by siblings. The node is not unlinked from
// its own parent, so a node still hanging in a tree must not be passed here.
void KvBerTreeFree(BlkBerTreeTag* node) {
  if (!node) return;
  FreeWiped(&node->value, node->length);
  while (BlkBerTreeTag* child = node->children) {
    node->children = child->next;
    child->next = nullptr;
    child->parent = nullptr;
    KvBerTreeFree(child);
  }
  KvMemSafeClear(node, sizeof *node);
  void* memory = node;
  KvMemFree(&memory);
}

// Walks the existing children on every call; for long runs a single kvber::ChildAppender avoids
// that cost.
u32 KvBerTreeAddChild(BlkBerTreeTag* parent, BlkBerTreeTag* child) {
  if (!parent || !child || !parent->constructed) return KV_ERR_BAD_ARGUMENT;
  return kvber::ChildAppender(parent).Add(child);
}

// Takes over both nodes on success; on failure they stay with the caller, and only the new parent
// is freed. They must be two different nodes, since linking one twice would make its next point to
// itself.
u32 KvBerTreeMerge(u16 tag, BlkBerTreeTag* first, BlkBerTreeTag* second, BlkBerTreeTag** parent) {
  if (!first || !second || !parent) return KV_ERR_BAD_ARGUMENT;
  BlkBerTreeTag* node = nullptr;
  u32 rv = NewNode(tag, &node);
  if (rv != KV_OK) return rv;
  if (!node->constructed) {
    KvBerTreeFree(node);
    return KV_ERR_BAD_ARGUMENT;
  }
  // Checked before anything is linked. With the constructed test above, it rules out every failure
  // of the two calls below, whose results are therefore not read.
  if (EncodedSize(first) + EncodedSize(second) > 0xFFFFFFFFu) {
    KvBerTreeFree(node);
    return KV_ERR_FAILED;
  }
  KvBerTreeAddChild(node, first);
  KvBerTreeAddChild(node, second);
  *parent = node;
  return KV_OK;
}

// Called first with a null out to learn the size, then with a buffer. If the buffer is too small,
// *len keeps the caller's value.
u32 KvBerTreeFlat(const BlkBerTreeTag* node, u8* out, u32* len) {
  if (!node || !len) return KV_ERR_BAD_ARGUMENT;
  const u64 size = EncodedSize(node);
  if (size > 0xFFFFFFFFu) return KV_ERR_FAILED;
  if (!out) {
    *len = static_cast<u32>(size);
    return KV_OK;
  }
  if (*len < size) return KV_ERR_BUFFER_TOO_SMALL;
  u32 written = 0;
  // The room passed is the exact size and not the caller's capacity, so a successful write fills
  // precisely that many octets.
  const u32 rv = WriteNode(node, out, static_cast<u32>(size), &written);
  if (rv != KV_OK) return rv;
  *len = written;
  return KV_OK;
}

u32 KvBerTreeDeflat(const u8* data, u32 len, BlkBerTreeTag** tree) {
  if (!data || !tree) return KV_ERR_BAD_ARGUMENT;
  BlkBerItemTag header{};
  u32 rv = KvBerParse(data, len, &header);
  if (rv != KV_OK) return rv;
  // The outer element must span the whole input. 30 80 02 01 05 00 00 fails here: the indefinite
  // form reads as an empty element of 2 octets, not 7.
  if (header.headerLen + header.length != len) return KV_ERR_FAILED;
  BlkBerTreeTag* node = nullptr;
  u32 consumed = 0;
  rv = ParseElement(data, len, 0, &node, &consumed);
  if (rv != KV_OK) return rv;
  *tree = node;
  return KV_OK;
}

// On entry *count is the capacity of children, on return the real number. With a null children it
// only counts. The pointers still belong to the tree.
u32 KvBerTreeGetChildren(const BlkBerTreeTag* node, BlkBerTreeTag** children, u32* count) {
  if (!node || !count) return KV_ERR_BAD_ARGUMENT;
  u32 total = 0;
  for (BlkBerTreeTag* child = node->children; child; child = child->next) {
    if (children && total < *count) children[total] = child;
    ++total;
  }
  // The array already holds the first *count children at this point, and the caller learns the
  // size it needs.
  if (children && total > *count) {
    *count = total;
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  *count = total;
  return KV_OK;
}

// The caller frees the array but not the nodes in it. A node without children gives a null array
// and KV_OK.
u32 KvBerTreeGetChildrenEx(const BlkBerTreeTag* node, BlkBerTreeTag*** children, u32* count) {
  if (!node || !children || !count) return KV_ERR_BAD_ARGUMENT;
  u32 total = 0;
  KvBerTreeGetChildren(node, nullptr, &total);
  *children = nullptr;
  *count = 0;
  if (total == 0) return KV_OK;
  void* memory = nullptr;
  const u32 rv = KvMemAlloc(&memory, nullptr, total * static_cast<u32>(sizeof(BlkBerTreeTag*)));
  if (rv != KV_OK) return rv;
  *children = static_cast<BlkBerTreeTag**>(memory);
  *count = total;
  return KvBerTreeGetChildren(node, *children, count);
}

// Returns 1 for equal and 0 for different, not a status code; two null pointers count as equal.
// Comparing tag and length first spares most of the recursion.
u32 KvBerTreeCompare(const BlkBerTreeTag* a, const BlkBerTreeTag* b) {
  if (!a || !b) return a == b ? 1u : 0u;
  if (a->tag != b->tag || a->length != b->length) return 0;
  if (!a->constructed) {
    if (b->constructed) return 0;
    if (a->length == 0) return 1;
    if (!a->value || !b->value) return a->value == b->value ? 1u : 0u;
    return std::memcmp(a->value, b->value, a->length) == 0 ? 1u : 0u;
  }
  const BlkBerTreeTag* x = a->children;
  const BlkBerTreeTag* y = b->children;
  for (; x && y; x = x->next, y = y->next)
    if (!KvBerTreeCompare(x, y)) return 0;
  return (!x && !y) ? 1u : 0u;
}

// Reads the content as unsigned, so 01 00 gives 256 and a single FF gives 255. Empty content gives
// 0.
u32 KvBerGetInteger(const BlkBerTreeTag* node, u32* value) {
  if (!node || !value || node->tag != 0x02) return KV_ERR_FAILED;
  if (!node->value || node->length == 0) {
    *value = 0;
    return KV_OK;
  }
  if (node->length > 4) return 0xFFFFFFFFu;
  u32 v = 0;
  for (u32 i = 0; i < node->length; ++i) v = v << 8 | node->value[i];
  *value = v;
  return KV_OK;
}

// *outLen counts characters for the wide forms and octets for UTF-8, terminator included. A
// BMPString 20 AC 00 41 needs 3 in form 2, which is 6 octets of buffer (AC 20 41 00 00 00), and 3
// + 1 + 1 = 5 in UTF-8.
u32 KvBerCopySTRING(const BlkBerTreeTag* node, u32 outForm, u8* out, u32* outLen) {
  if (!node || !outLen) return KV_ERR_BAD_ARGUMENT;
  if (node->tag >= 31) return KV_ERR_FAILED;
  const s32 width = gs_pu4Tag2nbyte[node->tag];
  if (width < 0) return KV_ERR_FAILED;
  const u32 len = node->value ? node->length : 0;
  if ((width == 2 && len % 2) || (width == 4 && len % 4)) return KV_ERR_FAILED;
  if (len > INT_MAX) return KV_ERR_FAILED;
  const int inForm = InputForm(width);
  const int inLen = static_cast<int>(len);
  u32 count = 0;
  if (width == 0) {
    // This pass also validates the UTF-8. Fixed widths were checked for whole characters above, so
    // the later passes over the same input cannot fail and their results are ignored.
    if (kvber::traverse_string(node->value, inLen, inForm, kvber::in_utf8, &count) <= 0)
      return KV_ERR_FAILED;
  } else {
    count = len / static_cast<u32>(width);
  }
  const bool wide = outForm == 2 || outForm == 4;
  u64 units = count;
  if (!wide) {
    units = 0;
    kvber::traverse_string(node->value, inLen, inForm, kvber::out_utf8, &units);
  }
  if (units + 1 > 0xFFFFFFFFu) return KV_ERR_FAILED;
  const u32 need = static_cast<u32>(units) + 1;
  if (!out) {
    *outLen = need;
    return KV_OK;
  }
  if (*outLen < need) {
    *outLen = need;
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  u8* cursor = out;
  const kvber::StringCallback copy =
      outForm == 2 ? kvber::cpy_bmp : outForm == 4 ? kvber::cpy_univ : kvber::cpy_utf8;
  kvber::traverse_string(node->value, inLen, inForm, copy, &cursor);
  // The terminator is as wide as one output character; the cursor stands just behind the last one
  // written.
  std::memset(cursor, 0, wide ? outForm : 1u);
  *outLen = need;
  return KV_OK;
}

}  // extern "C"
