// CRC engine: one lookup table of 256 entries per context, built from the
// model's polynomial; reflected models run the register towards the low bits.
#include "KvCrc.h"

#include <new>

namespace {

// Serves both as the mask of a 64-bit register and as the value that the u64 functions return when
// they refuse a call.
constexpr u64 kAllOnes = ~0ull;

// Catalogue of parametrised CRC algorithms; the comment names each model as
// the catalogue does.
const KvCrcModel kModels[] = {
    {"CRC_8_NORMAL", 0x01, 8, 0x07, 0x00, 0x00, 0},        // CRC-8/SMBUS
    {"CRC_8_I_CODE", 0x02, 8, 0x1D, 0xFD, 0x00, 0},        // CRC-8/I-CODE
    {"CRC_8_ITU", 0x03, 8, 0x07, 0x00, 0x55, 0},           // CRC-8/I-432-1
    {"CRC_8_ROHC", 0x04, 8, 0x07, 0xFF, 0x00, 3},          // CRC-8/ROHC
    {"CRC_8_MAXIM", 0x05, 8, 0x31, 0x00, 0x00, 3},         // CRC-8/MAXIM-DOW
    {"CRC_16_NORMAL", 0x11, 16, 0x8005, 0x0000, 0x0000, 3},       // CRC-16/ARC
    {"CRC_16_MAXIM", 0x12, 16, 0x8005, 0x0000, 0xFFFF, 3},        // CRC-16/MAXIM-DOW
    {"CRC_16_USB", 0x13, 16, 0x8005, 0xFFFF, 0xFFFF, 3},          // CRC-16/USB
    {"CRC_16_MODBUS", 0x14, 16, 0x8005, 0xFFFF, 0x0000, 3},       // CRC-16/MODBUS
    {"CRC_16_CCITT", 0x15, 16, 0x1021, 0x0000, 0x0000, 3},        // CRC-16/KERMIT
    {"CRC_16_CCITT_FALSE", 0x16, 16, 0x1021, 0xFFFF, 0x0000, 0},  // CRC-16/IBM-3740
    {"CRC_16_X25", 0x17, 16, 0x1021, 0xFFFF, 0xFFFF, 3},          // CRC-16/IBM-SDLC
    {"CRC_16_XMODEM", 0x18, 16, 0x1021, 0x0000, 0x0000, 0},       // CRC-16/XMODEM
    {"CRC_16_DNP", 0x19, 16, 0x3D65, 0x0000, 0xFFFF, 3},          // CRC-16/DNP
    {"CRC_32_NORMAL", 0x21, 32, 0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF, 3},  // CRC-32/ISO-HDLC
    {"CRC_32_MPEG2", 0x22, 32, 0x04C11DB7, 0xFFFFFFFF, 0x00000000, 0},   // CRC-32/MPEG-2
    {"CRC_32_BZIP2", 0x23, 32, 0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF, 0},   // CRC-32/BZIP2
    {"CRC_32_POSIX", 0x24, 32, 0x04C11DB7, 0x00000000, 0xFFFFFFFF, 0},   // CRC-32/CKSUM
    {"CRC_32_JAMCRC", 0x27, 32, 0x04C11DB7, 0xFFFFFFFF, 0x00000000, 3},  // CRC-32/JAMCRC
    {"CRC_32_XFER", 0x28, 32, 0x000000AF, 0x00000000, 0x00000000, 0},    // CRC-32/XFER
    {"CRC_32_C", 0x29, 32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, 3},       // CRC-32/ISCSI
    {"CRC_32_D", 0x2A, 32, 0xA833982B, 0xFFFFFFFF, 0xFFFFFFFF, 3},       // CRC-32/BASE91-D
    {"CRC_32_Q", 0x2B, 32, 0x814141AB, 0x00000000, 0x00000000, 0},       // CRC-32/AIXM
    {"CRC_64_ECMA_182", 0x31, 64, 0x42F0E1EBA9EA3693ull, 0, 0, 0},       // CRC-64/ECMA-182
    {"CRC_64_GO_ISO", 0x32, 64, 0x1Bull, kAllOnes, kAllOnes, 3},         // CRC-64/GO-ISO
    {"CRC_64_WE", 0x33, 64, 0x42F0E1EBA9EA3693ull, kAllOnes, kAllOnes, 0},  // CRC-64/WE
    {"CRC_64_XZ", 0x34, 64, 0x42F0E1EBA9EA3693ull, kAllOnes, kAllOnes, 3},  // CRC-64/XZ
};

// The result points into the static catalogue, so it stays valid and must not be freed; an unknown
// id gives null.
const KvCrcModel* Lookup(u32 id) {
  for (const KvCrcModel& m : kModels)
    if (m.id == id) return &m;
  return nullptr;
}

// Width 64 is handled apart because shifting a 64-bit value by 64 is undefined. Width 16 gives
// 0xFFFF.
u64 WidthMask(u32 width) { return width >= 64 ? kAllOnes : (1ull << width) - 1; }

// Bit i moves to bit 7 - i: 0x01 becomes 0x80 and 0x06 becomes 0x60.
u8 ReverseByte(u8 b) {
  u8 r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1u << i)) r |= static_cast<u8>(0x80u >> i);
  return r;
}

