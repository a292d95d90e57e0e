// The enveloped key-pair imports for tokens of device kind 1, in process: the
// slot function list's test seam puts handlers of this test in place of the
// token's operations (unwrapping and wrapping with the container's signature
// key, session keys and their cipher operations, the envelope import), all
// on OpenSSL. The envelope that reaches the token must open with OpenSSL to
// the private key the caller sent; lengths beyond the fixed buffers are
// refused before anything is copied.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <vector>

#include "SkfInternal.h"
#include "SkfTestBlobs.h"
#include "SlotServices.h"
#include "SlotFunListTestSeam.h"

namespace {

using namespace skftest;

constexpr u32 kSlot = 3;
constexpr u64 kIdentity = 0x1122334455667788ull;
constexpr u32 kSlotApp = 0x0103;
constexpr u32 kSlotCnt = 0x00050103;
constexpr u32 kBadParam = 0x0A000006;

const EVP_CIPHER* EcbCipher(u32 code) {
  return code == 1024 ? EVP_sm4_ecb() : code == 4 ? EVP_des_ede3_ecb() : nullptr;
}

Bytes Crypt(u32 code, bool encrypt, bool pad, const Bytes& key, const Bytes& in) {
  return EcbCrypt(EcbCipher(code), encrypt, pad, key, in);
}

// What the token's side holds: the container's signature key, the session
// keys and the envelope that arrived.
struct Token {
  PkeyPtr signKey;
  bool sm2 = false;
  struct Key {
    u32 cipher;
    Bytes value;
    CipherPtr ctx;
  };
  std::map<u64, Key> keys;
  u64 nextKey = 0x100000000ull;
  std::vector<u64> destroyed;
  u32 decryptCalls = 0;
  bool imported = false;
  BlkEnvKeyParamTag env{};
  Bytes wrapped, encrypted;
  bool keyGiven = false;
  Bytes keyXy;
};
Token* g_token = nullptr;

u32 TokenInfo(u32, BlkTokenInfoTag* info) {
  info->u4TokenState = 1;
  return 0;
}
u32 Output(const Bytes& result, u8* out, u32* outLength) {
  if (result.empty()) return KV_ERR_FAILED;
  if (*outLength < result.size()) return KV_ERR_BUFFER_TOO_SMALL;
  std::memcpy(out, result.data(), result.size());
  *outLength = static_cast<u32>(result.size());
  return 0;
}
u32 CntDec(u32 cnt, u32 keySpec, u32, const u8* in, u32 inLength, u8* out, u32* outLength) {
  ++g_token->decryptCalls;
  if (cnt != kSlotCnt || keySpec != 2) return KV_ERR_BAD_ARGUMENT;
  const Bytes cipher(in, in + inLength);
  const Bytes plain =
      g_token->sm2 ? kvtest::EvpSm2Crypt(g_token->signKey.get(), false, kvtest::Sm2RawToDer(cipher))
                   : kvtest::Evp(g_token->signKey.get(), kvtest::EvpOp::Decrypt, RSA_PKCS1_PADDING,
                                 cipher);
  return Output(plain, out, outLength);
}
u32 CntEnc(u32 cnt, u32 keySpec, u32, const u8* in, u32 inLength, u8* out, u32* outLength) {
  if (cnt != kSlotCnt || keySpec != 2) return KV_ERR_BAD_ARGUMENT;
  const Bytes plain(in, in + inLength);
  const Bytes cipher =
      g_token->sm2 ? kvtest::Sm2DerToRaw(kvtest::EvpSm2Crypt(g_token->signKey.get(), true, plain))
                   : kvtest::Evp(g_token->signKey.get(), kvtest::EvpOp::Encrypt, RSA_PKCS1_PADDING,
                                 plain);
  return Output(cipher, out, outLength);
}
u32 SKeyImport(u32 handle, const u32* record, const u8* data, u32 length, u64* skey) {
  // A plain key of the device: mode 1, the slot id itself as the handle.
  if (handle != kSlot || record[1] != 256 || record[2] != 1 || !EcbCipher(record[4]) ||
      record[5] != 0)
    return KV_ERR_BAD_ARGUMENT;
  *skey = g_token->nextKey++;
  g_token->keys[*skey] = {record[4], Bytes(data, data + length), nullptr};
  return 0;
}
u32 SKeyOpInit(u64 skey, const u32* op) {
  auto it = g_token->keys.find(skey);
  if (it == g_token->keys.end() || op[0] != it->second.cipher || op[2] != 0) return KV_ERR_BAD_ARGUMENT;
  it->second.ctx.reset(EVP_CIPHER_CTX_new());
  EVP_CipherInit_ex(it->second.ctx.get(), EcbCipher(op[0]), nullptr, it->second.value.data(),
                    nullptr, op[1] == 1 ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(it->second.ctx.get(), op[3] ? 1 : 0);
  return 0;
}
u32 SKeyOpUpdate(u64 skey, const u8* in, u32 inLength, u8* out, u32* outLength) {
  auto it = g_token->keys.find(skey);
  if (it == g_token->keys.end() || !it->second.ctx) return KV_ERR_BAD_ARGUMENT;
  // One call of whole input: the output is at most the input.
  if (*outLength < inLength) return KV_ERR_BUFFER_TOO_SMALL;
  int n = 0;
  if (EVP_CipherUpdate(it->second.ctx.get(), out, &n, in, static_cast<int>(inLength)) != 1)
    return KV_ERR_FAILED;
  *outLength = static_cast<u32>(n);
  return 0;
}
u32 SKeyOpFinal(u64 skey, u8* out, u32* outLength) {
  auto it = g_token->keys.find(skey);
  if (it == g_token->keys.end() || !it->second.ctx) return KV_ERR_BAD_ARGUMENT;
  if (*outLength < static_cast<u32>(EVP_CIPHER_CTX_get_block_size(it->second.ctx.get())))
    return KV_ERR_BUFFER_TOO_SMALL;
  int n = 0;
  if (EVP_CipherFinal_ex(it->second.ctx.get(), out, &n) != 1) return KV_ERR_FAILED;
  *outLength = static_cast<u32>(n);
  return 0;
}
u32 SKeyDestroy(u64 skey) {
  g_token->destroyed.push_back(skey);
  return g_token->keys.erase(skey) == 1 ? 0 : KV_ERR_NOT_FOUND;
}
u32 EnvImport(u32 cnt, u32 keySpec, u32 unwrapSpec, const BlkEnvKeyParamTag* env,
              const BlkAsymKeyTag* key) {
  if (cnt != kSlotCnt || keySpec != 1 || unwrapSpec != 2) return KV_ERR_BAD_ARGUMENT;
  g_token->imported = true;
  g_token->env = *env;
  g_token->wrapped.assign(env->pWrappedKey, env->pWrappedKey + env->u4WrappedKeyLen);
  g_token->encrypted.assign(env->pEncryptedKey, env->pEncryptedKey + env->u4EncryptedKeyLen);
  g_token->keyGiven = key != nullptr;
  if (key) g_token->keyXy.assign(key->key.sm2.x, key->key.sm2.x + 64);
  return 0;
}

class SkfKeysRewrap : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::SetBareSlotEntries(kIdentity);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotGetTokenInfo>(&TokenInfo);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntDec>(&CntDec);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntEnc>(&CntEnc);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyImport>(&SKeyImport);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyOperationInit>(&SKeyOpInit);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyOperationUpdate>(&SKeyOpUpdate);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyOperationFinal>(&SKeyOpFinal);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyDestroy>(&SKeyDestroy);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntEnvImportAsymKey2>(&EnvImport);
    ASSERT_EQ(SkfLibInit(), 0u);
    SkfDevRec dev = {};
    dev.u4SlotId = kSlot;
    dev.u8Identity = kIdentity;
    ASSERT_EQ(SkfNewDevHandle(&dev), 0u);
    SkfCntRec cnt = {};
    cnt.u8DevHandle = dev.u8Handle;
    cnt.u4SlotId = kSlot;
    cnt.u4SlotApp = kSlotApp;
    cnt.u4SlotCnt = kSlotCnt;
    ASSERT_EQ(SkfNewCntHandle(&cnt), 0u);
    cnt_ = SkfHandleToArg(static_cast<SkfHandle>(cnt.u8Handle));
    g_token = &token_;
  }
  void TearDown() override {
    (void)SkfLibUnload();
    kvtest::ClearSlotEntries();
    g_token = nullptr;
  }
  // Every session key the body made was destroyed again.
  void ExpectKeysGone(size_t made) {
    EXPECT_TRUE(token_.keys.empty());
    EXPECT_EQ(token_.destroyed.size(), made);
  }
  Token token_;
  SkfHandleArg cnt_ = nullptr;
};

