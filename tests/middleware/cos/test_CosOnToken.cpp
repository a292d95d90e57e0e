// The command layer against the virtual token's card OS, over the real
// device slot (HID framing, secure session in mode 4): the cached device
// information, GET CHALLENGE in pieces, applications, the token's PIN rules
// with VERIFY, CHANGE and UNBLOCK cryptograms made with OpenSSL, files in
// pieces, containers and a certificate made by `openssl req`, and hostile
// answers from the token's fault switches.
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "CosApdu.h"
#include "KvDevSlotTestUtil.h"
#include "KvTestSupport.h"

using namespace kvslottest;

namespace {

// Every Cos call below names this device slot, while the bench calls that read the command log or
// inject faults name the token by device_.
constexpr u32 kSlotId = 1;

// K = the first 16 bytes of SHA-1(PIN).
Bytes PinKey(const std::string& pin) {
  u8 digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EXPECT_EQ(EVP_Digest(pin.data(), pin.size(), digest, &length, EVP_sha1(), nullptr), 1);
  // SHA-1 yields 20 bytes, so the last four are dropped to fit the 16-byte SM4 key.
  return Bytes(digest, digest + 16);
}

// Encrypts whole blocks only. There is no final step after the update, so data must be a multiple
// of 16 bytes long: 20 bytes would come back as 16, with the tail left out. An empty iv is passed
// as null, which suits ECB.
Bytes Sm4(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data) {
  // One spare block gives the update call the room OpenSSL asks for; the resize below trims the
  // buffer to what was really written.
  Bytes out(data.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()),
            1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(length));
  return out;
}

// SM4 CBC-MAC with ISO/IEC 9797-1 padding 2, initial value challenge || 0^8.
Bytes Mac(const Bytes& key, const Bytes& challenge, Bytes data) {
  Bytes iv = challenge;
  iv.resize(16, 0);
  // Padding 2 adds the 80 byte even when the data already fills its blocks, so 16 bytes become 32.
  // The 25 bytes MACed for UNBLOCK below also become 32.
  data.push_back(0x80);
  while (data.size() % 16) data.push_back(0);
  const Bytes cipher = Sm4(EVP_sm4_cbc(), key, iv, data);
  // The MAC is the first four bytes of the last cipher block, which through CBC chaining depends
  // on all the blocks before it.
  return Bytes(cipher.end() - 16, cipher.end() - 12);
}

// {length, 00, PIN, 80} in whole SM4 blocks, enciphered under key.
Bytes NewPinBlock(const Bytes& key, const std::string& pin) {
  // The length goes in front so that the PIN can be told from its padding. "secret-9" gives 08 00,
  // eight characters, 80 and five zeros, one block exactly. Up to 13 characters fit in one block;
  // 14 would take two.
  Bytes block = {static_cast<u8>(pin.size()), 0x00};
  block.insert(block.end(), pin.begin(), pin.end());
  block.push_back(0x80);
  while (block.size() % 16) block.push_back(0);
  return Sm4(EVP_sm4_ecb(), key, {}, block);
}

// Gives each test a fresh token and wraps the steps that the PIN rules need: fetching a challenge,
// building the cryptogram and sending it. The helpers return the command's status unchecked, so a
// test can expect a refusal as easily as success.
class CosOnTokenTest : public SlotTest {
 protected:
  void SetUp() override {
    SlotTest::SetUp();
    // A fatal failure inside a called function returns from that function only. The macro makes
    // SetUp stop as well, and the test body is then skipped.
    ASSERT_NO_FATAL_FAILURE(StartWithCardToken(&device_));
  }
  void TearDown() override {
    // The cached record belongs to the slot, not to this object, so it is dropped before the base
    // class tears down and cannot answer for a later token.
    DevSlotSetAttr(kSlotId, COS_ATTR_DEVICE_INFO, nullptr, 0);
    SlotTest::TearDown();
  }

  Bytes Challenge() {
    Bytes challenge(8);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the caller goes on with whatever the buffer holds.
    EXPECT_EQ(CosApduGenRandom(kSlotId, challenge.data(), 8), 0u);
    return challenge;
  }