// Bit-reversal over the width: each byte reversed and the byte order turned.
u64 ReverseWidth(u64 value, u32 width) {
  // Works for whole-byte widths only. Over 16 bits 0x1021 becomes 0x8408: the low byte 0x21 turns
  // into 0x84 and goes first, then 0x10 turns into 0x08.
  u64 r = 0;
  for (u32 i = 0; i < width / 8; ++i) {
    r = (r << 8) | ReverseByte(static_cast<u8>(value));
    value >>= 8;
  }
  return r;
}

}  // namespace

// Holds its own copy of the model and owns the table, which KvCrcFree releases with it. Leaving
// the final XOR out of reg is what lets a message be fed in several pieces.
struct KvCrcCtx {
  KvCrcModel model;
  u64 reg;     // kept masked to the width, without the final XOR
  u64* table;  // 256 entries
};

extern "C" {

u32 KvCrcFindModel(u32 id, KvCrcModel* out) {
  const KvCrcModel* m = Lookup(id);
  if (!out || !m) return KV_ERR_BAD_ARGUMENT;
  *out = *m;
  return KV_OK;
}

u32 KvCrcCreate(u32 id, KvCrcCtx** out) {
  if (!out) return KV_ERR_BAD_ARGUMENT;
  const KvCrcModel* m = Lookup(id);
  if (!m) return KV_ERR_BAD_ARGUMENT;
  KvCrcCtx* ctx = new (std::nothrow) KvCrcCtx{*m, 0, nullptr};
  if (!ctx) return KV_ERR_NO_MEMORY;
  ctx->table = new (std::nothrow) u64[256];
  if (!ctx->table) {
    delete ctx;
    return KV_ERR_NO_MEMORY;
  }
  const u32 width = m->width;
  const u64 mask = WidthMask(width);
  const u64 top = 1ull << (width - 1);
  const bool reflected = m->reflect != 0;
  for (u32 i = 0; i < 256; ++i) {
    // Reflected models use the same high-bit-first loop: the index is reversed on the way in and
    // the finished entry on the way out. For CRC_16_NORMAL, entry 1 starts as 0x8000, ends as
    // 0x8303 and is stored as 0xC0C1.
    u64 r = static_cast<u64>(reflected ? ReverseByte(static_cast<u8>(i)) : i) << (width - 8);
    for (int bit = 0; bit < 8; ++bit) r = (r & top) ? (r << 1) ^ m->poly : r << 1;
    // Bits shifted out above the width are never tested in the loop and go here. For CRC_8_NORMAL,
    // entry 1 reaches 0x80 after seven shifts, then 0x100 ^ 0x07 = 0x107, stored as 0x07.
    r &= mask;
    ctx->table[i] = reflected ? ReverseWidth(r, width) & mask : r;
  }
  // The start value is not reversed for reflected models. Those in the catalogue start at all
  // zeros or all ones, which read the same both ways; another value would have to be entered
  // already reversed.
  ctx->reg = m->init & mask;
  *out = ctx;
  return KV_OK;
}

u64 KvCrcUpdate(KvCrcCtx* ctx, const u8* data, u32 length) {
  // An empty piece gives the refusal value but leaves the register alone, so the next call can
  // continue.
  if (!ctx || !ctx->table || !data || length == 0) return kAllOnes;
  const u32 width = ctx->model.width;
  if (width != 8 && width != 16 && width != 32 && width != 64) return kAllOnes;
  const u64 mask = WidthMask(width);
  const u64* t = ctx->table;
  u64 reg = ctx->reg;
  // A reflected register meets the data at its low byte and moves right; the plain one further
  // down meets it at its top byte, moves left and has to be masked.
  if (ctx->model.reflect) {
    for (u32 i = 0; i < length; ++i) reg = (width == 8 ? 0 : reg >> 8) ^ t[(reg ^ data[i]) & 0xFF];
  } else if (width == 8) {
    for (u32 i = 0; i < length; ++i) reg = t[(reg ^ data[i]) & 0xFF];
  } else {
    for (u32 i = 0; i < length; ++i)
      reg = ((reg << 8) & mask) ^ t[(data[i] ^ (reg >> (width - 8))) & 0xFF];
  }
  ctx->reg = reg & mask;
  // The value is finished as of this piece, while the stored register stays open for more data.
  return (ctx->reg ^ ctx->model.xorOut) & mask;
}

u64 KvCrcFree(KvCrcCtx** ctx) {
  if (!ctx || !*ctx) return kAllOnes;
  KvCrcCtx* c = *ctx;
  // The value must be taken before the context is deleted. Clearing the caller's pointer
  // afterwards makes a second call return kAllOnes instead of freeing twice.
  const u64 result = (c->reg ^ c->model.xorOut) & WidthMask(c->model.width);
  delete[] c->table;
  delete c;
  *ctx = nullptr;
  return result;
}

u64 KvCrcCompute(const u8* data, u32 length, u32 id) {
  KvCrcCtx* ctx = nullptr;
  if (KvCrcCreate(id, &ctx) != KV_OK) return kAllOnes;
  (void)KvCrcUpdate(ctx, data, length);
  // The result comes from the free, not the update, so empty data still has a CRC: for
  // CRC_32_NORMAL it is 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
  return KvCrcFree(&ctx);
}

}  // extern "C"
