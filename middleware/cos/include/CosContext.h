/* The card-OS driver's state of one token: the per-process driver context
 * (device attribute 261 of the token's slot) and the token state that every
 * process of the user maps from named shared memory, with the application,
 * container and fingerprint records kept in both. Every function here runs
 * under the slot's cross-process mutex, which is the only serialisation of
 * the shared state. */
#ifndef COS_CONTEXT_H
#define COS_CONTEXT_H

#include "KvAsymKey.h"
#include "KvIpc.h"
#include "KvList.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Device attributes of the token's slot that the driver keeps. */
#define COS_ATTR_DEV_SETTINGS 259u /* BlkDevSettingsTag */
#define COS_ATTR_CONTEXT 261u /* BlkCosDeviceContextTag */

/* Named shared memory of the token state. */
#define COS_SHM_PREFIX_KIND1 "FATTOKEN_471_"
#define COS_SHM_PREFIX_KIND2 "GMTOKEN_471_"
#define COS_SHM_SIZE 0x78000u
#define COS_STATE_KIND 2u
#define COS_STATE_SIZE 344960u
#define COS_CONTENT_CACHE_OFFSET 344960u
#define COS_CONTENT_CACHE_MAX 0x1FFFCu
/* The give-back words behind the content cache: one 64-bit word per
 * application record (the device level has none), 8-byte aligned. Its high
 * half counts the record's makes and frees (which record this is), its low
 * half the shares that processes gave back without the slot's lock and that
 * are not yet taken from the record's open count (BlkCosSharedAppTag). They
 * change by atomic operations only; a segment whose mapping does not hold
 * them defers nothing. */
#define COS_GIVE_BACK_OFFSET (COS_CONTENT_CACHE_OFFSET + 4u + COS_CONTENT_CACHE_MAX)
#define COS_GIVE_BACK_SIZE (COS_APP_DEVICE_INDEX * 8u)
/* Holds of forked children in the state's hold file (KvHoldFileOpen, named
 * as the state): a read lock (F_OFD_SETLK) on the byte of a shared
 * application record holds that application open on the token for a child
 * that inherited it uncounted (CosForkHoldsPrepare). The byte tells the
 * record's index and its make count (the high half of its give-back
 * word), so that a hold on an application that was deleted, or
 * whose record was freed and made anew, holds none that later takes that
 * index. */
#define COS_CHILD_HOLD_BYTE(index, made) \
  ((u64)(index) + 256u * (u64)(u32)(made))
/* A state touched at most this long ago (ms) is adopted, else rebuilt. */
#define COS_STATE_LIVE_MS 800u

#define COS_APP_RECORDS 256u
#define COS_APP_DEVICE_INDEX 255u
#define COS_CNT_RECORDS 128u
#define COS_FP_RECORDS 16u
#define COS_FP_ENTRIES 10u
#define COS_PIN_CACHE_SIZE 72u
#define COS_REMOTE_KEY_SIZE 64u
#define COS_REMOTE_KEY_HELD 64u
/* A container's handle id (BlkCosCntRecordTag): COS_CNT_HANDLE_BASE, the
 * record's make count (0 to COS_CNT_MAKES - 1) in bits 7-14 and the record's
 * number in bits 0-6. A record freed keeps its id, and its next make counts
 * on from it, so that a handle that another process's change of the token
 * left behind names no container that this process loads later into the
 * same record. The free records are made in turn, so that an id comes back
 * only after COS_CNT_MAKES makes of each record free meanwhile. No id is the
 * pseudo container's. */
#define COS_CNT_HANDLE_BASE 0x8000u
#define COS_CNT_MAKES 255u
#define COS_PSEUDO_ID 0xFFFFu

/* State flags (state offset 8) and information flags (offset 68). */
#define COS_STATE_FLAG_CONTENT_CACHE 0x1u
/* Another user's process closed the applications on the token: the records
 * with a part marked unread are loaded again at the next first take of the
 * slot, by whatever process of the state makes it (CosGetEvent), when no call
 * holds one of them; never under the command that found it out. */
#define COS_STATE_FLAG_RELOAD_UNREAD 0x2u
#define COS_INFO_FLAG_VALID 0x1u

/* Flags of a shared application record. */
#define COS_APP_FLAG_PIN_INFO 0x1u
#define COS_APP_FLAG_FP_INFO 0x2u
#define COS_APP_FLAG_RELOAD 0x4u
/* Open on the token at an open count of 0, for forked children that hold it
 * (CosForkHoldsPrepare): the settle closes it once none does. */
#define COS_APP_FLAG_CHILD_HELD 0x8u

/* Flags of a shared container record. */
#define COS_CNT_FLAG_INFO 0x1u
#define COS_CNT_FLAG_SIGN_KEY 0x2u
#define COS_CNT_FLAG_EXCH_KEY 0x4u
#define COS_CNT_FLAG_SIGN_CERT 0x8u
#define COS_CNT_FLAG_EXCH_CERT 0x10u
/* Parts of the container that its load could not read because of what the
 * token holds (a public key the driver cannot parse, a certificate longer
 * than the driver reads, container information of the wrong shape): the
 * record is loaded without them and is not loaded again for them; the token
 * still holds them. A write or deletion of the part clears its mark, a change
 * of a container whose information was unread reads its record again, and a
 * change of the token's content that a process tells, or applications that a
 * process sharing no state closed, has every record with a mark loaded again
 * (CosReloadUnreadCnts). A load cut on the way sets none of these. */
