// Session-key, symmetric, digest and key-agreement commands over the scripted
// token: the exact bytes and road of each command, the output rule of the
// data commands, the records the answers fill, and hostile answers whose
// length fields do not describe the bytes received, refused with exact-size
// buffers under ASan.
#include <cstring>

#include "CosScriptedToken.h"

using namespace costest;

namespace {

// The algorithm number callers pass, 0x400. The wire code folds the mode in: mode 0 goes out as 00
// 00 04 01 and mode 1 as 00 00 04 02.
constexpr u32 kSm4 = 1024;
// These three results are made on the host: a refused argument, an answer of the wrong shape, an
// output too small. A status word from the card comes back as 0xE0610000 plus the word instead, so
// 6985 becomes 0xE0616985.
constexpr u32 kBadParam = 0xE0602000u;
constexpr u32 kBadAnswer = 0xE0602001u;
constexpr u32 kShortOutput = 0xE0602002u;
// Only the low byte shows up in the digest command, as P2: 0x80000003 is sent as 03.
constexpr u32 kSha256 = 0x80000003u;

// Bytes count up from start and wrap after 0xFF, so Pattern(256, 7) runs 07 to FF and then 00 to
// 06. Fields of one frame get different starts, so that a swapped or shifted copy shows as a
// mismatch.
Bytes Pattern(size_t n, u8 start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(start + i);
  return b;
}

u32 Size(const Bytes& b) { return static_cast<u32>(b.size()); }

// High byte first, the order of the length words in the frames: Be32(16) is 00 00 00 10.
Bytes Be32(u32 v) {
  return {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8),
          static_cast<u8>(v)};
}

// Sm2Key(1) has x = 01..20 and y = 41..60, with the rest of the record zero. The length here
// counts bytes, while several frames state the same key as 256 bits, 00 00 01 00.
BlkAsymKeyTag Sm2Key(u8 start) {
  BlkAsymKeyTag key{};
  key.u4AlgId = KV_ASYM_SM2;
  key.u4KeyLen = 32;
  std::memcpy(key.key.sm2.x, Pattern(32, start).data(), 32);
  std::memcpy(key.key.sm2.y, Pattern(32, static_cast<u8>(start + 0x40)).data(), 32);
  return key;
}

// The whole initial-value area is filled even when ivLen is 0. The ECB row relies on this: if the
// command ignored the length, A0 A1 .. would appear in its frame.
BlkCosCipherParamTag Cipher(u32 alg, u32 mode, u32 ivLen, u32 padding) {
  BlkCosCipherParamTag p{};
  p.u4AlgId = alg;
  p.u4Mode = mode;
  p.u4IvLen = ivLen;
  std::memcpy(p.au1Iv, Pattern(COS_CIPHER_IV_MAX, 0xA0).data(), COS_CIPHER_IV_MAX);
  p.u4Padding = padding;
  return p;
}

using CosApduSKeyTest = ScriptedTokenTest;

