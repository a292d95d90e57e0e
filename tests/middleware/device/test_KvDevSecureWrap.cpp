// Wrap and unwrap of the secure session checked with OpenSSL's ciphers, the
// PKCS#1 type-1 check, and the chaining and continuation rules of
// ApduExchange over a scripted transport.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "KvCore.h"
#include "KvDevDriver.h"
#include "KvDevSecure.h"
#include "KvTestSupport.h"

namespace {

using Bytes = std::vector<u8>;

// Runs one EVP cipher over the whole input in ECB mode. Padding is switched off, so the output is
// exactly as long as the input, and the input must be a whole number of cipher blocks: 8 bytes for
// DES, 16 for SM4. Callers pad by hand, which lets the tests state the padding byte by byte.
Bytes Ecb(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Retail MAC (ISO/IEC 9797-1 algorithm 3, padding method 2), 4 bytes;
// single DES is EDE with both halves equal.
Bytes RetailMac(const Bytes& key, const Bytes& data) {
  // The 0x80 goes in even when the data already fills its last block: 8 bytes of data become 16,
  // and 7 bytes become 8.
  Bytes padded = data;
  padded.push_back(0x80);
  while (padded.size() % 8) padded.push_back(0);
  // With K1 in both halves, EDE encrypts, decrypts and encrypts under one key. The first two steps
  // cancel, which leaves plain DES under K1.
  Bytes single(key.begin(), key.begin() + 8);
  single.insert(single.end(), key.begin(), key.begin() + 8);
  Bytes chain(8, 0);
  for (size_t i = 0; i < padded.size(); i += 8) {
    for (size_t j = 0; j < 8; ++j) chain[j] ^= padded[i + j];
    // Only the last block goes through the full two-part key; the earlier ones are chained with
    // single DES. The key must therefore be 16 bytes long.
    chain = Ecb(EVP_des_ede_ecb(), true, i + 8 == padded.size() ? key : single, chain);
  }
  chain.resize(4);
  return chain;
}

// The halves differ, so the two-key cipher and single DES give different results and a mix-up in
// the MAC shows. The same 16 bytes serve as the SM4 key when algId is 1024.
const Bytes kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                    0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const Bytes kSessionId = {0x11, 0x22, 0x33, 0x44};

// Builds an established session without a key exchange. kKey is not stored in clear: the session
// holds it encrypted under wrappingKey, so the code under test has to unwrap it before its output
// can match ciphertext made here with kKey. The tag stays zero until a test sets it.
BlkSecSessionTag Session(u32 algId) {
  BlkSecSessionTag session{};
  session.flags = 1;
  session.algId = algId;
  // 1024 goes with SM4 and its 16-byte block; the other value used here, 2, goes with two-key
  // triple DES and 8 bytes.
  session.blockSize = algId == 1024 ? 16 : 8;
  std::memcpy(&session.sessionId, kSessionId.data(), 4);
  const Bytes wrapping(16, 0x5C);
  std::memcpy(session.wrappingKey, wrapping.data(), 16);
  const Bytes wrapped = Ecb(EVP_des_ede_ecb(), true, wrapping, kKey);
  std::memcpy(session.wrappedKey, wrapped.data(), 16);
  return session;
}

}  // namespace

// Modes 2 and 3 share the form: 80 33 53 4D 10 00 00 00 03, the session id
// and 8 bytes of ciphertext.
TEST(SecWrapApdu, FiveByteCommandInModesTwoAndThree) {
  for (const u32 mode : {2u, 3u}) {
    BlkSecSessionTag session = Session(2);
    const Bytes command = {0x80, 0x04, 0x00, 0x00, 0x00};
    Bytes out(64);
    u32 length = static_cast<u32>(out.size());
    ASSERT_EQ(SecWrapApdu(mode, &session, command.data(), 5, out.data(), &length), 0u);
    // 4 header bytes, 1 length byte and 16 bytes of data: 00 00 00 03, the session id and one
    // 8-byte block. The length byte 0x10 counts those 16.
    ASSERT_EQ(length, 21u);
    out.resize(21);
    const Bytes head = {0x80, 0x33, 0x53, 0x4D, 0x10, 0x00, 0x00, 0x00, 0x03};
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 9), head);
    EXPECT_EQ(Bytes(out.begin() + 9, out.begin() + 13), kSessionId);
    Bytes plain = command;
    plain.insert(plain.end(), {0x80, 0x00, 0x00});
    EXPECT_EQ(Bytes(out.begin() + 13, out.end()), Ecb(EVP_des_ede_ecb(), true, kKey, plain));
    // L is the padded length here, 8, so the call asks for a capacity of 23 although it wrote only
    // 21 bytes above. A caller that sizes its buffer to the exact result is refused.
    length = 22;  // below L + 15
    EXPECT_EQ(SecWrapApdu(mode, &session, command.data(), 5, out.data(), &length), 0xE0601003u);
  }
}

