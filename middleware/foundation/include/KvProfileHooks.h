/* The build hook table: five sub-tables of function pointers, each behind its
 * u64 byte size, through which the slot layer, the card-OS driver, the SKF and
 * the PKCS#11 interfaces reach what differs between builds. A hook is named
 * by the index of its 8-byte word in the whole table (slot hook [76]). A
 * caller loads the entry, tests it for null and calls it; nothing copies or
 * changes the table. */
#ifndef KV_PROFILE_HOOKS_H
#define KV_PROFILE_HOOKS_H

#include "CosServices.h"
#include "KvAsymKey.h"
#include "KvProfile.h"
#include "KvSignDisplay.h"
#include "P11Services.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entry of a hook whose arguments no caller of this build fixes; a build that
 * sets it agrees the signature with the caller that will use it. */
typedef u32 (*PfnHookUntyped)(void);

/* ---- card-OS driver selection and the build profile, [0]-[4] ---- */
typedef u32 (*PfnLoadConfig)(BlkProfileTag** ppProfile);
typedef u32 (*PfnCosGetFunctionList)(BlkCosFunListTag* pList);

// Words [0] to [4] of the table. The size word counts itself, so four hooks give 8 + 4 * 8 = 40 =
// 0x28; a hook added here moves every later index in the table.
typedef struct BlkCosDriverTag {
  u64 u8Size; /* 0x28 */
  // Entry [1], with the signature of LoadConfig: the callee stores the address of the one shared
  // profile, so the caller gets a pointer to read through, not a record of its own to fill.
  PfnLoadConfig pfnLoadConfig;
  // Entry [2]. It has the same type as [3], so the compiler accepts the two in exchanged places;
  // only the order here tells the device kinds apart.
  PfnCosGetFunctionList pfnCosGetFunctionListKind1;
  PfnCosGetFunctionList pfnCosGetFunctionList; /* device kind 2 */
  PfnHookUntyped pfnCosDriverReserved;
} BlkCosDriverTag;

/* ---- card-OS driver extension, [5]-[17] ---- */
typedef struct BlkCosExtFunListTag {
  // Word [5]; the first callable entry is therefore [6]. The twelve hooks make 8 + 12 * 8 = 104 =
  // 0x68.
  u64 u8Size; /* 0x68 */
  u32 (*pfnCosExtTransmit)(u32 slotId, const u8* command, u32 commandLen, u8* answer,
                           u32* pAnswerLen);
  u32 (*pfnCosExtGetSerialNumber)(u32 slotId, u8* out, u32* pLen);
  // The length goes in by value, unlike the pLen of the neighbouring entries, so a body has no way
  // to report that it delivered fewer bytes than asked.
  u32 (*pfnCosExtGenRand)(u32 slotId, u32 road, u8* out, u32 len);
  u32 (*pfnCosExtPinToBlock)(u32 slotId, const u8* pin, u32 pinLen, u8* out, u32* pLen);
  u32 (*pfnCosExtVerifyPinCmd)(u32 slotId, u32 appIndex, u32 pinType, const u8* pin,
                               u32 pinLen, u8* apdu, u32* pApduLen);
  // Both PINs travel as pointer and length pairs, old before new. The pairs have identical types,
  // so a body or caller that exchanges them still compiles.
  u32 (*pfnCosExtChangePinCmd)(u32 slotId, u32 appIndex, u32 pinType, const u8* oldPin,
                               u32 oldLen, const u8* newPin, u32 newLen, u8* apdu,
                               u32* pApduLen);
  // Entry [12] gets the parameter record as const, while [25] gets it writable; the slot steps
  // [60] and [61] also take it as const.
  u32 (*pfnCosExtInitToken)(u32 slotId, const BlkInitTokenParamTag* pParam);
  // The length is a u16 here, where most other hooks use u32. A body that stored a u32 through
  // this pointer would overwrite the two bytes after the caller's variable.
  u32 (*pfnCosExtGetLabel)(u32 slotId, u32 unused1, u32 unused2, char* text, u16* pLen);
  u32 (*pfnCosExtGetAppCreateParams)(u32 slotId, u32 unused, u32* pFirst, u32* pSecond);
  u32 (*pfnCosExtGetConfigValue)(u32 slotId, u32 id, u32* pFirst, u32* pSecond);
  u32 (*pfnCosExtUiRequest)(u32 slotId, u32 refresh, const void* pRequest);
  u32 (*pfnCosExtGetDeviceInfo)(u32 slotId, BlkCosDefaultAppParamTag* pInfo);
} BlkCosExtFunListTag;

