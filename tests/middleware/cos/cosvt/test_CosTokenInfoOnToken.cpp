// The token information record, the label, the media id and the warning text
// of the driver on the virtual token. The expected values come from the
// token's own answer to 80 04, read here byte by byte.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CosApduTag.h"
#include "CosFunList.h"
#include "CosServices.h"
#include "CosTokenFixture.h"
#include "KvProfile.h"
#include "SlotServices.h"

using namespace costoken;

namespace {

u32 Be(const u8* p, u32 width) {
  u32 value = 0;
  for (u32 i = 0; i < width; ++i) value = value << 8 | p[i];
  return value;
}

std::string Text(const u8* p, u32 width) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), width));
}

// Whether x || y (32 bytes each) is a point of the SM2 curve, by OpenSSL.
bool OnSm2Curve(const u8* xy) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2),
                                                            EC_GROUP_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(
      group ? EC_POINT_new(group.get()) : nullptr, EC_POINT_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_bin2bn(xy, 32, nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> y(BN_bin2bn(xy + 32, 32, nullptr), BN_free);
  if (!point || !x || !y) return false;
  return EC_POINT_set_affine_coordinates(group.get(), point.get(), x.get(), y.get(), nullptr) ==
             1 &&
         EC_POINT_is_on_curve(group.get(), point.get(), nullptr) == 1;
}

constexpr u8 kInsTagged = 0x33;
constexpr u8 kInsRemote = 0x3B;

class TokenInfoTest : public TokenTest {
 protected:
  // The token's device information as it answers 80 04.
  Bytes DeviceInformation() {
    const u8 command[] = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
    Bytes answer(512);
    u32 length = static_cast<u32>(answer.size());
    EXPECT_EQ(DevSlotTransmit(kSlotId, 0, command, sizeof command, answer.data(), &length), 0u);
    EXPECT_EQ(length, 288u);
    answer.resize(length);
    return answer;
  }
  BlkProfileTag& Profile() {
    BlkProfileTag* profile = nullptr;
    EXPECT_EQ(LoadConfig(&profile), 0u);
    return *profile;
  }
  // The token's log of one instruction since the last call, cleared.
  std::vector<vt::VtCommandRecord> Sent(u8 ins) {
    std::vector<vt::VtCommandRecord> out;
    for (const vt::VtCommandRecord& r : bench_.CommandLog(device_, true))
      if (r.ins == ins) out.push_back(r);
    return out;
  }
};

TEST_F(TokenInfoTest, FieldsFollowTheTokensDeviceInformation) {
  BlkCosDeviceContextTag* ctx = Open();
  ASSERT_NE(ctx, nullptr);
  const Bytes dev = DeviceInformation();
  ASSERT_EQ(dev.size(), 288u);
  BlkTokenInfoTag info;
  std::memset(&info, 0xA5, sizeof info);
  ASSERT_EQ(CosGetTokenInfo(kSlotId, &info), 0u);

  EXPECT_EQ(info.u4Size, 588u);
  EXPECT_EQ(info.u4Version, 2u);
  EXPECT_EQ(std::string(info.achLabel, info.u4LabelLen), Text(&dev[132], 32));
  EXPECT_EQ(std::string(info.achSerial, info.u4SerialLen), Text(&dev[164], 32));
  EXPECT_EQ(info.u4Reserved80, 0u);
  EXPECT_EQ(info.u4UserPinMinLen, Profile().u4UserPinMinLen);
  EXPECT_EQ(info.u4UserPinMaxLen, Profile().u4UserPinMaxLen);
  EXPECT_EQ(info.u4TotalSpace, Be(&dev[216], 4));
  EXPECT_EQ(info.u4FreeSpace, Be(&dev[220], 4));
  EXPECT_EQ(info.au4TotalSpaceCopy[0], Be(&dev[216], 4));
  EXPECT_EQ(info.au4TotalSpaceCopy[1], Be(&dev[216], 4));
  EXPECT_EQ(info.au4FreeSpaceCopy[0], Be(&dev[220], 4));
  EXPECT_EQ(info.au4FreeSpaceCopy[1], Be(&dev[220], 4));
  EXPECT_EQ(info.u4MaxContainers, dev[230] ? dev[230] : 0xFFFFFFFFu);
  EXPECT_EQ(std::string(info.achManufacturer, info.u4ManufacturerLen), Text(&dev[4], 64));
  EXPECT_EQ(std::string(info.achIssuer, info.u4IssuerLen), Text(&dev[68], 64));
  EXPECT_EQ(info.u4HardwareVersion, u32{dev[196]} << 16 | dev[197]);
  EXPECT_EQ(info.u4FirmwareVersion, u32{dev[198]} << 16 | dev[199]);
  EXPECT_EQ(info.u4MaxBufferSize, Be(&dev[224], 2));
  EXPECT_EQ(info.u4MaxEccDataSize, Be(&dev[224], 2) - 105);
  EXPECT_EQ(info.u4DeviceClass, Be(&dev[228], 2));
  EXPECT_EQ(info.u4AppCreateB, dev[231] ? dev[231] : 0xFFFFFFFFu);
  EXPECT_EQ(info.u4AppCreateC, Be(&dev[232], 2) ? Be(&dev[232], 2) : 0xFFFFFFFFu);
  EXPECT_EQ(info.u4TokenState, 2u);
  u32 identity = 0, length = sizeof identity;
  ASSERT_EQ(DevSlotGetAttr(kSlotId, KV_DEV_ATTR_IDENTITY, &identity, &length), 0u);
  EXPECT_EQ(info.u2UsbVendorId, identity >> 16);
  EXPECT_EQ(info.u2UsbProductId, identity & 0xFFFFu);
  char path[260] = {};
  u32 pathLength = sizeof path;
  ASSERT_EQ(DevSlotGetAttr(kSlotId, KV_DEV_ATTR_PATH, path, &pathLength), 0u);
  EXPECT_STREQ(info.achDeviceName, path);
  // No application 0 open in this process: neither initialised flag.
  EXPECT_EQ(info.u4Flags, 0x5u);
  EXPECT_EQ(info.u4HasDefaultApp, 0u);
  EXPECT_EQ(info.u4UserPinRetryLimit, 0u);

  u8 mediaId[40];
  u32 mediaLength = sizeof mediaId;
  ASSERT_EQ(CosGetMediaId(kSlotId, mediaId, &mediaLength), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mediaId), mediaLength), Text(&dev[164], 32));
  mediaLength = 1;
  EXPECT_EQ(CosGetMediaId(kSlotId, mediaId, &mediaLength), 0xE0600005u);
  EXPECT_EQ(mediaLength, Text(&dev[164], 32).size());
}

