// CRC engine against the catalogue of parametrised CRC algorithms: the check
// value of every model, and a bit-at-a-time reference of the catalogue's model
// definition on random data fed in random pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "KvCrc.h"

namespace {

// Catalogue entries typed from the catalogue itself (name, width, poly, init,
// refin/refout, xorout, check over "123456789").
struct CatalogueModel {
  u32 id;
  const char* catalogueName;
  // Width in bits. The reference below needs at least 8, because it lines input bytes up with the
  // top of the register.
  u32 width;
  u64 poly;
  u64 init;
  // One flag covers both refin and refout, which agree in every model listed here.
  bool reflected;
  u64 xorOut;
  u64 check;
};

// Besides being the 64-bit mask, this is the value the CRC functions return when they refuse a
// call.
constexpr u64 kOnes = ~0ull;
const CatalogueModel kCatalogue[] = {
    {0x01, "CRC-8/SMBUS", 8, 0x07, 0x00, false, 0x00, 0xF4},
    {0x02, "CRC-8/I-CODE", 8, 0x1D, 0xFD, false, 0x00, 0x7E},
    {0x03, "CRC-8/I-432-1", 8, 0x07, 0x00, false, 0x55, 0xA1},
    {0x04, "CRC-8/ROHC", 8, 0x07, 0xFF, true, 0x00, 0xD0},
    {0x05, "CRC-8/MAXIM-DOW", 8, 0x31, 0x00, true, 0x00, 0xA1},
    {0x11, "CRC-16/ARC", 16, 0x8005, 0x0000, true, 0x0000, 0xBB3D},
    {0x12, "CRC-16/MAXIM-DOW", 16, 0x8005, 0x0000, true, 0xFFFF, 0x44C2},
    {0x13, "CRC-16/USB", 16, 0x8005, 0xFFFF, true, 0xFFFF, 0xB4C8},
    {0x14, "CRC-16/MODBUS", 16, 0x8005, 0xFFFF, true, 0x0000, 0x4B37},
    {0x15, "CRC-16/KERMIT", 16, 0x1021, 0x0000, true, 0x0000, 0x2189},
    {0x16, "CRC-16/IBM-3740", 16, 0x1021, 0xFFFF, false, 0x0000, 0x29B1},
    {0x17, "CRC-16/IBM-SDLC", 16, 0x1021, 0xFFFF, true, 0xFFFF, 0x906E},
    {0x18, "CRC-16/XMODEM", 16, 0x1021, 0x0000, false, 0x0000, 0x31C3},
    {0x19, "CRC-16/DNP", 16, 0x3D65, 0x0000, true, 0xFFFF, 0xEA82},
    {0x21, "CRC-32/ISO-HDLC", 32, 0x04C11DB7, 0xFFFFFFFF, true, 0xFFFFFFFF, 0xCBF43926},
    {0x22, "CRC-32/MPEG-2", 32, 0x04C11DB7, 0xFFFFFFFF, false, 0x00000000, 0x0376E6E7},
    {0x23, "CRC-32/BZIP2", 32, 0x04C11DB7, 0xFFFFFFFF, false, 0xFFFFFFFF, 0xFC891918},
    {0x24, "CRC-32/CKSUM", 32, 0x04C11DB7, 0x00000000, false, 0xFFFFFFFF, 0x765E7680},
    {0x27, "CRC-32/JAMCRC", 32, 0x04C11DB7, 0xFFFFFFFF, true, 0x00000000, 0x340BC6D9},
    {0x28, "CRC-32/XFER", 32, 0x000000AF, 0x00000000, false, 0x00000000, 0xBD0BE338},
    {0x29, "CRC-32/ISCSI", 32, 0x1EDC6F41, 0xFFFFFFFF, true, 0xFFFFFFFF, 0xE3069283},
    {0x2A, "CRC-32/BASE91-D", 32, 0xA833982B, 0xFFFFFFFF, true, 0xFFFFFFFF, 0x87315576},
    {0x2B, "CRC-32/AIXM", 32, 0x814141AB, 0x00000000, false, 0x00000000, 0x3010BF7F},
    {0x31, "CRC-64/ECMA-182", 64, 0x42F0E1EBA9EA3693, 0, false, 0, 0x6C40DF5F0B497347},
    {0x32, "CRC-64/GO-ISO", 64, 0x1B, kOnes, true, kOnes, 0xB90956C775A41001},
    {0x33, "CRC-64/WE", 64, 0x42F0E1EBA9EA3693, kOnes, false, kOnes, 0x62EC59E3F1A4F00A},
    {0x34, "CRC-64/XZ", 64, 0x42F0E1EBA9EA3693, kOnes, true, kOnes, 0x995DC9BBDF1939FA},
};

const u8 kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
u64 Mask(u32 width) { return width == 64 ? kOnes : (1ull << width) - 1; }

u64 Reflect(u64 v, u32 bits) {
  u64 r = 0;
  // Bit i moves to position bits - 1 - i, so 0x01 over 8 bits becomes 0x80. Bits above the given
  // count are dropped.
  for (u32 i = 0; i < bits; ++i)
    if (v & (1ull << i)) r |= 1ull << (bits - 1 - i);
  return r;
}

// The catalogue's model, one bit at a time, most significant bit first.
u64 BitwiseCrc(const CatalogueModel& m, const u8* data, size_t len) {
  // The register always runs most significant bit first. Reflected models get the same result by
  // mirroring each input byte on entry and the whole register at the end.
  const u64 top = 1ull << (m.width - 1);
  u64 reg = m.init & Mask(m.width);
  for (size_t i = 0; i < len; ++i) {
    const u64 byte = m.reflected ? Reflect(data[i], 8) : data[i];
    reg ^= byte << (m.width - 8);
    // Bits shifted past the width may pile up until the mask below, which does no harm because
    // only the top bit of the width is tested. For width 8 and polynomial 0x07, 0x80 becomes 0x107
    // and the mask leaves 0x07.
    for (int b = 0; b < 8; ++b) reg = (reg & top) ? (reg << 1) ^ m.poly : reg << 1;
    reg &= Mask(m.width);
  }
  // The final mirroring has to come before the xor, which applies to the finished value.
  if (m.reflected) reg = Reflect(reg, m.width);
  return (reg ^ m.xorOut) & Mask(m.width);
}

TEST(KvCrcCatalogue, RowMatchesTheCatalogue) {
  for (const CatalogueModel& m : kCatalogue) {
    SCOPED_TRACE(m.catalogueName);
    KvCrcModel row{};
    ASSERT_EQ(KvCrcFindModel(m.id, &row), 0u);
    // The row is packed: its fields are read into aligned copies.
    const u32 id = row.id, width = row.width;
    const u64 poly = row.poly, init = row.init, xorOut = row.xorOut;
    const bool reflected = row.reflect != 0;
    EXPECT_EQ(id, m.id);
    EXPECT_EQ(width, m.width);
    EXPECT_EQ(poly, m.poly);
    EXPECT_EQ(init, m.init);
    EXPECT_EQ(xorOut, m.xorOut);
    EXPECT_EQ(reflected, m.reflected);
    EXPECT_NE(row.name, nullptr);
    // The typed check value is what the model definition gives.
    EXPECT_EQ(BitwiseCrc(m, kCheckInput, sizeof kCheckInput), m.check);
  }
}

TEST(KvCrcCatalogue, CheckValueInOneShotAndInEverySplit) {
  for (const CatalogueModel& m : kCatalogue) {
    SCOPED_TRACE(m.catalogueName);
    EXPECT_EQ(KvCrcCompute(kCheckInput, sizeof kCheckInput, m.id), m.check);
    for (u32 cut = 1; cut < sizeof kCheckInput; ++cut) {
      KvCrcCtx* ctx = nullptr;
      ASSERT_EQ(KvCrcCreate(m.id, &ctx), 0u);
      // Each update returns the finished CRC of everything fed so far, while the context keeps the
      // raw register; otherwise the second piece would start from an already xored value.
      EXPECT_EQ(KvCrcUpdate(ctx, kCheckInput, cut), BitwiseCrc(m, kCheckInput, cut));
      EXPECT_EQ(KvCrcUpdate(ctx, kCheckInput + cut, sizeof kCheckInput - cut), m.check);
      // Freeing returns the final CRC once more and sets the caller's pointer to null.
      EXPECT_EQ(KvCrcFree(&ctx), m.check);
      EXPECT_EQ(ctx, nullptr);
    }
  }
}

TEST(KvCrcCatalogue, RandomDataInRandomPieces) {
  for (const CatalogueModel& m : kCatalogue) {
    SCOPED_TRACE(m.catalogueName);
    // The seed depends on the model alone, so a failure can be repeated with the same data and the
    // same cuts.
    std::mt19937 rng(m.id * 7919u);
    for (int round = 0; round < 12; ++round) {
      std::vector<u8> data(rng() % 1500 + 1);
      for (u8& b : data) b = static_cast<u8>(rng());
      KvCrcCtx* ctx = nullptr;
      ASSERT_EQ(KvCrcCreate(m.id, &ctx), 0u);
      size_t pos = 0;
      while (pos < data.size()) {
        // Pieces are 1 to 97 bytes long and capped by what is left, so the loop always advances
        // and ends exactly at the end of the data.
        const size_t piece = std::min<size_t>(data.size() - pos, rng() % 97 + 1);
        const u64 running = KvCrcUpdate(ctx, data.data() + pos, static_cast<u32>(piece));
        pos += piece;
        ASSERT_EQ(running, BitwiseCrc(m, data.data(), pos)) << "length " << pos;
      }
      EXPECT_EQ(KvCrcFree(&ctx), BitwiseCrc(m, data.data(), data.size()));
    }
  }
}

TEST(KvCrcCatalogue, EmptyMessageAndEmptyUpdate) {
  for (const CatalogueModel& m : kCatalogue) {
    SCOPED_TRACE(m.catalogueName);
    // With no input the register still holds its initial value. That value needs no mirroring
    // here, because the reflected models start from all zeros or all ones. CRC-8/I-CODE, for
    // example, gives 0xFD.
    const u64 empty = (m.init ^ m.xorOut) & Mask(m.width);
    EXPECT_EQ(KvCrcCompute(kCheckInput, 0, m.id), empty);
    EXPECT_EQ(KvCrcCompute(nullptr, 0, m.id), empty);
    KvCrcCtx* ctx = nullptr;
    ASSERT_EQ(KvCrcCreate(m.id, &ctx), 0u);
    ASSERT_EQ(KvCrcUpdate(ctx, kCheckInput, 4), BitwiseCrc(m, kCheckInput, 4));
    // An update that takes no data returns all ones instead of the running CRC. It must not
    // disturb the context: the remaining five bytes still lead to the check value.
    EXPECT_EQ(KvCrcUpdate(ctx, kCheckInput, 0), kOnes);  // register unchanged
    EXPECT_EQ(KvCrcUpdate(ctx, nullptr, 5), kOnes);
    EXPECT_EQ(KvCrcUpdate(ctx, kCheckInput + 4, 5), m.check);
    EXPECT_EQ(KvCrcFree(&ctx), m.check);
  }
}

TEST(KvCrc, OnlyTheCatalogueIdsExist) {
  u32 found = 0;
  for (u32 id = 0; id < 0x100; ++id) {
    KvCrcModel row{};
    if (KvCrcFindModel(id, &row) == 0u) {
      ++found;
      bool listed = false;
      for (const CatalogueModel& m : kCatalogue) listed = listed || m.id == id;
      EXPECT_TRUE(listed) << id;
    }
  }
  // Every id found is in the table, and the equal count shows that no table entry is missing from
  // the engine.
  EXPECT_EQ(found, sizeof kCatalogue / sizeof kCatalogue[0]);
}

TEST(KvCrc, BadArguments) {
  KvCrcCtx* ctx = nullptr;
  // Id 0x25 lies between known ids but has no model, and the failed creation leaves the caller's
  // pointer null.
  EXPECT_EQ(KvCrcCreate(0x25, &ctx), 0xE0600007u);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(KvCrcCreate(0x21, nullptr), 0xE0600007u);
  EXPECT_EQ(KvCrcFindModel(0x21, nullptr), 0xE0600007u);
  EXPECT_EQ(KvCrcFree(nullptr), kOnes);
  // A pointer to a null context is refused just like a null argument, so freeing a second time
  // through the same variable is harmless.
  EXPECT_EQ(KvCrcFree(&ctx), kOnes);
  EXPECT_EQ(KvCrcUpdate(nullptr, kCheckInput, 9), kOnes);
  EXPECT_EQ(KvCrcCompute(kCheckInput, 9, 0x26), kOnes);
  // A null buffer is accepted when the length is zero. The result is the initial value xored with
  // the final one, which cancels to 0 here and leaves 0xFFFF for the 16-bit model below.
  EXPECT_EQ(KvCrcCompute(nullptr, 0, KV_CRC_32_NORMAL), 0u);
  EXPECT_EQ(KvCrcCompute(nullptr, 0, KV_CRC_16_MAXIM), 0xFFFFu);
}

}  // namespace