/* ---- PKCS#11 interface, [18]-[42] ---- */
/* The PKCS#11 interface passes the slot id and the application handle first,
 * templates as attribute blobs with their byte length, and the slot layer's
 * u32 hash handle as the hash object. */
typedef u32 (*PfnP11KeyIdText)(const void* pKeyRecord, const char* containerName, u32 keySpec,
                               char* text, u32* pLen);
// Shared by [23] and [40], so a body for one fits the other as far as the compiler can tell. The
// signature buffer and its length are passed to the confirming entry [23] too, not just to [40].
typedef u32 (*PfnP11SignHash)(u32 slotId, u32 appHandle, u32 containerHandle, u32 keySpec,
                              u32 algId, u32 hashHandle, u8* signature, u32* pSignatureLen);
// Shared by [24] of the PKCS#11 table and [48] of the SKF table. The result to map comes in by
// value and the mapped one goes out through pValue, leaving the return value free for the hook's
// own status.
typedef u32 (*PfnHookMapError)(const char* logName, u32 result, u32* pValue);

typedef struct BlkP11HooksTag {
  // Word [18]. The 24 hooks after it make 8 + 24 * 8 = 200 = 0xC8.
  u64 u8Size; /* 0xC8 */
  PfnP11KeyIdText pfnP11HookMakeKeyId;
  u32 (*pfnP11HookKeyProtectMode)(u32 slotId, u32 slotHandle, u32 containerId, u32 keyType,
                                  u32 keyUsage, u32 keyBits, u32* pMode);
  u32 (*pfnP11HookConfirmDecrypt)(u32 slotId, u32 appHandle, u32 containerHandle, u32 keySpec);
  // The container handle is the fourth argument here but the third in [21]. All four arguments are
  // u32 in both, so a mixed-up order compiles without a warning.
  u32 (*pfnP11HookConfirmUse)(u32 slotId, u32 appHandle, u32 one, u32 containerHandle);
  PfnP11SignHash pfnP11HookConfirmSign;
  PfnHookMapError pfnP11HookMapError;
  u32 (*pfnP11HookInitToken)(u32 slotId, const void* pInput, BlkInitTokenParamTag* pParam);
  u32 (*pfnP11HookFindKeyContainer)(u32 slotId, u32 appHandle, const void* pTemplate,
                                    u32 templateLen, u32* pContainer, u32* pKeySpec);
  // The object class sits between the application handle and the template, which is the one
  // difference from [26]; a body written for [26] therefore does not fit here.
  u32 (*pfnP11HookSelectContainer)(u32 slotId, u32 appHandle, u32 objectClass,
                                   const void* pTemplate, u32 templateLen, u32* pContainer,
                                   u32* pKeySpec);
  u32 (*pfnP11HookMatchContainer)(u32 slotId, u32 appHandle, u32 keyHandle,
                                  const void* pTemplate, u32 templateLen, u32* pContainer);
  // Entry [29] starts with the slot handle, not the slot id that most neighbours take first. Both
  // are u32, so check each entry's first argument before passing one on; [32], [35], [37] and [42]
  // take the handle first as well.
  u32 (*pfnP11HookImportKey)(u32 slotHandle, const u8* blob, u32 blobLen);
  u32 (*pfnP11HookMatchAttributes)(const void* pPublic, u32 publicCount, const void* pPrivate,
                                   u32 privateCount);
  u32 (*pfnP11HookAppByIndex)(u32 slotId, u32 index, u32* pAppId, char* name, u32* pNameLen);
  u32 (*pfnP11HookAppName)(u32 slotHandle, char* name, u32* pLen);
  u32 (*pfnP11HookCreateObject)(u32 slotId, u32 slotHandle, const void* pTemplate, u32 count,
                                u32* pObjectKind);
  // Keeps word [34] occupied, so that [35] and the entries after it hold their indexes even while
  // no signature is agreed.
  PfnHookUntyped pfnP11HookObjectRule;
  u32 (*pfnP11HookContainerName)(u32 slotHandle, const void* pTemplate, u32 count, char* name,
                                 u32* pLen);
  PfnHookUntyped pfnP11HookKeyOperation;
  u32 (*pfnP11HookObjectText)(u32 slotHandle, const void* pObject, const char* text, u32 len);
  // The PIN length is a u8, so a longer count is cut to its low byte: 256 would arrive as 0. A
  // caller holding a u32 length has to check its range before the call.
  u32 (*pfnP11HookLogin)(u32 slotId, u32 appHandle, u32 isUser, const u8* pin, u8 pinLen);
  u32 (*pfnP11HookImportEnvelope)(u32 slotId, u32 slotHandle, u32 containerHandle,
                                  u32 keyType, u32 keySpec, u32 importOption,
                                  const u8* envelope, u32 envelopeLen);
  PfnP11SignHash pfnP11HookSignHash;
  u32 (*pfnP11HookVendorNumbers)(P11VendorNumberBlock* pBlock);
  // Entry [42] has the same signature as [32], the application name, so the two can be exchanged
  // without a compiler error.
  u32 (*pfnP11HookDefaultAppName)(u32 slotHandle, char* name, u32* pLen);
} BlkP11HooksTag;