// The build works in single-application mode: the default application holds
// record 0. While it is open and its user PIN is still the initial one, the
// flags are those of an initialised token whose user PIN is to be changed.
TEST_F(TokenInfoTest, DefaultApplicationOpenWithItsInitialPin) {
  const BlkProfileTag& profile = Profile();
  ASSERT_EQ(profile.u4SingleAppMode, 1u);
  BlkCosDeviceContextTag* ctx = Open();
  ASSERT_NE(ctx, nullptr);
  CreateApp(profile.szDefaultAppName, "SoPin123", "User1234", 7);
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, profile.szDefaultAppName);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->u4Index, 0u);
  BlkTokenInfoTag info{};
  ASSERT_EQ(CosGetTokenInfo(kSlotId, &info), 0u);
  EXPECT_EQ(info.u4Flags, 0x40Du | 0x80000u);
  EXPECT_EQ(info.u4HasDefaultApp, 1u);
  EXPECT_EQ(info.u4UserPinRetryLimit, 7u);
  EXPECT_EQ(info.u4UserPinTriesLeft, 7u);
}

// Once the user PIN is changed the token is initialised with its PIN set
// (0x408 besides 0x5), and the PIN words are the token's own after a wrong
// try. Another application takes a record of its own and changes nothing.
TEST_F(TokenInfoTest, DefaultApplicationOpenWithItsPinChanged) {
  const BlkProfileTag& profile = Profile();
  BlkCosDeviceContextTag* ctx = Open();
  ASSERT_NE(ctx, nullptr);
  CreateApp("OTHERAPP", "SoPin123", "User1234", 5);
  BlkCosAppRecordTag* other = OpenAppRecord(ctx, "OTHERAPP");
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->u4Index, 0u);
  BlkTokenInfoTag info{};
  ASSERT_EQ(CosGetTokenInfo(kSlotId, &info), 0u);
  EXPECT_EQ(info.u4Flags, 0x5u);
  EXPECT_EQ(info.u4HasDefaultApp, 0u);

  CreateApp(profile.szDefaultAppName, "SoPin123", "User1234", 6);
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, profile.szDefaultAppName);
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(app->u4Index, 0u);
  const std::string oldPin = "User1234", newPin = "NewUser99";
  ASSERT_EQ(CosChangePin(kSlotId, 0, 1, reinterpret_cast<const u8*>(oldPin.data()),
                         static_cast<u32>(oldPin.size()),
                         reinterpret_cast<const u8*>(newPin.data()),
                         static_cast<u32>(newPin.size())),
            0u);
  const std::string wrong = "Wrong999";
  EXPECT_NE(CosVerifyPin(kSlotId, 0, 1, reinterpret_cast<const u8*>(wrong.data()),
                         static_cast<u32>(wrong.size())),
            0u);
  info = BlkTokenInfoTag{};
  ASSERT_EQ(CosGetTokenInfo(kSlotId, &info), 0u);
  EXPECT_EQ(info.u4Flags, 0x40Du);
  EXPECT_EQ(info.u4HasDefaultApp, 1u);
  EXPECT_EQ(info.u4UserPinRetryLimit, 6u);
  EXPECT_EQ(info.u4UserPinTriesLeft, 5u);
}