namespace {

// The first mode-2 message as sent, and first answers that end the exchange.
struct ScriptedExchange {
  std::vector<Bytes> sent;
  Bytes answer;
  // A nonzero result is returned in place of the answer, which is then not copied.
  u32 result = 0;
};
// Global because the exchange callback is a plain function. Each case assigns a fresh value first,
// or messages of the case before would still be counted.
ScriptedExchange g_script;

u32 ScriptedExchangeFn(BlkDevTransmitCtxTag*, const u8* command, u32 length, u8* answer,
                       u32* answerLength) {
  // Recorded before any outcome is chosen, so a refused message counts as sent too.
  g_script.sent.emplace_back(command, command + length);
  if (g_script.result) return g_script.result;
  if (g_script.answer.size() > *answerLength) return 0xE0601003u;
  std::memcpy(answer, g_script.answer.data(), g_script.answer.size());
  *answerLength = static_cast<u32>(g_script.answer.size());
  return 0;
}

}  // namespace

TEST(SecSessionSetup, RsaModeFirstMessageAndBadFirstAnswers) {
  BlkDevTransmitCtxTag ctx{};
  struct Case {
    Bytes answer;
    u32 result;
    u32 expected;
  };
  const Case cases[] = {
      {{}, 0xE0616FF2u, 0xE0616FF2u},                // refused: passed through
      {Bytes(11, 0), 0, 0xE061FFFFu},                 // shorter than the header
      {Bytes(12 + 255, 0), 0, 0xE061FFFFu},           // 2048-bit block cut short
      {Bytes(12 + 256, 0), 0, 0xE061FFFFu},           // block that is not type 1
      {[] { Bytes a(12 + 128 + 31, 0); a[1] = 1; return a; }(), 0, 0xE061FFFFu},
  };
  for (const Case& c : cases) {
    g_script = ScriptedExchange{};
    g_script.answer = c.answer;
    g_script.result = c.result;
    BlkSecSessionTag session{};
    EXPECT_EQ(SecSessionSetup(2, ScriptedExchangeFn, &ctx, &session), c.expected);
    // One message only: a bad first answer must end the setup before the second message goes out.
    // The assertion also guards the index below.
    ASSERT_EQ(g_script.sent.size(), 1u);
    const Bytes& c1 = g_script.sent[0];
    // 5 bytes of header and length plus 0x0C, or 12, bytes of data. The comparison below covers
    // the first 13 bytes and leaves the last four open.
    ASSERT_EQ(c1.size(), 17u);
    const Bytes head = {0x80, 0x33, 0x4B, 0x4E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x03};
    EXPECT_EQ(Bytes(c1.begin(), c1.begin() + 13), head);
    EXPECT_EQ(session.flags, 0u);
  }
  BlkSecSessionTag session{};
  EXPECT_EQ(SecSessionSetup(7, ScriptedExchangeFn, &ctx, &session), 0xE0601004u);
}

