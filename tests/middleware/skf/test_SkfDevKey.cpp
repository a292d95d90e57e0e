// The protected change of the device authentication key: on the virtual
// token with an SM4 key on either hardware version, the 84 12 command is
// compared byte for byte with the command computed here with OpenSSL from
// the token's challenge; the other ciphers' P2 values and lengths, the
// refusals and the clean-up on every path run over scripted token
// information and session keys put in the slot function list.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "KvAlgSymm.h"
#include "SkfFixture.h"
#include "SlotFunListTestSeam.h"

namespace {

using Bytes = std::vector<u8>;
using skftest::SkfTest;

// Instruction bytes looked up in the token's command log: the answer to 50 supplies the challenge,
// and 12 under class 84 is the key change itself.
constexpr uint8_t kInsChallenge = 0x50;
constexpr uint8_t kInsChangeKey = 0x12;
// The key a newly plugged token accepts as its current one. It is also what the tests pass as the
// old key, so after a successful change it turns into a wrong key.
const Bytes kFactoryKey = {'1', '2', '3', '4', '5', '6', '7', '8',
                           '1', '2', '3', '4', '5', '6', '7', '8'};

// An empty iv is passed to OpenSSL as null, which suits ECB. The input must be a whole number of
// 16-byte blocks, because padding is switched off and the final step would fail on a remainder.
Bytes Sm4(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()),
            1);
  // With OpenSSL's default padding a 48-byte input would give 64 bytes, and the last block, from
  // which the MAC is cut, would be a block of padding instead.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Steps of 7 make the 16 bytes differ from each other, so a shifted or reordered key shows in a
// comparison. Seed 0x31 gives 31 38 3F and so on up to 9A.
Bytes Pattern(u8 seed) {
  Bytes key(16);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<u8>(seed + 7 * i);
  return key;
}

class SkfDevKeyTest : public SkfTest {
 protected:
  // Device authentication with key: the token's challenge enciphered.
  u32 Authenticate(SkfHandle dev, const Bytes& key) {
    // The challenge fills the first 8 bytes only. The other 8 stay zero, and the whole 16-byte
    // block is enciphered.
    Bytes block(16, 0);
    EXPECT_EQ(KvSKF_GenRandom(SkfHandleToArg(dev), block.data(), 8), SAR_OK);
    const Bytes cryptogram = Sm4(EVP_sm4_ecb(), key, {}, block);
    // The result is returned rather than asserted, since the tests also need to see a wrong key
    // refused.
    return KvSKF_DevAuth(SkfHandleToArg(dev), cryptogram.data(), 16);
  }
};

// The command the token must receive: SM4-ECB of 10 00 key 80 00.., then the
// MAC as the last SM4-CBC block over the header and that cipher padded to 48
// bytes, with the challenge and zeros as initial value.
Bytes ExpectedCommand(const Bytes& current, const Bytes& next, const Bytes& challenge, u8 p2) {
  // 2 bytes of prefix, 16 of key and the 80 marker make 19 bytes; zeros fill them up to two cipher
  // blocks, 32 bytes.
  Bytes plain = {0x10, 0x00};
  plain.insert(plain.end(), next.begin(), next.end());
  plain.push_back(0x80);
  plain.resize(32, 0);
  const Bytes cipher = Sm4(EVP_sm4_ecb(), current, {}, plain);
  // The length byte 36 already counts the 4 MAC bytes that follow the 32 of cipher. Header and
  // cipher are 39 bytes, the 80 marker makes 40, and zeros bring them to 48.
  Bytes covered = {0x84, 0x12, 0x00, p2, 0x00, 0x00, 36};
  covered.insert(covered.end(), cipher.begin(), cipher.end());
  covered.push_back(0x80);
  covered.resize(48, 0);
  // Reads 8 bytes without a check, so the caller must first make sure that the challenge has them.
  Bytes iv(challenge.begin(), challenge.begin() + 8);
  iv.resize(16, 0);
  const Bytes chain = Sm4(EVP_sm4_cbc(), current, iv, covered);
  Bytes data = cipher;
  // Of the last chain block only the first 4 bytes are sent: bytes 32 to 35 of the 48, which makes
  // the command data 36 bytes long.
  data.insert(data.end(), chain.end() - 16, chain.end() - 12);
  return data;
}