TEST_F(CosApduSKeyTest, InitialiseCommandsCarryCodeInitialValueAndPadding) {
  const BlkCosCipherParamTag cbc = Cipher(kSm4, 1, 16, 1);
  const Bytes iv = Pattern(16, 0xA0);
  // The head ends in a three-byte Lc, 00 00 24. The 36 bytes are 6 for application, container and
  // handle, 4 for the algorithm code, 2 for the initial-value length, 16 for the value, then the
  // padding word and a zero word.
  const Bytes init = Concat({Hex("80 A4 00 00 00 00 24 00 01 00 02 00 07 00 00 04 02 00 10"), iv,
                             Hex("00 00 00 01 00 00 00 00")});
  // 7 bytes of head plus 36 of body. This checks the handwritten frame itself before copies of it
  // are patched and used as expectations.
  ASSERT_EQ(init.size(), 43u);
  // The three initialise commands share one body and differ only in the instruction byte at index
  // 1, so the expected frames are copies with that byte replaced.
  Bytes decrypt = init, mac = init;
  decrypt[1] = 0xAC;
  mac[1] = 0xBC;
  // Each refused record differs from an accepted one in a single respect: here only the padding
  // type changes, the cipher and initial value stay those of the CBC rows.
  const BlkCosCipherParamTag padded2 = Cipher(kSm4, 1, 16, 2);
  const BlkCosCipherParamTag rc4 = Cipher(2048, 0, 0, 0);
  const BlkCosCipherParamTag ecb = Cipher(2, 0, 0, 0);
  // A row gives its name, the call, the scripted answers, the expected commands with the road of
  // each, and the result. Where both lists are empty, the call must be refused before a command
  // goes out.
  Run({
      {"SM4-CBC encryption", [&] { return CosApduEncryptInit(kSlot, 1, 2, 7, &cbc); }, {Ok()},
       {{kPlain, init}}, 0},
      {"SM4-CBC decryption", [&] { return CosApduDecryptInit(kSlot, 1, 2, 7, &cbc); }, {Ok()},
       {{kPlain, decrypt}}, 0},
      {"the MAC family", [&] { return CosApduMacInit(kSlot, 1, 2, 7, &cbc); }, {Ok()},
       {{kPlain, mac}}, 0},
      {"3DES-ECB without initial value",
       [&] { return CosApduEncryptInit(kSlot, 1, 2, 7, &ecb); }, {Ok()},
       {{kPlain, "80 A4 00 00 00 00 14 00 01 00 02 00 07 80 00 02 01 00 00 00 00 00 00 00 00 00 00"}},
       0},
      {"padding type 2", [&] { return CosApduEncryptInit(kSlot, 1, 2, 7, &padded2); }, {}, {},
       kBadParam},
      {"no cipher of the token", [&] { return CosApduEncryptInit(kSlot, 1, 2, 7, &rc4); }, {}, {},
       kBadParam},
      {"no record", [&] { return CosApduDecryptInit(kSlot, 1, 2, 7, nullptr); }, {}, {}, kBadParam},
  });
}

TEST_F(CosApduSKeyTest, DataStepsFollowTheirOwnOutputRule) {
  const Bytes data = Pattern(16, 0x10);
  const Bytes answer = Pattern(16, 0x50);
  // Lc 0x16 is 22: the three two-byte numbers and 16 data bytes. Unlike the initialise frame, no
  // length word precedes the data, so its size follows from Lc alone.
  const Bytes sent = Concat({Hex("80 B0 00 00 00 00 16 00 01 00 02 00 07"), data});
  u8 out[16] = {};
  // len is the room on entry and the answer's size on return. With room for 4 of 16 bytes the call
  // fails, yet still reports 16 so the caller knows what to provide.
  u32 len = 4;
  Run({{"short output", [&] { return CosApduDecryptUpdate(kSlot, 1, 2, 7, data.data(), 16, out, &len); },
        {Ok(answer)}, {{kPlain, sent}}, kShortOutput}});
  EXPECT_EQ(len, 16u);
  // A length query is not answered locally: the same command with its data is sent, and the token
  // processes it. Only the copy is left out, and the result is 0 instead of the short-output
  // error.
  len = 0;
  Run({{"null output asks the length",
        [&] { return CosApduDecryptUpdate(kSlot, 1, 2, 7, data.data(), 16, nullptr, &len); },
        {Ok(answer)}, {{kPlain, sent}}, 0}});
  EXPECT_EQ(len, 16u);
  // The room has to be set again before a call that should copy, because each call overwrites len
  // with the answer's size.
  len = sizeof out;
  Run({{"room enough", [&] { return CosApduDecryptUpdate(kSlot, 1, 2, 7, data.data(), 16, out, &len); },
        {Ok(answer)}, {{kPlain, sent}}, 0}});
  EXPECT_EQ(Bytes(out, out + len), answer);

  const Bytes mac = Pattern(16, 0x70);
  // The lambdas set len to 16 when they run, not when the table is built, so a row does not depend
  // on what the row before left in len. A final step may come without data, and its Lc is then
  // just 6; an update step may not.
  Run({
      {"MAC update answers nothing",
       [&] { return CosApduMacUpdate(kSlot, 1, 2, 7, data.data(), 16); }, {Ok()},
       {{kPlain, Concat({Hex("80 C0 00 00 00 00 16 00 01 00 02 00 07"), data})}}, 0},
      {"final without data", [&] { len = 16; return CosApduMacFinal(kSlot, 1, 2, 7, nullptr, 0, out, &len); },
       {Ok(mac)}, {{kPlain, "80 C2 00 00 00 00 06 00 01 00 02 00 07"}}, 0},
      {"encryption final", [&] { len = 16; return CosApduEncryptFinal(kSlot, 1, 2, 7, data.data(), 16, out, &len); },
       {Ok(answer)}, {{kPlain, Concat({Hex("80 AA 00 00 00 00 16 00 01 00 02 00 07"), data})}}, 0},
      {"one-step encryption",
       [&] { len = 16; return CosApduEncrypt(kSlot, 1, 2, 7, data.data(), 16, out, &len); },
       {Ok(answer)}, {{kPlain, Concat({Hex("80 A6 00 00 00 00 16 00 01 00 02 00 07"), data})}}, 0},
      {"update without data", [&] { return CosApduEncryptUpdate(kSlot, 1, 2, 7, nullptr, 0, out, &len); },
       {}, {}, kBadParam},
      {"final without length", [&] { return CosApduDecryptFinal(kSlot, 1, 2, 7, nullptr, 0, out, nullptr); },
       {}, {}, kBadParam},
      {"card status", [&] { len = 16; return CosApduDecryptFinal(kSlot, 1, 2, 7, nullptr, 0, out, &len); },
       {Sw(0x6985)}, {{kPlain, "80 B2 00 00 00 00 06 00 01 00 02 00 07"}}, 0xE0616985u},
  });
}

