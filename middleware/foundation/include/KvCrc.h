/* CRC engine: table-driven CRCs of widths 8, 16, 32 and 64 for a fixed set of
 * models of the catalogue of parametrised CRC algorithms, chosen by id, fed in
 * pieces through a context or computed in one shot. */
#ifndef KV_CRC_H
#define KV_CRC_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Model ids. */
#define KV_CRC_8_NORMAL 0x01u
#define KV_CRC_8_I_CODE 0x02u
#define KV_CRC_8_ITU 0x03u
#define KV_CRC_8_ROHC 0x04u
#define KV_CRC_8_MAXIM 0x05u
#define KV_CRC_16_NORMAL 0x11u
#define KV_CRC_16_MAXIM 0x12u
#define KV_CRC_16_USB 0x13u
#define KV_CRC_16_MODBUS 0x14u
#define KV_CRC_16_CCITT 0x15u
#define KV_CRC_16_CCITT_FALSE 0x16u
#define KV_CRC_16_X25 0x17u
#define KV_CRC_16_XMODEM 0x18u
#define KV_CRC_16_DNP 0x19u
#define KV_CRC_32_NORMAL 0x21u
#define KV_CRC_32_MPEG2 0x22u
#define KV_CRC_32_BZIP2 0x23u
#define KV_CRC_32_POSIX 0x24u
#define KV_CRC_32_JAMCRC 0x27u
#define KV_CRC_32_XFER 0x28u
#define KV_CRC_32_C 0x29u
#define KV_CRC_32_D 0x2Au
#define KV_CRC_32_Q 0x2Bu
#define KV_CRC_64_ECMA_182 0x31u
#define KV_CRC_64_GO_ISO 0x32u
#define KV_CRC_64_WE 0x33u
#define KV_CRC_64_XZ 0x34u

#pragma pack(push, 1)
typedef struct KvCrcModel {
  const char* name;
  u32 id;
  u16 width;  /* 8, 16, 32 or 64 */
  u64 poly;   /* normal form, without the top bit */
  u64 init;
  u64 xorOut;
  u16 reflect; /* 0: neither input nor output reflected; 3: both */
} KvCrcModel;
#pragma pack(pop)

typedef struct KvCrcCtx KvCrcCtx;

u32 KvCrcFindModel(u32 id, KvCrcModel* out);
u32 KvCrcCreate(u32 id, KvCrcCtx** out);
/* The CRC of everything fed so far; all ones for a bad argument or empty data
 * (the register is then unchanged). */
u64 KvCrcUpdate(KvCrcCtx* ctx, const u8* data, u32 length);
/* The final CRC; frees the context and clears the pointer. All ones for a
 * null pointer or context. */
u64 KvCrcFree(KvCrcCtx** ctx);
u64 KvCrcCompute(const u8* data, u32 length, u32 id);

#ifdef __cplusplus
}
#endif

#endif