// The device part of a dialog request, read at the byte offsets of its
// packed 550-byte layout: the profile's limits and the label from the
// extension's entry with its NUL counted.
TEST_F(TokenInfoTest, DialogRequestDevicePartAtItsOffsets) {
  ASSERT_NE(Open(), nullptr);
  const BlkProfileTag& profile = Profile();
  const auto word = [](const u8* record, u32 at) {
    u32 value = 0;
    for (u32 i = 0; i < 4; ++i) value |= u32{record[at + i]} << (8 * i);
    return value;
  };
  BlkCosDefaultAppParamTag defaults{};
  ASSERT_EQ(CosDefaultDeviceInfo(kSlotId, &defaults), 0u);
  const std::string name(defaults.szAppName, strnlen(defaults.szAppName, sizeof defaults.szAppName));
  ASSERT_FALSE(name.empty());

  u8 record[550];
  std::memset(record, 0xA5, sizeof record);
  ASSERT_EQ(CosGetUiParam(kSlotId, 0, 0, reinterpret_cast<BlkUiReqInfoTag*>(record)), 0u);
  EXPECT_EQ(word(record, 0), kSlotId);
  EXPECT_EQ(word(record, 4), 1u);  // the build's dialog word
  EXPECT_EQ(word(record, 8), 0u);  // the driver reports no token parameters
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record + 12)), name);
  EXPECT_EQ(record[12 + name.size()], 0u);
  EXPECT_EQ(u32{record[524]} | u32{record[525]} << 8, name.size() + 1);
  EXPECT_EQ(word(record, 526), profile.u4UserPinMinLen);
  EXPECT_EQ(word(record, 530), profile.u4UserPinMaxLen);
  EXPECT_EQ(word(record, 534), profile.u4SoPinMinLen);
  EXPECT_EQ(word(record, 538), profile.u4SoPinMaxLen);
  EXPECT_EQ(word(record, 542), profile.u4LabelMinLen);
  EXPECT_EQ(word(record, 546), profile.u4LabelMaxLen);

  EXPECT_EQ(CosGetUiParam(kSlotId, 256, 0, reinterpret_cast<BlkUiReqInfoTag*>(record)),
            0xE0603005u);
}