// Handle 0x0102 has two different bytes, so a swapped byte order would show. The digest command
// without key and identifier has an empty body, Lc 00 00 00.
TEST_F(CosApduSKeyTest, CloseHandleAndDigestInit) {
  Run({
      {"close 0x0102", [&] { return CosApduCloseHandle(kSlot, 1, 2, 0x0102); }, {Ok()},
       {{kPlain, "80 C4 00 00 00 00 06 00 01 00 02 01 02"}}, 0},
      {"SHA-256", [&] { return CosApduDigestInit(kSlot, kSha256, nullptr, nullptr, 0); }, {Ok()},
       {{kPlain, "80 B4 00 03 00 00 00"}}, 0},
  });
  const BlkAsymKeyTag key = Sm2Key(1);
  const Bytes id = Pattern(16, 0x31);
  // Lc 0x58 is 88: a length word of 32, x, y, an identifier length word of 16 and the identifier,
  // that is 4 + 32 + 32 + 4 + 16. The key length is in bytes here, not in bits.
  Run({{"SM3 with key and identifier",
        [&] { return CosApduDigestInit(kSlot, 1, &key, id.data(), 16); }, {Ok()},
        {{kPlain, Concat({Hex("80 B4 00 01 00 00 58 00 00 00 20"), Pattern(32, 1),
                          Pattern(32, 0x41), Hex("00 00 00 10"), id})}},
        0}});
}