  // Proves knowledge of the PIN without sending it: the 2-byte length 08 00, the 8-byte challenge
  // and six zeros make one block, enciphered under the PIN's key. A new challenge is fetched on
  // each call, so two calls with the same PIN send different cryptograms. pinType is 1 for the
  // user PIN and 2 for the SO PIN.
  u32 Verify(u32 appId, u32 pinType, const std::string& pin) {
    Bytes block = Concat({Hex("08 00"), Challenge(), Hex("80 00 00 00 00 00")});
    const Bytes cryptogram = Sm4(EVP_sm4_ecb(), PinKey(pin), {}, block);
    return CosApduVerifyPin(kSlotId, appId, pinType, cryptogram.data(), 16);
  }

  // Creates and opens an application with the given PINs and tries.
  u32 CreateAndOpen(const char* name, const std::string& so, const std::string& user,
                    u32 userTries, BlkCosOpenAppTag* open) {
    // The record starts zeroed, so shorter names and PINs are followed by zeros. The PINs must fit
    // their arrays, since the copies below go by the string's length.
    BlkCosAppCreateTag record{};
    std::strncpy(record.szAppName, name, sizeof record.szAppName);
    std::memcpy(record.au1SoPin, so.data(), so.size());
    record.u4SoPinRetry = 10;
    std::memcpy(record.au1UserPin, user.data(), user.size());
    record.u4UserPinRetry = userTries;
    record.u4Rights = 0x11;
    // A failed creation is recorded here but does not stop the helper; the caller sees only the
    // status of the open that follows.
    EXPECT_EQ(CosApduCreateApp(kSlotId, &record), 0u);
    return CosApduOpenApp(kSlotId, name, static_cast<u32>(std::strlen(name)), open);
  }

  // Uses one rights value for both reading and writing. nameForm is the u4NameForm reported when
  // the application was opened, so the open has to come first.
  u32 CreateFile(u32 app, const char* name, u32 size, u32 rights, u32 nameForm) {
    BlkCosFileAttrTag attr{};
    std::strncpy(attr.szFileName, name, sizeof attr.szFileName);
    attr.u4FileSize = size;
    attr.u4ReadRights = rights;
    attr.u4WriteRights = rights;
    return CosApduCreateFile(kSlotId, app, attr, nameForm);
  }

  // Steps three characters at a time, two digits and a separator, so the bytes must be spaced: "08
  // 00" gives two bytes, but "0800" would give only 08.
  static Bytes Hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 3)
      out.push_back(static_cast<u8>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
  }
  static Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  // The token's number on the bench, filled in by StartWithCardToken.
  uint32_t device_ = 0;
};

TEST_F(CosOnTokenTest, DeviceInformationIsReadOnce) {
  BlkCosDeviceInfoTag* first = nullptr;
  BlkCosDeviceInfoTag* second = nullptr;
  ASSERT_EQ(CosReadDeviceInfo(kSlotId, &first), 0u);
  ASSERT_EQ(CosReadDeviceInfo(kSlotId, &second), 0u);
  // The same pointer, not just equal contents: the second call hands out the cached record, and
  // the log count below confirms that no second command was sent.
  EXPECT_EQ(first, second);
  EXPECT_EQ(bench_.CommandCount(device_, 0x04), 1u);
  EXPECT_EQ(strnlen(first->szSerialNumber, sizeof first->szSerialNumber), 32u);
  EXPECT_EQ(first->au1HwVersion[0], 2);
  EXPECT_EQ(first->u2MaxPiece, 1024u);
  EXPECT_EQ(first->u4SymmAlgCaps, 0x00000401u);
  // Clearing the attribute empties the cache, so the next read has to ask the token again and the
  // count rises to 2.
  ASSERT_EQ(DevSlotSetAttr(kSlotId, COS_ATTR_DEVICE_INFO, nullptr, 0), 0u);
  ASSERT_EQ(CosReadDeviceInfo(kSlotId, &second), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, 0x04), 2u);
}

