/* The driver's fingerprint waits, open to tests: the poll of the token, the
 * callbacks the dialog's wait loop runs, and the reader of a finished wait's
 * answer. */
#ifndef COS_FP_INTERNAL_H
#define COS_FP_INTERNAL_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* States of CosFpPoll. */
#define COS_FP_STATE_NONE 0u
#define COS_FP_STATE_WAITING 1u
#define COS_FP_STATE_TIMEOUT 2u
#define COS_FP_STATE_DONE 3u
#define COS_FP_STATE_CANCELLED 4u

#define COS_FP_KEY_SIZE 24u
#define COS_ERR_FP_REJECTED 0xE06163CFu /* a finger judged and not accepted, tries left */
#define COS_ERR_FP_TIMEOUT 0xE0603008u  /* the token or the wait bound ran out of time */
#define COS_ERR_FP_CANCELLED 0xE0603007u

/* What a finished wait answered: judged = byte 0 non-zero (a finger not
 * accepted), the tries left of bytes 1-2, and the 24-byte key of bytes 3-26
 * when the answer holds it (else null). An answer too short for what it
 * claims: 0xE0602001. */
typedef struct BlkCosFpWaitAnswerTag {
  u32 judged;
  u32 triesLeft;
  const u8* key;
} BlkCosFpWaitAnswerTag;
KV_INTERNAL u32 CosFpParseWaitAnswer(const u8* answer, u32 length, BlkCosFpWaitAnswerTag* pOut);

/* One exchange of the wait command through the secure session. answer may
 * be null; *pLength is its capacity in and the answer's length out. */
KV_INTERNAL u32 CosFpPoll(u32 slotId, u32* pState, u8* answer, u32* pLength);
KV_INTERNAL u32 CosFpPollCallback(u32 slotId, void* request, u64 data, u32* pValue, u32* pMore);
KV_INTERNAL void CosFpCancelCallback(u32 slotId);

/* The deadline word of the fingerprint dialogs: (now + timeout) x 1000 in
 * 32-bit arithmetic, as the dialog service compares it. */
KV_INTERNAL u32 CosFpDeadline(u32 nowSeconds, u32 timeoutSeconds);

#ifdef __cplusplus
}
#endif

#endif
