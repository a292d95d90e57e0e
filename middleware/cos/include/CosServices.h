/* Card-OS driver operations that the build profile, the hook table and the
 * hook bodies reach, the driver's extension bodies that the hook table holds,
 * and the records they share. */
#ifndef COS_SERVICES_H
#define COS_SERVICES_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BlkTokenInfoTag BlkTokenInfoTag;
typedef struct BlkInitTokenParamTag BlkInitTokenParamTag;

/* Card-OS operation table of one device kind (1024 bytes): u32 size 1024,
 * u32 version 0x01000000, then 127 operations by fixed position. The driver
 * gives each position its own signature. */
#define COS_FUN_LIST_SIZE 1024u
#define COS_FUN_LIST_VERSION 0x01000000u
#define COS_FUN_LIST_OPERATIONS 127u
typedef u32 (*PfnCosOperation)(void);
typedef struct BlkCosFunListTag {
  u32 u4Size;
  u32 u4Version;
  PfnCosOperation apfnOps[COS_FUN_LIST_OPERATIONS];
} BlkCosFunListTag;

/* Default application parameters (256 bytes, packed). */
#pragma pack(push, 1)
typedef struct BlkCosDefaultAppParamTag {
  char szAppName[33];
  u8 au1UserPin[64];
  u32 u4UserPinLen;
  u32 u4UserPinMinLen;
  u32 u4UserPinMaxLen;
  u32 u4UserPinRetry; /* 6; CosExtGetDeviceInfo: 5 */
  u8 au1SoPin[64];
  u32 u4SoPinLen;
  u32 u4SoPinMinLen;
  u32 u4SoPinMaxLen;
  u32 u4SoPinRetry; /* 14; CosExtGetDeviceInfo: 15 */
  u32 u4Rights;     /* 17 */
  u8 au1Reserved[59];
} BlkCosDefaultAppParamTag;
#pragma pack(pop)

/* Container information of CosCntGetInfo (132 bytes, natural alignment).
 * Each key description: flags (0x1 public half, 0x2 private half, 0x4
 * certificate; 0x8 a key pair and 0x10 a certificate that the token holds
 * and the driver could not read, each with the bits of what it is held as
 * when that is known), elliptic-curve flag (1 elliptic curve, 0 RSA), key
 * length in bits, certificate length, then the second, third and first
 * key-information value. */
#define COS_CNT_INFO_SIZE 132u
/* Certificates are read from the token into a buffer of this size; a
 * certificate length beyond it that a shared record gives is refused
 * (COS_ERR_BAD_ANSWER), since callers size their buffers by it. */
#define COS_CERT_MAX 8192u
#define COS_CNT_KEY_UNREAD 0x8u
#define COS_CNT_CERT_UNREAD 0x10u
typedef struct BlkCosCntGetInfoTag {
  char szName[65];
  u32 u4NameLen;
  u8 u1Reserved;
  u32 au4SignKey[7];     /* key spec 2 */
  u32 au4ExchangeKey[7]; /* key spec 1 */
} BlkCosCntGetInfoTag;

/* Operations of the driver. */
u32 CosDefaultDeviceInfo(u32 slotId, BlkCosDefaultAppParamTag* pInfo);
KV_INTERNAL u32 CosGetFunctionList(BlkCosFunListTag* pList);
u32 CosCntList(u32 slotId, u32 appIndex, u32* pIds, u32* pCount);
u32 CosCntFind(u32 slotId, u32 appIndex, const char* name, u32* pId);
/* Deletion mask: 0x33 the whole container; otherwise the key spec (0x02
 * signature, else 0x01 exchange) with 0x10 its certificate, 0x20 its key
 * pair, 0x1000 its public half, 0x2000 its private half. */
u32 CosCntDelete(u32 slotId, u32 appIndex, u32 containerId, u32 option);
u32 CosCntGetInfo(u32 slotId, u32 appIndex, u32 containerId, void* pInfo);
u32 CosCntReadCert(u32 slotId, u32 appIndex, u32 containerId, u32 keySpec, u8* pCert,
                   u32* pLen);
u32 CosGetTokenInfo(u32 slotId, BlkTokenInfoTag* pInfo);
u32 CosPinToBlock(u32 slotId, u32* pPinType, const u8* pin, u32 pinLen, u8* pBlock,
                  u32* pBlockLen);
u32 CosChangePin(u32 slotId, u32 appIndex, u32 pinType, const u8* oldBlock, u32 oldLen,
                 const u8* newBlock, u32 newLen);

/* Extension bodies of the driver (entries of BlkCosExtFunListTag). */
u32 CosExtTransmit(u32 slotId, const u8* command, u32 commandLen, u8* answer, u32* pAnswerLen);
u32 CosExtGetSerialNumber(u32 slotId, u8* out, u32* pLen);
u32 CosExtGenRand(u32 slotId, u32 road, u8* out, u32 len);
u32 CosExtPinToBlock(u32 slotId, const u8* pin, u32 pinLen, u8* out, u32* pLen);
u32 CosExtVerifyPinCmd(u32 slotId, u32 appIndex, u32 pinType, const u8* pin, u32 pinLen,
                       u8* apdu, u32* pApduLen);
u32 CosExtChangePinCmd(u32 slotId, u32 appIndex, u32 pinType, const u8* oldPin, u32 oldLen,
                       const u8* newPin, u32 newLen, u8* apdu, u32* pApduLen);
u32 CosExtInitToken(u32 slotId, const BlkInitTokenParamTag* pParam);
u32 CosExtGetAppCreateParams(u32 slotId, u32 unused, u32* pFirst, u32* pSecond);
u32 CosExtGetConfigValue(u32 slotId, u32 id, u32* pFirst, u32* pSecond);
u32 CosExtUiRequest(u32 slotId, u32 refresh, const void* pRequest);

#ifdef __cplusplus
}

static_assert(sizeof(BlkCosFunListTag) == COS_FUN_LIST_SIZE, "card-OS table layout");
static_assert(sizeof(BlkCosCntGetInfoTag) == COS_CNT_INFO_SIZE, "container information layout");
static_assert(offsetof(BlkCosCntGetInfoTag, u4NameLen) == 68, "container information layout");
static_assert(offsetof(BlkCosCntGetInfoTag, u1Reserved) == 72, "container information layout");
static_assert(offsetof(BlkCosCntGetInfoTag, au4SignKey) == 76, "container information layout");
static_assert(offsetof(BlkCosCntGetInfoTag, au4ExchangeKey) == 104, "container information layout");
static_assert(sizeof(BlkCosDefaultAppParamTag) == 256, "default application record layout");
static_assert(offsetof(BlkCosDefaultAppParamTag, u4UserPinRetry) == 109, "record layout");
static_assert(offsetof(BlkCosDefaultAppParamTag, u4SoPinRetry) == 189, "record layout");
static_assert(offsetof(BlkCosDefaultAppParamTag, u4Rights) == 193, "record layout");
#endif

#endif