// Each key exchange serves its own modes, whose first message carries the
// MAC flag of the mode; another mode sends nothing.
TEST(SecKeyExchange, OwnModesOnly) {
  using ExchangeFn = u32 (*)(u32, SecExchangeFn, BlkDevTransmitCtxTag*, BlkSecSessionTag*);
  struct Case {
    ExchangeFn run;
    std::vector<u32> modes;
    size_t firstLength;
    // Zero can stand for none because byte 0 of the message is the fixed 0x80.
    size_t macFlagAt;  // 0: no MAC flag
  };
  const Case cases[] = {
      {SecKeyExchangeRsa, {2}, 17, 0},
      {SecKeyExchangeRsaSigned, {3, 5}, 139, 8},
      {SecKeyExchangeSm2, {4, 6}, 73, 6},
  };
  ASSERT_EQ(KvCommonLibInit(), 0u);  // the SM2 host key needs the runtime's curve groups
  // Runs on early exits as well: a failed ASSERT returns from the test body, and the runtime must
  // still be released.
  const kvtest::AtScopeEnd release([] { KvCommonLibRelease(); });
  BlkDevTransmitCtxTag ctx{};
  for (const Case& c : cases) {
    // The range goes past both ends of the modes in the table, 2 to 6, so 0, 1 and 7 must be
    // refused by all three exchanges.
    for (u32 mode = 0; mode <= 7; ++mode) {
      g_script = ScriptedExchange{};
      g_script.result = 0xE0616FF2u;  // the token refuses: passed through
      BlkSecSessionTag session{};
      const bool own = std::find(c.modes.begin(), c.modes.end(), mode) != c.modes.end();
      EXPECT_EQ(c.run(mode, ScriptedExchangeFn, &ctx, &session), own ? 0xE0616FF2u : 0xE0601004u)
          << c.firstLength << " mode " << mode;
      EXPECT_EQ(session.flags, 0u);
      if (!own) {
        EXPECT_TRUE(g_script.sent.empty()) << c.firstLength << " mode " << mode;
        continue;
      }
      ASSERT_EQ(g_script.sent.size(), 1u);
      const Bytes& first = g_script.sent[0];
      ASSERT_EQ(first.size(), c.firstLength) << mode;
      EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{0x80, 0x33, 0x4B, 0x4E}));
      if (c.macFlagAt) {
        // Modes 5 and 6 carry 1, modes 3 and 4 carry 0. Mode 2 does not get here, since its entry
        // has no flag position.
        EXPECT_EQ(first[c.macFlagAt], (mode == 5 || mode == 6) ? 1 : 0) << mode;
      }
    }
  }
}

TEST(SecWrapApdu, LongCommandInModeFiveHasExtendedLcAndMac) {
  BlkSecSessionTag session = Session(2);
  Bytes command(250, 0x3C);
  Bytes out(512);
  u32 length = static_cast<u32>(out.size());
  ASSERT_EQ(SecWrapApdu(5, &session, command.data(), 250, out.data(), &length), 0u);
  out.resize(length);
  // The 250 bytes pad to 256. The data field adds the 00 byte, 6 tag bytes, the 06, 4 id bytes and
  // a 4-byte MAC: 1 + 6 + 1 + 4 + 256 + 4 = 272, or 0x0110. That no longer fits one length byte,
  // hence 00 01 10.
  ASSERT_EQ(length, 4u + 3u + 272u);
  EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 7), (Bytes{0x00, 0x01, 0x10}));
  EXPECT_EQ(out[7], 0x00);
  // Compared with the session's tag as it stands after the call.
  EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 14), Bytes(session.tag, session.tag + 6));
  EXPECT_EQ(out[14], 6);
  EXPECT_EQ(Bytes(out.begin() + 15, out.begin() + 19), kSessionId);
  Bytes plain = command;
  plain.push_back(0x80);
  plain.resize(256, 0);
  EXPECT_EQ(Bytes(out.begin() + 19, out.end() - 4), Ecb(EVP_des_ede_ecb(), true, kKey, plain));
  // The MAC covers the data field from index 7 up to the MAC itself; the 4 header bytes and the 3
  // length bytes stay outside it.
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), RetailMac(kKey, Bytes(out.begin() + 7, out.end() - 4)));
}