/* ---- SKF interface, [43]-[56] ---- */
typedef u32 (*PfnSkfSignPin)(u32 slotId, u32 slotHandle, u32 containerId, u32 keySpec,
                             u32 hashAlgId, u32 hashHandle);

typedef struct BlkSkfHooksTag {
  // Word [43]. The thirteen hooks after it make 8 + 13 * 8 = 112 = 0x70.
  u64 u8Size; /* 0x70 */
  u32 (*pfnSkfHookKeyProtectMode)(u32 slotId, u32 slotHandle, u32 containerId, u32 keySpec,
                                  u32 keyUsage, u32 keyBits, u32* pMode);
  PfnSkfSignPin pfnSkfHookSignDataPin;
  PfnSkfSignPin pfnSkfHookSignHashPin;
  u32 (*pfnSkfHookCachePinVerify)(u32 slotId, u32 slotHandle, u32 opCode);
  PfnHookMapError pfnSkfHookMapError;
  /* May change the record (its import mode) before the import goes on. */
  u32 (*pfnSkfHookSessionKey)(u32 slotId, u32 slotHandle, u32 containerId,
                              u32* pSessionKeyParam);
  u32 (*pfnSkfHookPinCommand)(u32 pinType, const char* text);
  u32 (*pfnSkfHookWaitEvent)(char* name, u32* pNameLen, u32* pEvent);
  /* The arguments of SKF_Ex_GenECCKeyPair: container handle, key spec,
   * algorithm id, 132-byte ECC public-key blob out. */
  u32 (*pfnSkfHookGenEccPair)(u32 containerHandle, u32 keySpec, u32 algId, void* pBlob);
  // Takes the PIN as text without a length, so it must end in NUL and cannot contain a zero byte;
  // the slot layer's own entry [78] takes bytes and a length instead.
  u32 (*pfnSkfHookVerifyPin)(u32 slotId, u32 appHandle, u32 pinType, const char* pin);
  /* Replaces SlotAppCreate, with its arguments. */
  u32 (*pfnSkfHookCreateApp)(u32 slotId, const char* name, const u8* soPin, u32 soLen,
                             u32 soRetries, const u8* userPin, u32 userLen, u32 userRetries,
                             u32 rights, u32* pAppHandle);
  u32 (*pfnSkfHookImportSessionKey)(u32 slotId, u32 slotHandle, u32 containerId,
                                    const u32* pSessionKeyParam, const u8* blob, u32 blobLen,
                                    u8** ppOut, u32* pOutLen);
  PfnHookUntyped pfnSkfHookRsaPriKeyOp;
} BlkSkfHooksTag;