#define COS_CNT_FLAG_SIGN_KEY_UNREAD 0x20u
#define COS_CNT_FLAG_EXCH_KEY_UNREAD 0x40u
#define COS_CNT_FLAG_SIGN_CERT_UNREAD 0x80u
#define COS_CNT_FLAG_EXCH_CERT_UNREAD 0x100u
#define COS_CNT_FLAG_INFO_UNREAD 0x200u
#define COS_CNT_FLAGS_UNREAD 0x3E0u

/* Change counters, in the order of the shared state and of the context. */
#define COS_COUNTER_10 0u
#define COS_COUNTER_08 1u
#define COS_COUNTER_20 2u
#define COS_COUNTER_200 3u
#define COS_COUNTER_400 4u
#define COS_COUNTER_TOTAL 5u
#define COS_COUNTERS 6u

/* Driver results of this state. */
#define COS_ERR_BAD_KIND 0xE0603001u
#define COS_ERR_NO_STATE 0xE0603002u
#define COS_ERR_OTHER_SLOT 0xE0603003u
#define COS_ERR_BAD_ARGUMENT 0xE0603004u
#define COS_ERR_BAD_INDEX 0xE0603005u
#define COS_ERR_NOT_OPEN 0xE0603107u
#define COS_ERR_NO_RECORD 0xE0603108u
#define COS_ERR_NO_KEY 0xE060310Au
#define COS_ERR_KEY_FAMILY 0xE060310Du /* a key of the other family is in the container */
#define COS_ERR_COUNT_SHORT 0xE060300Cu

#pragma pack(push, 1)

/* Token information as the driver caches it (376 bytes, state offset 72). */
typedef struct BlkCosTokenInfoCacheTag {
  u32 u4FirmwareMajor;
  u32 u4FirmwareMinor;
  u32 u4HardwareMajor;
  u32 u4HardwareMinor;
  char szManufacturer[64];
  u32 u4ManufacturerLen;
  char szIssuer[64];
  u32 u4IssuerLen;
  char szLabel[32];
  u32 u4LabelLen;
  char szSerial[32];
  u32 u4SerialLen;
  u32 u4SymmMask;
  u32 u4AsymMask;
  u32 u4HashMask;
  u32 u4DevAuthMask;
  u32 u4TotalSpace;
  u32 u4FreeSpace;
  u32 u4MaxBuffer;
  u32 u4PinType;   /* 1, 2, 4 or 0 */
  u32 u4AuthMode;
  u32 u4AppParamA; /* 0xFFFFFFFF when the token gives none */
  u32 u4AppParamB;
  u32 u4AppParamC;
  u8 au1Reserved[64];
  u32 u4MediaIdLen;
  u8 au1MediaId[33];
  u8 au1Pad[3];
} BlkCosTokenInfoCacheTag;

/* Shared record of one application (232 bytes). */
typedef struct BlkCosSharedAppTag {
  u32 u4AppId; /* 0xFFFF for the device level */
  char szName[33]; /* empty: free record */
  u32 u4Flags;
  u8 au1OpenInfo[8]; /* open-application answer record bytes 0-7 */
  u32 u4PinRetryLimit;
  u32 u4PinTriesLeft;
  u32 u4PinState;
  u8 au1PinCache1[COS_PIN_CACHE_SIZE];
  u32 u4FpRetryLimit;
  u32 u4FpTriesLeft;
  u32 u4FpFlag;
  u8 au1PinCache6[COS_PIN_CACHE_SIZE];
  u8 au1OpenInfoEx[8]; /* answer record bytes 10-17; first u32 the long-name word */
  u32 u4OpenCount; /* over all processes */
  u8 au1Pad[3];
} BlkCosSharedAppTag;

/* Key block of a shared container record (24 bytes). The three key-information
 * values are the sizes of the key's certificate, public and private objects. */
typedef struct BlkCosKeyBlockTag {
  u8 u1KeyPresent;     /* bit 0: the public half */
  u8 u1PrivatePresent; /* bit 0: the private half */
  u8 u1CertPresent;
  u16 u2KeyLen; /* bytes (the modulus length; 32 for SM2), as BlkAsymKeyTag.u4KeyLen */
  u8 u1EllipticCurve; /* 1 elliptic curve, 0 RSA */
  u8 au1Zero[2];
  u32 u4CertLen;
  u32 u4CertObjectLen;
  u32 u4PublicObjectLen;
  u32 u4PrivateObjectLen;
} BlkCosKeyBlockTag;

