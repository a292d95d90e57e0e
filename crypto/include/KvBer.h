/* BER/DER tag-length-value layer: header reading, trees of nodes built leaf
 * first or parsed from DER, flattening back to DER, comparison, and the
 * conversion of the ASN.1 character-string types into UTF-8, UTF-16 or UTF-32. */
#ifndef KV_BER_H
#define KV_BER_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Nesting of constructed elements accepted by the tree parser; deeper input
 * is refused with 0xE0600003 so that crafted nesting cannot exhaust the stack. */
#define KV_BER_MAX_DEPTH 64u

/* One parsed header with an owned copy of its content. */
typedef struct BlkBerItemTag {
  u16 tag;         /* one-octet tag, or first octet * 256 + second octet */
  u32 length;      /* content length */
  u8* value;       /* owned copy of the content, or null */
  u8 headerLen;    /* octets of tag and length as they stood in the input */
  s32 constructed; /* 1 constructed, 0 primitive */
} BlkBerItemTag;

/* One tree node. A node owns its value and, through its first child and the
 * children's sibling chain, its whole subtree; next and parent do not own. */
typedef struct BlkBerTreeTag {
  u16 tag;
  u32 length;      /* for a constructed node: sum of the children's header length + length */
  u8* value;       /* content of a primitive node; none for a parsed constructed node */
  u8 headerLen;    /* tag octets + octets of the shortest DER length */
  s32 constructed;
  struct BlkBerTreeTag* next;
  struct BlkBerTreeTag* children;
  struct BlkBerTreeTag* parent;
} BlkBerTreeTag;

/* Headers and items. */
u32 KvBerParse(const u8* data, u32 len, BlkBerItemTag* item);
u32 KvBerNew(const u8* data, u32 len, BlkBerItemTag** item);
void KvBerFree(BlkBerItemTag* item);

/* Encoders: return the octet count, write when out is not null. */
u32 KvBerEncodeTag(u16 tag, u8* out);
u32 KvBerEncodeLen(u32 len, u8* out);
void KvBerCalcTagLenSize(BlkBerTreeTag* node);
u32 KvBerTreeGetHeadLen(const BlkBerTreeTag* node);

/* Trees. */
u32 KvBerTreeNew(u16 tag, u32 len, const u8* value, BlkBerTreeTag** node);
void KvBerTreeFree(BlkBerTreeTag* node);
u32 KvBerTreeAddChild(BlkBerTreeTag* parent, BlkBerTreeTag* child);
u32 KvBerTreeMerge(u16 tag, BlkBerTreeTag* first, BlkBerTreeTag* second, BlkBerTreeTag** parent);
u32 KvBerTreeFlat(const BlkBerTreeTag* node, u8* out, u32* len);
u32 KvBerTreeDeflat(const u8* data, u32 len, BlkBerTreeTag** tree);
u32 KvBerTreeGetChildren(const BlkBerTreeTag* node, BlkBerTreeTag** children, u32* count);
u32 KvBerTreeGetChildrenEx(const BlkBerTreeTag* node, BlkBerTreeTag*** children, u32* count);
u32 KvBerTreeCompare(const BlkBerTreeTag* a, const BlkBerTreeTag* b);

/* Values. Both accept a BlkBerItemTag as well: the leading fields agree. */
u32 KvBerGetInteger(const BlkBerTreeTag* node, u32* value);
u32 KvBerCopySTRING(const BlkBerTreeTag* node, u32 outForm, u8* out, u32* outLen);

#ifdef __cplusplus
}

/* String walking behind KvBerCopySTRING. Input forms: 1 one octet, 2 and 4
 * big-endian units, anything else UTF-8 (RFC 2279, up to six octets). */
namespace kvber {
using StringCallback = int (*)(u32 value, void* arg);
int traverse_string(const u8* p, int len, int inForm, StringCallback callback, void* arg);
int in_utf8(u32 value, void* arg);
int out_utf8(u32 value, void* arg);
int cpy_bmp(u32 value, void* arg);
int cpy_univ(u32 value, void* arg);
int cpy_utf8(u32 value, void* arg);
/* Octets of the RFC 2279 form of value (1 to 6); writes them when out is set. */
u32 PutUtf8(u32 value, u8* out);

/* Appends children to one constructed node as KvBerTreeAddChild does, in
 * constant time each: the node has no last-child field, so KvBerTreeAddChild
 * walks the sibling chain, which makes a loop of n additions quadratic. The
 * appender finds the end once and keeps it; nothing else may change the
 * node's children while it is in use. */
class ChildAppender {
 public:
  explicit ChildAppender(BlkBerTreeTag* parent);
  u32 Add(BlkBerTreeTag* child);

 private:
  BlkBerTreeTag* parent_;
  BlkBerTreeTag* last_ = nullptr;
};
}  // namespace kvber
#endif

#endif