/* ---- slot layer, [57]-[78] ---- */
typedef u32 (*PfnSlotStep)(void);
typedef u32 (*PfnSlotInitTokenStep)(u32 slotHandle, const BlkInitTokenParamTag* pParam);
typedef u32 (*PfnSlotCertStep)(u32 containerHandle, u32 keySpec, const u8* cert, u32 certLen);
/* Before signing and before verifying: the slot, the key's public part and
 * the hash object's sign descriptor (a record of the slot layer). */
typedef u32 (*PfnSlotSignStep)(u32 slotId, const BlkAsymKeyTag* pKey, void* pDescriptor);

typedef struct BlkSlotHooksTag {
  // Word [57]. The 21 hooks after it make 8 + 21 * 8 = 176 = 0xB0.
  u64 u8Size; /* 0xB0 */
  PfnSlotStep pfnSlotHookLibInit;
  PfnSlotStep pfnSlotHookLibFinal;
  PfnSlotInitTokenStep pfnSlotHookInitTokenBefore;
  PfnSlotInitTokenStep pfnSlotHookInitTokenAfter;
  // Only the name is passed, with no container id; a step that needs the id fits [75], which gets
  // both.
  u32 (*pfnSlotHookCntCreate)(u32 slotHandle, const char* containerName);
  u32 (*pfnSlotHookCntDelete)(u32 slotHandle, u32 containerId);
  PfnSlotCertStep pfnSlotHookCntWriteCertBefore;
  PfnSlotCertStep pfnSlotHookCntWriteCert;
  u32 (*pfnSlotHookParseSignData)(u32 slotId, u32 hashAlgId, const u8* data, u32 len,
                                  BlkSignDisplayTag* pDisplay);
  PfnSlotSignStep pfnSlotHookSignHashBefore;
  PfnSlotSignStep pfnSlotHookVerifySignHash;
  // Entry [69]. The signature equals PfnP11ConfirmPolicy, so this entry can be handed directly to
  // P11ConfirmSignDefaultPinWith. The three outputs correspond to the three words of
  // BlkConfirmPolicyTag.
  u32 (*pfnSlotHookGetConfirmPolicy)(u32 slotId, u32 opCode, u32* pMode, u32* pFlag,
                                     u32* pExtra);
  u32 (*pfnSlotHookConfirmPolicy2)(u32 slotId, u32 opCode, u32* pValue);
  u32 (*pfnSlotHookUiVerifyPin)(u32 slotHandle, u32 pinType, u32 mode);
  u32 (*pfnSlotHookUiChangePin)(u32 slotHandle, u32 pinType);
  PfnHookUntyped pfnSlotHookReserved73;
  u32 (*pfnSlotHookSignLength)(u32 slotHandle, u32 keyType, u32 keyBits, u32 containerId,
                               u32* pLength);
  u32 (*pfnSlotHookCntCreated)(u32 slotHandle, const char* containerName, u32 containerId);
#ifdef __cplusplus
  // A bare "..." is valid in C++ but not in C before C23, hence the two declarations; both are one
  // pointer wide, so the offsets agree. The compiler checks no arguments here and applies the
  // default promotions, so caller and body must agree on the promoted types.
  u32 (*pfnSlotHookPreCheck)(...);
#else
  PfnHookUntyped pfnSlotHookPreCheck;
#endif
  u32 (*pfnSlotHookInitFlags)(u32* pNoUi);
  u32 (*pfnSlotHookVerifyPin)(u32 slotHandle, u32 appIndex, u32 pinType, const u8* pin,
                              u32 pinLen);
} BlkSlotHooksTag;

// The sub-tables follow each other without padding, as each is a whole number of 8-byte words: 40
// + 104 + 200 + 112 + 176 = 632 bytes. Their order fixes the hook indexes.
typedef struct BlkProfileHooksTag {
  BlkCosDriverTag stCosDriver;
  BlkCosExtFunListTag stCosExt;
  BlkP11HooksTag stP11;
  BlkSkfHooksTag stSkf;
  BlkSlotHooksTag stSlot;
} BlkProfileHooksTag;