TEST_F(CosOnTokenTest, ThreeThousandRandomBytesTakeTwoChallenges) {
  std::vector<u8> out(3000, 0);
  ASSERT_EQ(CosApduGenRandom(kSlotId, out.data(), 3000), 0u);
  std::vector<u32> asked;
  for (const auto& record : bench_.CommandLog(device_))
    if (record.ins == 0x50) asked.push_back(record.le);
  // 3000 bytes are fetched as 2048 and then the remaining 952.
  EXPECT_EQ(asked, (std::vector<u32>{2048, 952}));
  // The buffer began as zeros, so this shows that it was filled.
  EXPECT_NE(out, std::vector<u8>(3000, 0));
  std::vector<u8> secure(16, 0);
  ASSERT_EQ(CosApduGenRandomChannel(kSlotId, secure.data(), 16), 0u);
  EXPECT_TRUE(bench_.CommandLog(device_).back().secured);
}

TEST_F(CosOnTokenTest, ApplicationsAreCreatedListedOpenedClosedAndDeleted) {
  BlkCosOpenAppTag open{};
  ASSERT_EQ(CreateAndOpen("APP1", "87654321", "12345678", 6, &open), 0u);
  EXPECT_NE(open.u2AppId, 0u);
  EXPECT_EQ(static_cast<u32>(open.u4NameForm), 1u);
  BlkCosOpenAppTag other{};
  ASSERT_EQ(CreateAndOpen("APP2", "87654321", "12345678", 6, &other), 0u);
  EXPECT_NE(other.u2AppId, open.u2AppId);

  u32 length = 0;
  // With a null buffer the call only reports the length needed, which sizes the list for the
  // second call.
  ASSERT_EQ(CosApduEnumApp(kSlotId, nullptr, &length), 0u);
  std::vector<u8> list(length);
  ASSERT_EQ(CosApduEnumApp(kSlotId, list.data(), &length), 0u);
  const std::string names(list.begin(), list.end());
  // The length of 5 takes in the terminating zero, so a longer name that merely starts with APP1
  // would not match.
  EXPECT_NE(names.find(std::string("APP1\0", 5)), std::string::npos);
  EXPECT_NE(names.find(std::string("APP2\0", 5)), std::string::npos);

  u32 tries = 0, limit = 0, initial = 0;
  ASSERT_EQ(CosApduGetPinInfo(kSlotId, open.u2AppId, 1, &tries, &limit, &initial), 0u);
  EXPECT_EQ(limit, 6u);
  EXPECT_EQ(tries, 6u);
  // The PIN is still the one set at creation, so the initial flag is up; the PIN test below shows
  // a change clearing it.
  EXPECT_NE(initial, 0u);

  ASSERT_EQ(CosApduCloseApp(kSlotId, open.u2AppId), 0u);
  ASSERT_EQ(CosApduCloseApp(kSlotId, other.u2AppId), 0u);
  ASSERT_EQ(CosApduDeleteApp(kSlotId, "APP1", 4), 0u);
  ASSERT_EQ(CosApduDeleteApp(kSlotId, "APP2", 4), 0u);
  // The low 16 bits carry the token's status word. Masking them checks that the token itself
  // refused, without fixing which word it chose.
  EXPECT_EQ(CosApduOpenApp(kSlotId, "APP1", 4, &open) & 0xFFFF0000u, COS_SW_BASE);
  // The 0xEE filler proves that the zero checked below was written by the call: an empty list is a
  // single zero byte.
  std::vector<u8> empty(1, 0xEE);
  length = 1;
  ASSERT_EQ(CosApduEnumApp(kSlotId, empty.data(), &length), 0u);
  EXPECT_EQ(empty[0], 0);
}

