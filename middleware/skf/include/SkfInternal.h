/* The SKF layer's frame, inside the library: the process-wide state, the
 * handle maps and their records, the slot-lock primitives, the result
 * mapping's helpers and the device-event ring. Tests reach these directly. */
#ifndef SKF_INTERNAL_H
#define SKF_INTERNAL_H

#include "KvList.h"
#include "KvTypes.h"
#include "SkfBodies.h"
#include "SkfServices.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- handles ---- */

/* SkfHandle: bits 31-24 the kind, bits 23-0 a random id (never 0). */
typedef u32 SkfHandle;
#define SKF_KIND_DEVICE 0u
#define SKF_KIND_APP 1u
#define SKF_KIND_CONTAINER 2u
#define SKF_KIND_HASH 3u
#define SKF_KIND_SESSION_KEY 4u
#define SKF_KIND_MAC 5u
#define SKF_KIND_AGREEMENT 6u
#define SKF_KINDS 7u
#define SKF_HANDLE_KIND(h) ((u32)(h) >> 24)

/* The records, one per kind; each begins with its own handle. Parent fields
 * hold the handle of the object the record was opened under. */
typedef struct SkfDevRec {
  u64 u8Handle;
  u32 u4SlotId;
  u64 u8Identity; /* slot parameter 12 at connection time */
} SkfDevRec;
/* What this process knows of an application's user PIN (u4UserPin). */
#define SKF_APP_USER_VERIFIED 0x1u     /* verified, and nothing since ended the login */
#define SKF_APP_DEFAULT_PIN_KNOWN 0x2u /* the build's default PIN is the user PIN */
typedef struct SkfAppRec {
  u64 u8Handle;
  u64 u8DevHandle;
  u32 u4SlotId;
  char szName[33];
  u32 u4SlotApp;
  u32 u4UserPin;
} SkfAppRec;
typedef struct SkfCntRec {
  u64 u8Handle;
  u64 u8DevHandle;
  u64 u8AppHandle;
  u32 u4SlotId;
  u32 u4SlotApp;
  u32 u4SlotCnt;
} SkfCntRec;
typedef struct SkfHashRec {
  u64 u8Handle;
  u64 u8DevHandle;
  u32 u4SlotHash; /* 0 once released */
  u32 u4SlotId;
  u32 u4HashAlg;
  u32 u4WithZ;
  u8 au1Z[32];
} SkfHashRec;
typedef struct SkfSessionKeyRec {
  u64 u8Handle;
  u64 u8DevHandle;
  u64 u8AppHandle; /* 0 for a key of the device */
  u64 u8CntHandle; /* 0 for a key of the device */
  u32 u4SlotId;
  u32 u4CipherCode;
  u32 u4ChainMode;
  u32 u4Padding;
  u32 u4HostKeyLen;
  u8 au1HostKey[32];
  u8 au1Pending[32];
  u32 u4PendingLen;
  u32 u4HostEcb;
  u64 u8SlotKey;
} SkfSessionKeyRec;
typedef struct SkfMacRec {
  u64 u8Handle;
  u64 u8KeyHandle;
  u64 u8DevHandle;
  u64 u8AppHandle;
  u64 u8CntHandle;
  u32 u4SlotId;
  u64 u8SlotKey;
} SkfMacRec;
typedef struct SkfAgreementRec {
  u64 u8Handle;
  u64 u8DevHandle;
  u64 u8AppHandle;
  u64 u8CntHandle;
  u32 u4SlotId;
  u32 u4CipherCode;
  u32 u4ChainMode;
  u64 u8SlotAgreement;
} SkfAgreementRec;

/* New handle of the record's kind: written into the record, whose copy goes
 * to the front of its map. 0 or the list's failure. */
KV_INTERNAL u32 SkfNewDevHandle(SkfDevRec* rec);
KV_INTERNAL u32 SkfNewAppHandle(SkfAppRec* rec);
KV_INTERNAL u32 SkfNewCntHandle(SkfCntRec* rec);
KV_INTERNAL u32 SkfNewHashHandle(SkfHashRec* rec);
KV_INTERNAL u32 SkfNewSessionKeyHandle(SkfSessionKeyRec* rec);
KV_INTERNAL u32 SkfNewMacHandle(SkfMacRec* rec);
KV_INTERNAL u32 SkfNewAgreementHandle(SkfAgreementRec* rec);

/* Slot id, device handle (optional) and map (optional) of a handle, under
 * the SKF mutex. 0x0A000005 for 0, an unknown kind or an unknown handle. */