/* Public part of a key block (1036 bytes). */
typedef struct BlkCosPubKeyTag {
  u32 u4AlgId; /* 1 RSA, 2 elliptic curve */
  u32 u4KeyLen; /* bytes, as BlkAsymKeyTag.u4KeyLen */
  union {
    struct {
      u32 u4ExponentLen;
      u8 au1Exponent[512];
      u8 au1Modulus[512];
    } rsa;
    struct {
      u8 au1X[32];
      u8 au1Y[32];
    } ec;
    struct {
      u8 au1First[256];
      u8 au1Second[256];
    } other;
    u8 raw[1028];
  } key;
} BlkCosPubKeyTag;

/* Shared record of one container (2200 bytes). */
typedef struct BlkCosSharedCntTag {
  u32 u4AppId;
  u32 u4CntId; /* 0: not yet known */
  char szName[65]; /* empty: free record */
  u32 u4Flags;
  BlkCosKeyBlockTag stSignBlock;
  BlkCosPubKeyTag stSignKey; /* key spec 2 */
  BlkCosKeyBlockTag stExchBlock;
  BlkCosPubKeyTag stExchKey; /* key spec 1 */
  u8 au1Pad[3];
} BlkCosSharedCntTag;

typedef struct BlkCosFpEntryTag {
  u8 u1FingerId;
  char szAlias[17];
} BlkCosFpEntryTag;

/* Shared fingerprint list of one application (220 bytes). */
typedef struct BlkCosSharedFpTag {
  u32 u4AppId;
  char szAppName[33]; /* empty: free record */
  u8 u1Type6; /* 1 PIN type 6, 0 PIN type 7 */
  u8 u1Count;
  BlkCosFpEntryTag astEntry[COS_FP_ENTRIES];
  u8 u1Pad;
} BlkCosSharedFpTag;

/* The token state at the start of the shared memory (344960 bytes); the
 * content cache follows it. Any process of the user can write it: every
 * length, offset and count read from it is checked before use. */
typedef struct BlkCosSharedStateTag {
  u32 u4SegmentSize;
  u32 u4Kind; /* 2 */
  u32 u4StateFlags;
  u32 u4SlotId;
  u64 u8LastUse; /* KvOsGetTickCount64 milliseconds */
  u64 u8LastPid;
  u64 u8ResetWord;
  u32 au4Counter[COS_COUNTERS];
  u32 u4ContentCacheOffset; /* 344960 */
  u32 u4InfoFlags;
  BlkCosTokenInfoCacheTag stInfo;
  BlkCosSharedAppTag astApp[COS_APP_RECORDS]; /* 255: the device level */
  BlkCosSharedCntTag astCnt[COS_CNT_RECORDS];
  BlkCosSharedFpTag astFp[COS_FP_RECORDS];
} BlkCosSharedStateTag;

#pragma pack(pop)

/* Per-process application record. */
typedef struct BlkCosAppRecordTag {
  u32 u4Index; /* 255: the device level */
  char szName[33]; /* empty: free record */
  u32 u4OpenCount; /* in this process; all ones for the device level */
  u8 au1PinCache1[COS_PIN_CACHE_SIZE];
  u8 au1PinCache6[COS_PIN_CACHE_SIZE];
  /* 1 while this process's share is not in the shared record's open count:
   * a forked child's inherited record before it is adopted or used again.
   * Such a record gives no share back; its next use counts it in. */
  u32 u4Uncounted;
  /* Where a counted share is: the shared record's index and its make count
   * (the high half of its give-back word) when the share was counted. */
  u32 u4SharedIndex;
  u32 u4SharedMade;
} BlkCosAppRecordTag;

/* Per-process container record. */
typedef struct BlkCosCntRecordTag {
  u32 u4Id; /* COS_CNT_HANDLE_BASE | make count << 7 | record number; 0: never made */
  char szName[65]; /* empty: free record */
  char szAppName[33];
} BlkCosCntRecordTag;

/* Items of the context's lists. */
typedef struct BlkCosOpenFileTag {
  u32 u4Handle;
  char szFileName[33];
  char szAppName[33];
  u32 u4Size;
  u32 u4ReadRights;
  u32 u4WriteRights;
} BlkCosOpenFileTag;

typedef struct BlkCosSessionKeyTag {
  u32 u4KeyHandle;
  u32 u4CntId;
  u32 u4AppIndex;
  u32 u4Mac;
  u32 u4Encrypt;
  u32 u4AlgId;
  u32 u4Padding;
  u32 u4HeldLen;
  u8 au1Held[128];
} BlkCosSessionKeyTag;

typedef struct BlkCosPubKeyRefTag {
  u32 u4AppIndex;
  u32 u4CntId;
  u32 u4KeySpec;
  u32 au4Reserved[5];
} BlkCosPubKeyRefTag;

/* The per-process driver context: device attribute 261, zero-filled when
 * made. It holds plain data and list pointers only, so the slot attribute can
 * keep it as bytes. */