TEST_F(CosOnTokenTest, PinRulesWithVerifyChangeAndUnblock) {
  BlkCosOpenAppTag open{};
  ASSERT_EQ(CreateAndOpen("PINAPP", "87654321", "12345678", 3, &open), 0u);
  const u32 app = open.u2AppId;
  ASSERT_EQ(Verify(app, 1, "12345678"), 0u);
  ASSERT_EQ(Verify(app, 2, "87654321"), 0u);

  // CHANGE PIN: the new-PIN block enciphered under the old PIN's key; the
  // builder adds the MAC. The holder's change clears the initial flag.
  const Bytes block = NewPinBlock(PinKey("12345678"), "secret-9");
  ASSERT_EQ(CosApduChangePin(kSlotId, app, 1, reinterpret_cast<const u8*>("12345678"), 8,
                             block.data(), static_cast<u32>(block.size())),
            0u);
  // initial starts at 1 so that the zero expected below can only come from the token.
  u32 tries = 0, limit = 0, initial = 1;
  ASSERT_EQ(CosApduGetPinInfo(kSlotId, app, 1, &tries, &limit, &initial), 0u);
  EXPECT_EQ(initial, 0u);
  // The last digit of 63Cx is the number of tries left: one miss out of three leaves 2.
  EXPECT_EQ(Verify(app, 1, "12345678"), 0xE06163C2u);
  // Success also restores the counter, which is why the next wrong PIN reports 2 left again and
  // not 1.
  ASSERT_EQ(Verify(app, 1, "secret-9"), 0u);

  // A wrong PIN counts down to blocked.
  EXPECT_EQ(Verify(app, 1, "wrong"), 0xE06163C2u);
  EXPECT_EQ(Verify(app, 1, "wrong"), 0xE06163C1u);
  EXPECT_EQ(Verify(app, 1, "wrong"), 0xE06163C0u);
  // Once blocked, even the right PIN is refused, with 6983 in place of a count.
  EXPECT_EQ(Verify(app, 1, "secret-9"), 0xE0616983u);

  // UNBLOCK under the SO PIN: cipher of the new PIN and the MAC over the
  // command, made here with OpenSSL.
  const Bytes soKey = PinKey("87654321");
  // No other command goes out between this challenge and the UNBLOCK, because the MAC's initial
  // value is made from it.
  const Bytes challenge = Challenge();
  const Bytes cipher = NewPinBlock(soKey, "new-user");
  // The length byte must already count the MAC that is not yet there: 16 cipher bytes, 2 for the
  // application number and 4 for the MAC make 22. The application number goes high byte first.
  const Bytes head = Concat({Hex("84 1A 00 00 00 00"), {static_cast<u8>(cipher.size() + 6)},
                             {static_cast<u8>(app >> 8), static_cast<u8>(app)}, cipher});
  // Only cipher and MAC are handed over. The header and application number were MACed as the
  // command is expected to carry them, so head has to match it byte for byte.
  const Bytes data = Concat({cipher, Mac(soKey, challenge, head)});
  ASSERT_EQ(CosApduUnblockPin(kSlotId, app, data.data(), static_cast<u32>(data.size())), 0u);
  ASSERT_EQ(Verify(app, 1, "new-user"), 0u);
  ASSERT_EQ(CosApduGetPinInfo(kSlotId, app, 1, &tries, &limit, &initial), 0u);
  // The unblock brought the tries from 0 back to the full limit.
  EXPECT_EQ(tries, 3u);

  // CHANGE PIN with a wrong old PIN is the token's MAC check.
  const Bytes bad = NewPinBlock(PinKey("not-it"), "x");
  // The mask drops the count of tries left, so any 63Cx passes.
  EXPECT_EQ(CosApduChangePin(kSlotId, app, 1, reinterpret_cast<const u8*>("not-it"), 6,
                             bad.data(), static_cast<u32>(bad.size())) &
                0xFFFFFFF0u,
            0xE06163C0u);
  ASSERT_EQ(CosApduClearSecureState(kSlotId, app), 0u);
}