TEST_F(TokenInfoTest, LabelsAtTheirLimitsAndTheSummaryAfterAChange) {
  ASSERT_NE(Open(), nullptr);
  const std::string label32(32, 'L');
  const u32 setLabelsBefore = bench_.CommandCount(device_, 0x02);
  ASSERT_EQ(CosChangeLabel(kSlotId, reinterpret_cast<const u8*>(label32.data()), 32), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, 0x02), setLabelsBefore + 1);
  BlkTokenInfoTag info{};
  ASSERT_EQ(CosGetTokenInfo(kSlotId, &info), 0u);
  EXPECT_EQ(std::string(info.achLabel, info.u4LabelLen), label32);
  const std::string label33(33, 'M');
  EXPECT_EQ(CosChangeLabel(kSlotId, reinterpret_cast<const u8*>(label33.data()), 33), 0xE0603004u);
  EXPECT_EQ(bench_.CommandCount(device_, 0x02), setLabelsBefore + 1);
}

TEST_F(TokenInfoTest, WarningTextIsKeptPerSlotWithItsTerminator) {
  char text[16];
  u32 length = sizeof text;
  EXPECT_EQ(CosGetWarningMsg(kSlotId, text, &length), 0xE0601004u);
  ASSERT_EQ(CosSetWarningMsg(kSlotId, "Careful"), 0u);
  length = 0;
  ASSERT_EQ(CosGetWarningMsg(kSlotId, nullptr, &length), 0u);
  EXPECT_EQ(length, 8u);
  length = 7;
  EXPECT_EQ(CosGetWarningMsg(kSlotId, text, &length), 0xE0600005u);
  length = sizeof text;
  ASSERT_EQ(CosGetWarningMsg(kSlotId, text, &length), 0u);
  EXPECT_STREQ(text, "Careful");
  DevSlotSetAttr(kSlotId, 260, nullptr, 0);
}

// Free-form commands meet the capacity of the driver's own commands, and the
// answer never runs past the caller's length.
TEST_F(TokenInfoTest, FreeFormCommandsKeepTheCapacityRules) {
  ASSERT_NE(Open(), nullptr);
  Bytes tooLong(4096 + 1, 0);
  tooLong[0] = 0x80;
  tooLong[1] = 0xEC;
  u8 answer[64];
  u32 length = sizeof answer;
  EXPECT_EQ(CosSendApdu(kSlotId, 0, tooLong.data(), static_cast<u32>(tooLong.size()), answer,
                        &length),
            0xE0602000u);
  const u8 shortCommand[] = {0x80, 0xEC, 0x00};
  EXPECT_EQ(CosSendApdu(kSlotId, 0, shortCommand, 3, answer, &length), 0xE0602000u);
  // An echo of 40 bytes answers 72 (the data and its SHA-256): more than the
  // 64 offered, so the answer is refused and the bytes after 64 stay.
  Bytes echo = {0x80, 0xEC, 0x00, 0x00, 0x00, 0x00, 40};
  echo.resize(7 + 40, 0x33);
  u8 guarded[80];
  std::memset(guarded, 0xEE, sizeof guarded);
  length = 64;
  EXPECT_NE(CosSendApdu(kSlotId, 0, echo.data(), static_cast<u32>(echo.size()), guarded, &length),
            0u);
  for (u32 i = 64; i < sizeof guarded; ++i) ASSERT_EQ(guarded[i], 0xEE) << i;
}