Bytes DerOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_clear_free(der, len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

TEST_F(SkfKeysRewrap, RsaEnvelopeIsWrappedAgainUnder3Des) {
  token_.signKey = GenRsa(1024, 65537);
  PkeyPtr key = GenRsa(2048, 65537);
  const Bytes der = DerOf(key.get());
  const Bytes sm4 = kvtest::Pattern(16, 4);
  const Bytes wrapped =
      kvtest::Evp(token_.signKey.get(), kvtest::EvpOp::Encrypt, RSA_PKCS1_PADDING, sm4);
  ASSERT_EQ(wrapped.size(), 128u);
  const Bytes enc = Crypt(1024, true, true, sm4, der);
  ASSERT_EQ(KvSKF_ImportRSAKeyPair(cnt_, 0x401, wrapped.data(), 128, enc.data(),
                                   static_cast<u32>(enc.size())),
            SAR_OK);
  ASSERT_TRUE(token_.imported);
  EXPECT_EQ(token_.env.u4Selector, 1u);
  EXPECT_FALSE(token_.keyGiven);
  // The new key opens with the signature key; the DER key, cut to its own
  // length (the SM4 padding gone), comes out of 3DES with its padding.
  const Bytes key3 = kvtest::Evp(token_.signKey.get(), kvtest::EvpOp::Decrypt, RSA_PKCS1_PADDING,
                                 token_.wrapped);
  ASSERT_EQ(key3.size(), 24u);
  EXPECT_EQ(Crypt(4, false, true, key3, token_.encrypted), der);
  EXPECT_EQ(token_.env.u4KeyKind, token_.encrypted.size() >= 873 ? 1u : 0u);
  EXPECT_EQ(token_.env.u4KeyKind, 1u) << "a 2048-bit key";
  ExpectKeysGone(2);
}

TEST_F(SkfKeysRewrap, RsaLengthsBeyondTheBuffersAreRefused) {
  token_.signKey = GenRsa(1024, 65537);
  const Bytes sm4 = kvtest::Pattern(16, 4);
  const Bytes wrapped =
      kvtest::Evp(token_.signKey.get(), kvtest::EvpOp::Encrypt, RSA_PKCS1_PADDING, sm4);
  // More encrypted data than the 1420-byte plaintext buffer takes: refused
  // before the token is asked.
  const Bytes tooLong(1424, 0x5A);
  EXPECT_EQ(KvSKF_ImportRSAKeyPair(cnt_, 0x401, wrapped.data(), 128, tooLong.data(), 1424),
            kBadParam);
  EXPECT_EQ(token_.decryptCalls, 0u);
  EXPECT_FALSE(token_.imported);

  // A DER header that claims more than was decrypted: the key goes whole,
  // never beyond what was decrypted.
  Bytes plain = Cat({Bytes{0x30, 0x82, 0xFF, 0xF0}, kvtest::Pattern(44, 2)});
  const Bytes enc = Crypt(1024, true, false, sm4, plain);
  ASSERT_EQ(KvSKF_ImportRSAKeyPair(cnt_, 0x401, wrapped.data(), 128, enc.data(),
                                   static_cast<u32>(enc.size())),
            SAR_OK);
  const Bytes key3 = kvtest::Evp(token_.signKey.get(), kvtest::EvpOp::Decrypt, RSA_PKCS1_PADDING,
                                 token_.wrapped);
  EXPECT_EQ(Crypt(4, false, true, key3, token_.encrypted), plain);
  // A short one is cut to its own length: 2 + 5 bytes.
  plain = Cat({Bytes{0x30, 0x05}, kvtest::Pattern(46, 3)});
  const Bytes enc2 = Crypt(1024, true, false, sm4, plain);
  ASSERT_EQ(KvSKF_ImportRSAKeyPair(cnt_, 0x401, wrapped.data(), 128, enc2.data(),
                                   static_cast<u32>(enc2.size())),
            SAR_OK);
  const Bytes key3b = kvtest::Evp(token_.signKey.get(), kvtest::EvpOp::Decrypt, RSA_PKCS1_PADDING,
                                  token_.wrapped);
  EXPECT_EQ(Crypt(4, false, true, key3b, token_.encrypted), Bytes(plain.begin(), plain.begin() + 7));
  ExpectKeysGone(4);
}

// An ENVELOPEDKEYBLOB with its cipher of cipherLen bytes, in a buffer of
// exactly its size.
Bytes Envelope(u32 symmAlg, u32 bits, const Bytes& encPriv, const ECCPUBLICKEYBLOB& pub,
               const Bytes& raw) {
  ENVELOPEDKEYBLOB env;
  std::memset(&env, 0, sizeof env);
  env.ulSymmAlgID = symmAlg;
  env.ulBits = bits;
  std::memcpy(env.cbEncryptedPriKey + 64 - encPriv.size(), encPriv.data(), encPriv.size());
  env.PubKey = pub;
  Bytes out(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob));
  std::memcpy(out.data(), &env, out.size());
  const Bytes blob = CipherBlob(raw);
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

TEST_F(SkfKeysRewrap, Sm2EnvelopeIsWrappedAgainUnderSm4) {
  token_.signKey = GenSm2();
  token_.sm2 = true;
  PkeyPtr key = GenSm2();
  const Bytes d = KeyNumber(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
  const Bytes sm4 = kvtest::Pattern(16, 8);
  const ECCPUBLICKEYBLOB pub = EccPublicBlob(key.get());
  const Bytes raw = kvtest::Sm2DerToRaw(kvtest::EvpSm2Crypt(token_.signKey.get(), true, sm4));
  const Bytes env = Envelope(0x401, 256, Crypt(1024, true, false, sm4, d), pub, raw);
  ASSERT_EQ(KvSKF_ImportECCKeyPair(cnt_, env.data()), SAR_OK);
  ASSERT_TRUE(token_.imported);
  EXPECT_EQ(token_.env.u4Selector, 8u);
  EXPECT_EQ(token_.env.u4KeyKind, 128u);
  const Bytes newKey =
      kvtest::EvpSm2Crypt(token_.signKey.get(), false, kvtest::Sm2RawToDer(token_.wrapped));
  ASSERT_EQ(newKey.size(), 16u);
  EXPECT_EQ(Crypt(1024, false, false, newKey, token_.encrypted), d);
  ASSERT_TRUE(token_.keyGiven);
  EXPECT_EQ(token_.keyXy, Cat({Bytes(pub.XCoordinate + 32, pub.XCoordinate + 64),
                               Bytes(pub.YCoordinate + 32, pub.YCoordinate + 64)}));
  ExpectKeysGone(2);
}

TEST_F(SkfKeysRewrap, Sm2EnvelopeLimits) {
  token_.signKey = GenSm2();
  token_.sm2 = true;
  PkeyPtr key = GenSm2();
  const ECCPUBLICKEYBLOB pub = EccPublicBlob(key.get());
  const Bytes priv(32, 0x42);
  // ulBits other than 256 would take the private key from before its field.
  Bytes raw(96 + 16, 0x11);
  EXPECT_EQ(KvSKF_ImportECCKeyPair(cnt_, Envelope(0x401, 512, priv, pub, raw).data()), kBadParam);
  EXPECT_EQ(KvSKF_ImportECCKeyPair(cnt_, Envelope(0x401, 128, priv, pub, raw).data()), kBadParam);
  // A cipher longer than the fixed 256-byte forms of these tokens.
  raw.assign(96 + 161, 0x22);
  EXPECT_EQ(KvSKF_ImportECCKeyPair(cnt_, Envelope(0, 256, priv, pub, raw).data()), kBadParam);
  EXPECT_EQ(KvSKF_ImportECCKeyPair(cnt_, Envelope(0x401, 256, priv, pub, raw).data()), kBadParam);
  EXPECT_FALSE(token_.imported);
  EXPECT_EQ(token_.decryptCalls, 0u);

  // Without a symmetric algorithm the cipher blob carries the key itself:
  // x || y || cipher || hash, 160 bytes of cipher at most.
  raw.clear();
  for (u32 i = 0; i < 96 + 160; ++i) raw.push_back(static_cast<u8>(i));
  ASSERT_EQ(KvSKF_ImportECCKeyPair(cnt_, Envelope(0, 256, priv, pub, raw).data()), SAR_OK);
  EXPECT_EQ(token_.env.u4Selector, 0u);
  EXPECT_EQ(token_.env.u4WrappedKeyLen, 0u);
  EXPECT_EQ(token_.encrypted, Cat({Bytes(raw.begin(), raw.begin() + 64),
                                   Bytes(raw.begin() + 96, raw.end()),
                                   Bytes(raw.begin() + 64, raw.begin() + 96)}));
  EXPECT_FALSE(token_.keyGiven);
}

}  // namespace
