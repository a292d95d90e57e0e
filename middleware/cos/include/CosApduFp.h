/* The fingerprint commands (80 57, the function in P1) and the two
 * remote-authentication commands (80 3B) of the token's command set, with
 * the records their operations pass. The application id travels as a
 * big-endian u16; the PIN-kind byte is 1 for PIN type 6 and 0 for PIN
 * type 7. */
#ifndef COS_APDU_FP_H
#define COS_APDU_FP_H

#include "CosApdu.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COS_FP_KIND_ALL 255u       /* CosApduFpEnum: every PIN kind */
#define COS_FP_FINGER_ALL 255u     /* CosApduFpDelete: every finger */
#define COS_FP_ALIAS_SIZE 16u
#define COS_FP_LIST_ENTRIES 10u
#define COS_FP_HMAC_DATA_SIZE 24u
#define COS_REMOTE_PUBKEY_SIZE 64u /* the authority's SM2 public key, X then Y */

#define COS_ERR_NOT_CACHED 0xE060300Du /* no PIN record kept, nothing the token can verify */
#define COS_ERR_FP_MISMATCH 0xE06163C0u

#pragma pack(push, 1)
/* One registered finger of a list record: its index, its alias (only when
 * the list was asked with aliases) and a zero byte. */
typedef struct BlkCosFpListEntryTag {
  u8 u1Finger;
  u8 au1Alias[COS_FP_ALIAS_SIZE];
  u8 u1Zero;
} BlkCosFpListEntryTag;

/* Fingerprint list record (186 bytes), one per PIN kind. */
typedef struct BlkCosFpListTag {
  u8 u1Kind;
  u8 u1Count;         /* entries used, at most 10 */
  u32 u4AliasFlag;    /* as the caller passed it, host order */
  BlkCosFpListEntryTag astEntry[COS_FP_LIST_ENTRIES];
} BlkCosFpListTag;

/* Registration record (29 bytes) read by CosApduFpRegister. */
typedef struct BlkCosFpRegisterTag {
  char szAlias[COS_FP_ALIAS_SIZE + 1]; /* NUL-terminated */
  u16 u2First;
  u16 u2Second;
  u32 u4HasThird; /* non-zero: the third value is sent */
  u32 u4Third;    /* its low 16 bits are sent */
} BlkCosFpRegisterTag;
#pragma pack(pop)

/* Lists the registered fingers of one kind (or of every kind) into records;
 * *pCount is the records' number on entry and the records filled on return
 * (nothing registered: one empty record for the kind, or two for kinds 0
 * and 1). */
u32 CosApduFpEnum(u32 slotId, u32 appId, u32 kind, u32 aliasFlag, BlkCosFpListTag* records,
                  u32* pCount);
/* The sensor's counters for a kind; pFlag gets 2 when the token flags it. */
u32 CosApduFpGetState(u32 slotId, u32 appId, u32 kind, u32 extended, u32* pSecond, u32* pFirst,
                      u32* pFlag);
u32 CosApduFpRegister(u32 slotId, u32 appId, u32 kind, u32 finger,
                      const BlkCosFpRegisterTag* pRecord);
/* The new form first (when asked); a token that does not know it (6A86)
 * gets the old form. */
u32 CosApduFpVerify(u32 slotId, u32 appId, u32 kind, u32 newForm);
u32 CosApduFpDelete(u32 slotId, u32 appId, u32 kind, u32 finger);
u32 CosApduFpCancel(u32 slotId);
/* alias: at most 16 bytes, sent zero-padded. */
u32 CosApduFpSetAlias(u32 slotId, u32 appId, u32 kind, u32 finger, const u8* alias, u32 len);
/* data: exactly 24 bytes; hashId a HashAlgId the token has a code for.
 * Nothing to verify (6A83, 6A8C) answers COS_ERR_NOT_CACHED, a mismatch
 * (63 00) COS_ERR_FP_MISMATCH. */
u32 CosApduFpVerifyHmac(u32 slotId, u32 appId, u32 kind, u32 hashId, const u8* data, u32 len);

/* The remote-authentication parameters: the application item's value goes
 * to out under the output-buffer rule, the authority's public key (64
 * bytes) to pPublicKey. data: at most 245 bytes. */
u32 CosApduGetRemoteAuthParam(u32 slotId, u32 appId, const u8* data, u32 len, u8* out,
                              u32* pOutLen, u8* pPublicKey);
/* first: the authorisation data; second: the new PIN enciphered under the
 * authority's key. */
u32 CosApduUnblockPinRemote(u32 slotId, u32 appId, u32 hashId, const u8* first, u32 firstLen,
                            const u8* second, u32 secondLen);

#ifdef __cplusplus
}

static_assert(sizeof(BlkCosFpListEntryTag) == 18, "fingerprint list entry layout");
static_assert(sizeof(BlkCosFpListTag) == 186, "fingerprint list record layout");
static_assert(sizeof(BlkCosFpRegisterTag) == 29, "registration record layout");
#endif

#endif