TEST_F(SkfDevKeyTest, Sm4KeyChangeOnEitherHardwareVersion) {
  const struct {
    const char* model;
    u8 p2;
  } cases[] = {{"token;hw=1", 0x02}, {"token", 0x00}};
  // Each model gets a port of its own, so the second token is not plugged where the first one
  // sits.
  uint8_t port = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    uint32_t device = 0;
    const SkfHandle dev = Connect(PlugToken(port++, &device, c.model));
    ASSERT_NE(device, 0u);
    const Bytes next = Pattern(0x31);

    // Reading with true also empties the log, so that what is read after the change holds no
    // challenge from connecting.
    bench_.CommandLogWithData(device, true);
    ASSERT_EQ(KvSKF_Ex_ChangeDevAuthKey(SkfHandleToArg(dev), kFactoryKey.data(), 16, next.data(),
                                        16),
              SAR_OK);
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLogWithData(device, true);
    Bytes challenge;
    const vt::VtCommandRecord* change = nullptr;
    for (const vt::VtCommandRecord& r : log) {
      // The last fitting answer wins, so this is the challenge nearest the end of the log. The
      // pointer kept for the change refers into log and is valid only as long as that vector is.
      if (r.ins == kInsChallenge && r.answer.size() >= 8) challenge = r.answer;
      if (r.cla == 0x84 && r.ins == kInsChangeKey) change = &r;
    }
    ASSERT_NE(change, nullptr);
    ASSERT_EQ(challenge.size(), 8u);
    EXPECT_EQ(change->p1, 0x00);
    EXPECT_EQ(change->p2, c.p2);
    EXPECT_EQ(change->sw, 0x9000);
    EXPECT_EQ(change->data, ExpectedCommand(kFactoryKey, next, challenge, c.p2));

    // The order matters: the new key must work, the old one must fail, and the new one must then
    // work again after the failed try.
    EXPECT_EQ(Authenticate(dev, next), SAR_OK);
    EXPECT_NE(Authenticate(dev, kFactoryKey), SAR_OK);
    EXPECT_EQ(Authenticate(dev, next), SAR_OK) << "a right key restores the tries";

    // A wrong current key: the token refuses the MAC and keeps its key.
    const Bytes other = Pattern(0x55);
    EXPECT_NE(KvSKF_Ex_ChangeDevAuthKey(SkfHandleToArg(dev), kFactoryKey.data(), 16, other.data(),
                                        16),
              SAR_OK);
    EXPECT_EQ(Authenticate(dev, next), SAR_OK);
  }
}

TEST_F(SkfDevKeyTest, ArgumentsAreCheckedBeforeTheDevice) {
  uint32_t device = 0;
  const SkfHandle dev = Connect(PlugToken(1, &device));
  // 24 real bytes stand behind the pointer, so it can be passed as a key of 16 or of 24 bytes
  // without reading past its end.
  const Bytes key(24, 0x42);
  bench_.CommandLog(device, true);
  EXPECT_EQ(KvSKF_Ex_ChangeDevAuthKey(SkfHandleToArg(dev), kFactoryKey.data(), 16, key.data(), 24),
            SAR_PIN_LEN_RANGE);
  EXPECT_EQ(KvSKF_Ex_ChangeDevAuthKey(SkfHandleToArg(dev), key.data(), 24, key.data(), 16),
            SAR_PIN_LEN_RANGE);
  // No device is resolved: an unknown handle makes no difference.
  EXPECT_EQ(KvSKF_Ex_ChangeDevAuthKey(SkfHandleToArg(0x00ABCDEF), kFactoryKey.data(), 16,
                                      key.data(), 24),
            SAR_PIN_LEN_RANGE);
  EXPECT_EQ(KvSKF_Ex_ChangeDevAuthKey(SkfHandleToArg(dev), nullptr, 16, key.data(), 16),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_Ex_ChangeDevAuthKey(SkfHandleToArg(dev), key.data(), 16, nullptr, 16),
            SAR_INVALIDPARAMERR);
  // The log was emptied before the first refusal, so one check covers all the refused calls above.
  EXPECT_TRUE(bench_.CommandLog(device).empty());
  // With both lengths right the same unknown handle is now reported, which shows that the length
  // check above came first.
  EXPECT_EQ(KvSKF_Ex_ChangeDevAuthKey(SkfHandleToArg(0x00ABCDEF), kFactoryKey.data(), 16,
                                      key.data(), 16),
            SAR_INVALIDHANDLEERR);
}

// ---- scripted token information and session keys ----

struct Script {
  // The first four fields steer the fake slot functions and the rest record what these were given.
  // The defaults describe a token on which the change succeeds.
  u32 cipher = KV_SYMM_SM4;
  u32 hwMajor = 1;
  u32 deviceKind = 2;
  u32 failMacFinal = 0;  // result of the MAC's final step
  u32 imports = 0;
  u32 destroys = 0;
  std::vector<u32> importModes;
  std::vector<u32> importCiphers;
  Bytes ecbInput;
  Bytes macInput;
  u32 macIvLen = 0;
  Bytes macIv;
  u32 changeType = 0;
  Bytes changeData;
  u32 changes = 0;
};
// The slot functions are plain function pointers without a context argument, so their script has
// to be global. It outlives a test and must be reset before each use.
Script g_script;
// Mode of the running operation by session key. Handles count up from 1 after every reset, and
// OpInit overwrites an old entry before the other steps read it.
u64 g_opMode[64] = {};

