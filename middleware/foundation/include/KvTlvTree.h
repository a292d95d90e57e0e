/* TLV trees: tag-length-value data parsed into a tree of nodes, edited with
 * every ancestor's length kept equal to the encoded size of its children, and
 * written back. How tags and lengths look on the wire is chosen by a coder
 * context; the default one speaks BER. */
#ifndef KV_TLV_TREE_H
#define KV_TLV_TREE_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Nesting levels that a parse accepts; deeper input is malformed. */
#define KV_TLV_MAX_DEPTH 64u

/* The record is packed: its pointer fields sit unaligned. */
#pragma pack(push, 1)
typedef struct KvTlvNode {
  u32 tag;
  u32 length;        /* value length; with children their encoded size */
  u8* value;         /* heap copy; null when length is 0 and for a node with children */
  u8 headerLen;      /* encoded tag and length bytes */
  struct KvTlvNode* next;   /* next sibling */
  struct KvTlvNode* child;  /* first child */
  struct KvTlvNode* parent; /* owner of the chain, null at top level */
} KvTlvNode;
#pragma pack(pop)

/* Reads one header: tag, value length and a constructed flag (1: the value is
 * itself a TLV chain); returns the header bytes, 0 when the header is
 * malformed or the value does not fit into size. */
typedef u32 (*KvTlvParseFn)(const u8* data, u32 size, u32* tag, u32* length, u32* constructed);
/* Encode a tag (into at most 16 bytes) or a length (at most 256 bytes) and
 * return the byte count; a null out only counts. */
typedef u32 (*KvTlvWriteTagFn)(u32 tag, u8* out);
typedef u32 (*KvTlvWriteLenFn)(u32 length, u8* out);

typedef struct KvTlvCtx {
  KvTlvParseFn parse;
  KvTlvWriteTagFn writeTag;
  KvTlvWriteLenFn writeLen;
} KvTlvCtx;

/* All three coders null: the BER coders; all three given: those. */
u32 KvTlvCtxCreate(KvTlvParseFn parse, KvTlvWriteTagFn writeTag, KvTlvWriteLenFn writeLen,
                   KvTlvCtx** out);
u32 KvTlvCtxFree(KvTlvCtx* ctx);

u32 KvTlvNodeNew(const KvTlvCtx* ctx, u32 tag, u32 length, const u8* value, KvTlvNode** out);
/* Frees the node with its value, its children and every sibling after it. */
u32 KvTlvNodeFree(KvTlvNode** node);

u32 KvTlvParse(const KvTlvCtx* ctx, const u8* data, u32 size, KvTlvNode** out);
u32 KvTlvParseOne(const KvTlvCtx* ctx, const u8* data, u32 size, KvTlvNode** out);
/* Output-buffer rule: a null out answers the size; a short buffer gives
 * 0xE0600005 with *outLen unchanged. */
u32 KvTlvSerialize(const KvTlvCtx* ctx, const KvTlvNode* first, u8* out, u32* outLen);

/* The node is free, or linked below a parent (it moves with the siblings
 * after it), or the first of a top-level chain: a top-level node has no link
 * back to a predecessor, so a later one cannot be cut out of its chain. The
 * same holds for the chain given to KvTlvRemoveTag. */
u32 KvTlvAddChild(const KvTlvCtx* ctx, KvTlvNode* parent, KvTlvNode* node);
u32 KvTlvAppend(const KvTlvCtx* ctx, KvTlvNode* chain, KvTlvNode* node);
u32 KvTlvRemoveTag(const KvTlvCtx* ctx, KvTlvNode** chain, u32 tag);
u32 KvTlvRemoveChildTag(const KvTlvCtx* ctx, KvTlvNode* node, u32 tag);

/* First node of the chain from first on (children not searched), or null. */
KvTlvNode* KvTlvFindTag(KvTlvNode* first, u32 tag);
KvTlvNode* KvTlvFindTagEx(KvTlvNode* first, u32 tag);
/* 1 when tags, lengths and values or children agree; siblings not compared. */
u32 KvTlvNodeEqual(const KvTlvNode* a, const KvTlvNode* b);

#ifdef __cplusplus
}
#endif

#endif