TEST_F(CosApduSKeyTest, RsaSessionKeyExportCarriesBitsAndRightAlignedExponent) {
  BlkAsymKeyTag key{};
  key.u4AlgId = KV_ASYM_RSA;
  key.u4KeyLen = 256;
  // The exponent sits in its first 3 bytes, 01 00 01, and has to reach the wire as the four-byte
  // word 00 01 00 01. Copying it without aligning it to the right would give 01 00 01 00.
  key.key.rsa.u4ExpLen = 3;
  std::memcpy(key.key.rsa.e, Hex("01 00 01").data(), 3);
  std::memcpy(key.key.rsa.n, Pattern(256, 7).data(), 256);
  // Lc 0x000110 is 272: 4 for application and container, 4 for the algorithm code, 4 for the
  // modulus length of 2048 bits, 256 for the modulus and 4 for the exponent.
  const Bytes command = Concat({Hex("80 5A 00 00 00 01 10 00 01 00 02 00 00 04 01 00 00 08 00"),
                                Pattern(256, 7), Hex("00 01 00 01")});
  const Bytes wrapped = Pattern(256, 0x90);
  u32 handle = 0;
  Bytes out(256);
  // One byte too little on purpose. This export then returns 0 and reports the length and the
  // handle while the buffer stays zero, unlike the data commands above, which return an error.
  // Callers therefore have to compare the length, not just the result.
  u32 len = 255;
  Run({{"short buffer: length only, no failure",
        [&] { return CosApduRsaExportSessionKey(kSlot, 1, 2, kSm4, 0, &key, &handle, out.data(), &len); },
        {Ok(Concat({Hex("00 09"), wrapped}))}, {{kChannel, command}}, 0}});
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(handle, 9u);
  EXPECT_EQ(out, Bytes(256, 0));
  // The call before left len at 256, which is now exactly the room needed. The answer's first two
  // bytes are the handle; the remaining 256 are the wrapped key.
  Run({{"room enough",
        [&] { return CosApduRsaExportSessionKey(kSlot, 1, 2, kSm4, 0, &key, &handle, out.data(), &len); },
        {Ok(Concat({Hex("00 09"), wrapped}))}, {{kChannel, command}}, 0}});
  EXPECT_EQ(out, wrapped);
  // One byte cannot hold the two-byte handle, so the answer is refused before a key length is
  // taken from it.
  Run({{"a one-byte answer",
        [&] { return CosApduRsaExportSessionKey(kSlot, 1, 2, kSm4, 0, &key, &handle, out.data(), &len); },
        {Ok(Hex("00"))}, {{kChannel, command}}, kBadAnswer},
       {"unsupported mode",
        [&] { return CosApduRsaExportSessionKey(kSlot, 1, 2, kSm4, 3, &key, &handle, out.data(), &len); },
        {}, {}, kBadParam}});
}

