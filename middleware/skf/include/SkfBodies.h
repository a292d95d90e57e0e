/* The SKF interface's exports and the bodies they forward to, with the
 * interface types they share. The bodies answer SAR codes. */
#ifndef SKF_BODIES_H
#define SKF_BODIES_H

#include "KvEntryListMacros.h"
#include <stddef.h>

#include "KvTypes.h"
#include "SkfServices.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A handle as it crosses the interface: pointer size. The layer's own
 * handles are 32 bits; an output writes the whole value zero-extended, an
 * input with any bit above 31 set names no handle. */
typedef void* SkfHandleArg;
/* A BOOL argument; only its low byte counts. */
typedef s32 SkfBool;

/* DEVINFO as the interface hands it out: packed, 294 bytes, numbers in the
 * host's byte order. */
#pragma pack(push, 1)
typedef struct SkfVersion {
  u8 u1Major;
  u8 u1Minor;
} SkfVersion;
typedef struct SkfDevInfo {
  SkfVersion stVersion;
  char achManufacturer[64];
  char achIssuer[64];
  char achLabel[32];
  char achSerialNumber[32];
  SkfVersion stHwVersion;
  SkfVersion stFirmwareVersion;
  u32 u4AlgSymCap;
  u32 u4AlgAsymCap;
  u32 u4AlgHashCap;
  u32 u4DevAuthAlgId;
  u32 u4TotalSpace;
  u32 u4FreeSpace;
  u32 u4MaxEccBufferSize;
  u32 u4MaxBufferSize;
  u8 au1Reserved[64];
} SkfDevInfo;

/* FILEATTRIBUTE: 44 bytes, the name NUL-padded (no NUL when it fills its 32
 * bytes). */
typedef struct SkfFileAttribute {
  char achFileName[32];
  u32 u4FileSize;
  u32 u4ReadRights;
  u32 u4WriteRights;
} SkfFileAttribute;
#pragma pack(pop)

/* BLOCKCIPHERPARAM: IV (IVLen bytes of it count, at most 32), PaddingType
 * (0 none, 1 PKCS#5), FeedBitLen (not used); 44 bytes. */
typedef struct SkfBlockCipherParam {
  u8 au1IV[32];
  u32 u4IVLen;
  u32 u4PaddingType;
  u32 u4FeedBitLen;
} SkfBlockCipherParam;

/* SAR codes of GM/T 0016 (and the vendor codes) that the layer answers. */
#define SAR_OK 0x00000000u
#define SAR_FAIL 0x0A000001u
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_NAMELENERR 0x0A000009u
#define SAR_NOTINITIALIZEERR 0x0A00000Cu
#define SAR_MEMORYERR 0x0A00000Eu
#define SAR_TIMEOUTERR 0x0A00000Fu
#define SAR_INDATALENERR 0x0A000010u
#define SAR_INDATAERR 0x0A000011u
#define SAR_KEYNOTFOUNTERR 0x0A00001Bu
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_KEYINFOTYPEERR 0x0A000021u
#define SAR_NOT_EVENTERR 0x0A000022u
#define SAR_DEVICE_REMOVED 0x0A000023u
#define SAR_PIN_INCORRECT 0x0A000024u
#define SAR_PIN_LOCKED 0x0A000025u
#define SAR_PIN_LEN_RANGE 0x0A000027u
#define SAR_VENDOR_NO_DEVICE 0x0A10000Du
/* Applications, PINs and files. */
#define SAR_USER_TYPE_INVALID 0x0A00002Au
#define SAR_USER_NOT_LOGGED_IN 0x0A00002Du
#define SAR_FILE_ALREADY_EXIST 0x0A00002Fu
#define SAR_FILE_NOT_EXIST 0x0A000031u
/* Containers. */
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032u

/* Each export and its body share one signature. */
#define KV_SKF_EXPORT(name, body, n, params)    \
  KV_EXPORT u32 name(KV_ENTRY_DECL(n, params)); \
  u32 body(KV_ENTRY_DECL(n, params));
#include "SkfExports.def"
#undef KV_SKF_EXPORT

#ifdef __cplusplus
}

static_assert(sizeof(SkfDevInfo) == SKF_DEVINFO_SIZE, "packed DEVINFO");
static_assert(offsetof(SkfDevInfo, u4AlgSymCap) == 198, "DEVINFO layout");
static_assert(offsetof(SkfDevInfo, u4MaxEccBufferSize) == 222, "DEVINFO layout");
static_assert(offsetof(SkfDevInfo, au1Reserved) == 230, "DEVINFO layout");
static_assert(sizeof(SkfFileAttribute) == 44, "FILEATTRIBUTE size");
static_assert(sizeof(SkfBlockCipherParam) == 44, "BLOCKCIPHERPARAM layout");
#endif

#endif