// A free-form command that begins as the device layer's wait command (FF FF
// FF FF, which the framings take for a poll of the command still running) is
// refused before anything reaches the token, on either road and at any
// length; the next command is answered as ever, and three of those bytes
// make an ordinary command that goes out.
TEST_F(TokenInfoTest, FreeFormCommandsAreNeverTheWaitCommand) {
  ASSERT_NE(Open(), nullptr);
  const Bytes waitCommand = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
  const Bytes longer = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes headerOnly = {0xFF, 0xFF, 0xFF, 0xFF};
  (void)bench_.CommandLog(device_, true);
  for (const Bytes* command : {&waitCommand, &longer, &headerOnly}) {
    for (const u32 channel : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << command->size() << " bytes, channel " << channel);
      u8 answer[64];
      std::memset(answer, 0xEE, sizeof answer);
      u32 length = sizeof answer;
      EXPECT_EQ(CosSendApdu(kSlotId, channel, command->data(), static_cast<u32>(command->size()),
                            answer, &length),
                0xE0602000u);
      EXPECT_EQ(answer[0], 0xEE);
    }
  }
  EXPECT_TRUE(bench_.CommandLog(device_).empty());

  Bytes echo = {0x80, 0xEC, 0x00, 0x00, 0x00, 0x00, 8};
  echo.resize(7 + 8, 0x5A);
  u8 answer[64];
  u32 length = sizeof answer;
  ASSERT_EQ(CosSendApdu(kSlotId, 0, echo.data(), static_cast<u32>(echo.size()), answer, &length),
            0u);
  EXPECT_EQ(length, 40u);
  EXPECT_EQ(0, std::memcmp(answer, echo.data() + 7, 8));
  const Bytes threeOnes = {0xFF, 0xFF, 0xFF, 0x00, 0x00};
  length = sizeof answer;
  EXPECT_NE(CosSendApdu(kSlotId, 0, threeOnes.data(), static_cast<u32>(threeOnes.size()), answer,
                        &length),
            0xE0602000u);
  EXPECT_EQ(bench_.CommandLog(device_).size(), 2u);
}

// The remote-authentication parameters of an open application: the token's
// challenge and the digest of the data sent come back in the caller's
// buffer, the authority's key (a point of the SM2 curve) stays in the
// context for the remote unblock.
TEST_F(TokenInfoTest, RemoteAuthenticationParametersKeepTheAuthoritysKey) {
  BlkCosDeviceContextTag* ctx = Open();
  ASSERT_NE(ctx, nullptr);
  CreateApp("REMOTEAPP", "SoPin123", "User1234", 5);
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, "REMOTEAPP");
  ASSERT_NE(app, nullptr);
  const u32 index = app->u4Index;
  (void)Sent(0);

  const Bytes request = {'a', 'u', 't', 'h', 'o', 'r', 'i', 's', 'e'};
  u8 buffer[64] = {};
  std::memcpy(buffer, request.data(), request.size());
  u32 length = sizeof buffer;
  ASSERT_EQ(CosGetRemoteAuthParam(kSlotId, index, 1, buffer, static_cast<u32>(request.size()),
                                  &length),
            0u);
  ASSERT_EQ(length, 16u + SHA256_DIGEST_LENGTH);
  u8 digest[SHA256_DIGEST_LENGTH];
  SHA256(request.data(), request.size(), digest);
  EXPECT_EQ(0, std::memcmp(buffer + 16, digest, sizeof digest));
  EXPECT_EQ(ctx->u4RemoteKeyState, 64u);
  EXPECT_TRUE(OnSm2Curve(ctx->au1RemoteKey));
  const Bytes key(ctx->au1RemoteKey, ctx->au1RemoteKey + 64);
  EXPECT_EQ(Sent(kInsRemote).size(), 1u);

  // A buffer too short for the answer: the output-buffer rule, and no key is
  // held any more.
  std::memcpy(buffer, request.data(), request.size());
  length = 8;
  EXPECT_EQ(CosGetRemoteAuthParam(kSlotId, index, 1, buffer, static_cast<u32>(request.size()),
                                  &length),
            0xE0600005u);
  EXPECT_EQ(length, 16u + SHA256_DIGEST_LENGTH);
  EXPECT_EQ(ctx->u4RemoteKeyState, 0u);
  EXPECT_EQ(Bytes(ctx->au1RemoteKey, ctx->au1RemoteKey + 64), Bytes(64, 0));

  // The same authority for the device's life.
  length = sizeof buffer;
  ASSERT_EQ(CosGetRemoteAuthParam(kSlotId, index, 1, buffer, 0, &length), 0u);
  EXPECT_EQ(Bytes(ctx->au1RemoteKey, ctx->au1RemoteKey + 64), key);
  (void)Sent(0);

  // The device level and data longer than the command holds are refused
  // before anything is sent; a refusal also drops the key.
  length = sizeof buffer;
  EXPECT_EQ(CosGetRemoteAuthParam(kSlotId, 255, 1, buffer, 0, &length), 0xE0603004u);
  Bytes tooLong(246, 0x41);
  length = static_cast<u32>(tooLong.size());
  EXPECT_EQ(CosGetRemoteAuthParam(kSlotId, index, 1, tooLong.data(), 246, &length),
            0xE0602000u);
  EXPECT_EQ(ctx->u4RemoteKeyState, 0u);
  EXPECT_EQ(CosGetRemoteAuthParam(kSlotId, index, 1, buffer, 0, nullptr), 0xE0603004u);
  EXPECT_TRUE(Sent(kInsRemote).empty());
}

