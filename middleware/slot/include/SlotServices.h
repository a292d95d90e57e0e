/* Slot-layer, device-table and dialog-bridge operations that the build
 * profile, the hook table and the hook bodies call, and the records they
 * share. Operations that are entries of the slot function list are declared
 * with the list, in SlotFunList.h. */
#ifndef SLOT_SERVICES_H
#define SLOT_SERVICES_H

#include "CosServices.h"
#include "KvProfile.h"
#include "KvTypes.h"
#include "SlotFunList.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Token object of a present slot, owned by the slot layer and kept as slot
 * attribute 258; its card-OS operation table is what the hook bodies call. */
typedef struct BlkTokenObjTag {
  u32 u4SlotId;
  u8 au1InstanceId[8];
  u32 u4DeviceKind;
  u32 u4RefCount;
  u32 u4PendingEvents;
  u8 au1DriverOpen[112]; /* filled by the driver's open */
  void* pHashObjects;    /* the slot's hash-object map (SlotHash.h); guarded by the slot's lock */
  BlkCosFunListTag stCosFunList;
} BlkTokenObjTag;
/* Hash object of the slot layer, kept in the token object under its u32 hash
 * handle. */
typedef struct BlkSlotHashObjTag BlkSlotHashObjTag;

/* Token information (588 bytes, version 2), filled by the card-OS driver. */
typedef struct BlkTokenInfoTag {
  u32 u4Size;
  u32 u4Version;
  char achLabel[32];
  u32 u4LabelLen;
  char achSerial[32];
  u32 u4SerialLen;
  u32 u4Reserved80;
  u32 u4UserPinMinLen;
  u32 u4UserPinMaxLen;
  u32 u4UserPinRetryLimit; /* byte 92 */
  u32 u4UserPinTriesLeft;
  u32 u4TotalSpace;
  u32 u4FreeSpace;
  u32 au4TotalSpaceCopy[2];
  u32 au4FreeSpaceCopy[2];
  u32 u4MaxContainers; /* byte 124; 0xFFFFFFFF no limit */
  u32 u4Flags;         /* PKCS#11 token flags */
  char achDeviceName[260];
  u32 u4HasDefaultApp;
  char achManufacturer[64];
  u32 u4ManufacturerLen;
  char achIssuer[64];
  u32 u4IssuerLen;
  u32 u4HardwareVersion;
  u32 u4FirmwareVersion;
  u32 u4SymmCaps;
  u32 u4AsymCaps;
  u32 u4HashCaps;
  u32 u4DevAuthAlg;
  u32 u4MaxEccDataSize;
  u32 u4MaxBufferSize;
  u16 u2UsbVendorId;
  u16 u2UsbProductId;
  u32 u4PinTypeWord;
  u32 u4DeviceClass; /* byte 572 */
  u32 u4AppCreateB;
  u32 u4AppCreateC;
  u32 u4TokenState; /* byte 584: device kind */
} BlkTokenInfoTag;

#define SLOT_TOKEN_FLAG_PROTECTED_AUTH_PATH 0x100u
#define SLOT_TOKEN_FLAG_USER_PIN_TO_BE_CHANGED 0x80000u

/* Device part of a dialog request (550 bytes, packed). */
#pragma pack(push, 1)
typedef struct BlkUiReqInfoTag {
  u32 u4SlotId;
  u32 u4DialogWord;
  u32 u4ParamFlag;
  char achLabel[512];
  u16 u2LabelLen;
  u32 u4UserPinMinLen;
  u32 u4UserPinMaxLen;
  u32 u4SoPinMinLen;
  u32 u4SoPinMaxLen;
  u32 u4LabelMinLen;
  u32 u4LabelMaxLen;
} BlkUiReqInfoTag;

/* PIN answer of a dialog (37 bytes): text of at most 32 characters. */
typedef struct BlkUiPinAnswerTag {
  char szPin[33];
  u32 u4PinLen;
} BlkUiPinAnswerTag;
#pragma pack(pop)

/* Token initialisation record applied by SlotInitToken (392 bytes). Kinds 0
 * and 1 carry an SO PIN and a user PIN, each in a 64-byte field with its
 * length (kind 0: a length of all ones means that PIN is not given; the
 * card-OS driver takes a length of 0 the same way, so the all-zero record
 * asks for the defaults); kind 1 also asks to cache the user PIN and carries
 * a further length of at most 32. The card-OS driver reads the rest: the
 * label with its length and the user PIN's retry count. */