typedef struct BlkCosDeviceContextTag {
  u32 u4SlotId;
  u32 u4ProductId;
  KV_HANDLE hShm;
  u32 au4Seen[COS_COUNTERS]; /* the shared counters this process has seen */
  u32 u4CreateAppMode;
  KvList* pOpenFiles;  /* BlkCosOpenFileTag */
  KvList* pSessionKeys; /* BlkCosSessionKeyTag */
  KvList* pPubKeyRefs; /* BlkCosPubKeyRefTag */
  u32 u4MappedSize; /* bytes of the mapping behind pState */
  u32 u4LostSeen;   /* the device slot's count of forgotten secure sessions, as last seen */
  u64 u8ResetSeen;  /* the shared reset count this process has seen */
  /* Set by an end that closes the context without the slot's lock, its
   * shares deferred to the lock's next holder (CosAppRecordsDefer): the
   * close then changes nothing shared and sends nothing to the token. */
  u8 u1CloseUnlocked;
  u8 u1CntNext; /* the container record that the next make tries first */
  u8 au1Reserved[46];
  BlkCosAppRecordTag astApp[COS_APP_RECORDS];
  BlkCosCntRecordTag astCnt[COS_CNT_RECORDS];
  BlkCosSharedStateTag* pState;
  u8* pContentCache; /* set only when state flag bit 0 is set */
  /* The remote-unblock key: COS_REMOTE_KEY_HELD once CosGetRemoteAuthParam
   * fetched the authority's SM2 public key (x then y), else 0. One remote
   * unblock uses it up, whatever its outcome. */
  u32 u4RemoteKeyState;
  u8 au1RemoteKey[COS_REMOTE_KEY_SIZE];
} BlkCosDeviceContextTag;

/* Device settings (attribute 259): 78 u32 words read by the slot layer. */
#define COS_DEV_SETTINGS_WORDS 78u
typedef struct BlkDevSettingsTag {
  u32 au4Word[COS_DEV_SETTINGS_WORDS];
} BlkDevSettingsTag;

/* ---- context and shared state ---- */
u32 CosGetDeviceContext(u32 slotId, BlkCosDeviceContextTag** ppContext);
u32 CosContextOpen(u32 slotId);
u32 CosContextClose(BlkCosDeviceContextTag* pContext, u32 deviceGone);
void CosSharedStatePublish(BlkCosDeviceContextTag* pContext, const BlkCosSharedStateTag* pImage);
void CosSharedNotify(BlkCosDeviceContextTag* pContext, u32 eventBits);
u32 CosPinStateChanged(BlkCosDeviceContextTag* pContext, BlkCosSharedAppTag* pShared);
void CosSharedTouch(BlkCosSharedStateTag* pState);
void CosTouchTimer(u64* pLastUse, u64* pPid);
u32 CosUsedRecently(u64 tick);
/* Stores 1 into a word of the caller's own and answers that no reset was
 * seen. Never give it the shared state's reset word: that word is a count
 * every process compares with the value it last saw, and a store would make
 * each of them report a reset that never happened. */
u32 CosCheckResetFlag(u64* pWord);
/* Card resets. The token tells nobody that its card reset, but it forgets
 * every secure session then: a session the device slot saw forgotten counts
 * as a reset. A reset marks every shared application for re-opening and
 * raises the shared reset count (the reset word), which each process's event
 * poll turns into event bit 4 once. */
void CosSharedNoteReset(BlkCosDeviceContextTag* pContext);
/* After an exchange of the slot's token opened in this process. */
void CosNoteLostSessions(u32 slotId);
/* The secure sessions of the slot that this process saw the token forget. */
u32 CosLostSessions(u32 slotId);
/* Applications can also be closed on the token by a process that shares no
 * state with this one (another user's), or by a reset that this process has
 * not met yet: the token then answers 6985 to commands on them. The test asks
 * the token about one application the state holds open: 1 when the token
 * answers that it is not open, else 0. */
u32 CosAppsClosedOnToken(BlkCosDeviceContextTag* pContext);
/* Marks every shared application for re-opening after the token closed them
 * without a reset: what was read of their PINs is read again, and the cached
 * PINs stay (they did not change). A process that shares no state with this
 * one closed them, and may have written the token: every container record
 * with a part marked unread is loaded again (CosReloadUnreadCnts) at the
 * next first take of the slot, not under the command that found it out. */
void CosSharedMarkAppsClosed(BlkCosDeviceContextTag* pContext);
/* The same for one shared application that the token closed while it holds
 * others open. */
void CosSharedMarkAppClosed(BlkCosDeviceContextTag* pContext, BlkCosSharedAppTag* pShared);
/* Opens again on the token each application this process holds that is
 * marked for reloading, counting them; the first failure. The application's
 * cached PINs stay as they are: re-opening changes no PIN. */
u32 CosReopenApps(BlkCosDeviceContextTag* pContext, u32* pReopened);
/* The event poll's reset test: 4 once per reset count this process has not
 * seen, else 0. */