// The token's parameter block: a word then whole SM4 blocks, at most what
// one command holds; written, then reset with an empty value, each answered
// 90 00 by the token.
TEST_F(TokenInfoTest, ParameterBlockWrittenThenReset) {
  ASSERT_NE(Open(), nullptr);
  (void)Sent(0);
  Bytes block(244);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<u8>(i);
  for (const u32 refused : {0u, 3u, 5u, 16u, 21u, 260u}) {
    const u32 expected = refused == 260 ? 0xE0602000u : 0xE0603004u;
    EXPECT_EQ(CosSetParamEx6(kSlotId, block.data(), refused), expected) << refused;
  }
  EXPECT_EQ(CosSetParamEx6(kSlotId, nullptr, 20), 0xE0603004u);
  EXPECT_TRUE(Sent(kInsTagged).empty());

  for (const u32 accepted : {4u, 20u, 244u}) {
    ASSERT_EQ(CosSetParamEx6(kSlotId, block.data(), accepted), 0u) << accepted;
  }
  ASSERT_EQ(CosSetParamEx5(kSlotId), 0u);
  // The tagged commands of the parameter block, on the secure session (the
  // session's own opening goes out as a tagged command too).
  std::vector<vt::VtCommandRecord> sent;
  for (const vt::VtCommandRecord& r : Sent(kInsTagged))
    if (r.p1 == 0 && r.p2 == 0 && r.secured) sent.push_back(r);
  ASSERT_EQ(sent.size(), 4u);
  for (const vt::VtCommandRecord& r : sent) EXPECT_EQ(r.sw, 0x9000);
  // Each write carries its block; the reset carries an empty value.
  EXPECT_EQ(sent[1].lc - sent[0].lc, 16u);
  EXPECT_EQ(sent[2].lc - sent[0].lc, 240u);
  EXPECT_EQ(sent[0].lc - sent[3].lc, 4u);
}

// A new media id goes to the token and is what the token's own D1 answer
// gives afterwards; one longer than its field, or none, is refused without a
// command.
TEST_F(TokenInfoTest, MediaIdChangedAndReadBack) {
  ASSERT_NE(Open(), nullptr);
  u8 mediaId[40];
  u32 length = sizeof mediaId;
  ASSERT_EQ(CosGetMediaId(kSlotId, mediaId, &length), 0u);
  const std::string serial(reinterpret_cast<char*>(mediaId), length);
  (void)Sent(0);
  const std::string longest(32, 'M');
  const std::string tooLong(33, 'M');
  EXPECT_EQ(CosChangeMediaId(kSlotId, reinterpret_cast<const u8*>(tooLong.data()), 33),
            0xE0603004u);
  EXPECT_EQ(CosChangeMediaId(kSlotId, reinterpret_cast<const u8*>(longest.data()), 0),
            0xE0603004u);
  EXPECT_EQ(CosChangeMediaId(kSlotId, nullptr, 4), 0xE0603004u);
  EXPECT_TRUE(Sent(kInsTagged).empty());

  for (const std::string& id : {std::string("MEDIA-0001"), longest}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(CosChangeMediaId(kSlotId, reinterpret_cast<const u8*>(id.data()),
                               static_cast<u32>(id.size())),
              0u);
    length = sizeof mediaId;
    ASSERT_EQ(CosApduExtReadMediaId(kSlotId, 32, mediaId, &length), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mediaId), length), id);
    // The dropped summary is read from the token again, as it stands.
    length = sizeof mediaId;
    ASSERT_EQ(CosGetMediaId(kSlotId, mediaId, &length), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mediaId), length), serial);
  }
}

}  // namespace
