/* Reader of the built-in configuration table: the record stream is parsed once
 * into a tree indexed by group, item and language; numbers are read by type and
 * strings come back with their "$(0x<id>)" references expanded. */
#ifndef KV_CFG_USE_H
#define KV_CFG_USE_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Item id: item number in bits 0-11, value type in bits 16-19, group in bits
 * 20-23; every other bit is 0. Ids that differ only in the type name the same
 * item. */
typedef u32 KvCfgItemId;

#define KV_CFG_TYPE_RAW 0u
#define KV_CFG_TYPE_STRING 1u
#define KV_CFG_TYPE_U1 2u
#define KV_CFG_TYPE_U2 3u
#define KV_CFG_TYPE_U4 4u

/* Item and group keep the bits that must be 0, so an id with stray bits falls
 * outside the tree's capacities: refused when parsed, not found when asked. */
#define KV_CFG_ITEM(id) ((id) & 0xFFFFu)
#define KV_CFG_TYPE(id) (((id) >> 16) & 0xFu)
#define KV_CFG_GROUP(id) ((id) >> 20)

/* Capacities of the tree's levels. */
#define KV_CFG_MAX_GROUPS 8u
#define KV_CFG_MAX_ITEMS 4096u
#define KV_CFG_MAX_LANGS 64u

/* Language numbers of the table (string sub-records). */
#define KV_CFG_LANG_EN 0u
#define KV_CFG_LANG_ZH_CN 1u
#define KV_CFG_LANG_ZH_TW 2u

/* The parsed table. Arrays are allocated zero-filled on the first insert into
 * their level; an empty value slot has a null data pointer and length 0. */
typedef struct BlkCfgValueTag {
  u32 u4Type;
  u32 u4Len;
  u8* pu1Data; /* copy of the data with a NUL behind it */
} BlkCfgValueTag;

typedef struct BlkCfgItemTag {
  u32 u4LangCount;
  BlkCfgValueTag* pValues;
} BlkCfgItemTag;

typedef struct BlkCfgGroupTag {
  u32 u4ItemCount;
  BlkCfgItemTag* pItems;
} BlkCfgGroupTag;

typedef struct BlkCfgTreeTag {
  u32 u4GroupCount;
  BlkCfgGroupTag* pGroups;
} BlkCfgTreeTag;

/* Opaque handle: the tree and the table language used for string items. */
typedef struct BlkCfgHandleTag* KvCfgHandle;

/* Maps a system language (0 simplified Chinese, 1 English, 2 traditional
 * Chinese) to the table's (1, 0, 2); any other number gives English. */
u32 KvLang2CfgLang(u32 osLanguage, u8* pTableLanguage);

u32 KvCfgInit(const u8* stream, u32 length, KvCfgHandle* phCfg);
u32 KvCfgSetLangId(KvCfgHandle hCfg, u32 osLanguage);
u32 KvCfgGetValue(KvCfgHandle hCfg, KvCfgItemId id, void* out, u32* pLen);
u32 KvCfgGetU1(KvCfgHandle hCfg, KvCfgItemId id, u8* pValue);
u32 KvCfgGetU2(KvCfgHandle hCfg, KvCfgItemId id, u16* pValue);
u32 KvCfgGetU4(KvCfgHandle hCfg, KvCfgItemId id, u32* pValue);
u32 KvCfgGetString(KvCfgHandle hCfg, KvCfgItemId id, char* out, u32* pLen);
u32 KvCfgRelease(KvCfgHandle hCfg);

/* Tree operations under the reader. */
BlkCfgTreeTag* CfgTreeCreate(void);
u32 CfgTreeAddValue(BlkCfgTreeTag* tree, u32 group, u32 item, u32 language, u32 type,
                    const u8* data, u32 length);
u32 CfgParseString(BlkCfgTreeTag* tree, KvCfgItemId id, const u8* data, u32 length);
u32 CfgTreeParse(const u8* stream, u32 length, BlkCfgTreeTag** ppTree);
u32 CfgTreeGetValue(const BlkCfgTreeTag* tree, u32 group, u32 item, u32 language, u32* pType,
                    void* out, u32* pLen);
void CfgTreeDestroy(BlkCfgTreeTag* tree);

#ifdef __cplusplus
}
#endif

#endif
