// SKF hooks and the two card-OS extension bodies of this build: the
// expired-cache SAR code, the session-key blob, and the device information
// and label derived from the default record. The default-PIN and cached-PIN
// verifications run on the real slot layer (ipc_KvPinHooks).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HookSlotScript.h"
#include "KvCore.h"
#include "KvProfile.h"
#include "KvProfileHooks.h"
#include "KvSkfHooks.h"

namespace {

using hooktest::Bytes;
using hooktest::Slot;

constexpr u32 kSlotId = 2;
constexpr u32 kAppHandle = 0x0002;
// The low half of this value equals kAppHandle, so a hook that passed on the wrong handle, or just
// half of this one, would show up in the cntInfoHandles check.
constexpr u32 kCntHandle = 0x00040002;

class SkfHooks : public hooktest::BoundSlot {};

// The PIN is cut by its stored length, not by a NUL, so comparing with it checks both the length
// and the bytes.
Bytes DefaultUserPin() {
  const BlkProfileTag& profile = hooktest::Profile();
  return Bytes(profile.au1DefUserPin, profile.au1DefUserPin + profile.u4DefUserPinLen);
}

// A return of 1 means that the code was translated and written; 0 means that the caller's sar is
// left as it was, which the preset 0x55 makes visible.
TEST_F(SkfHooks, MapError) {
  u32 sar = 0;
  EXPECT_EQ(SkfHookMapError("KvSKF_RSASignData", 0xE060300D, &sar), 1u);
  EXPECT_EQ(sar, 0x0A00002Du);  // SAR_USER_NOT_LOGGED_IN
  sar = 0x55;
  // 0xE060300C and 0xE060300E are the direct neighbours of the translated code, so a match on a
  // range instead of the exact value would fail here.
  for (u32 result : {0xE06163C0u, 0u, 0xE060300Cu, 0xE060300Eu}) {
    EXPECT_EQ(SkfHookMapError("KvSKF_VerifyPIN", result, &sar), 0u);
    EXPECT_EQ(sar, 0x55u);
  }
  // Even the code that has a translation gives 0 when there is no place to store the result.
  EXPECT_EQ(SkfHookMapError("KvSKF_VerifyPIN", 0xE060300D, nullptr), 0u);
}

// A GM/T 0016 ECC cipher blob: x and y right-aligned in 64 bytes, hash 32,
// u32 length, cipher.
Bytes CipherBlob(Bytes* raw) {
  // The fixed part is 64 + 64 + 32 + 4 = 164 bytes; with the 24 cipher bytes the whole blob is
  // 188.
  Bytes blob(164, 0);
  Bytes x(32), y(32), hash(32), cipher(24);
  // The parts start at 0x00, 0x40, 0x80 and 0xC0 and their values do not overlap, so a swapped or
  // shifted part changes the comparison.
  for (u32 i = 0; i < 32; ++i) x[i] = static_cast<u8>(i), y[i] = static_cast<u8>(0x40 + i),
                                hash[i] = static_cast<u8>(0x80 + i);
  for (u32 i = 0; i < 24; ++i) cipher[i] = static_cast<u8>(0xC0 + i);
  std::copy(x.begin(), x.end(), blob.begin() + 32);
  std::copy(y.begin(), y.end(), blob.begin() + 96);
  std::copy(hash.begin(), hash.end(), blob.begin() + 128);
  const u32 len = 24;
  std::memcpy(blob.data() + 160, &len, 4);
  blob.insert(blob.end(), cipher.begin(), cipher.end());
  *raw = hooktest::Bytes();
  // The converted form drops the zero padding and the length word: 32 + 32 + 32 + 24 = 120 bytes
  // in the order x, y, hash, cipher.
  for (const Bytes* part : {&x, &y, &hash, &cipher}) raw->insert(raw->end(), part->begin(), part->end());
  return blob;
}

// The kind picks the container word that decides: word80 for kind 2, word108 for kinds 1 and 0. A
// picked word of 0 passes the blob through unchanged, a nonzero one converts it; for example, kind
// 1 with words 1 and 0 stays plain. The 7 in the last case shows that nonzero values other than 1
// count too.
struct SessionKeyCase {
  const char* name;
  u32 kind;          // fourth u32 of the session-key record
  u32 word80, word108;
  bool converted;
};

TEST_F(SkfHooks, SessionKeyBothBranches) {
  Bytes raw;
  const Bytes blob = CipherBlob(&raw);
  const SessionKeyCase cases[] = {
      {"SignatureKeyPlain", 2, 0, 1, false}, {"SignatureKeySm2", 2, 1, 0, true},
      {"ExchangeKeyPlain", 1, 1, 0, false},  {"ExchangeKeySm2", 1, 0, 1, true},
      {"OtherKindSm2", 0, 0, 7, true},
  };
  for (const SessionKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Slot().cntWords = {c.word80, c.word108};
    const u32 record[4] = {1, 2, 3, c.kind};
    u8* out = nullptr;
    u32 outLen = 0;
    ASSERT_EQ(SkfHookImportSessionKey(kSlotId, kAppHandle, kCntHandle, record, blob.data(),
                                      static_cast<u32>(blob.size()), &out, &outLen),
              0u);
    EXPECT_EQ(Bytes(out, out + outLen), c.converted ? raw : blob);
    // The hook hands out a buffer that the caller owns, in the plain branch as well as in the
    // converted one.
    KvMemFree(reinterpret_cast<void**>(&out));
  }
  EXPECT_EQ(Slot().cntInfoHandles.back(), kCntHandle);
}

TEST_F(SkfHooks, SessionKeyFailures) {
  Bytes raw;
  const Bytes blob = CipherBlob(&raw);
  const u32 record[4] = {1, 2, 3, 2};
  // A marker pointer that is not dereferenced: the check at the end of the test proves that no
  // failure replaced it.
  u8* out = reinterpret_cast<u8*>(1);
  u32 outLen = 0;
  // An error from reading the container information comes back unchanged. It is reset before the
  // next calls so that they reach their own errors.
  Slot().cntInfoResult = 0xE0603104;
  EXPECT_EQ(SkfHookImportSessionKey(kSlotId, kAppHandle, kCntHandle, record, blob.data(),
                                    static_cast<u32>(blob.size()), &out, &outLen),
            0xE0603104u);
  Slot().cntInfoResult = 0;
  EXPECT_EQ(SkfHookImportSessionKey(kSlotId, kAppHandle, kCntHandle, nullptr, blob.data(),
                                    static_cast<u32>(blob.size()), &out, &outLen),
            KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(SkfHookImportSessionKey(kSlotId, kAppHandle, kCntHandle, record, blob.data(), 0,
                                    &out, &outLen),
            KV_ERR_BAD_ARGUMENT);
  // A blob whose cipher length runs past the caller's buffer (one byte short,
  // or shorter than the header) is refused by the conversion with the SAR
  // code of a bad data length; nothing is handed out.
  Slot().cntWords = {1, 0};
  // These are 187 of the 188 bytes, and one byte less than the 164-byte header. Kind 2 with a
  // first word of 1 makes sure that the conversion runs.
  for (const u32 len : {static_cast<u32>(blob.size() - 1), 163u}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(SkfHookImportSessionKey(kSlotId, kAppHandle, kCntHandle, record, blob.data(), len,
                                      &out, &outLen),
              0x0A000010u);
  }
  EXPECT_EQ(out, reinterpret_cast<u8*>(1));
}

TEST_F(SkfHooks, DeviceInfoRetryWords) {
  const BlkProfileTag& profile = hooktest::Profile();
  const std::string appName(profile.szDefaultAppName);
  // The label test cuts this name to three characters, and a longer name also makes the comparison
  // here meaningful.
  ASSERT_GT(appName.size(), 3u);
  BlkCosDefaultAppParamTag info;
  // The nonzero fill makes bytes that the call does not write differ from bytes that it clears.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(CosExtGetDeviceInfo(kSlotId, &info), 0u);
  const u8* p = reinterpret_cast<const u8*>(&info);
  u32 user = 0, so = 0, rights = 0;
  // The words lie at odd offsets, so they are copied out instead of being read through a u32
  // pointer.
  std::memcpy(&user, p + 109, 4);
  std::memcpy(&so, p + 189, 4);
  std::memcpy(&rights, p + 193, 4);
  EXPECT_EQ(user, 5u);
  EXPECT_EQ(so, 15u);
  EXPECT_EQ(rights, 17u);
  EXPECT_EQ(std::string(info.szAppName), appName);
  EXPECT_EQ(Bytes(info.au1UserPin, info.au1UserPin + info.u4UserPinLen), DefaultUserPin());
  // The rights word ends at 193 + 4 = 197, and the 59 bytes from there up to offset 256 must be
  // zero.
  EXPECT_EQ(KvMemCmpValue(p + 197, 0, 59), 0);  // cleared before the fill
  EXPECT_EQ(CosExtGetDeviceInfo(kSlotId, nullptr), 0xE0603004u);
}

TEST_F(SkfHooks, LabelFromTheDefaultApplicationName) {
  const std::string appName(hooktest::Profile().szDefaultAppName);
  char text[4] = {'x', 'x', 'x', 'x'};
  // The length goes in as the buffer size and comes out as the bytes used including the NUL: here
  // 4, for three characters and the NUL.
  u16 len = sizeof text;
  ASSERT_EQ(CosExtGetLabel(kSlotId, 0, 0, text, &len), 0u);
  EXPECT_EQ(std::string(text, 3), appName.substr(0, 3));
  EXPECT_EQ(text[3], '\0');
  EXPECT_EQ(len, 4u);

  char wide[512];
  std::memset(wide, 'x', sizeof wide);
  len = sizeof wide;
  ASSERT_EQ(CosExtGetLabel(kSlotId, 0, 0, wide, &len), 0u);
  EXPECT_EQ(std::string(wide), appName);
  EXPECT_EQ(len, appName.size() + 1);
  EXPECT_EQ(wide[511], '\0');  // cleared over the stated length

  // A size of 0 leaves no room even for the NUL, so it is refused like a null pointer.
  len = 0;
  EXPECT_EQ(CosExtGetLabel(kSlotId, 0, 0, text, &len), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(CosExtGetLabel(kSlotId, 0, 0, nullptr, &len), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(CosExtGetLabel(kSlotId, 0, 0, text, nullptr), KV_ERR_BAD_ARGUMENT);
}

}  // namespace