KV_INTERNAL u32 SkfHandleResolve(SkfHandle handle, u32* pSlotId, u64* pDevHandle, KvList** ppMap);
KV_INTERNAL u32 SkfHandleGetSlot(SkfHandle handle, u32* pSlotId);
/* The record of a device handle, of any handle, with the slot locked into
 * the token (recorded there also when a later step fails). */
KV_INTERNAL u32 SkfResolveDevice(SkfHandle handle, u32 checkIdentity, u32 timeoutMs,
                                 SkfDevRec** ppRec, SkfLockToken* pToken);
KV_INTERNAL u32 SkfResolveObject(SkfHandle handle, u32 checkIdentity, void** ppRec,
                                 SkfLockToken* pToken);
KV_INTERNAL u32 SkfGetDevIdentity(u32 slotId, u64* pIdentity);

/* Slot-lock primitives over the lock token. */
KV_INTERNAL u32 SkfDevLock(u32 slotId, u32 timeoutMs, SkfLockToken* pToken);
KV_INTERNAL u32 SkfDevLockAndFind(u32 slotId, KvList* map, SkfHandle handle, u32 timeoutMs,
                                  void** ppRec, SkfLockToken* pToken);
KV_INTERNAL u32 SkfDevUnlock(SkfLockToken* pToken);

/* The SKF mutex with a caller-held flag. */
KV_INTERNAL u32 SkfLock(u32* pFlag);
KV_INTERNAL u32 SkfLockOnce(u32* pFlag);
KV_INTERNAL u32 SkfUnlock(u32* pFlag);

/* Close cascades (records only) and the close of a hash, session-key, MAC
 * or agreement handle; internal results. */
KV_INTERNAL u32 SkfCloseDevHandle(SkfHandle handle);
KV_INTERNAL u32 SkfCloseAppHandle(SkfHandle handle);
KV_INTERNAL u32 SkfCloseCntHandle(SkfHandle handle);
KV_INTERNAL u32 SkfCloseKeyHandle(SkfHandle handle);

/* The map of a kind while the layer is started, else NULL. */
KV_INTERNAL KvList* SkfMapOf(u32 kind);

/* A handle from the interface: 0x0A000005 when a bit above 31 is set. */
KV_INTERNAL u32 SkfHandleFromArg(SkfHandleArg arg, SkfHandle* pHandle);
/* A handle for the interface, zero-extended. */
KV_INTERNAL SkfHandleArg SkfHandleToArg(SkfHandle handle);

/* ---- start and end ---- */

/* Settings of the layer: size 12, the profile's symmetric algorithm word,
 * and 1 when that word has neither bit 0x100 nor 0x200. */
typedef struct SkfSettingsTag {
  u32 u4Size;
  u32 u4SymmAlg;
  u32 u4HostEcb;
} SkfSettingsTag;
KV_INTERNAL const SkfSettingsTag* SkfSettings(void);

KV_INTERNAL u32 SkfLibInit(void);
KV_INTERNAL void SkfLibFinal(void);
/* The start lock: a word holding the id of the process whose thread holds
 * it; a word left by another process (inherited through fork) is cleared. */
KV_INTERNAL void SkfInitSpinLock(void);
KV_INTERNAL void SkfInitSpinUnlock(void);
/* The word itself (tests fork with it held). */
KV_INTERNAL u32 SkfInitLockWord(void);

/* ---- result mapping ---- */

/* The fixed translation of an internal result (no hook, no lock). */
KV_INTERNAL u32 SkfErrorMap(u32 result);
/* PIN functions look at their result first: 0xE06163C0 and 0xE0616983 set
 * the retry count to 0 and give 0x0A000025, 0xE06163C1-CF set it to the low
 * four bits and give 0x0A000024; any other result is returned unchanged and
 * leaves the count. */
KV_INTERNAL u32 SkfPinRetryResult(u32 result, u32* pRetryCount);

/* ---- private-key decryption ---- */

/* SKF_RSADecrypt by mode, not exported: mode 1 the exchange key (BOOL 0),
 * mode 2 the signature key (BOOL 1); any other mode 0x0A000006. */
KV_INTERNAL u32 SkfRsaDecryptByMode(SkfHandleArg hContainer, u32 mode, const u8* pbIn,
                                    u32 ulInLen, u8* pbOut, u32* pulOutLen);

/* ---- devices and events ---- */

#define SKF_DEV_NAME_PREFIX "VERARAD"
#define SKF_DEV_NAME_LEN 15u
#define SKF_EVENT_RING_SIZE 128u

typedef struct SkfEventEntry {
  u32 u4SlotId;
  u32 u4Event; /* 0 free, 1 arrival, 2 removal */
} SkfEventEntry;
typedef struct SkfEventRing {
  u32 u4Waiters;
  u32 u4Cancels;
  SkfEventEntry astEntry[SKF_EVENT_RING_SIZE];
  u32 u4Read;
  u32 u4Write;
} SkfEventRing;