TEST(SecUnwrapApdu, FormsBoundsAndCapacity) {
  const BlkSecSessionTag sm4 = Session(1024);
  // q = 1: one data byte... q || data || SW || q bytes, 16 bytes in all.
  Bytes text = {0x02};
  // 1 count byte, 11 data bytes, 2 status bytes and 2 filler bytes make one SM4 block. The filler
  // is AA BB, so its content is evidently not checked.
  for (int i = 0; i < 11; ++i) text.push_back(static_cast<u8>(i));
  text.insert(text.end(), {0x90, 0x00, 0xAA, 0xBB});
  const Bytes cipher = Ecb(EVP_sm4_ecb(), true, kKey, text);
  Bytes data(64);
  u32 length = static_cast<u32>(data.size());
  ASSERT_EQ(SecUnwrapApdu(4, &sm4, cipher.data(), 16, data.data(), &length), 0u);
  ASSERT_EQ(length, 11u);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 11), Bytes(text.begin() + 1, text.begin() + 12));
  // One byte less than the 11 data bytes.
  length = 10;
  EXPECT_EQ(SecUnwrapApdu(4, &sm4, cipher.data(), 16, data.data(), &length), 0xE0600005u);
  EXPECT_EQ(SecUnwrapApdu(4, &sm4, cipher.data(), 15, nullptr, nullptr), 0xE061FFFEu);
  // The length is bounded before anything is deciphered.
  const Bytes big(4112, 0);
  // 4112 is 257 blocks of 16, so the refusal comes from the size and not from a broken block.
  EXPECT_EQ(SecUnwrapApdu(4, &sm4, big.data(), 4112, nullptr, nullptr), 0xE061FFFEu);
  // A padding count beyond the text: the session is no longer the token's.
  Bytes bad = text;
  // 14 filler bytes, the count byte and the 2 status bytes would need 17 of the 16 bytes. The
  // error differs from the one for a malformed length.
  bad[0] = 14;
  const Bytes badCipher = Ecb(EVP_sm4_ecb(), true, kKey, bad);
  EXPECT_EQ(SecUnwrapApdu(4, &sm4, badCipher.data(), 16, nullptr, nullptr), 0xE0616FFBu);
  // Mode 6: a foreign tag is refused.
  BlkSecSessionTag mac = Session(1024);
  const u8 tag[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(mac.tag, tag, 6);
  // The tag differs from the session's in its last byte only, 7 against 6. The answer is 2 bytes,
  // the tag, the ciphertext and 4 bytes in the place of the MAC.
  Bytes answer = {0x00, 0x00, 1, 2, 3, 4, 5, 7};
  answer.insert(answer.end(), cipher.begin(), cipher.end());
  answer.insert(answer.end(), 4, 0);
  EXPECT_EQ(SecUnwrapApdu(6, &mac, answer.data(), static_cast<u32>(answer.size()), nullptr, nullptr),
            0xE061FFFEu);
}

TEST(SecCheckPkcs1Sig, TypeOneBlocks) {
  Bytes block(128, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[10] = 0x00;
  // Bytes 2 to 9 are the required eight FF and the 00 stands at 10, so the result is the offset of
  // the first byte behind it. Zero means refusal.
  EXPECT_EQ(SecCheckPkcs1Sig(block.data(), 128), 11u);
  block[10] = 0xFF;
  block[9] = 0x00;  // seven bytes FF only
  EXPECT_EQ(SecCheckPkcs1Sig(block.data(), 128), 0u);
  Bytes last(128, 0xFF);
  last[0] = 0x00;
  last[1] = 0x01;
  // The data would start at 128, the end of the block, so nothing follows the padding.
  last[127] = 0x00;  // the 00 in the last byte
  EXPECT_EQ(SecCheckPkcs1Sig(last.data(), 128), 0u);
  EXPECT_EQ(SecCheckPkcs1Sig(block.data(), 64), 0u);
}

// A transport played by a script: records the commands, answers in order.
struct Step {
  Bytes data;
  u32 rv;
};
std::vector<Bytes> g_sent;
std::deque<Step> g_steps;

// Data is delivered together with the step's status even when that is nonzero, as continuations
// need. A command beyond the script gets an error of its own, so an unexpected extra exchange does
// not pass as success.
u32 Scripted(void*, u32, const u8* command, u32 length, u8* answer, u32* answerLength) {
  g_sent.emplace_back(command, command + length);
  if (g_steps.empty()) return 0xE060100Du;
  // A copy, because pop_front destroys the element.
  const Step step = g_steps.front();
  g_steps.pop_front();
  if (answer) {
    if (step.data.size() > *answerLength) return 0xE0600005u;
    std::memcpy(answer, step.data.data(), step.data.size());
  }
  *answerLength = static_cast<u32>(step.data.size());
  return step.rv;
}

TEST(ApduExchange, EnvelopePiecesAndTheEmptyFinal) {
  g_sent.clear();
  g_steps = {{{}, 0}, {{}, 0}, {{}, 0}, {{0xAB, 0xCD}, 0}};
  // The extended length 00 02 51 is 593, the 600 bytes less the 7 in front of the data.
  Bytes command = {0x80, 0xEC, 0x00, 0x00, 0x00, 0x02, 0x51};
  command.resize(600, 0x42);
  BlkDevTransmitCtxTag ctx{Scripted, 1, nullptr, 0};
  Bytes answer(16);
  u32 length = 16;
  ASSERT_EQ(ApduExchange(&ctx, command.data(), 600, answer.data(), &length), 0u);
  EXPECT_EQ(length, 2u);
  ASSERT_EQ(g_sent.size(), 4u);
  // Pieces of 255, 255 and 90 bytes, each behind a 5-byte header. The command's own header travels
  // inside the first piece, and the answer comes only with the empty fourth command.
  EXPECT_EQ(g_sent[0].size(), 260u);
  EXPECT_EQ(g_sent[1].size(), 260u);
  EXPECT_EQ(g_sent[2].size(), 95u);
  EXPECT_EQ(g_sent[3], (Bytes{0x00, 0xC2, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Bytes(g_sent[0].begin(), g_sent[0].begin() + 5), (Bytes{0x00, 0xC2, 0x00, 0x00, 0xFF}));
  EXPECT_EQ(g_sent[2][4], 90);
  Bytes joined;
  for (int i = 0; i < 3; ++i) joined.insert(joined.end(), g_sent[i].begin() + 5, g_sent[i].end());
  EXPECT_EQ(joined, command);
}

TEST(ApduExchange, ContinuationsAppendWithinTheCapacity) {
  g_sent.clear();
  g_steps = {{{1, 2, 3}, 0xE0616AA6u}, {{4, 5}, 0xE0616AA6u}, {{6}, 0xE0616110u},
             {Bytes(16, 7), 0}};
  const Bytes command = {0x80, 0x04, 0x00, 0x00, 0x00};
  BlkDevTransmitCtxTag ctx{Scripted, 0, nullptr, 0};
  Bytes answer(64);
  u32 length = 64;
  ASSERT_EQ(ApduExchange(&ctx, command.data(), 5, answer.data(), &length), 0u);
  // 3 + 2 + 1 + 16 bytes, each answer placed behind the one before.
  ASSERT_EQ(length, 22u);
  Bytes expected = {1, 2, 3, 4, 5, 6};
  expected.insert(expected.end(), 16, 7);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 22), expected);
  ASSERT_EQ(g_sent.size(), 4u);
  EXPECT_EQ(g_sent[1], (Bytes{0x00, 0xA6, 0x00, 0x00, 0x08}));
  // The low byte of status 0xE0616110 becomes the length asked for, 0x10. Status 0xE0616AA6
  // instead leads to the A6 command with a fixed 08.
  EXPECT_EQ(g_sent[3], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}));

  g_steps = {{{1, 2, 3}, 0xE0616110u}, {Bytes(16, 7), 0}};
  // The first 3 bytes fit, but the 16 that follow would need 19.
  length = 10;
  EXPECT_EQ(ApduExchange(&ctx, command.data(), 5, answer.data(), &length), 0xE0600005u);
  g_steps.clear();
}