u32 CosPollReset(BlkCosDeviceContextTag* pContext);
/* This process starts from the reset count and session count as they stand. */
void CosResetWatchStart(BlkCosDeviceContextTag* pContext);
u32 TokenShmName(u32 kind, const u8* id, u32 idLen, char* out, u32 capacity);
u32 CosMakeDevSettings(BlkCosDeviceContextTag* pContext, const BlkCosTokenInfoCacheTag* pInfo);
u32 CosGetTokenInfoCache(u32 slotId, BlkCosSharedStateTag* pState,
                         BlkCosTokenInfoCacheTag** ppInfo);
/* Marks every shared application for re-opening and forgets what was read
 * of its PINs. Its cached PINs stay: neither a card reset nor a re-opening
 * changes a PIN, and a login that the token lost is proved again from them. */
void CosResetSharedApps(BlkCosDeviceContextTag* pContext);
/* Forgets what was read of an application's PIN and fingerprint (limits,
 * tries, states); its cached PINs stay. */
void CosForgetPinState(BlkCosSharedAppTag* pShared);
void CosResetSharedContainers(BlkCosDeviceContextTag* pContext);
void CosClearPinCaches(BlkCosDeviceContextTag* pContext, u32 pinType, u32 scope);
u32 CosResetContextLists(BlkCosDeviceContextTag* pContext);
/* Creates each of the three lists that is absent; items are copied in whole
 * and matched as the list's kind says. */
u32 CosCreateContextLists(BlkCosDeviceContextTag* pContext);
u32 CosCopyKeyRecord(const BlkAsymKeyTag* pKey, BlkCosPubKeyTag* pPublic);
u32 CosCopyPubKeyToKey(const BlkCosPubKeyTag* pPublic, BlkAsymKeyTag* pKey);
/* The millisecond tick of the driver's state (KvOsGetTickCount64). */
KV_INTERNAL u64 CosTickNow(void);

/* ---- application records ---- */
u32 CosFindApplication(BlkCosDeviceContextTag* pContext, u32 index, u32 reload,
                       BlkCosAppRecordTag** ppApp, BlkCosSharedAppTag** ppShared);
u32 CosGetAppShared(BlkCosDeviceContextTag* pContext, u32 index, BlkCosSharedAppTag** ppShared);
u32 CosGetAppRecords(BlkCosDeviceContextTag* pContext, u32 index, BlkCosAppRecordTag** ppApp,
                     BlkCosSharedAppTag** ppShared);
u32 CosAppOpenRecord(BlkCosDeviceContextTag* pContext, const char* name,
                     BlkCosAppRecordTag** ppApp, BlkCosSharedAppTag** ppShared);
u32 CosFindAppByName(BlkCosDeviceContextTag* pContext, const char* name,
                     BlkCosAppRecordTag** ppApp, BlkCosSharedAppTag** ppShared);
BlkCosAppRecordTag* CosFindAppRecord(BlkCosDeviceContextTag* pContext, const char* name,
                                     BlkCosSharedAppTag** ppShared);
BlkCosSharedAppTag* CosFindSharedApp(BlkCosDeviceContextTag* pContext, const char* name);
BlkCosSharedAppTag* CosAllocSharedApp(BlkCosDeviceContextTag* pContext);
BlkCosAppRecordTag* CosAllocAppRecord(BlkCosDeviceContextTag* pContext, const char* name);
u32 CosAllocAppRecords(BlkCosDeviceContextTag* pContext, const char* name,
                       BlkCosAppRecordTag** ppApp, BlkCosSharedAppTag** ppShared);
u32 CosLoadAppInfo(u32 slotId, const char* name, BlkCosSharedAppTag* pShared);
u32 CosAppCloseRecord(BlkCosDeviceContextTag* pContext, u32 index, u32 deviceGone, u32 force);
/* A forked child that starts using the context it inherited holds what the
 * context's records hold open as a process of its own. Inherit marks the
 * records as not counted (the counts in them are its parent's); it touches
 * nothing shared and takes no lock, and runs in the fork's child step, so
 * that the child's first use counts it in once, through whichever
 * interface. Adopt, under the slot's lock, adds the child's share to each
 * uncounted open application's shared count where the shared record still
 * exists. A record left uncounted counts in at its next use, as any
 * process's opening does. GiveBack, under the slot's lock, takes
 * away the shares the child counted (closing the application on the token
 * when it was the last holder) and empties the records. */
void CosAppRecordsInherit(BlkCosDeviceContextTag* pContext);
/* A parent may end, and give back the last counted share, before its child
 * runs a step: the child is held in from before the fork, by a hold of its
 * own on each application its parent holds. Prepare (which waits for no
 * other process and takes no lock of another layer) takes the holds' own
 * lock, which Parent and Child give back, and opens, for each slot where
 * this process holds applications, an open file description of the state's
 * hold file of its own (close-on-exec) and read-locks through it the byte of
 * each application (COS_CHILD_HOLD_BYTE); Parent closes the parent's copies,
 * so the locks are the child's alone, and go at its exec or end. In the
 * child,
 * CosAppRecordsInherit keeps the locks of the records it marks and lets go
 * of the others, and then Child (once every context was marked, or
 * forgotten) closes the descriptions no context took and the child's copies
 * of its parent's own holds. An application whose last counted share goes
 * while such a hold is on it stays open on the token, with an open count of
 * 0 (COS_APP_FLAG_CHILD_HELD); the child's counting in (its use or its
 * adoption) lets go of its hold, and the record's close or forgetting too.
 * The settle closes on the token such an application once nobody holds it
 * any more (its holder exec'd, ended or was killed). */