#define SLOT_INIT_PIN_MAX 64u
#define SLOT_INIT_PIN_NOT_GIVEN 0xFFFFFFFFu
#define SLOT_INIT_LABEL_MAX 64u
typedef struct BlkInitTokenParamTag {
  u32 u4Kind;
  u8 au1SoPin[SLOT_INIT_PIN_MAX];
  u32 u4SoPinLen;
  u8 au1UserPin[SLOT_INIT_PIN_MAX];
  u32 u4UserPinLen;
  u32 u4CacheUserPin; /* kind 1 */
  u32 u4ExtraLen;     /* kind 1, at most 32 */
  char achLabel[SLOT_INIT_LABEL_MAX];
  u32 u4LabelLen;
  u8 u1UserPinRetry;
  u8 au1Reserved[175];
} BlkInitTokenParamTag;

/* Remote authorisation of SlotInitTokenRemote: kind 0, the authorisation
 * data and its length (both non-zero). */
typedef struct BlkInitRemoteAuthTag {
  u32 u4Kind;
  const void* pData;
  u32 u4Length;
} BlkInitRemoteAuthTag;

/* Feature set of the token (SlotGetCosFeatures): the caller's version word,
 * then words of the slot's device settings: settings words 0-31 at words
 * 1-32, 48-66 at 33-51; with a non-zero version also 32-47 at 52-67 and
 * settings byte 268 at byte 272. */
typedef struct BlkCosFeaturesTag {
  u32 u4Version;
  u32 au4Word[67];
  u8 u1Byte272;
  u8 au1Pad[3];
} BlkCosFeaturesTag;

/* Enveloped key record of SlotCntEnvImportAsymKey2: the selector (bits 0-30
 * the token's code of the symmetric algorithm, bit 31 CBC), the key kind (0,
 * 1, 2 RSA of 1024, 2048, 4096 bits, 128 SM2), the wrapped symmetric key and
 * the enciphered private key. */
#define SLOT_ENV_KEY_RSA1024 0u
#define SLOT_ENV_KEY_RSA2048 1u
#define SLOT_ENV_KEY_RSA4096 2u
#define SLOT_ENV_KEY_SM2 128u
typedef struct BlkEnvKeyParamTag {
  u32 u4Selector;
  u32 u4KeyKind;
  const u8* pWrappedKey;
  u32 u4WrappedKeyLen;
  const u8* pEncryptedKey;
  u32 u4EncryptedKeyLen;
} BlkEnvKeyParamTag;

/* Compact key record of the older key entries (1420 bytes): algorithm (1 RSA,
 * 2 SM2), key length in bytes (RSA at most 256), then for RSA the exponent
 * length and each value big-endian at the start of its field; for SM2 the
 * 96 bytes x, y, d where the RSA fields begin (at byte 8). */
#define SLOT_COMPACT_RSA_MAX 256u
#define SLOT_COMPACT_RSA_HALF 128u
typedef struct BlkAsymKey2048Tag {
  u32 u4AlgId;
  u32 u4KeyLen;
  u32 u4ExpLen;
  u8 e[SLOT_COMPACT_RSA_MAX];
  u8 n[SLOT_COMPACT_RSA_MAX];
  u8 d[SLOT_COMPACT_RSA_MAX];
  u8 p[SLOT_COMPACT_RSA_HALF];
  u8 q[SLOT_COMPACT_RSA_HALF];
  u8 dp[SLOT_COMPACT_RSA_HALF];
  u8 dq[SLOT_COMPACT_RSA_HALF];
  u8 qinv[SLOT_COMPACT_RSA_HALF];
} BlkAsymKey2048Tag;

/* Slot attribute that yields the token object. */
#define DEV_SLOT_ATTR_TOKEN_OBJECT 258u

/* Slot layer. */
u32 SlotTokenGet(u32 slotId, BlkTokenObjTag** ppToken);
/* Gives back one reference and lock level that SlotTokenGet took: 0, or
 * KV_ERR_NOT_OWNER, changing nothing, from a thread that does not hold the
 * slot's lock. */