TEST_F(CosApduSKeyTest, Sm2SessionKeyExportFillsTheCipherRecord) {
  const BlkAsymKeyTag key = Sm2Key(1);
  const Bytes x = Pattern(32, 0x11), y = Pattern(32, 0x51), hash = Pattern(32, 0x91);
  const Bytes cipher = Pattern(16, 0xD1);
  // The wire answer is packed: bit length, x, y, hash, cipher length, cipher, and the two-byte
  // handle last. The handle's position thus depends on the cipher length the token states.
  const Bytes answer = Concat({Hex("00 00 01 00"), x, y, hash, Be32(16), cipher, Hex("00 0C")});
  // Filled with EE so that the zeros expected in the first 32 bytes prove they were written rather
  // than left over.
  Bytes record(COS_ECC_EXPORT_RECORD, 0xEE);
  u32 handle = 0;
  Run({{"SM4-ECB under SM2",
        [&] { return CosApduEccExportSessionKey(kSlot, 1, 2, kSm4, 0, &key, &handle, record.data(), Size(record)); },
        {Ok(answer)},
        {{kChannel, Concat({Hex("80 78 00 00 00 00 4C 00 01 00 02 00 00 01 00"), Pattern(32, 1),
                            Pattern(32, 0x41), Hex("00 00 04 01")})}},
        0}});
  EXPECT_EQ(handle, 12u);
  // Coordinates of 32 bytes are right-aligned in 64-byte fields: x lies at 32..63 after zeros and
  // y at 96..127. The hash follows at 128, the length at 160 and the cipher at 164.
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 32), Bytes(32, 0));
  EXPECT_EQ(Bytes(record.begin() + 32, record.begin() + 64), x);
  EXPECT_EQ(Bytes(record.begin() + 96, record.begin() + 128), y);
  EXPECT_EQ(Bytes(record.begin() + 128, record.begin() + 160), hash);
  // The length is big-endian in the answer but stored in the host's order, hence the memcpy into a
  // u32 instead of a comparison of bytes.
  u32 stored;
  std::memcpy(&stored, record.data() + 160, 4);
  EXPECT_EQ(stored, 16u);
  EXPECT_EQ(Bytes(record.begin() + 164, record.begin() + 180), cipher);

  // A cipher length beyond the record's room or the bytes received.
  Bytes exact(COS_ECC_CIPHER_RECORD_MIN + 14);  // one byte short of 164 + 16
  // The answer claims 0x7FFFFFF0 cipher bytes where 16 and the handle follow. The record has room
  // for the real cipher, so the refusal has to come from the stated length.
  const Bytes big = Concat({Hex("00 00 01 00"), x, y, hash, Be32(0x7FFFFFF0), cipher, Hex("00 0C")});
  Run({{"inflated cipher length",
        [&] { return CosApduEccExportSessionKey(kSlot, 1, 2, kSm4, 0, &key, &handle, record.data(), Size(record)); },
        {Ok(big)}, {{kChannel, Concat({Hex("80 78 00 00 00 00 4C 00 01 00 02 00 00 01 00"), Pattern(32, 1), Pattern(32, 0x41), Hex("00 00 04 01")})}},
        kBadAnswer},
       {"cipher longer than the record",
        [&] { return CosApduEccExportSessionKey(kSlot, 1, 2, kSm4, 0, &key, &handle, exact.data(), Size(exact)); },
        {Ok(answer)}, {{kChannel, Concat({Hex("80 78 00 00 00 00 4C 00 01 00 02 00 00 01 00"), Pattern(32, 1), Pattern(32, 0x41), Hex("00 00 04 01")})}},
        kBadAnswer}});
}

// Both exports put the two-byte handle 0x0102 into the frame, use the plain road, and get no
// handle back, so the answer consists of the wrapped key alone.
TEST_F(CosApduSKeyTest, ExportsOfAKeptKeyNameTheHandle) {
  BlkAsymKeyTag rsa{};
  rsa.u4AlgId = KV_ASYM_RSA;
  rsa.u4KeyLen = 128;
  // The exponent already fills four bytes here and is sent unchanged. Lc 0x8E is 142: 6 + 4 + 128
  // + 4.
  rsa.key.rsa.u4ExpLen = 4;
  std::memcpy(rsa.key.rsa.e, Hex("00 01 00 01").data(), 4);
  std::memcpy(rsa.key.rsa.n, Pattern(128, 5).data(), 128);
  const Bytes wrapped = Pattern(128, 0x33);
  Bytes out(128);
  u32 len = Size(out);
  Run({{"RSA-1024",
        [&] { return CosApduRsaExportKey(kSlot, 1, 2, 0x0102, &rsa, out.data(), &len); },
        {Ok(wrapped)},
        {{kPlain, Concat({Hex("80 5C 00 00 00 00 8E 00 01 00 02 01 02 00 00 04 00"), Pattern(128, 5),
                          Hex("00 01 00 01")})}},
        0}});
  EXPECT_EQ(out, wrapped);

  const BlkAsymKeyTag sm2 = Sm2Key(1);
  // The token's answer is already in record form, 160 + 4 + 16 = 180 bytes with the length word
  // low byte first. It is handed out byte for byte, in contrast to the session-key export, which
  // rebuilds its record from a packed answer.
  const Bytes blob = Concat({Bytes(160, 0x44), Hex("10 00 00 00"), Pattern(16, 0xC0)});
  const Bytes command = Concat({Hex("80 80 00 00 00 00 4A 00 01 00 02 01 02 00 00 00 20"),
                                Pattern(32, 1), Pattern(32, 0x41)});
  // Exactly 180 bytes, the size of the answer, so the accepted case has no slack.
  Bytes record(COS_ECC_CIPHER_RECORD_MIN + 15, 0xEE);
  u32 answered = 0;
  Run({{"SM2", [&] { return CosApduEccExportKey(kSlot, 1, 2, 0x0102, &sm2, record.data(), Size(record), &answered); },
        {Ok(blob)}, {{kPlain, command}}, 0}});
  EXPECT_EQ(answered, 180u);
  EXPECT_EQ(record, blob);
  // An answer longer than the output is refused, nothing written past it.
  Bytes shorter(COS_ECC_CIPHER_RECORD_MIN + 14, 0xEE);
  Run({{"SM2 answer beyond the output",
        [&] { return CosApduEccExportKey(kSlot, 1, 2, 0x0102, &sm2, shorter.data(), Size(shorter), &answered); },
        {Ok(blob)}, {{kPlain, command}}, kBadAnswer}});
}