// Packs the script as the routine reads it: the cipher above the low byte, the major version in
// the upper 16 bits. A hwMajor of 3 becomes 0x00030000.
u32 TokenInfo(u32, BlkTokenInfoTag* info) {
  info->u4DevAuthAlg = g_script.cipher << 8 | 1;
  info->u4HardwareVersion = g_script.hwMajor << 16;
  info->u4TokenState = g_script.deviceKind;
  return 0;
}
// Hands out the running import count as the handle, so the first key is 1 and the second 2. The
// mode is word 5 of this record, but word 2 of the one OpInit gets.
u32 Import(u32, const u32* record, const u8*, u32 length, u64* skey) {
  EXPECT_EQ(length, 16u);
  g_script.importCiphers.push_back(record[4]);
  g_script.importModes.push_back(record[5]);
  *skey = ++g_script.imports;
  return 0;
}
u32 Destroy(u64) {
  ++g_script.destroys;
  return 0;
}
// Mode 4 is the MAC. Only then does the record carry an initial value: its length in word 4 and
// its bytes from word 5 on.
u32 OpInit(u64 skey, const u32* record) {
  g_opMode[skey & 63] = record[2];
  if (record[2] == 4) {
    g_script.macIvLen = record[4];
    const u8* iv = reinterpret_cast<const u8*>(record + 5);
    g_script.macIv.assign(iv, iv + record[4]);
  }
  return 0;
}
// The scripted cipher hands its input back.
u32 OpUpdate(u64 skey, const u8* in, u32 length, u8* out, u32* outLength) {
  // The input is assigned, not appended, so macInput matches the expected message only if the MAC
  // is fed in a single update.
  if (g_opMode[skey & 63] == 4) {
    g_script.macInput.assign(in, in + length);
    if (outLength) *outLength = 0;
    return 0;
  }
  g_script.ecbInput.assign(in, in + length);
  if (!out || *outLength < length) return 0xE0603004u;
  std::memcpy(out, in, length);
  *outLength = length;
  return 0;
}
u32 OpFinal(u64 skey, u8* out, u32* outLength) {
  if (g_opMode[skey & 63] != 4) {
    *outLength = 0;
    return 0;
  }
  // The scripted failure comes before any output, with both session keys already made.
  if (g_script.failMacFinal) return g_script.failMacFinal;
  // A full 16-byte block is demanded although only its first 4 bytes end up in the command.
  if (*outLength < 16) return 0xE060300Cu;
  std::memset(out, 0xAB, 16);
  *outLength = 16;
  return 0;
}
// A fixed challenge makes the MAC's initial value predictable: eight bytes of 11, then eight
// zeros.
u32 GenRand(u32, u8* buffer, u32 length) {
  std::memset(buffer, 0x11, length);
  return 0;
}
// The old key must not be handed down beside the data: the finished cipher and MAC travel as the
// new value alone.
u32 ChangePin(u32, u32 type, const u8* old, u32 oldLength, const u8* data, u32 length) {
  EXPECT_EQ(old, nullptr);
  EXPECT_EQ(oldLength, 0u);
  ++g_script.changes;
  g_script.changeType = type;
  g_script.changeData.assign(data, data + length);
  return 0;
}

class SkfDevKeyScripted : public SkfDevKeyTest {
 protected:
  // The fakes are in place before the token is plugged and connected, so everything from Connect
  // on runs over them.
  void SetUp() override {
    SkfDevKeyTest::SetUp();
    g_script = Script();
    kvtest::ClearSlotEntries();
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotGetTokenInfo>(&TokenInfo);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyImport>(&Import);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyDestroy>(&Destroy);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyOperationInit>(&OpInit);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyOperationUpdate>(&OpUpdate);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyOperationFinal>(&OpFinal);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotGenRand>(&GenRand);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotChangePin>(&ChangePin);
    dev_ = Connect(PlugToken(1, &device_));
  }
  // The library is unloaded while the fakes still stand; they are cleared afterwards so that no
  // later test runs into them.
  void TearDown() override {
    (void)SkfLibUnload();
    kvtest::ClearSlotEntries();
    SkfDevKeyTest::TearDown();
  }
  u32 Change() {
    const Bytes next = Pattern(0x31);
    return KvSKF_Ex_ChangeDevAuthKey(SkfHandleToArg(dev_), kFactoryKey.data(), 16, next.data(),
                                     16);
  }
  uint32_t device_ = 0;
  SkfHandle dev_ = 0;
};