void CosForkHoldsPrepare(void);
void CosForkHoldsParent(void);
void CosForkHoldsChild(void);
/* At the library's end in a forked child, once its inherited records were
 * given back: the child lets go of the slot's holds and of its copy of its
 * parent's description of the hold file, which nothing of the child uses
 * any more. (The child's C_Finalize keeps them: a later start of the child
 * uses the inherited context again.) */
void CosForkHoldsEnd(u32 slotId);
void CosAppRecordsAdopt(BlkCosDeviceContextTag* pContext);
void CosAppRecordsGiveBack(BlkCosDeviceContextTag* pContext);
/* Counted answers 1 when some open record's share is in its shared count.
 * Forget empties the records and what this process keeps for them, and
 * touches nothing shared: for an end that cannot have the slot's lock, where
 * any share still counted stays counted. */
u32 CosAppRecordsCounted(const BlkCosDeviceContextTag* pContext);
void CosAppRecordsForget(BlkCosDeviceContextTag* pContext);
/* An end that cannot have the slot's lock without waiting for another
 * process defers its give-back. Defer needs no lock: it adds each counted
 * share to the give-back word of the record it counts in (a record freed or
 * made anew since then is not the one it counted in, and gets nothing), then
 * forgets the records as Forget does; COS_ERR_NO_STATE, with nothing
 * changed, when the mapping holds no give-back words. Settle, under the
 * slot's lock, takes the deferred shares from the open counts and closes
 * on the token each application whose count reaches 0, as the last giver
 * back would have. Every holder of the lock settles before it opens or
 * closes an application and at the end of each access (CosRelease), so
 * that no decision to close or to count misses a share deferred before. */
u32 CosAppRecordsDefer(BlkCosDeviceContextTag* pContext);
void CosSettleGiveBacks(BlkCosDeviceContextTag* pContext);
void CosFreeSharedApp(BlkCosDeviceContextTag* pContext, BlkCosSharedAppTag* pShared);
void CosDropAppLists(BlkCosDeviceContextTag* pContext, BlkCosAppRecordTag* pApp);
u32 CosGetPinInfoCached(u32 slotId, BlkCosSharedAppTag* pShared, u32 pinType, u32* pTriesLeft,
                        u32* pRetryLimit, u32* pState);
/* The fingerprint state of a PIN kind (1 PIN type 6, 0 PIN type 7): tries
 * left (the token's second counter), retry limit (its first) and flag (2 or
 * 0); kind 1's is kept in the shared record. */
u32 CosGetFpPinInfoCached(u32 slotId, BlkCosSharedAppTag* pShared, u32 kind, u32* pTriesLeft,
                          u32* pRetryLimit, u32* pFlag);

/* ---- container records ---- */
BlkCosCntRecordTag* CosFindCntByName(BlkCosDeviceContextTag* pContext, const char* appName,
                                     const char* cntName);
BlkCosCntRecordTag* CosFindCntById(BlkCosDeviceContextTag* pContext, const char* appName,
                                   u32 handleId);
/* A free record made anew, its id counted on (none when all are used). */
BlkCosCntRecordTag* CosAllocCntRecord(BlkCosDeviceContextTag* pContext);
/* Frees a container record; it keeps only its id. */
void CosFreeCntRecord(BlkCosCntRecordTag* pCnt);
BlkCosSharedCntTag* CosAllocSharedCnt(BlkCosDeviceContextTag* pContext);
/* This process's record of the container, made when only the shared state
 * knows it; none when neither knows it. Sends nothing. */
BlkCosCntRecordTag* CosCntOpenRecord(BlkCosDeviceContextTag* pContext,
                                     const BlkCosSharedAppTag* pApp, const char* cntName,
                                     BlkCosSharedCntTag** ppShared);
/* As CosCntOpenRecord; a container the shared state does not know is opened
 * on the token into a new shared record. */
u32 CosCntLookupOrLoad(BlkCosDeviceContextTag* pContext, const BlkCosSharedAppTag* pApp,
                       const char* cntName, BlkCosCntRecordTag** ppCnt,
                       BlkCosSharedCntTag** ppShared);
/* The names are NUL-terminated strings ending with an empty one, within
 * namesLen bytes. */
u32 CosSyncCntList(BlkCosDeviceContextTag* pContext, u32 appIndex,
                   const BlkCosSharedAppTag* pShared, const char* names, u32 namesLen);
u32 CosGetPubKeyRef(BlkCosDeviceContextTag* pContext, u32 appIndex, u32 handleId,
                    const BlkCosSharedCntTag* pShared, u32 keySpec, BlkAsymKeyTag* pKey);
/* The container's public-key reference {application index, handle id, key
 * spec}, in place of the one it had. */
