/* Build profile of the token library: the record through which every layer
 * learns how this build behaves, loaded once per process from the built-in
 * configuration table, and the library's load and unload routines. */
#ifndef KV_PROFILE_H
#define KV_PROFILE_H

#include "KvCfgUse.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_PROFILE_DEV_ID_MAX 32u

/* One USB id list: vendor id in the high 16 bits, product id in the low 16
 * bits; 0xFFFF in either half is a wildcard for the device layer. */
typedef struct BlkDevIdListTag {
  u32 u4Count;
  u32 au4Id[KV_PROFILE_DEV_ID_MAX];
} BlkDevIdListTag;

/* Device set-up record handed to the device layer, which reads it by this
 * layout (864 bytes). */
typedef struct BlkDevInitParamTag {
  u32 u4Key;            /* product number: names the device table */
  u8 au1Reserved[64];   /* zeros */
  u32 u4KindMask;       /* 1 HID, 2 CCID, 4 mass storage */
  BlkDevIdListTag stAllowHid;
  BlkDevIdListTag stAllowCcid;
  BlkDevIdListTag stAllowScsi;
  BlkDevIdListTag stRefuseHid;
  BlkDevIdListTag stRefuseCcid;
  BlkDevIdListTag stRefuseScsi;
} BlkDevInitParamTag;

/* Key-use confirmation policy of one operation kind. */
typedef struct BlkConfirmPolicyTag {
  u32 u4Mode;  /* 1 try the PIN cache, 2 show the PIN dialog */
  u32 u4Flag;  /* 1 asks for the initial-PIN check */
  u32 u4Extra; /* never loaded */
} BlkConfirmPolicyTag;

typedef struct BlkProfileOptionTag {
  u32 u4Value;
  u32 u4Enabled;
} BlkProfileOptionTag;

#define KV_PROFILE_CONFIRM_POLICIES 7u
#define KV_PROFILE_OPTIONS 7u
#define KV_PROFILE_MW_WORDS 7u
#define KV_PROFILE_RAW_MAX 64u

/* The build profile; one per process, read-only for every caller. */
typedef struct BlkProfileTag {
  u32 u4ProductId;
  u32 u4UserPinMinLen;
  u32 u4UserPinMaxLen;
  u8 au1DefUserPin[KV_PROFILE_RAW_MAX];
  u32 u4DefUserPinLen;
  u32 u4SoPinMinLen;
  u32 u4SoPinMaxLen;
  u8 au1DefSoPin[KV_PROFILE_RAW_MAX];
  u32 u4DefSoPinLen;
  u32 u4UserIdMinLen;
  u32 u4UserIdMaxLen;
  u8 au1DefUserId[KV_PROFILE_RAW_MAX];
  u32 u4DefUserIdLen;
  u32 u4LabelMinLen;
  u32 u4LabelMaxLen;
  char szDefLabel[32];
  u32 u4MwItem06;
  u32 u4MwItem33;
  u32 u4MwItem32;
  u32 u4PinStateScope; /* 1 process record, 2 shared token state */
  BlkConfirmPolicyTag astConfirmPolicy[KV_PROFILE_CONFIRM_POLICIES];
  BlkDevInitParamTag stDevInit;
  u32 u4NoUi;
  u32 u4PromptType;
  BlkProfileOptionTag astMwOption[KV_PROFILE_OPTIONS];
  char szCspName[64];
  u32 au4MwWord[KV_PROFILE_MW_WORDS];
  u32 u4SkfInitFlags;
  char szDefaultAppName[33];
  char szCaName[64];
  char szCompanyName[64];
  u32 u4AllowReservedName;
  char szReservedAppPrefix[16];
  char szManufacturer[33];
  char szLibraryDesc[33];
  char szSlotDesc[33];
  u8 au1DialogPin[KV_PROFILE_RAW_MAX];
  u32 u4DialogPinLen;
  u32 u4GenKeyFlags;
  u32 u4MwWord698;
  u32 u4PinCacheLifetime;
  u32 u4HasDefaultApp;
  u32 u4VerifyPinFlags; /* bits 0 and 1 add a step to the PIN check; never loaded */
  u32 au4FpParam[2];
  u32 au4ConfigValue15[2];
  u32 au4ConfigValue16[2];
  u32 u4PinPromptLimit;
  u32 u4SingleAppMode; /* 1: the default application is the only one and takes
                          per-process application record 0 */
} BlkProfileTag;

/* The process's build profile: 0 and its address, or NULL and the reader's
 * code. A failed load is not kept; the next call loads again. Every layer
 * calls it through entry [1] of the build hook table. */
u32 LoadConfig(BlkProfileTag** ppProfile);

/* The allowed (allow 1, item 0x110002) or refused (item 0x110003) id lists of
 * the three transports. Each count is in: capacity, out: ids stored. */
void ProfileParseDevIdLists(KvCfgHandle hCfg, u32 allow, u32* pHidIds, u32* pHidCount,
                            u32* pCcidIds, u32* pCcidCount, u32* pScsiIds, u32* pScsiCount);

/* Parses one "id|id|..." list in place (the text is cut at each "|"). */
void ProfileParseDevIdList(char* text, u32* pIds, u32* pCount);

/* Library constructor and destructor: the SKF layer is torn down only in the
 * process that loaded the library, never in a forked child, whose end gives
 * back only what its own calls counted (SkfLibEndInChild). The destructor
 * marks the library's end (kv::MarkLibraryEnding). */
void KvLibOnLoad(void);
void KvLibOnUnload(void);
/* Has KvLibOnUnload run, at the library's unloading and at the process's end,
 * before the C++ static objects that exist now (the layers' and those of
 * the libraries they loaded) are destroyed. Once per load; the SKF layer's
 * start calls it. */
void KvLibOrderUnload(void);
/* Registers a layer's end with kv::AtLibraryEnd: it runs at the
 * library's unloading and at the process's end, before the exit handlers
 * registered earlier. What the library keeps beyond a call and ends at the
 * process's end on its own (the random pool) is made first, so that its end
 * runs after this one. */
void KvLibAtEnd(void (*end)(void));

#ifdef __cplusplus
}

static_assert(sizeof(BlkDevIdListTag) == 132, "id list layout");
static_assert(sizeof(BlkDevInitParamTag) == 864, "device set-up record is read by layout");
static_assert(offsetof(BlkDevInitParamTag, u4KindMask) == 68, "device set-up record layout");
static_assert(offsetof(BlkDevInitParamTag, stAllowHid) == 72, "device set-up record layout");
static_assert(offsetof(BlkDevInitParamTag, stRefuseScsi) == 732, "device set-up record layout");
static_assert(sizeof(BlkConfirmPolicyTag) == 12, "confirmation policy layout");
#endif

#endif