TEST_F(SkfDevKeyScripted, P2AndLengthsByCipherAndHardware) {
  // The version works in opposite directions: major version 1 gives SM1 a P2 of 0 but SM4 a P2 of
  // 2, while SSF33 keeps 1 on both versions tried.
  const struct {
    u32 cipher, hwMajor;
    u8 p2;
  } cases[] = {
      {KV_SYMM_SSF33, 1, 1}, {KV_SYMM_SSF33, 2, 1}, {KV_SYMM_SM1, 1, 0},
      {KV_SYMM_SM1, 2, 2},   {KV_SYMM_SM4, 1, 2},   {KV_SYMM_SM4, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cipher << " hw " << c.hwMajor);
    // The import lists grow by appending, so without a reset the second case would see four
    // entries instead of two.
    g_script = Script();
    g_script.cipher = c.cipher;
    g_script.hwMajor = c.hwMajor;
    ASSERT_EQ(Change(), SAR_OK);
    EXPECT_EQ(g_script.importCiphers, (std::vector<u32>{c.cipher, c.cipher}));
    // The enciphering key (mode 0) is imported before the MAC key (mode 4), both from the same
    // cipher.
    EXPECT_EQ(g_script.importModes, (std::vector<u32>{0, 4}));
    EXPECT_EQ(g_script.destroys, 2u);
    // 10 00 key 80 00..: 32 bytes.
    Bytes plain = {0x10, 0x00};
    const Bytes next = Pattern(0x31);
    plain.insert(plain.end(), next.begin(), next.end());
    plain.push_back(0x80);
    plain.resize(32, 0);
    EXPECT_EQ(g_script.ecbInput, plain);
    // The header, the (scripted) cipher, padded to 48 bytes.
    Bytes covered = {0x84, 0x12, 0x00, c.p2, 0x00, 0x00, 36};
    covered.insert(covered.end(), plain.begin(), plain.end());
    covered.push_back(0x80);
    covered.resize(48, 0);
    EXPECT_EQ(g_script.macInput, covered);
    EXPECT_EQ(g_script.macIvLen, 16u);
    Bytes iv(8, 0x11);
    iv.resize(16, 0);
    EXPECT_EQ(g_script.macIv, iv);
    EXPECT_EQ(g_script.changeType, 4u);
    // The fake cipher echoes its input, so the plain block stands where the cipher would; the four
    // AB are the start of the fake MAC.
    Bytes data = plain;
    data.insert(data.end(), 4, 0xAB);
    EXPECT_EQ(g_script.changeData, data);
  }
}

TEST_F(SkfDevKeyScripted, OtherCiphersAndTokensAreRefused) {
  // The imports column is also the expected number of destroys: a refusal either comes before a
  // key is made or releases those it made. Change offers 16-byte keys, hence the length error for
  // ciphers with another key size.
  const struct {
    u32 cipher, kind, result, imports;
  } cases[] = {
      {KV_SYMM_3DES_3KEY, 2, SAR_PIN_LEN_RANGE, 0},  // a 24-byte key
      {KV_SYMM_DES, 2, SAR_PIN_LEN_RANGE, 0},
      {KV_SYMM_AES128, 2, SAR_NOTSUPPORTYETERR, 0},
      {KV_SYMM_SM4, 1, SAR_NOTSUPPORTYETERR, 0},  // another device kind
      // A 16-byte key of no P2: both keys made and destroyed, nothing sent.
      {KV_SYMM_3DES_2KEY, 2, SAR_INVALIDPARAMERR, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    g_script = Script();
    g_script.cipher = c.cipher;
    g_script.deviceKind = c.kind;
    EXPECT_EQ(Change(), c.result);
    EXPECT_EQ(g_script.imports, c.imports);
    EXPECT_EQ(g_script.destroys, c.imports);
    EXPECT_EQ(g_script.changes, 0u);
  }
}

TEST_F(SkfDevKeyScripted, AFailingStepDestroysTheKeyAndSendsNothing) {
  g_script.failMacFinal = 0xE0616A80u;
  // The token layer's code is not passed on; the caller gets the general failure.
  EXPECT_EQ(Change(), SAR_FAIL);
  EXPECT_EQ(g_script.imports, 2u);
  EXPECT_EQ(g_script.destroys, 2u);
  EXPECT_EQ(g_script.changes, 0u);
}

}  // namespace