// Size words are counted too: 5 + 13 + 25 + 14 + 22 = 79. Adding a hook means changing this, the
// sub-table's size and every later index.
#define KV_PROFILE_HOOK_WORDS 79u

/* This build's table. */
extern const BlkProfileHooksTag g_stProfileHooks;

#ifdef __cplusplus
}

// These sizes hold only with 8-byte pointers; with 4-byte ones this struct would be 8 + 4 * 4 = 24
// bytes and the build would stop. They check the types, not the value that the table stores in
// u8Size.
static_assert(sizeof(BlkCosDriverTag) == 0x28, "sub-table size word");
static_assert(sizeof(BlkCosExtFunListTag) == 0x68, "sub-table size word");
static_assert(sizeof(BlkP11HooksTag) == 0xC8, "sub-table size word");
static_assert(sizeof(BlkSkfHooksTag) == 0x70, "sub-table size word");
static_assert(sizeof(BlkSlotHooksTag) == 0xB0, "sub-table size word");
static_assert(sizeof(BlkProfileHooksTag) == KV_PROFILE_HOOK_WORDS * 8, "632-byte table");
// Offsets are the hook indexes times 8.
static_assert(offsetof(BlkProfileHooksTag, stCosDriver.pfnLoadConfig) == 1 * 8, "index 1");
// Only selected entries are pinned. An inserted or dropped hook shifts the later ones and fails
// here, but two hooks exchanged between pinned ones, such as [45] and [46], pass unnoticed.
static_assert(offsetof(BlkProfileHooksTag, stCosDriver.pfnCosGetFunctionList) == 3 * 8, "index 3");
static_assert(offsetof(BlkProfileHooksTag, stCosExt) == 5 * 8, "index 5");
static_assert(offsetof(BlkProfileHooksTag, stCosExt.pfnCosExtTransmit) == 6 * 8, "index 6");
static_assert(offsetof(BlkProfileHooksTag, stCosExt.pfnCosExtGetLabel) == 13 * 8, "index 13");
static_assert(offsetof(BlkProfileHooksTag, stCosExt.pfnCosExtGetDeviceInfo) == 17 * 8, "index 17");
static_assert(offsetof(BlkProfileHooksTag, stP11) == 18 * 8, "index 18");
static_assert(offsetof(BlkProfileHooksTag, stP11.pfnP11HookMakeKeyId) == 19 * 8, "index 19");
static_assert(offsetof(BlkProfileHooksTag, stP11.pfnP11HookMapError) == 24 * 8, "index 24");
static_assert(offsetof(BlkProfileHooksTag, stP11.pfnP11HookLogin) == 38 * 8, "index 38");
static_assert(offsetof(BlkProfileHooksTag, stP11.pfnP11HookDefaultAppName) == 42 * 8, "index 42");
static_assert(offsetof(BlkProfileHooksTag, stSkf) == 43 * 8, "index 43");
static_assert(offsetof(BlkProfileHooksTag, stSkf.pfnSkfHookMapError) == 48 * 8, "index 48");
static_assert(offsetof(BlkProfileHooksTag, stSkf.pfnSkfHookImportSessionKey) == 55 * 8, "index 55");
static_assert(offsetof(BlkProfileHooksTag, stSlot) == 57 * 8, "index 57");
static_assert(offsetof(BlkProfileHooksTag, stSlot.pfnSlotHookParseSignData) == 66 * 8, "index 66");
static_assert(offsetof(BlkProfileHooksTag, stSlot.pfnSlotHookGetConfirmPolicy) == 69 * 8, "index 69");
static_assert(offsetof(BlkProfileHooksTag, stSlot.pfnSlotHookPreCheck) == 76 * 8, "index 76");
static_assert(offsetof(BlkProfileHooksTag, stSlot.pfnSlotHookInitFlags) == 77 * 8, "index 77");
// The last word: 78 * 8 + 8 = 632, the end of the table. A hook appended after it has to raise
// KV_PROFILE_HOOK_WORDS.
static_assert(offsetof(BlkProfileHooksTag, stSlot.pfnSlotHookVerifyPin) == 78 * 8, "index 78");
#endif

#endif