u32 SlotTokenRelease(BlkTokenObjTag* pToken);
u32 SlotTokenGetUiInfo(u32 slotId, u32 appIndex, u32 dialogCode, BlkUiReqInfoTag* pInfo);
u32 SlotCheckKeyUse(u32 slotId, u32 slotHandle, u32 opCode);
u32 SlotCheckDefaultPin(u32 slotId, u32 slotHandle, u32 opCode);
u32 SlotBuildSignDisplay(u32 slotId, BlkSlotHashObjTag* pHashObject);
/* PIN cache: the single answer when no cached PIN can be used. */
#define SLOT_ERR_NOT_CACHED 0xE060300Du
/* Stores a PIN of type 1 or 6, or a derived user-PIN block (type 17), for
 * the handle's application: its block enciphered under the slot's key, with
 * the profile's lifetime. */
u32 SlotPinCacheStore(BlkTokenObjTag* pToken, u32 slotHandle, u32 pinType, const u8* pin,
                      u32 pinLen);
/* Deciphers a cached block (a multiple of 8 bytes, at most 128) and removes
 * its padding, by the output-buffer rule. */
u32 SlotPinCacheDecrypt(u32 slotId, const u8* block, u32 blockLen, u8* out, u32* pOutLen);

/* Dialog bridge; a cancelled dialog answers 0xE0603007. PINs typed are
 * answered in the records (at most 32 characters, NUL-terminated); the
 * caller wipes them. */
u32 UiVerifyPin(const BlkUiReqInfoTag* pInfo, u32 pinType, u32 secondForm,
                BlkUiPinAnswerTag* pAnswer);
u32 UiChangePin(const BlkUiReqInfoTag* pInfo, u32 pinType, BlkUiPinAnswerTag* pNewPin,
                BlkUiPinAnswerTag* pOldPin);
u32 UiChangePinEx(const BlkUiReqInfoTag* pInfo, u32 pinType, BlkUiPinAnswerTag* pNewPin,
                  BlkUiPinAnswerTag* pOldPin);

#ifdef __cplusplus
}

static_assert(offsetof(BlkTokenObjTag, stCosFunList) == 144, "token object layout");
static_assert(sizeof(BlkTokenObjTag) == 1168, "token object layout");
static_assert(sizeof(BlkAsymKey2048Tag) == 1420, "compact key layout");
static_assert(sizeof(BlkTokenInfoTag) == SLOT_TOKEN_INFO_SIZE, "token information layout");
static_assert(offsetof(BlkTokenInfoTag, u4UserPinRetryLimit) == 92, "token information layout");
static_assert(offsetof(BlkTokenInfoTag, u4MaxContainers) == 124, "token information layout");
static_assert(offsetof(BlkTokenInfoTag, u4Flags) == 128, "token information layout");
static_assert(offsetof(BlkTokenInfoTag, u4HasDefaultApp) == 392, "token information layout");
static_assert(offsetof(BlkTokenInfoTag, u2UsbVendorId) == 564, "token information layout");
static_assert(offsetof(BlkTokenInfoTag, u4DeviceClass) == 572, "token information layout");
static_assert(offsetof(BlkTokenInfoTag, u4TokenState) == 584, "token information layout");
static_assert(sizeof(BlkUiReqInfoTag) == 550, "dialog request information layout");
static_assert(offsetof(BlkUiReqInfoTag, u2LabelLen) == 524, "dialog request information layout");
static_assert(offsetof(BlkUiReqInfoTag, u4LabelMaxLen) == 546, "dialog request information layout");
static_assert(sizeof(BlkUiPinAnswerTag) == 37, "PIN answer layout");
static_assert(offsetof(BlkCosFeaturesTag, u1Byte272) == 272, "feature set layout");
static_assert(sizeof(BlkInitTokenParamTag) == 392, "token initialisation record layout");
static_assert(offsetof(BlkInitTokenParamTag, u4SoPinLen) == 68, "initialisation record layout");
static_assert(offsetof(BlkInitTokenParamTag, u4UserPinLen) == 136, "initialisation record layout");
static_assert(offsetof(BlkInitTokenParamTag, u4ExtraLen) == 144, "initialisation record layout");
static_assert(offsetof(BlkInitTokenParamTag, achLabel) == 148, "initialisation record layout");
static_assert(offsetof(BlkInitTokenParamTag, u1UserPinRetry) == 216, "initialisation record layout");
#endif

#endif
