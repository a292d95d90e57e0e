/* Display of data to be signed: the descriptor that the sign-data parser fills
 * for the slot layer's confirmation dialog, and the slot hook that fills it. */
#ifndef KV_SIGN_DISPLAY_H
#define KV_SIGN_DISPLAY_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sign descriptor (2152 bytes, in memory). */
typedef struct BlkSignDisplayTag {
  u32 u4HashAlgId;
  const u8* pu1Data;
  u32 u4DataLen;
  u32 u4DisplayKind; /* 1 raw data, 2 text */
  s32 s4Encoding;    /* -1 unknown */
  u32 u4RawDisplayLen;
  u32 u4One;
  u8 au1SignerId[64];
  u32 u4SignerIdLen;
  char szDisplay[2048];
} BlkSignDisplayTag;

/* Slot hook [66]: data to be signed -> display text. Always 0 for a given
 * descriptor: data that cannot be read is shown raw. */
u32 SlotHookParseSignData(u32 slotId, u32 hashAlgId, const u8* data, u32 len,
                          BlkSignDisplayTag* pDisplay);

/* Bodies that other builds' tables may hold: the raw display only, and the
 * record format (root "R", body "S" or "E", one line per "V"). */
u32 SlotHookParseSignDataRawOnly(u32 slotId, u32 hashAlgId, const u8* data, u32 len,
                                 BlkSignDisplayTag* pDisplay);
u32 SlotHookParseSignDataRecord(u32 slotId, u32 hashAlgId, const u8* data, u32 len,
                                BlkSignDisplayTag* pDisplay);

#ifdef __cplusplus
}

static_assert(sizeof(BlkSignDisplayTag) == 2152, "sign descriptor layout");
static_assert(offsetof(BlkSignDisplayTag, au1SignerId) == 36, "sign descriptor layout");
static_assert(offsetof(BlkSignDisplayTag, szDisplay) == 104, "sign descriptor layout");
#endif

#endif