u32 CosPutPubKeyRef(BlkCosDeviceContextTag* pContext, u32 appIndex, u32 handleId, u32 keySpec);
/* Removes the container's public-key reference and, with sessionKeys set,
 * its session keys from the context's lists; absent items are no failure. */
u32 CosDropCntLists(BlkCosDeviceContextTag* pContext, u32 appIndex, u32 handleId,
                    u32 sessionKeys);
/* The shared record of a container of the application (id 0xFFFF: the
 * pseudo record). With load set, a record not yet read (flags 0) or not yet
 * there is read from the token: a failed read gives its own result;
 * 0xE0603107 when the record is not there to be read or none is free. */
u32 CosFindSharedCnt(BlkCosDeviceContextTag* pContext, u32 appId, const char* cntName, u32 load,
                     BlkCosSharedCntTag** ppShared);
/* This process's record of a container handle id and its shared record,
 * read from the token when needed: 0xE0603107 when either is missing, the
 * read's own result when it failed. */
u32 CosGetCntRecords(BlkCosDeviceContextTag* pContext, const BlkCosSharedAppTag* pApp,
                     u32 handleId, BlkCosSharedCntTag** ppShared);
/* The same, with the per-process record too. */
u32 CosFindCntRecords(BlkCosDeviceContextTag* pContext, const BlkCosSharedAppTag* pApp,
                      u32 handleId, BlkCosCntRecordTag** ppCnt, BlkCosSharedCntTag** ppShared);
/* The public key of a key spec as the token answers it, into the shared
 * record: both halves marked present, the key's length (bytes) and family. */
u32 CosLoadCntPublicKey(u32 slotId, BlkCosSharedCntTag* pShared, u32 keySpec);
/* Reads a container into its shared record: its id (opened by name when the
 * record has none), its information, key information, public keys and
 * certificates. */
u32 CosLoadCntInfo(BlkCosDeviceContextTag* pContext, u32 appId, const char* cntName,
                   BlkCosSharedCntTag* pShared);
/* Every shared container record that marks a part unread is read again from
 * the token at its next look-up: another process (of this state or of none)
 * may have changed what the token holds, and the part may have been written
 * again since the record was loaded. */
void CosReloadUnreadCnts(BlkCosDeviceContextTag* pContext);
/* A key, certificate or object written into the container, or removed from
 * it, by a command whose exchange was cut (a reset, a lost answer) may be on
 * the token although the record never took it, or gone although the record
 * still holds it: on such an rv the record goes unread (flags 0), so that
 * the container's next look-up loads it again from the token (with its
 * certificates, into the cache too) and a take-back, read-back or repair
 * sees what the token holds. Answers rv. */
u32 CosCntWriteFailed(BlkCosSharedCntTag* pShared, u32 rv);

/* ---- fingerprint lists ---- */
void CosDropFpList(BlkCosDeviceContextTag* pContext, const BlkCosSharedAppTag* pShared);
/* The application's registered fingers of PIN type 6 (type6 non-zero, the
 * list kept in the shared state once read) or 7 (read every time). */
u32 CosGetFpList(BlkCosDeviceContextTag* pContext, const BlkCosSharedAppTag* pShared, u32 type6,
                 BlkCosSharedFpTag* pList);

#ifdef __cplusplus
}