/* The device-event callback (index 5 of the slot layer). */
KV_INTERNAL u32 SkfOnDevEvent(u32 slotId, u32 event);
/* Copies the ring under its mutex (tests). */
KV_INTERNAL u32 SkfEventRingSnapshot(SkfEventRing* pRing);

/* Device name of a slot id: upper-case digits for listings, lower-case for
 * events; 16 bytes with the NUL. */
KV_INTERNAL void SkfDeviceName(u32 slotId, u32 lowerCase, char out[16]);
/* Slot id of a device name: 15 characters beginning "VERARAD". With strict
 * set every one of the 8 digits must be hexadecimal; without, a character
 * that is not counts as 0. 0x0A000006 for a malformed name. */
KV_INTERNAL u32 SkfParseDeviceName(const char* name, u32 strict, u32* pSlotId);
/* DEVINFO from a token information record (version 2). */
KV_INTERNAL void SkfFillDevInfo(const struct BlkTokenInfoTag* info, SkfDevInfo* out);

/* ---- the protected device-key change, fingerprints and vendor commands ---- */

/* Entry points that are not exported: the fingerprint functions of an
 * application (user type 1 the user, 0 the administrator; the finger id's low
 * byte counts). Tests reach them in the process. */
KV_INTERNAL u32 KvSKF_Ex_FpEnum(SkfHandleArg hApplication, u32 ulUserType, u8* pFlags);
KV_INTERNAL u32 KvSKF_Ex_HasFingerprint(SkfHandleArg hApplication, u32 ulUserType, u8* pPresent);
KV_INTERNAL u32 KvSKF_Ex_FpGetInfo(SkfHandleArg hApplication, u32 ulUserType, u32* pFirst,
                                   u32* pSecond);
KV_INTERNAL u32 KvSKF_Ex_FpRegister(SkfHandleArg hApplication, u32 ulUserType, u8 fingerId);
KV_INTERNAL u32 KvSKF_Ex_FpUnregister(SkfHandleArg hApplication, u32 ulUserType, u8 fingerId);
KV_INTERNAL u32 KvSKF_Ex_FpVerify(SkfHandleArg hApplication, u32 ulUserType, u8 fingerId,
                                  u32* pRetries);
KV_INTERNAL u32 SKF_Ex_FpEnum(SkfHandleArg hApplication, u32 ulUserType, u8* pFlags);
KV_INTERNAL u32 SKF_Ex_HasFingerprint(SkfHandleArg hApplication, u32 ulUserType, u8* pPresent);
KV_INTERNAL u32 SKF_Ex_FpGetInfo(SkfHandleArg hApplication, u32 ulUserType, u32* pFirst,
                                 u32* pSecond);
KV_INTERNAL u32 SKF_Ex_FpRegister(SkfHandleArg hApplication, u32 ulUserType, u32 fingerId);
KV_INTERNAL u32 SKF_Ex_FpUnregister(SkfHandleArg hApplication, u32 ulUserType, u32 fingerId);
KV_INTERNAL u32 SKF_Ex_FpVerify(SkfHandleArg hApplication, u32 ulUserType, u32 fingerId,
                                u32* pRetries);

/* Results of the vendor commands' routines (besides 0, 0x0A000001 for any
 * other failure and the SAR codes they name). */
#define SKF_VENDOR_DENIED 0xE0500001u            /* the token answered 6982 */
#define SKF_VENDOR_UNKNOWN_CONTAINER 0xE0500005u /* no such container handle */
#define SKF_VENDOR_UNKNOWN_APP 0xE0500006u       /* no such application handle */
#define SKF_VENDOR_BAD_MODE 0xE0500007u          /* a mode other than 0xA2 and 0xA6 */

/* A command to the token's slot (through the slot layer's free-form command,
 * its per-transaction lock and the secure road); *answerLength is preset to
 * the 4096-byte answer buffer. */
KV_INTERNAL u32 SkfTransmitPlain(u32 slotId, const u8* command, u32 length, u8* answer,
                                 u32* answerLength);
/* Slot and token ids of an application or container handle; the slot lock
 * taken by the resolution is released before they return. */
KV_INTERNAL u32 HAppParse(SkfHandle hApplication, u32* pSlotId, u32* pAppId);
/* 80 A0 80 mode: a container record of ECCCIPHERBLOB shape (mode 0xA2 or
 * 0xA6). */