TEST_F(CosOnTokenTest, FileWrittenAndReadBackInPieces) {
  BlkCosOpenAppTag open{};
  ASSERT_EQ(CreateAndOpen("FILEAPP", "87654321", "12345678", 6, &open), 0u);
  const u32 app = open.u2AppId;
  ASSERT_EQ(Verify(app, 1, "12345678"), 0u);
  ASSERT_EQ(CreateFile(app, "DATA", 5000, 0x11, open.u4NameForm), 0u);

  std::vector<u8> content(5000);
  // The pattern repeats every 256 bytes, and none of the piece offsets used below other than 0 is
  // a multiple of 256, so a piece stored or read at the wrong one of them would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<u8>(i * 13 + 7);
  for (u32 at = 0; at < 5000; at += 2000) {
    const u32 n = std::min<u32>(2000, 5000 - at);
    ASSERT_EQ(CosApduWriteFile(kSlotId, app, "DATA", 4, at, content.data() + at, n), 0u);
  }
  std::vector<u8> back;
  // Reads of 1500, 1500, 1500 and 500 bytes cross the borders of the 2000, 2000 and 1000 byte
  // writes, so the two sides cannot agree merely by using the same pieces.
  for (u32 at = 0; at < 5000; at += 1500) {
    const u32 n = std::min<u32>(1500, 5000 - at);
    std::vector<u8> piece(n);
    u32 length = n;
    ASSERT_EQ(CosApduReadFile(kSlotId, app, "DATA", 4, at, n, piece.data(), &length), 0u);
    ASSERT_EQ(length, n);
    back.insert(back.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(back, content);
  // Two bytes at 4999 would end at 5001, one past the end of the file, and the token answers 6B00.
  EXPECT_EQ(CosApduWriteFile(kSlotId, app, "DATA", 4, 4999, content.data(), 2), 0xE0616B00u);

  BlkCosFileAttrTag info{};
  ASSERT_EQ(CosApduGetFileInfo(kSlotId, app, "DATA", 4, &info), 0u);
  EXPECT_STREQ(info.szFileName, "DATA");
  EXPECT_EQ(info.u4FileSize, 5000u);
  EXPECT_EQ(info.u4ReadRights, 0x11u);
  std::vector<u8> list(64);
  u32 length = 64;
  ASSERT_EQ(CosApduEnumFile(kSlotId, app, list.data(), &length), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list.data())), "DATA");
  ASSERT_EQ(CosApduDeleteFile(kSlotId, app, "DATA", 4), 0u);
  EXPECT_EQ(CosApduGetFileInfo(kSlotId, app, "DATA", 4, &info) & 0xFFFF0000u, COS_SW_BASE);
}

TEST_F(CosOnTokenTest, ContainersAndACertificateMadeByOpenssl) {
  BlkCosOpenAppTag open{};
  ASSERT_EQ(CreateAndOpen("CNTAPP", "87654321", "12345678", 6, &open), 0u);
  const u32 app = open.u2AppId;
  ASSERT_EQ(Verify(app, 1, "12345678"), 0u);

  u32 id = 0, again = 0;
  ASSERT_EQ(CosApduCreateContainer(kSlotId, app, "K", 1, &id), 0u);
  // Passing true empties the log, so the two entries checked below belong to the second create
  // alone.
  bench_.CommandLog(device_, true);
  // Creating it again goes through 6E02 and opens it.
  ASSERT_EQ(CosApduCreateContainer(kSlotId, app, "K", 1, &again), 0u);
  EXPECT_EQ(again, id);
  const auto log = bench_.CommandLog(device_);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].ins, 0x40);
  EXPECT_EQ(log[0].sw, 0x6E02);
  EXPECT_EQ(log[1].ins, 0x42);
  EXPECT_EQ(log[1].sw, 0x9000);

  kvtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Preset to a failure, so a run that never sets it is not taken for success.
  int status = -1;
  kvtest::RunCapture({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                      "-days", "2", "-subj", "/CN=Container K", "-keyout", dir.Path("k.key"),
                      "-outform", "DER", "-out", dir.Path("k.der")},
                     &status);
  ASSERT_EQ(status, 0);
  const std::vector<u8> cert = dir.Read("k.der");
  // The RSA-2048 modulus and the signature take 256 bytes each, so a complete certificate is
  // longer than this.
  ASSERT_GT(cert.size(), 500u);
  ASSERT_EQ(CosApduImportCert(kSlotId, app, id, 2, cert.data(), static_cast<u32>(cert.size())),
            0u);
  std::vector<u8> shortBuffer(cert.size() - 1);
  u32 length = static_cast<u32>(shortBuffer.size());
  // One byte short: the call fails but reports the full size in length, and that value then serves
  // as the capacity for the export that succeeds.
  EXPECT_EQ(CosApduExportCert(kSlotId, app, id, 2, shortBuffer.data(), &length), 0xE0600005u);
  EXPECT_EQ(length, cert.size());
  std::vector<u8> back(cert.size());
  ASSERT_EQ(CosApduExportCert(kSlotId, app, id, 2, back.data(), &length), 0u);
  EXPECT_EQ(back, cert);

  BlkCosCntInfoTag info{};
  ASSERT_EQ(CosApduGetContainerInfo(kSlotId, app, "K", 1, &info), 0u);
  // Kind 2 in the import above is the signing certificate, so the exchange place stays empty.
  EXPECT_EQ(info.u1SignCert, 1);
  EXPECT_EQ(info.u1ExchangeCert, 0);

  std::vector<u8> names(16);
  length = 16;
  ASSERT_EQ(CosApduEnumContainer(kSlotId, app, names.data(), &length), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(names.data())), "K");
  ASSERT_EQ(CosApduDeleteContainer(kSlotId, app, "K", 1), 0u);
  length = 16;
  ASSERT_EQ(CosApduEnumContainer(kSlotId, app, names.data(), &length), 0u);
  // An empty list still has its one zero byte. names held "K" from the earlier call, so the zero
  // is newly written.
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(names[0], 0);
}

