// Container and key operations of the slot layer over the virtual token, with
// the driver's container operations answering from the test's script: name
// limits (the handle untouched when refused), handles composed of container,
// application and slot, the deletion values, the counted list, key sizes
// refused before anything reaches the token, the certificate rules, and the
// single second try of an SM2 envelope (in the other order, after the cached
// user PIN was verified; none after 6982 or for RSA). The compact key record
// and the SM2 re-ordering are checked byte by byte against their layouts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "CosFunList.h"
#include "SlotCntInternal.h"
#include "SlotCntFixture.h"

namespace {

// The low half of the 0xE061xxxx values is the card's own status word: 0xE0616A80 carries 6A80 and
// 0xE0616982 carries 6982. The 0xE060xxxx values carry no such word.
constexpr u32 kBadArgument = 0xE0603004u;
constexpr u32 kNoCert = 0xE0603106u;
constexpr u32 kShort = 0xE060300Cu;
constexpr u32 kMalformed = 0xE0616A80u;
constexpr u32 kNotSatisfied = 0xE0616982u;
constexpr u8 kInsVerify = 0x18;

// What the scripted driver saw and answers.
struct Driver {
  // Starts at 3, so a container handle in these tests has 3 in its upper 16 bits unless a test
  // scripts another id.
  u32 containerId = 3;
  std::vector<std::string> created;
  std::vector<u32> deleted;
  std::vector<u32> listIds;
  std::vector<u32> notices;
  u32 genKeys = 0;
  // An all-zero record stands for a container without key pair or certificate. Tests set single
  // words in it with PutWord.
  std::vector<u8> info = std::vector<u8>(COS_CNT_INFO_SIZE, 0);
  std::vector<u8> cert;
  u32 certReads = 0;
  // Indexed by call number. A call past the end of the script answers 0, so a test that scripts
  // one error and gets that error back has also ruled out a second call that succeeded.
  std::vector<u32> envResults;                // one per import call
  // Holds copies, because a re-ordered cipher may live in a buffer that is gone once the import
  // returns.
  std::vector<std::vector<u8>> envCiphers;    // the cipher each call carried
} g_driver;

u32 CntCreate(u32, u32, const char* name, u32* id) {
  g_driver.created.emplace_back(name);
  *id = g_driver.containerId;
  return 0;
}
u32 CntFind(u32, u32, const char*, u32* id) {
  *id = g_driver.containerId;
  return 0;
}
// Keeps just the deletion value, so an empty list after a refusal proves that the driver was not
// reached.
u32 CntDelete(u32, u32, u32, u32 what) {
  g_driver.deleted.push_back(what);
  return 0;
}
// On too little room this answers kShort and leaves the count as it was. A caller that passes 0
// learns nothing from it, so the slot layer has to bring room of its own to answer a count query.
u32 CntList(u32, u32, u32* ids, u32* count) {
  if (*count < g_driver.listIds.size()) return kShort;
  std::copy(g_driver.listIds.begin(), g_driver.listIds.end(), ids);
  *count = static_cast<u32>(g_driver.listIds.size());
  return 0;
}
u32 NotifyChange(u32, u32 bits) {
  g_driver.notices.push_back(bits);
  return 0;
}
u32 CntGenKey(u32, u32, u32, u32, u32, u32) {
  ++g_driver.genKeys;
  return 0;
}
u32 CntGetInfo(u32, u32, u32, void* info) {
  std::memcpy(info, g_driver.info.data(), COS_CNT_INFO_SIZE);
  return 0;
}
// The call counter lets a test tell a certificate length taken from the info record from one that
// cost a read of the certificate.
u32 CntReadCert(u32, u32, u32, u32, u8* cert, u32* length) {
  ++g_driver.certReads;
  std::memcpy(cert, g_driver.cert.data(), g_driver.cert.size());
  *length = static_cast<u32>(g_driver.cert.size());
  return 0;
}
u32 CntWriteCert(u32, u32, u32, u32, const u8*, u32) {
  g_driver.notices.push_back(0);  // the write itself, between the notices
  return 0;
}
// Mirrors the envelope's rule: a selector other than 0 means the wrapped key is the cipher of
// interest, 0 means the enciphered private key. The cipher is stored before the answer is looked
// up, so the first call has index 0.
u32 EnvImport(u32, u32, u32, u32, u32, const BlkEnvKeyParamTag* envelope, const void*) {
  const bool wrapped = envelope->u4Selector != 0;
  const u8* cipher = wrapped ? envelope->pWrappedKey : envelope->pEncryptedKey;
  const u32 length = wrapped ? envelope->u4WrappedKeyLen : envelope->u4EncryptedKeyLen;
  g_driver.envCiphers.emplace_back(cipher, cipher + length);
  const size_t call = g_driver.envCiphers.size() - 1;
  return call < g_driver.envResults.size() ? g_driver.envResults[call] : 0;
}

// Writes in the host's byte order, as the driver's record is read through u32 fields. The caller
// must keep at + 4 within the record, since nothing is checked here.
void PutWord(std::vector<u8>& record, size_t at, u32 value) {
  std::memcpy(record.data() + at, &value, sizeof value);
}

class SlotCntTest : public slottest::SlotCntAppTest {
 protected:
  // The script is a global, so it is replaced here to keep one test's answers and records out of
  // the next. Driver entries that are not set here keep whatever the fixture gave them.
  void BeforeStart() override {
    g_driver = Driver{};
    kvtest::SetCosEntry<COS_FUN_INDEX_CosCntCreate>(&CntCreate);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosCntFind>(&CntFind);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosCntDelete>(&CntDelete);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosCntList>(&CntList);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosNotifyChange>(&NotifyChange);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosCntGenKey>(&CntGenKey);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosCntGetInfo>(&CntGetInfo);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosCntReadCert>(&CntReadCert);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosCntEnvImportAsymKey2>(&EnvImport);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosCntWriteCert>(&CntWriteCert);
  }
  void SetUp() override {
    SlotCntAppTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the handle would be built from an application that was never opened.
    if (HasFatalFailure()) return;
    // Composed by hand rather than by SlotCntCreate, which keeps the driver's record of created
    // names empty at the start of a test. Application handle 0x0102 gives 0x00030102.
    cnt_ = g_driver.containerId << 16 | app_;
  }

