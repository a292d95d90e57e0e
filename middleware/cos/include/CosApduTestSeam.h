/* Test seams of the command transport: the secure road and the serial number
 * over a chosen extension table. Only tests include this header. */
#ifndef COS_APDU_TEST_SEAM_H
#define COS_APDU_TEST_SEAM_H

#include "KvProfileHooks.h"

#ifdef __cplusplus
extern "C" {
#endif

u32 CosTransmitChannelWith(const BlkCosExtFunListTag* ext, u32 slotId, const u8* command,
                           u32 commandLen, u8* answer, u32* pAnswerLen);
u32 CosGetSerialNumberWith(const BlkCosExtFunListTag* ext, u32 slotId, u8* out, u32* pLen);

#ifdef __cplusplus
}
#endif

#endif