static_assert(sizeof(BlkCosTokenInfoCacheTag) == 376, "token information layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, szManufacturer) == 16, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, u4ManufacturerLen) == 80, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, szIssuer) == 84, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, u4IssuerLen) == 148, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, szLabel) == 152, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, u4LabelLen) == 184, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, szSerial) == 188, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, u4SerialLen) == 220, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, u4SymmMask) == 224, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, u4TotalSpace) == 240, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, u4MaxBuffer) == 248, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, u4PinType) == 252, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, u4AuthMode) == 256, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, u4AppParamA) == 260, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, u4AppParamC) == 268, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, au1Reserved) == 272, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, u4MediaIdLen) == 336, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, au1MediaId) == 340, "layout");
static_assert(offsetof(BlkCosTokenInfoCacheTag, au1Pad) == 373, "layout");

static_assert(sizeof(BlkCosSharedAppTag) == 232, "shared application layout");
static_assert(offsetof(BlkCosSharedAppTag, szName) == 4, "layout");
static_assert(offsetof(BlkCosSharedAppTag, u4Flags) == 37, "layout");
static_assert(offsetof(BlkCosSharedAppTag, au1OpenInfo) == 41, "layout");
static_assert(offsetof(BlkCosSharedAppTag, u4PinRetryLimit) == 49, "layout");
static_assert(offsetof(BlkCosSharedAppTag, u4PinTriesLeft) == 53, "layout");
static_assert(offsetof(BlkCosSharedAppTag, u4PinState) == 57, "layout");
static_assert(offsetof(BlkCosSharedAppTag, au1PinCache1) == 61, "layout");
static_assert(offsetof(BlkCosSharedAppTag, u4FpRetryLimit) == 133, "layout");
static_assert(offsetof(BlkCosSharedAppTag, u4FpTriesLeft) == 137, "layout");
static_assert(offsetof(BlkCosSharedAppTag, u4FpFlag) == 141, "layout");
static_assert(offsetof(BlkCosSharedAppTag, au1PinCache6) == 145, "layout");
static_assert(offsetof(BlkCosSharedAppTag, au1OpenInfoEx) == 217, "layout");
static_assert(offsetof(BlkCosSharedAppTag, u4OpenCount) == 225, "layout");
static_assert(offsetof(BlkCosSharedAppTag, au1Pad) == 229, "layout");

static_assert(sizeof(BlkCosKeyBlockTag) == 24, "key block layout");
static_assert(offsetof(BlkCosKeyBlockTag, u2KeyLen) == 3, "layout");
static_assert(offsetof(BlkCosKeyBlockTag, u1EllipticCurve) == 5, "layout");
static_assert(offsetof(BlkCosKeyBlockTag, u4CertLen) == 8, "layout");
static_assert(offsetof(BlkCosKeyBlockTag, u4CertObjectLen) == 12, "layout");
static_assert(offsetof(BlkCosKeyBlockTag, u4PrivateObjectLen) == 20, "layout");

static_assert(sizeof(BlkCosPubKeyTag) == 1036, "public key layout");
static_assert(offsetof(BlkCosPubKeyTag, key.rsa.au1Exponent) == 12, "layout");
static_assert(offsetof(BlkCosPubKeyTag, key.rsa.au1Modulus) == 524, "layout");
static_assert(offsetof(BlkCosPubKeyTag, key.ec.au1Y) == 40, "layout");
static_assert(offsetof(BlkCosPubKeyTag, key.other.au1Second) == 264, "layout");

static_assert(sizeof(BlkCosSharedCntTag) == 2200, "shared container layout");
static_assert(offsetof(BlkCosSharedCntTag, szName) == 8, "layout");
static_assert(offsetof(BlkCosSharedCntTag, u4Flags) == 73, "layout");
static_assert(offsetof(BlkCosSharedCntTag, stSignBlock) == 77, "layout");
static_assert(offsetof(BlkCosSharedCntTag, stSignKey) == 101, "layout");
static_assert(offsetof(BlkCosSharedCntTag, stExchBlock) == 1137, "layout");
static_assert(offsetof(BlkCosSharedCntTag, stExchKey) == 1161, "layout");
static_assert(offsetof(BlkCosSharedCntTag, au1Pad) == 2197, "layout");

static_assert(sizeof(BlkCosFpEntryTag) == 18, "fingerprint entry layout");
static_assert(sizeof(BlkCosSharedFpTag) == 220, "fingerprint list layout");
static_assert(offsetof(BlkCosSharedFpTag, u1Type6) == 37, "layout");
static_assert(offsetof(BlkCosSharedFpTag, u1Count) == 38, "layout");
static_assert(offsetof(BlkCosSharedFpTag, astEntry) == 39, "layout");
static_assert(offsetof(BlkCosSharedFpTag, u1Pad) == 219, "layout");

static_assert(sizeof(BlkCosSharedStateTag) == COS_STATE_SIZE, "shared state layout");
static_assert(offsetof(BlkCosSharedStateTag, u4Kind) == 4, "layout");
static_assert(offsetof(BlkCosSharedStateTag, u4StateFlags) == 8, "layout");
static_assert(offsetof(BlkCosSharedStateTag, u4SlotId) == 12, "layout");
static_assert(offsetof(BlkCosSharedStateTag, u8LastUse) == 16, "layout");
static_assert(offsetof(BlkCosSharedStateTag, u8LastPid) == 24, "layout");
static_assert(offsetof(BlkCosSharedStateTag, u8ResetWord) == 32, "layout");
static_assert(offsetof(BlkCosSharedStateTag, au4Counter) == 40, "layout");
static_assert(offsetof(BlkCosSharedStateTag, u4ContentCacheOffset) == 64, "layout");
static_assert(offsetof(BlkCosSharedStateTag, u4InfoFlags) == 68, "layout");
static_assert(offsetof(BlkCosSharedStateTag, stInfo) == 72, "layout");
static_assert(offsetof(BlkCosSharedStateTag, astApp) == 448, "layout");
static_assert(offsetof(BlkCosSharedStateTag, astApp[255]) == 59608, "layout");
static_assert(offsetof(BlkCosSharedStateTag, astCnt) == 59840, "layout");
static_assert(offsetof(BlkCosSharedStateTag, astFp) == 341440, "layout");
static_assert(COS_STATE_SIZE + 4 + COS_CONTENT_CACHE_MAX <= COS_SHM_SIZE, "content cache fits");
static_assert(COS_GIVE_BACK_OFFSET % 8 == 0, "give-back words aligned");
static_assert(COS_GIVE_BACK_OFFSET + COS_GIVE_BACK_SIZE <= COS_SHM_SIZE, "give-back words fit");

static_assert(sizeof(BlkDevSettingsTag) == 312, "device settings layout");
#endif

#endif