  u32 cnt_ = 0;
};

// The limit is tested from both sides, 64 taken and 65 refused. The handle starts with a pattern
// no call would return, so any write on a refused call shows.
TEST_F(SlotCntTest, NamesOfOneTo64BytesAreTakenAndOthersLeaveTheHandleUntouched) {
  const std::string name64(64, 'C');
  u32 handle = 0xDEADBEEFu;
  EXPECT_EQ(SlotCntCreate(app_, std::string(65, 'C').c_str(), &handle), kBadArgument);
  EXPECT_EQ(handle, 0xDEADBEEFu);
  EXPECT_EQ(SlotCntCreate(app_, "", &handle), kBadArgument);
  EXPECT_EQ(handle, 0xDEADBEEFu);
  EXPECT_EQ(SlotCntCreate(app_, nullptr, &handle), kBadArgument);
  EXPECT_EQ(SlotCntCreate(app_, "X", nullptr), kBadArgument);
  EXPECT_EQ(SlotCntFind(app_, std::string(65, 'C').c_str(), &handle), kBadArgument);
  EXPECT_EQ(handle, 0xDEADBEEFu);
  // The refused names were stopped in the slot layer; the driver would have recorded them.
  EXPECT_TRUE(g_driver.created.empty());

  ASSERT_EQ(SlotCntCreate(app_, name64.c_str(), &handle), 0u);
  EXPECT_EQ(g_driver.created, std::vector<std::string>{name64});
  // Container id 3 goes into the upper 16 bits and the application handle stays in the lower 16.
  EXPECT_EQ(handle, 3u << 16 | (app_ & 0xFFFFu));
  // Cleared so that the value left by the create cannot pass for the result of the find.
  handle = 0;
  ASSERT_EQ(SlotCntFind(app_, name64.c_str(), &handle), 0u);
  EXPECT_EQ(handle, 3u << 16 | (app_ & 0xFFFFu));
}

TEST_F(SlotCntTest, HandleOfContainer3InApplication1OfSlot2) {
  // A second token takes slot 2.
  ASSERT_NE(bench_.Plug(slottest::Token(3)), 0u);
  const std::vector<u32> slots = List();
  // The literal handles below name slot 2, so the test stops here if the second token landed
  // anywhere else.
  ASSERT_EQ(slots.size(), 2u);
  ASSERT_EQ(slots[1], 2u);
  u32 handle = 0;
  // 0x0102 is application 1 in the second byte and slot 2 in the lowest. The container id 3 is put
  // above them.
  ASSERT_EQ(SlotCntCreate(0x0102u, "THREE", &handle), 0u);
  EXPECT_EQ(handle, 0x00030102u);
}

TEST_F(SlotCntTest, DeletionValuesAreTheDriversOrRefusedWithoutACall) {
  // Some of these are near misses: 0x1003 joins the accepted 0x1001 and 0x1002, and 0x2033 puts
  // 0x2000 on the accepted 0x33. A check that merely looked for unknown bits would let them
  // through.
  for (u32 what : {0x00u, 0x04u, 0x40u, 0x0100u, 0x1003u, 0x1000u, 0x2033u, 0x3001u})
    EXPECT_EQ(SlotCntDelete(cnt_, what), kBadArgument) << std::hex << what;
  EXPECT_TRUE(g_driver.deleted.empty());
  const std::vector<u32> taken = {0x33, 0x32, 0x31, 0x12, 0x11, 0x01, 0x20,
                                  0x1001, 0x1002, 0x2001, 0x2002};
  for (u32 what : taken) EXPECT_EQ(SlotCntDelete(cnt_, what), 0u) << std::hex << what;
  // Equal lists mean that the accepted values reach the driver unchanged, in order and one call
  // each.
  EXPECT_EQ(g_driver.deleted, taken);
}

TEST_F(SlotCntTest, ListHandsOutHandlesByTheCountedArrayRule) {
  // The second id has bit 16 set on purpose. Shifted left by 16 in a u32 that bit falls out, so
  // 0x18002 must give a handle starting with 0x8002.
  g_driver.listIds = {0x8001, 0x18002};  // the low 16 bits are the id
  u32 count = 0;
  // A null array asks for the number of entries and succeeds even with a count of 0.
  ASSERT_EQ(SlotCntList(app_, nullptr, &count), 0u);
  EXPECT_EQ(count, 2u);
  u32 one[1] = {};
  count = 1;
  // With too little room the call fails but still reports the 2 entries needed, so a caller can
  // enlarge its array and ask again.
  EXPECT_EQ(SlotCntList(app_, one, &count), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  u32 handles[4] = {};
  // On input the count is the room in the array, on output the number of handles written, so it
  // must come down from 4 to 2.
  count = 4;
  ASSERT_EQ(SlotCntList(app_, handles, &count), 0u);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], 0x8001u << 16 | (app_ & 0xFFFFu));
  EXPECT_EQ(handles[1], 0x8002u << 16 | (app_ & 0xFFFFu));
  EXPECT_EQ(SlotCntList(app_, handles, nullptr), kBadArgument);
}