KV_INTERNAL u32 HCntParse(SkfHandle hContainer, u32 mode, const u8* record);
/* 80 3E: up to 2048 bytes in whole 16-byte units. */
KV_INTERNAL u32 SkfVendorApdu3E(SkfHandle hApplication, const u8* data, u32 length);
/* 80 3C: the answer without its PKCS#7 padding; a null out asks for the
 * length of the raw answer; an answer longer than *pulOutLen gives
 * 0x0A000001 with the length needed and writes nothing. */
KV_INTERNAL u32 SkfVendorApdu3C(SkfHandle hApplication, u32 mode, u32 ignored, u8* out,
                                u32* pulOutLen);
/* Multi-step symmetric operations: an optional 80 C3 with the initial value,
 * the key, then the data in chunks (C3A: 80 A4, A6 or A8.. AA; C3B: 80 AC,
 * AE or B0.. B2) or at once (X, SM4-CBC only: 80 BC, BE). */
KV_INTERNAL u32 SkfVendorApduC3A(SkfHandle hApplication, u32 mode, u32 alg, const u8* key,
                                 u32 keyLen, u32 ivFlag, const u8* iv, u32 ivLen, const u8* data,
                                 u32 dataLen, u8* out, u32* pulOutLen);
KV_INTERNAL u32 SkfVendorApduC3B(SkfHandle hApplication, u32 mode, u32 alg, const u8* key,
                                 u32 keyLen, u32 ivFlag, const u8* iv, u32 ivLen, const u8* data,
                                 u32 dataLen, u8* out, u32* pulOutLen);
KV_INTERNAL u32 SkfVendorApduX(SkfHandle hApplication, u32 mode, u32 alg, const u8* key,
                               u32 keyLen, u32 ivFlag, const u8* iv, u32 ivLen, const u8* data,
                               u32 dataLen, u8* out, u32* pulOutLen);
/* Their entry points, not exported: the same with interface handles. */
KV_INTERNAL u32 SkfEntryHCntParse(SkfHandleArg hContainer, u32 mode, const u8* record);
KV_INTERNAL u32 SkfEntryVendorApdu3E(SkfHandleArg hApplication, const u8* data, u32 length);
KV_INTERNAL u32 SkfEntryVendorApdu3C(SkfHandleArg hApplication, u32 mode, u32 ignored, u8* out,
                                     u32* pulOutLen);
KV_INTERNAL u32 SkfEntryVendorApduC3A(SkfHandleArg hApplication, u32 mode, u32 alg,
                                      const u8* key, u32 keyLen, u32 ivFlag, const u8* iv,
                                      u32 ivLen, const u8* data, u32 dataLen, u8* out,
                                      u32* pulOutLen);
KV_INTERNAL u32 SkfEntryVendorApduC3B(SkfHandleArg hApplication, u32 mode, u32 alg,
                                      const u8* key, u32 keyLen, u32 ivFlag, const u8* iv,
                                      u32 ivLen, const u8* data, u32 dataLen, u8* out,
                                      u32* pulOutLen);
KV_INTERNAL u32 SkfEntryVendorApduX(SkfHandleArg hApplication, u32 mode, u32 alg, const u8* key,
                                    u32 keyLen, u32 ivFlag, const u8* iv, u32 ivLen,
                                    const u8* data, u32 dataLen, u8* out, u32* pulOutLen);
/* ---- signatures ---- */

/* What data to be signed with RSA is: a DigestInfo of MD5 to SM3 carrying
 * exactly its digest is reduced in place to that digest and gives its
 * HashAlgId; any other DigestInfo is raw data (0x800000FF); without one, 36
 * bytes are MD5+SHA-1, 32 bytes SM3, anything else raw data. */
KV_INTERNAL u32 SkfStripDigestInfo(u8* data, u32* length);

/* ---- files ---- */

/* 1 when the name begins with the build profile's reserved prefix and the
 * profile does not allow such names; 0 otherwise, also when the profile
 * cannot be read or its prefix is empty. */
KV_INTERNAL u32 SkfCheckReservedFileName(const char* name);
/* The file list of a kind-1 token: the token's NUL-separated names (length
 * bytes) with one more NUL after a list that is not empty, and, for a
 * prefix that is not empty, without the names that begin with it, then one
 * NUL. Handed out by the output rule (a null out asks for the size, a short
 * buffer gives 0xE0600005 with the size). */
KV_INTERNAL u32 SkfFilterFileList(const char* list, u32 length, const char* prefix, char* out,
                                  u32* pOutLen);

/* 1 when the token's file or container list (names, each ended by a NUL, up
 * to an empty one or the end of length bytes) holds the name; 0 otherwise.
 * Nothing is read past length bytes. */
KV_INTERNAL u32 SkfFileListHas(const char* list, u32 length, const char* name);

#ifdef __cplusplus
}
#endif

#endif