// A token that asks for continuations without end is refused after one
// frame's worth of them, with or without an answer buffer.
u32 g_endless = 0;
u32 g_endlessStatus = 0;
// Returns no data at all, so a full buffer can never end the loop; only a limit on the number of
// rounds can.
u32 EndlessContinuation(void*, u32, const u8*, u32, u8*, u32* answerLength) {
  *answerLength = 0;
  ++g_endless;
  return g_endlessStatus;
}

TEST(ApduExchange, EndlessContinuationsAreRefused) {
  const Bytes command = {0x80, 0x04, 0x00, 0x00, 0x00};
  BlkDevTransmitCtxTag ctx{EndlessContinuation, 0, nullptr, 0};
  for (const u32 status : {0xE0616AA6u, 0xE0616100u})
  for (const bool withBuffer : {true, false}) {
    g_endless = 0;
    g_endlessStatus = status;
    Bytes answer(64);
    u32 length = 64;
    EXPECT_EQ(ApduExchange(&ctx, command.data(), 5, withBuffer ? answer.data() : nullptr,
                           withBuffer ? &length : nullptr),
              0xE0619FFBu);
    // The count includes the command itself, not just the continuations.
    EXPECT_LE(g_endless, KV_DEV_MAX_FRAME + 2);
  }
}

TEST(SecWrapApdu, LengthNearTheTopOfTheRangeIsRefused) {
  BlkSecSessionTag session = Session(2);
  const Bytes command = {0x80, 0x04, 0x00, 0x00, 0x00};
  Bytes out(64);
  // The first two wrap in 32 bits once padding and framing are added: 0xFFFFFFF1 + 15 is 0, which
  // would pass a capacity check. 0x10000 does not wrap but exceeds a two-byte length. The command
  // holds 5 bytes, so the refusal must come before it is read by the stated length.
  for (const u32 length : {0xFFFFFFF9u, 0xFFFFFFF1u, 0x10000u}) {
    u32 outLength = static_cast<u32>(out.size());
    EXPECT_EQ(SecWrapApdu(3, &session, command.data(), length, out.data(), &outLength), 0xE0601003u)
        << std::hex << length;
  }
}