// A row is refused for its size (3072, 384, 512), for a key spec outside 1 and 2, or for algorithm
// 3. Sizes belong to an algorithm: 256 bits are taken for algorithm 2.
TEST_F(SlotCntTest, KeySizesTheTokenCannotMakeAreRefusedBeforeAnyCommand) {
  struct Case {
    u32 keySpec, algorithm, bits;
  } refused[] = {{1, 1, 3072}, {2, 2, 384}, {1, 1, 512}, {3, 1, 2048}, {0, 2, 256}, {1, 3, 256}};
  for (const Case& c : refused)
    EXPECT_EQ(SlotCntGenKey(cnt_, c.keySpec, c.algorithm, c.bits, 0), kBadArgument)
        << c.algorithm << "/" << c.bits;
  // Three places are looked at, because a late refusal could already have sent a command, started
  // the generation or announced a change.
  EXPECT_EQ(Logged(), 0u);
  EXPECT_EQ(g_driver.genKeys, 0u);
  EXPECT_TRUE(g_driver.notices.empty());
  for (const Case& c : {Case{1, 1, 1024}, Case{2, 1, 4096}, Case{2, 2, 256}})
    EXPECT_EQ(SlotCntGenKey(cnt_, c.keySpec, c.algorithm, c.bits, 0), 0u);
  EXPECT_EQ(g_driver.genKeys, 3u);
  // One notice of 64 per generated key, and none from the six refused calls.
  EXPECT_EQ(g_driver.notices, (std::vector<u32>{64, 64, 64}));
}

