/* The command transport's secure road and serial number over a chosen
 * extension table: internal to the library (the transport runs them over the
 * hook table's); tests call them on their own tables. */
#ifndef COS_APDU_INTERNAL_H
#define COS_APDU_INTERNAL_H

#include "KvProfileHooks.h"

#ifdef __cplusplus
extern "C" {
#endif

KV_INTERNAL u32 CosTransmitChannelWith(const BlkCosExtFunListTag* ext, u32 slotId,
                                       const u8* command, u32 commandLen, u8* answer,
                                       u32* pAnswerLen);
KV_INTERNAL u32 CosGetSerialNumberWith(const BlkCosExtFunListTag* ext, u32 slotId, u8* out,
                                       u32* pLen);

#ifdef __cplusplus
}
#endif

#endif