TEST_F(CosOnTokenTest, HostileAnswersOfTheTokenAreRefused) {
  // This test sends no VERIFY; the token's access checks are relaxed first so that the commands
  // below can run without it.
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kRelaxAccess, 1, 1), 0);
  BlkCosOpenAppTag open{};
  ASSERT_EQ(CreateAndOpen("HOSTILE", "87654321", "12345678", 6, &open), 0u);
  const u32 app = open.u2AppId;
  ASSERT_EQ(CreateFile(app, "F", 64, 0xFF, open.u4NameForm), 0u);
  u32 id = 0;
  ASSERT_EQ(CosApduCreateContainer(kSlotId, app, "C", 1, &id), 0u);
  // Filler is enough here, as the token stores the bytes without needing a real certificate.
  const Bytes cert(100, 0x30);
  ASSERT_EQ(CosApduImportCert(kSlotId, app, id, 1, cert.data(), 100), 0u);

  // An answer longer than asked for, into an exact-size buffer.
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kLongAnswer, 5, 1), 0);
  // Sized to the request with nothing to spare, so an overlong answer has to be refused before it
  // is copied.
  std::vector<u8> exact(16, 0);
  u32 length = 16;
  EXPECT_EQ(CosApduReadFile(kSlotId, app, "F", 1, 0, 16, exact.data(), &length), 0xE0602001u);
  EXPECT_EQ(exact, std::vector<u8>(16, 0));
  // Longer than any answer buffer.
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kLongAnswer, 0, 1), 0);
  EXPECT_NE(CosApduReadFile(kSlotId, app, "F", 1, 0, 16, exact.data(), &length), 0u);
  // A certificate length field announcing more than came.
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kInflatedField, 4, 1), 0);
  std::vector<u8> certOut(100, 0);
  length = 100;
  EXPECT_EQ(CosApduExportCert(kSlotId, app, id, 1, certOut.data(), &length), 0xE0602001u);
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kInflatedField, 0, 1), 0);
  EXPECT_EQ(CosApduExportCert(kSlotId, app, id, 1, certOut.data(), &length), 0xE0602001u);
  // Neither refused export left any bytes in the caller's buffer.
  EXPECT_EQ(certOut, std::vector<u8>(100, 0));
  // A device-information answer longer than the record.
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kLongAnswer, 12, 1), 0);
  BlkCosDeviceInfoTag* info = nullptr;
  EXPECT_EQ(CosReadDeviceInfo(kSlotId, &info), 0xE0602001u);
  // The fault was spent on the call before. That this read succeeds also shows that the refused
  // answer was not kept as the cached record.
  ASSERT_EQ(CosReadDeviceInfo(kSlotId, &info), 0u);
  // And the token is still answering properly.
  length = 100;
  ASSERT_EQ(CosApduExportCert(kSlotId, app, id, 1, certOut.data(), &length), 0u);
  // certOut was all zeros until now, so the match comes from this last export.
  EXPECT_EQ(certOut, cert);
}

}  // namespace