TEST_F(SlotCntTest, CertificateRulesOfReadAndWrite) {
  // The key pair of key spec 2 is there, its certificate is not.
  PutWord(g_driver.info, offsetof(BlkCosCntGetInfoTag, au4SignKey), 0x3);
  u32 length = 100;
  u8 cert[64] = {};
  EXPECT_EQ(SlotCntReadCert(cnt_, 2, cert, &length), kNoCert);
  // A certificate flag with a length of 0, or a length without the flag.
  PutWord(g_driver.info, offsetof(BlkCosCntGetInfoTag, au4SignKey), 0x7);
  EXPECT_EQ(SlotCntReadCert(cnt_, 2, cert, &length), kNoCert);
  PutWord(g_driver.info, offsetof(BlkCosCntGetInfoTag, au4SignKey), 0x3);
  // The opposite mismatch: a length of 40 while the flag 0x4 is missing. Flag and length must both
  // be there before a certificate counts as present.
  PutWord(g_driver.info, offsetof(BlkCosCntGetInfoTag, au4SignKey) + 12, 40);
  EXPECT_EQ(SlotCntReadCert(cnt_, 2, cert, &length), kNoCert);
  // Key spec 1's part is its own.
  PutWord(g_driver.info, offsetof(BlkCosCntGetInfoTag, au4ExchangeKey), 0x7);
  PutWord(g_driver.info, offsetof(BlkCosCntGetInfoTag, au4ExchangeKey) + 12, 40);
  g_driver.cert.assign(40, 0xC5);
  length = 0;
  ASSERT_EQ(SlotCntReadCert(cnt_, 1, nullptr, &length), 0u);
  EXPECT_EQ(length, 40u);
  // One byte short of 40: the call fails and corrects the length to what is needed.
  length = 39;
  EXPECT_EQ(SlotCntReadCert(cnt_, 1, cert, &length), kShort);
  EXPECT_EQ(length, 40u);
  // The length query and the refusal for lack of room were answered from the info record, so the
  // driver never wrote into a buffer that was too small.
  EXPECT_EQ(g_driver.certReads, 0u);
  length = sizeof cert;
  ASSERT_EQ(SlotCntReadCert(cnt_, 1, cert, &length), 0u);
  EXPECT_EQ(std::vector<u8>(cert, cert + length), g_driver.cert);
  EXPECT_EQ(SlotCntReadCert(cnt_, 3, cert, &length), kBadArgument);
  EXPECT_EQ(SlotCntReadCert(cnt_, 1, cert, nullptr), kBadArgument);

  // Writes are refused without a certificate; a write is announced before
  // and after.
  EXPECT_EQ(SlotCntWriteCert(cnt_, 1, nullptr, 10), kBadArgument);
  EXPECT_EQ(SlotCntWriteCert(cnt_, 1, cert, 0), kBadArgument);
  EXPECT_EQ(SlotCntWriteCert(cnt_, 0, cert, 10), kBadArgument);
  EXPECT_TRUE(g_driver.notices.empty());
  ASSERT_EQ(SlotCntWriteCert(cnt_, 2, cert, sizeof cert), 0u);
  // 128 is announced before the write, the 0 is the mark left by CntWriteCert, and 256 and 16
  // follow it. The comparison fixes this order as well as the values.
  EXPECT_EQ(g_driver.notices, (std::vector<u32>{128, 0, 256, 16}));
}