TEST_F(CosApduSKeyTest, ImportsAndPlainKeys) {
  const Bytes wrapped = Pattern(128, 3);
  u32 handle = 0;
  // The wrapped key has a four-byte length word, 00 00 00 80, and the plain key a two-byte one, 00
  // 10. Both answers are a two-byte handle, but a three-byte answer to the plain import gives
  // 0x0A000001, not the bad-answer code used elsewhere.
  Run({{"wrapped key", [&] { return CosApduImportSessionKey(kSlot, 1, 2, kSm4, 1, wrapped.data(), 128, &handle); },
        {Ok(Hex("00 21"))},
        {{kChannel, Concat({Hex("80 A0 00 00 00 00 8C 00 01 00 02 00 00 04 02 00 00 00 80"), wrapped})}}, 0},
       {"plain key", [&] { return CosApduSetSymmKey(kSlot, 0xFFFF, 0xFFFF, kSm4, 0, wrapped.data(), 16, &handle); },
        {Ok(Hex("00 22"))},
        {{kChannel, Concat({Hex("80 A2 00 00 00 00 1A FF FF FF FF 00 00 04 01 00 10"), Pattern(16, 3)})}}, 0},
       {"plain key answered with three bytes",
        [&] { return CosApduSetSymmKey(kSlot, 1, 2, kSm4, 0, wrapped.data(), 16, &handle); },
        {Ok(Hex("00 22 00"))},
        {{kChannel, Concat({Hex("80 A2 00 00 00 00 1A 00 01 00 02 00 00 04 01 00 10"), Pattern(16, 3)})}},
        0x0A000001u}});
  // The value of the second row: the refused three-byte answer in the last row must not change the
  // caller's handle.
  EXPECT_EQ(handle, 0x22u);
}

