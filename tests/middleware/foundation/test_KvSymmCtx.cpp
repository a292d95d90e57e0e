// Streaming cipher context: chunked updates against OpenSSL's EVP for AES,
// DES-EDE3 and SM4 in ECB and CBC, the padding rules at the end of a stream,
// and a failed step leaving the context as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "../../crypto/KvCipherTestUtil.h"
#include "KvSymmCtx.h"

namespace {

using kvtest::Bytes;
using kvtest::EvpCrypt;
using kvtest::Pattern;

// Lets unique_ptr hand the context back through KvSymmCtxRelease, also when a failed ASSERT leaves
// the test early.
struct CtxDelete {
  void operator()(KvSymmCtx* c) const { KvSymmCtxRelease(c); }
};
using Ctx = std::unique_ptr<KvSymmCtx, CtxDelete>;

struct Algorithm {
  const char* name;  // EVP name without the mode
  SymmAlgId id;
  u32 block;
  u32 keyLen;
};
// The order matters: tests below take entry 0 as AES-128 and entry 3 as SM4. Add new algorithms at
// the end.
const Algorithm kAlgorithms[] = {
    {"AES-128", KV_SYMM_AES128, 16, 16},
    {"AES-256", KV_SYMM_AES256, 16, 32},
    {"DES-EDE3", KV_SYMM_3DES_3KEY, 8, 24},
    {"SM4", KV_SYMM_SM4, 16, 16},
};

Ctx Make(const Algorithm& alg, const Bytes& key, const Bytes& iv, u32 mode, u32 padding) {
  KvSymmCtx* c = nullptr;
  // The IV is passed in ECB mode too, always one block long. If the init fails, the EXPECT only
  // records it and the returned pointer is empty.
  EXPECT_EQ(KvSymmCtxInit(7, alg.id, alg.block, key.data(), alg.keyLen, iv.data(), alg.block, mode,
                          padding, &c),
            KV_OK);
  return Ctx(c);
}

// Feeds the pieces through updates (asking for each length first) and the final.
Bytes Stream(KvSymmCtx* c, u32 encrypt, const Bytes& in, const std::vector<u32>& pieces,
             std::vector<u32>* outLens = nullptr) {
  Bytes out;
  size_t at = 0;
  for (u32 piece : pieces) {
    // With a null output the update only reports a length. It must not take in the piece, because
    // the same bytes are fed again right below.
    u32 len = 0;
    EXPECT_EQ(KvSymmCtxUpdate(c, encrypt, nullptr, &len, in.data() + at, piece), KV_OK);
    // The 64 spare bytes keep the capacity check out of the way here. len goes in as capacity and
    // comes back as the bytes written.
    Bytes chunk(len + 64);
    len = static_cast<u32>(chunk.size());
    EXPECT_EQ(KvSymmCtxUpdate(c, encrypt, chunk.data(), &len, in.data() + at, piece), KV_OK);
    if (outLens) outLens->push_back(len);
    out.insert(out.end(), chunk.begin(), chunk.begin() + len);
    at += piece;
  }
  Bytes last(64);
  u32 len = static_cast<u32>(last.size());
  EXPECT_EQ(KvSymmCtxFinal(c, encrypt, last.data(), &len), KV_OK);
  // outLens ends up with one entry for each piece and one more for the final step.
  if (outLens) outLens->push_back(len);
  out.insert(out.end(), last.begin(), last.begin() + len);
  return out;
}

std::vector<u32> RandomPieces(std::mt19937& rng, u32 total) {
  std::vector<u32> pieces;
  while (total) {
    // Pieces run from 1 to 40 bytes, the last one cut to what is left, so they fall below, on and
    // across block borders. A total of 0 gives no pieces.
    const u32 piece = std::min<u32>(total, 1 + rng() % 40);
    pieces.push_back(piece);
    total -= piece;
  }
  return pieces;
}

// PKCS#7 padding written out here for the EVP reference run without padding.
Bytes Padded(Bytes data, u32 block) {
  // n is between 1 and block, never 0. With block 16, 20 bytes get 12 bytes of value 12, and 16
  // bytes get a whole block of 16s.
  const u8 n = static_cast<u8>(block - data.size() % block);
  data.insert(data.end(), n, n);
  return data;
}

TEST(KvSymmCtx, ChunkedUpdatesEqualEvp) {
  // A fixed seed, so a failing split comes back on the next run.
  std::mt19937 rng(4711);
  for (const Algorithm& alg : kAlgorithms) {
    for (u32 mode : {KV_SYMM_CTX_ECB, KV_SYMM_CTX_CBC}) {
      for (u32 padding : {1u, 0u}) {
        // mode also serves as a truth value here and below: zero selects ECB and drops the IV for
        // EVP.
        const std::string evpName = std::string(alg.name) + (mode ? "-CBC" : "-ECB");
        SCOPED_TRACE(evpName + (padding ? " padded" : " unpadded"));
        const Bytes key = Pattern(alg.keyLen, 1), iv = Pattern(alg.block, 2);
        std::vector<std::vector<u32>> splits = {{5, 20, 7}};
        for (int i = 0; i < 6; ++i) splits.push_back(RandomPieces(rng, 1 + rng() % 150));
        for (const auto& pieces : splits) {
          u32 total = 0;
          for (u32 p : pieces) total += p;
          Bytes plain = Pattern(total, total);
          // The outer remainder keeps a message that already fits as it is. With block 16, a total
          // of 37 leaves 5 over and grows by 11 to 48, while 32 grows by 0.
          if (!padding) {
            // Without padding the message is a whole number of blocks.
            plain.resize(total + (alg.block - total % alg.block) % alg.block, 0x5A);
          }
          std::vector<u32> feed = pieces;
          // The last piece also carries the filler added above, so the pieces again sum to the
          // length of the message.
          feed.back() += static_cast<u32>(plain.size()) - total;
          Bytes expected;
          ASSERT_TRUE(EvpCrypt(evpName.c_str(), true, key, mode ? iv.data() : nullptr,
                               padding ? Padded(plain, alg.block) : plain, &expected));
          Ctx enc = Make(alg, key, iv, mode, padding);
          const Bytes cipher = Stream(enc.get(), 1, plain, feed);
          EXPECT_EQ(cipher, expected);

          Ctx dec = Make(alg, key, iv, mode, padding);
          // The ciphertext is cut independently of the encryption, since piece borders must not
          // matter in either direction.
          const std::vector<u32> decPieces = RandomPieces(rng, static_cast<u32>(cipher.size()));
          EXPECT_EQ(Stream(dec.get(), 0, cipher, decPieces), plain);

          // The one-shot call on a fresh context must give the same bytes as the stream.
          Ctx once = Make(alg, key, iv, mode, padding);
          Bytes whole(plain.size() + 64);
          u32 len = static_cast<u32>(whole.size());
          ASSERT_EQ(KvSymmCtxOperation(once.get(), 1, whole.data(), &len, plain.data(),
                                       static_cast<u32>(plain.size())),
                    KV_OK);
          whole.resize(len);
          EXPECT_EQ(whole, expected);
        }
      }
    }
  }
}

class KvSymmCtxAesCbc : public ::testing::Test {
 protected:
  const Algorithm& alg = kAlgorithms[0];
  const Bytes key = Pattern(16, 11), iv = Pattern(16, 12);
  // Encryptor and Decryptor build the same context. The direction is an argument of each call, not
  // of the init.
  Ctx Encryptor() { return Make(alg, key, iv, KV_SYMM_CTX_CBC, 1); }
  Ctx Decryptor() { return Make(alg, key, iv, KV_SYMM_CTX_CBC, 1); }
  // A ciphertext whose last plaintext block is the given one (no padding added).
  Bytes CipherOfBlocks(const Bytes& plain) {
    Bytes out;
    EXPECT_TRUE(EvpCrypt("AES-128-CBC", true, key, iv.data(), plain, &out));
    return out;
  }
};

TEST_F(KvSymmCtxAesCbc, PiecesOf5And20And7) {
  const Bytes plain = Pattern(32, 3);
  Ctx c = Encryptor();
  std::vector<u32> lens;
  const Bytes cipher = Stream(c.get(), 1, plain, {5, 20, 7}, &lens);
  // 5 bytes give nothing. With 20 more, 25 are there: 16 go out and 9 stay. The 7 complete the
  // next block, which goes out at once, and the final writes a whole block of padding.
  EXPECT_EQ(lens, (std::vector<u32>{0, 16, 16, 16}));
  Bytes padded = plain;
  padded.insert(padded.end(), 16, 0x10);
  EXPECT_EQ(cipher, CipherOfBlocks(padded));
}

TEST_F(KvSymmCtxAesCbc, WholeBlockGetsAWholePaddingBlock) {
  const Bytes plain = Pattern(16, 4);
  Ctx c = Encryptor();
  EXPECT_EQ(Stream(c.get(), 1, plain, {16}).size(), 32u);
}

TEST_F(KvSymmCtxAesCbc, DecryptionHoldsTheLastBlockBack) {
  const Bytes plain = Pattern(20, 5);
  Ctx enc = Encryptor();
  const Bytes cipher = Stream(enc.get(), 1, plain, {20});
  ASSERT_EQ(cipher.size(), 32u);
  Ctx dec = Decryptor();
  std::vector<u32> lens;
  EXPECT_EQ(Stream(dec.get(), 0, cipher, {32}, &lens), plain);
  // 20 bytes were padded with 12 to make 32. The update gives out 16 and keeps the last block,
  // which may hold padding; the final strips the 12 and returns 4.
  EXPECT_EQ(lens, (std::vector<u32>{16, 4}));
}

TEST_F(KvSymmCtxAesCbc, LenientUnpadding) {
  Bytes block = Pattern(16, 6);
  block[15] = 0x00;  // a count of 0: the whole block is data
  Ctx dec = Decryptor();
  EXPECT_EQ(Stream(dec.get(), 0, CipherOfBlocks(block), {16}), block);

  // 17 cannot be a padding count for a 16-byte block. The update holds this only block back and
  // succeeds, so the error first shows in the final.
  block[15] = 0x11;  // above the block size
  const Bytes cipher = CipherOfBlocks(block);
  Ctx bad = Decryptor();
  u32 len = 64;
  Bytes out(64);
  ASSERT_EQ(KvSymmCtxUpdate(bad.get(), 0, out.data(), &len, cipher.data(), 16), KV_OK);
  EXPECT_EQ(len, 0u);
  len = 64;
  EXPECT_EQ(KvSymmCtxFinal(bad.get(), 0, out.data(), &len), KV_ERR_BAD_LENGTH);
  Bytes whole(32);
  len = 32;
  EXPECT_EQ(KvSymmCtxOperation(bad.get(), 0, whole.data(), &len, cipher.data(), 16), KV_ERR_BAD_LENGTH);
}

TEST_F(KvSymmCtxAesCbc, OperationDoesNotAdvanceTheChain) {
  const Bytes plain = Pattern(40, 7);
  Ctx c = Encryptor();
  Bytes first(64), second(64);
  u32 len1 = 64, len2 = 64;
  ASSERT_EQ(KvSymmCtxOperation(c.get(), 1, first.data(), &len1, plain.data(), 40), KV_OK);
  // The same input on the same context must give the same bytes: each call starts from the
  // original IV. Had the first call moved the chain on, the two results would differ.
  ASSERT_EQ(KvSymmCtxOperation(c.get(), 1, second.data(), &len2, plain.data(), 40), KV_OK);
  EXPECT_EQ(len1, 48u);
  EXPECT_EQ(first, second);
  Bytes back(64);
  u32 backLen = 64;
  ASSERT_EQ(KvSymmCtxOperation(c.get(), 0, back.data(), &backLen, first.data(), len1), KV_OK);
  back.resize(backLen);
  EXPECT_EQ(back, plain);
}

// A short output buffer, then a cipher that fails: the context is unchanged
// and the stream goes on as if neither call had happened.
TEST_F(KvSymmCtxAesCbc, FailedStepsLeaveTheContext) {
  const Bytes plain = Pattern(48, 8);
  Ctx enc = Encryptor();
  const Bytes cipher = Stream(enc.get(), 1, plain, {48});

  Ctx dec = Decryptor();
  const KvSymmCtx before = *dec;
  Bytes out(64);
  u32 len = 8;  // the facade's capacity check fails
  // 40 bytes hold two whole blocks and 8 left over, so 32 bytes are needed and only 8 offered. The
  // refusal reports the 32 in len.
  EXPECT_EQ(KvSymmCtxUpdate(dec.get(), 0, out.data(), &len, cipher.data(), 40), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 32u);
  dec->cipher = [](const KvSymmCtx*, u8*, u32*, const u8*, u32, u32) -> u32 { return KV_ERR_FAILED; };
  len = 64;
  EXPECT_EQ(KvSymmCtxUpdate(dec.get(), 0, out.data(), &len, cipher.data(), 40), KV_ERR_FAILED);
  // The replaced function pointer is part of the context, so it has to be put back before the
  // bytes are compared.
  dec->cipher = before.cipher;
  EXPECT_EQ(std::memcmp(&before, dec.get(), sizeof before), 0);
  EXPECT_EQ(Stream(dec.get(), 0, cipher, {40, 24}), plain);

  Ctx enc2 = Encryptor();
  Bytes head(64);
  len = 64;
  ASSERT_EQ(KvSymmCtxUpdate(enc2.get(), 1, head.data(), &len, plain.data(), 20), KV_OK);
  // Taken with a block already out and 4 of the 20 bytes still held, so the comparison also covers
  // the held bytes and the advanced chain.
  const KvSymmCtx mid = *enc2;
  enc2->cipher = [](const KvSymmCtx*, u8*, u32*, const u8*, u32, u32) -> u32 { return KV_ERR_FAILED; };
  len = 64;
  EXPECT_EQ(KvSymmCtxUpdate(enc2.get(), 1, out.data(), &len, plain.data() + 20, 28), KV_ERR_FAILED);
  EXPECT_EQ(KvSymmCtxFinal(enc2.get(), 1, out.data(), &len), KV_ERR_FAILED);
  enc2->cipher = mid.cipher;
  EXPECT_EQ(std::memcmp(&mid, enc2.get(), sizeof mid), 0);
}

TEST(KvSymmCtx, UnpaddedStreamMustEndOnABlock) {
  const Algorithm& alg = kAlgorithms[0];
  Ctx c = Make(alg, Pattern(16, 1), Pattern(16, 2), KV_SYMM_CTX_ECB, 0);
  const Bytes plain = Pattern(20, 9);
  Bytes out(64);
  u32 len = 64;
  // 16 of the 20 bytes go out and 4 remain. With padding off nothing can complete them, so the
  // final refuses, as does the one-shot call.
  ASSERT_EQ(KvSymmCtxUpdate(c.get(), 1, out.data(), &len, plain.data(), 20), KV_OK);
  EXPECT_EQ(len, 16u);
  len = 64;
  EXPECT_EQ(KvSymmCtxFinal(c.get(), 1, out.data(), &len), KV_ERR_BAD_LENGTH);
  EXPECT_EQ(KvSymmCtxOperation(c.get(), 1, out.data(), &len, plain.data(), 20), KV_ERR_BAD_LENGTH);
}

TEST(KvSymmCtx, InitRefusals) {
  const Bytes key = Pattern(64, 1), iv = Pattern(64, 2);
  KvSymmCtx* c = nullptr;
  struct Case {
    const char* what;
    SymmAlgId alg;
    u32 block, keyLen, ivLen, mode;
    u32 expected;
  };
  const Case cases[] = {
      {"3DES with block size 16", KV_SYMM_3DES_3KEY, 16, 24, 8, 0, KV_ERR_BAD_ARGUMENT},
      {"3DES with a 16-byte key", KV_SYMM_3DES_3KEY, 8, 16, 8, 0, KV_ERR_BAD_ARGUMENT},
      {"IV above 64 bytes", KV_SYMM_AES128, 16, 16, 65, 1, KV_ERR_BAD_ARGUMENT},
      {"mode 2", KV_SYMM_AES128, 16, 16, 16, 2, KV_ERR_BAD_ARGUMENT},
      {"RC4", KV_SYMM_RC4, 1, 16, 0, 0, KV_ERR_NOT_SUPPORTED},
      {"unknown algorithm", 3, 16, 16, 16, 0, KV_ERR_BAD_ARGUMENT},
  };
  for (const Case& t : cases) {
    // The third argument of the init is the block size, which must fit the algorithm even when the
    // key length is right.
    EXPECT_EQ(KvSymmCtxInit(0, t.alg, t.block, key.data(), t.keyLen, iv.data(), t.ivLen, t.mode, 1, &c),
              t.expected)
        << t.what;
  }
  EXPECT_EQ(KvSymmCtxInit(0, KV_SYMM_AES128, 16, nullptr, 16, nullptr, 0, 0, 1, &c), KV_ERR_BAD_ARGUMENT);
  // Key and lengths are acceptable here, and ECB comes without an IV. Only the missing place for
  // the result is refused.
  EXPECT_EQ(KvSymmCtxInit(0, KV_SYMM_AES128, 16, key.data(), 16, nullptr, 0, 0, 1, nullptr),
            KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvSymmCtxRelease(nullptr), KV_OK);
}

TEST(KvSymmCtx, LengthQueriesAndShortBuffers) {
  const Algorithm& alg = kAlgorithms[3];
  Ctx c = Make(alg, Pattern(16, 1), Pattern(16, 2), KV_SYMM_CTX_CBC, 1);
  const Bytes plain = Pattern(37, 3);
  u32 len = 0;
  ASSERT_EQ(KvSymmCtxUpdate(c.get(), 1, nullptr, &len, plain.data(), 37), KV_OK);
  EXPECT_EQ(len, 32u);
  Bytes out(64);
  // One byte short of the 32 that 37 bytes yield. The refusal sets len to the needed size.
  len = 31;
  EXPECT_EQ(KvSymmCtxUpdate(c.get(), 1, out.data(), &len, plain.data(), 37), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 32u);
  // Neither the length query nor the refused call has taken in any input.
  EXPECT_EQ(c->buffered, 0u);
  EXPECT_EQ(KvSymmCtxUpdate(c.get(), 1, out.data(), &len, nullptr, 37), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvSymmCtxUpdate(c.get(), 1, out.data(), &len, plain.data(), 0), KV_ERR_BAD_ARGUMENT);
  // With nothing held, the final still writes a full padding block, so 15 bytes are too few and
  // len becomes 16.
  len = 15;
  EXPECT_EQ(KvSymmCtxFinal(c.get(), 1, out.data(), &len), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u);
  len = 0;
  EXPECT_EQ(KvSymmCtxOperation(c.get(), 1, nullptr, &len, plain.data(), 37), KV_OK);
  EXPECT_EQ(len, 48u);

  Bytes padded(32);
  u32 padLen = 32;
  // A full block of input gets another block of padding: 16 bytes become 32, the second half all
  // 0x10. A capacity of 31 is refused below and answered with 32.
  ASSERT_EQ(KvSymmCtxPad(16, plain.data(), 16, padded.data(), &padLen), KV_OK);
  EXPECT_EQ(padLen, 32u);
  EXPECT_EQ(Bytes(padded.begin() + 16, padded.end()), Bytes(16, 0x10));
  padLen = 31;
  EXPECT_EQ(KvSymmCtxPad(16, plain.data(), 16, padded.data(), &padLen), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(padLen, 32u);
}

}  // namespace