// Operations this driver does not offer answer as it does, after the slot
// layer's own argument checks.
TEST_F(SlotCntTest, OperationsTheDriverDoesNotOfferAnswerItsCodesAfterTheArgumentChecks) {
  constexpr u32 kNotOffered = 0xE0603001u, kNotSupported = 0xE0600013u;
  // The first word of the parameter is range-checked: 12 gets through to the driver's answer, 13
  // does not.
  u32 param[4] = {12, 0, 0, 0};
  u8 out[16];
  u32 outLength = sizeof out;
  EXPECT_EQ(SlotCntReadEncryptedPubKey(app_, param, 1, out, &outLength), kNotOffered);
  EXPECT_EQ(SlotCntReadEncryptedPubKey(app_, nullptr, 1, out, &outLength), kBadArgument);
  param[0] = 13;
  EXPECT_EQ(SlotCntReadEncryptedPubKey(app_, param, 1, out, &outLength), kBadArgument);
  // Taken off 13, which would be refused by itself and so hide whether the next two arguments are
  // checked.
  param[0] = 0;
  EXPECT_EQ(SlotCntReadEncryptedPubKey(app_, param, 0, out, &outLength), kBadArgument);
  EXPECT_EQ(SlotCntReadEncryptedPubKey(app_, param, 1, out, nullptr), kBadArgument);

  u32 arg = 0;
  EXPECT_EQ(SlotCntCheckKeypairMatch(cnt_, 1, &arg), kNotOffered);
  EXPECT_EQ(SlotCntCheckKeypairMatch(cnt_, 3, &arg), kBadArgument);
  EXPECT_EQ(SlotCntCheckKeypairMatch(cnt_, 2, nullptr), kBadArgument);

  // The fourth word decides: 1 and 0x7000 pass the check and get the driver's code, 2 is refused
  // by the slot layer.
  u32 record[4] = {0, 0, 0, 1};
  EXPECT_EQ(SlotCntGetDevSignature(cnt_, 1, record), kNotOffered);
  record[3] = 0x7000;
  EXPECT_EQ(SlotCntGetDevSignature(cnt_, 1, record), kNotOffered);
  record[3] = 2;
  EXPECT_EQ(SlotCntGetDevSignature(cnt_, 1, record), kBadArgument);
  EXPECT_EQ(SlotCntGetDevSignature(cnt_, 1, nullptr), kBadArgument);

  BlkAsymKeyTag key{};
  EXPECT_EQ(SlotGenTempAsymKey2(slot_, 2, 256, &key), kNotSupported);
  EXPECT_EQ(SlotGenTempAsymKey2(slot_, 2, 256, nullptr), kBadArgument);
  BlkAsymKey2048Tag compact{};
  EXPECT_EQ(SlotGenTempAsymKey(slot_, 1, 2048, &compact), kNotSupported);
  // The compact record has 256 bytes for the modulus, enough for 2048 bits, while a 4096-bit key
  // needs 512.
  EXPECT_EQ(SlotGenTempAsymKey(slot_, 1, 4096, &compact), kBadArgument);
  EXPECT_EQ(SlotGenTempAsymKey(slot_, 2, 256, nullptr), kBadArgument);
  EXPECT_EQ(Logged(), 0u);
}