TEST_F(CosApduSKeyTest, AgreementCommandsAndTheTemporaryKeyAnswer) {
  const Bytes id = Pattern(16, 0x61);
  const Bytes x = Pattern(32, 0x11), y = Pattern(32, 0x51);
  // A heap record filled with EE lets ASan see a write past its end and makes fields that were not
  // filled recognisable.
  auto temp = std::make_unique<BlkAsymKeyTag>();
  std::memset(temp.get(), 0xEE, sizeof *temp);
  u32 handle = 0;
  // Agreement handles are four bytes wide, unlike the two-byte session-key handles. The answer is
  // bit length, x, y and handle; 256 bits become a key length of 32 bytes in the record.
  Run({{"agreement data", [&] { return CosApduGenAgreementData(kSlot, 1, 2, kSm4, 0, id.data(), 16, &handle, temp.get()); },
        {Ok(Concat({Hex("00 00 01 00"), x, y, Hex("00 00 00 05")}))},
        {{kPlain, Concat({Hex("80 82 00 00 00 00 1C 00 01 00 02 00 00 04 01 00 00 00 10"), id})}}, 0}});
  EXPECT_EQ(handle, 5u);
  EXPECT_EQ(temp->u4AlgId, 2u);
  EXPECT_EQ(temp->u4KeyLen, 32u);
  EXPECT_EQ(Bytes(temp->key.sm2.x, temp->key.sm2.x + 32), x);
  EXPECT_EQ(Bytes(temp->key.sm2.y, temp->key.sm2.y + 32), y);

  const BlkAsymKeyTag pub = Sm2Key(1), tmp = Sm2Key(2);
  // The record holds pointers, so the keys and identifiers must outlive the calls. The algorithm
  // number stays 0 here: the agreement-key command accepts that and has no place for it in its
  // frame.
  BlkCosAgreeParamTag param{};
  param.pPublicKey = &pub;
  param.pTempKey = &tmp;
  param.pLastId = id.data();
  param.u4LastIdLen = 16;
  const Bytes keyBytes = Concat({Hex("00 00 01 00"), Pattern(32, 1), Pattern(32, 0x41),
                                 Hex("00 00 01 00"), Pattern(32, 2), Pattern(32, 0x42)});
  // Lc 0xA4 is 164: 4 for application and container, 4 for agreement handle 5, twice 68 for the
  // two public keys, and 20 for the identifier with its length word.
  const Bytes agreementKey = Concat({Hex("80 86 00 00 00 00 A4 00 01 00 02 00 00 00 05"), keyBytes,
                                     Hex("00 00 00 10"), id});
  ASSERT_EQ(agreementKey.size(), 171u);
  Run({{"agreement key", [&] { return CosApduGenAgreementKey(kSlot, 1, 2, 5, &param, &handle); },
        {Ok(Hex("00 00 00 09"))}, {{kPlain, agreementKey}}, 0}});
  EXPECT_EQ(handle, 9u);

  // The one-step command also needs the algorithm and the other side's identifier. Its Lc 0xB8 is
  // the 164 from above plus another 20, with the algorithm code in the place of the agreement
  // handle.
  BlkCosAgreeParamTag both = param;
  both.u4AlgId = kSm4;
  both.pOtherId = id.data();
  both.u4OtherIdLen = 16;
  BlkCosAgreeParamTag rc4 = both;
  rc4.u4AlgId = 2048;
  Run({
      {"responder's one step", [&] { return CosApduGenAgreementDataAndKey(kSlot, 1, 2, &both, &handle, temp.get()); },
       {Ok(Concat({Hex("00 00 01 00"), x, y, Hex("00 00 00 07")}))},
       {{kPlain, Concat({Hex("80 84 00 00 00 00 B8 00 01 00 02 00 00 04 01"), keyBytes,
                         Hex("00 00 00 10"), id, Hex("00 00 00 10"), id})}}, 0},
      {"symmetric id 2048", [&] { return CosApduGenAgreementDataAndKey(kSlot, 1, 2, &rc4, &handle, temp.get()); },
       {}, {}, kBadParam},
      {"a temporary key of 4096 bits",
       [&] { return CosApduGenAgreementData(kSlot, 1, 2, kSm4, 0, id.data(), 16, &handle, temp.get()); },
       {Ok(Concat({Hex("00 00 10 00"), x, y, Hex("00 00 00 05")}))},
       {{kPlain, Concat({Hex("80 82 00 00 00 00 1C 00 01 00 02 00 00 04 01 00 00 00 10"), id})}}, kBadAnswer},
      {"an agreement key answer of three bytes",
       [&] { return CosApduGenAgreementKey(kSlot, 1, 2, 5, &param, &handle); }, {Ok(Hex("00 00 09"))},
       {{kPlain, agreementKey}}, kBadAnswer},
      {"card status leaves the outputs",
       [&] { return CosApduGenAgreementKey(kSlot, 1, 2, 5, &param, &handle); }, {Sw(0x6A80)},
       {{kPlain, agreementKey}}, 0xE0616A80u},
  });
  // The 7 comes from the one-step row. The rows after it (oversized temporary key, three-byte
  // answer, card status) fail and must leave it alone, although the first of them carries a handle
  // of 5.
  EXPECT_EQ(handle, 7u);
}

}  // namespace
