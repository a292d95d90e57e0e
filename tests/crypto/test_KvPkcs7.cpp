// PKCS#7 data ContentInfos (RFC 2315 section 8) and the argument checks of
// the decoders; encrypted data is read through the PFX tests.
#include <gtest/gtest.h>

#include "KvCore.h"
#include "KvOpensslFiles.h"
#include "KvPkcs7.h"

using kvtest::Bytes;
using kvtest::HexBytes;

namespace {

TEST(KvP7Data, EncodeDecodeAndTypes) {
  u8* out = nullptr;
  u32 len = 0;
  ASSERT_EQ(KvP7EncodeData(reinterpret_cast<const u8*>("abc"), 3, &out, &len), KV_OK);
  const Bytes encoded(out, out + len);
  KvMemFree(reinterpret_cast<void**>(&out));
  EXPECT_EQ(encoded, HexBytes("30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 04 03 61 62 63"));
  u32 type = 0;
  EXPECT_EQ(KvP7GetDataType(encoded.data(), len, &type), KV_OK);
  EXPECT_EQ(type, KV_P7_DATA);
  ASSERT_EQ(KvP7DecodeData(encoded.data(), len, &out, &len), KV_OK);
  EXPECT_EQ(Bytes(out, out + len), Bytes({'a', 'b', 'c'}));
  KvMemFree(reinterpret_cast<void**>(&out));
  // A signedData ContentInfo is not data; an unknown type is none.
  const Bytes signedData = HexBytes("30 0F 06 09 2A 86 48 86 F7 0D 01 07 02 A0 02 30 00");
  EXPECT_EQ(KvP7DecodeData(signedData.data(), static_cast<u32>(signedData.size()), &out, &len), KV_ERR_FAILED);
  EXPECT_EQ(out, nullptr);
  const Bytes unknown = HexBytes("30 0F 06 09 2A 86 48 86 F7 0D 01 07 09 A0 02 04 00");
  EXPECT_EQ(KvP7GetDataType(unknown.data(), static_cast<u32>(unknown.size()), &type), KV_ERR_FAILED);
  EXPECT_EQ(KvP7EncodeData(nullptr, 3, &out, &len), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvP7DecodeEncryptedData(signedData.data(), static_cast<u32>(signedData.size()), "", &out, &len),
            KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvP7DecodeEncryptedData(signedData.data(), static_cast<u32>(signedData.size()), "pw", &out, &len),
            KV_ERR_FAILED);
}

}  // namespace