// An SM2 cipher of the given order with recognisable parts.
std::vector<u8> Sm2Cipher(bool c3First, u32 dataLength) {
  std::vector<u8> c1(64, 0x11), c3(32, 0x33), c2(dataLength);
  for (u32 i = 0; i < dataLength; ++i) c2[i] = static_cast<u8>(0x80 + i);
  std::vector<u8> out = c1;
  const auto& first = c3First ? c3 : c2;
  const auto& second = c3First ? c2 : c3;
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

TEST(SlotSm2Reorder, MovesTheDigestBetweenTheTwoOrders) {
  // The sizes lie around the 32-byte digest, where the two parts that swap places are shorter,
  // equal or longer. With 0 data bytes both orders are the same.
  for (u32 data : {0u, 1u, 16u, 32u, 33u}) {
    const std::vector<u8> c1c2c3 = Sm2Cipher(false, data), c1c3c2 = Sm2Cipher(true, data);
    std::vector<u8> out(c1c2c3.size());
    // The first argument names the order wanted, not the one given: 1 asks for C1 C3 C2, 0 for C1
    // C2 C3.
    ASSERT_EQ(SlotSm2Reorder(1, c1c2c3.data(), static_cast<u32>(out.size()), out.data()), 0u);
    EXPECT_EQ(out, c1c3c2) << data;
    ASSERT_EQ(SlotSm2Reorder(0, c1c3c2.data(), static_cast<u32>(out.size()), out.data()), 0u);
    EXPECT_EQ(out, c1c2c3) << data;
  }
  // C1 and C3 alone take 64 + 32 = 96 bytes, so 95 cannot be a cipher of either order.
  u8 small[95] = {}, out[95];
  EXPECT_EQ(SlotSm2Reorder(1, small, sizeof small, out), kBadArgument);
}

// Sets up an SM2 envelope whose wrapped key is in the order C1 C2 C3. The envelope holds bare
// pointers into the two vectors, so a test that assigns a new vector must set pointer and length
// again.
class SlotCntEnvelopeTest : public SlotCntTest {
 protected:
  void SetUp() override {
    SlotCntTest::SetUp();
    if (HasFatalFailure()) return;
    wrapped_ = Sm2Cipher(false, 16);
    encrypted_.assign(32, 0x5A);
    // Not 0, so the wrapped key is the cipher that gets recorded and re-ordered.
    envelope_.u4Selector = 0x401;
    envelope_.u4KeyKind = SLOT_ENV_KEY_SM2;
    envelope_.pWrappedKey = wrapped_.data();
    envelope_.u4WrappedKeyLen = static_cast<u32>(wrapped_.size());
    envelope_.pEncryptedKey = encrypted_.data();
    envelope_.u4EncryptedKeyLen = static_cast<u32>(encrypted_.size());
  }
  u32 Import() { return SlotCntEnvImportAsymKey2(cnt_, 1, 2, &envelope_, &publicKey_); }
  // Counted by the token bench, not by the scripted driver, so replacing g_driver does not set
  // this count back.
  u32 Verifies() { return bench_.CommandCount(device_, kInsVerify); }

  std::vector<u8> wrapped_, encrypted_;
  BlkEnvKeyParamTag envelope_{};
  BlkAsymKeyTag publicKey_{};
};

TEST_F(SlotCntEnvelopeTest, MalformedSm2CipherIsTriedOnceMoreInTheOtherOrderAfterTheCachedPin) {
  g_driver.envResults = {kMalformed, kMalformed};
  EXPECT_EQ(Import(), kMalformed);  // the second try's answer
  // Two failures in a row end the import; there is no third try.
  ASSERT_EQ(g_driver.envCiphers.size(), 2u);
  EXPECT_EQ(g_driver.envCiphers[0], wrapped_);
  // The driver sets the cipher-order flag to 1: C1 C2 C3 becomes C1 C3 C2.
  EXPECT_EQ(g_driver.envCiphers[1], Sm2Cipher(true, 16));
  // The PIN is verified once, for the second try. The first try goes out without it.
  EXPECT_EQ(Verifies(), 1u);
  EXPECT_EQ(envelope_.pWrappedKey, wrapped_.data()) << "the caller's record stays";

  // Starts the script again from call 0. The driver entries are pointers to functions that read
  // the global, so they stay in force.
  g_driver = Driver{};
  g_driver.envResults = {kMalformed, 0};
  EXPECT_EQ(Import(), 0u);
  EXPECT_EQ(g_driver.envCiphers.size(), 2u);

  // A selector of 0 re-orders the enciphered private key instead.
  g_driver = Driver{};
  g_driver.envResults = {kMalformed, 0};
  // 32 data bytes give a cipher of 128 bytes in place of the 32 bytes set up before, so the
  // vector's storage may move and the pointer is taken anew below.
  encrypted_ = Sm2Cipher(false, 32);
  envelope_.u4Selector = 0;
  envelope_.pEncryptedKey = encrypted_.data();
  envelope_.u4EncryptedKeyLen = static_cast<u32>(encrypted_.size());
  EXPECT_EQ(Import(), 0u);
  ASSERT_EQ(g_driver.envCiphers.size(), 2u);
  EXPECT_EQ(g_driver.envCiphers[1], Sm2Cipher(true, 32));
}

TEST_F(SlotCntEnvelopeTest, NoSecondTryAfter6982ForRsaOrForACipherTooShortToReorder) {
  g_driver.envResults = {kNotSatisfied};
  EXPECT_EQ(Import(), kNotSatisfied);
  EXPECT_EQ(g_driver.envCiphers.size(), 1u);

  g_driver = Driver{};
  g_driver.envResults = {kMalformed};
  envelope_.u4KeyKind = SLOT_ENV_KEY_RSA2048;
  EXPECT_EQ(Import(), kMalformed);
  EXPECT_EQ(g_driver.envCiphers.size(), 1u);

  g_driver = Driver{};
  g_driver.envResults = {kMalformed};
  envelope_.u4KeyKind = SLOT_ENV_KEY_SM2;
  // One byte less than C1 and C3 need. The vector itself stays longer; what counts is the length
  // in the envelope.
  envelope_.u4WrappedKeyLen = 95;
  EXPECT_EQ(Import(), kMalformed);
  EXPECT_EQ(g_driver.envCiphers.size(), 1u);
  // None of the three failures so far led to a PIN verification, so the conditions for a second
  // try are checked before the PIN is used.
  EXPECT_EQ(Verifies(), 0u);

  // A cipher longer than one import command carries (C1, C3 and a 4096-byte
  // C2) is not copied for a second try either: its length is the caller's
  // word only, and the driver has refused it already.
  for (u32 data : {4096u, 4097u}) {
    g_driver = Driver{};
    // A second try is not tied to 6A80: kBadArgument from the driver leads to one as well.
    g_driver.envResults = {kBadArgument, kBadArgument};
    wrapped_ = Sm2Cipher(false, data);
    envelope_.pWrappedKey = wrapped_.data();
    envelope_.u4WrappedKeyLen = static_cast<u32>(wrapped_.size());
    EXPECT_EQ(Import(), kBadArgument);
    // 64 + 32 + 4096 = 4192 bytes is the longest cipher tried twice. One byte more leaves it at a
    // single call.
    EXPECT_EQ(g_driver.envCiphers.size(), data == 4096u ? 2u : 1u) << data;
  }
  // The one verification belongs to the 4096-byte round.
  EXPECT_EQ(Verifies(), 1u);

  // Refused before the driver: key specs and the unwrapping key spec.
  EXPECT_EQ(SlotCntEnvImportAsymKey2(cnt_, 3, 1, &envelope_, nullptr), kBadArgument);
  EXPECT_EQ(SlotCntEnvImportAsymKey2(cnt_, 1, 3, &envelope_, nullptr), kBadArgument);
  EXPECT_EQ(SlotCntEnvImportAsymKey2(cnt_, 1, 1, nullptr, nullptr), kBadArgument);
  // Still the single call of the 4097-byte round, so these three refusals did not reach the
  // driver.
  EXPECT_EQ(g_driver.envCiphers.size(), 1u);
}

TEST_F(SlotCntEnvelopeTest, WithoutACachedPinTheSecondTryIsNotMade) {
  ASSERT_EQ(SlotCachePinClr(app_), 0u);
  g_driver.envResults = {kMalformed};
  // The missing PIN is reported in place of the driver's own error. The one recorded import shows
  // that the cached PIN is not needed until a first try has failed.
  EXPECT_EQ(Import(), SLOT_ERR_NOT_CACHED);
  EXPECT_EQ(g_driver.envCiphers.size(), 1u);
}

// The compact record's fields, at the offsets of its layout.
TEST(SlotCompactKey, RsaFieldsTakeTheirFirstBytesAndSm2ItsNinetySix) {
  BlkAsymKeyTag key{};
  key.u4AlgId = 1;
  key.u4KeyLen = 256;
  key.key.rsa.u4ExpLen = 3;
  u8* fields[] = {key.key.rsa.e, key.key.rsa.n, key.key.rsa.d, key.key.rsa.p, key.key.rsa.q,
                  key.key.rsa.dp, key.key.rsa.dq, key.key.rsa.qinv};
  const size_t widths[] = {512, 512, 512, 256, 256, 256, 256, 256};
  // Field f holds values from f * 16 + 1 to f * 16 + 7, so no two fields share a value and a copy
  // from the wrong field cannot match. The cycle of 7 reveals most shifts within a field.
  for (size_t f = 0; f < 8; ++f)
    for (size_t i = 0; i < widths[f]; ++i) fields[f][i] = static_cast<u8>(f * 16 + i % 7 + 1);
  std::vector<u8> compact(sizeof(BlkAsymKey2048Tag), 0xEE);
  auto* c = reinterpret_cast<BlkAsymKey2048Tag*>(compact.data());
  ASSERT_EQ(SlotKeyToCompact(&key, c), 0u);
  u32 word = 0;
  std::memcpy(&word, &compact[0], 4);
  EXPECT_EQ(word, 1u);
  std::memcpy(&word, &compact[4], 4);
  EXPECT_EQ(word, 256u);
  std::memcpy(&word, &compact[8], 4);
  EXPECT_EQ(word, 3u);
  // Three words take 12 bytes, then three fields of 256 and five of 128 follow: 12 + 3 * 256 = 780
  // is where p starts, and the last field ends at 1292 + 128 = 1420.
  const size_t offsets[] = {12, 268, 524, 780, 908, 1036, 1164, 1292};
  const size_t compactWidths[] = {256, 256, 256, 128, 128, 128, 128, 128};
  for (size_t f = 0; f < 8; ++f)
    EXPECT_EQ(0, std::memcmp(&compact[offsets[f]], fields[f], compactWidths[f])) << f;

  BlkAsymKeyTag back{};
  ASSERT_EQ(SlotKeyFromCompact(c, &back), 0u);
  for (size_t f = 0; f < 8; ++f) {
    // Takes the field's distance from the start of key and applies it to back, which gives the
    // same field in the second record.
    const u8* field = reinterpret_cast<const u8*>(&back) + (reinterpret_cast<u8*>(fields[f]) -
                                                            reinterpret_cast<u8*>(&key));
    EXPECT_EQ(0, std::memcmp(field, fields[f], compactWidths[f])) << f;
  }

  // The key length is in bytes and may not exceed the 256 of the compact modulus. 300 is refused
  // on the way in and 257 on the way back.
  key.u4KeyLen = 300;
  EXPECT_EQ(SlotKeyToCompact(&key, c), kBadArgument);
  c->u4KeyLen = 257;
  EXPECT_EQ(SlotKeyFromCompact(c, &back), kBadArgument);

  BlkAsymKeyTag sm2{};
  sm2.u4AlgId = 2;
  sm2.u4KeyLen = 32;
  for (u32 i = 0; i < 96; ++i) reinterpret_cast<u8*>(&sm2.key.sm2)[i] = static_cast<u8>(i + 1);
  std::fill(compact.begin(), compact.end(), 0);
  ASSERT_EQ(SlotKeyToCompact(&sm2, c), 0u);
  // The SM2 part starts right after algorithm and length, at offset 8, where an RSA key has its
  // exponent length. Byte 104 stays 0, so exactly the 96 bytes are written.
  EXPECT_EQ(0, std::memcmp(&compact[8], &sm2.key.sm2, 96));
  EXPECT_EQ(compact[8 + 96], 0u);

  // Another algorithm copies nothing.
  BlkAsymKeyTag other{};
  other.u4AlgId = 7;
  std::fill(compact.begin(), compact.end(), 0xEE);
  // The result is 0 although not even the algorithm word was written, so success alone does not
  // tell a caller that the record was filled.
  ASSERT_EQ(SlotKeyToCompact(&other, c), 0u);
  EXPECT_EQ(compact, std::vector<u8>(sizeof(BlkAsymKey2048Tag), 0xEE));
}

}  // namespace
