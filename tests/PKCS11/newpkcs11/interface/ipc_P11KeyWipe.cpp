// Key values that wrapping exports, the buffers unwrapping deciphers into,
// the values of generated secret keys and the texts that multi-part SM2
// operations collect are wiped before their memory goes back to the heap, on the real frame, object store, slot layer and a
// virtual token. This program routes every free through a recorder (linked
// with --wrap=free, the global operator new and delete sent to malloc and
// free): while one call runs, each freed block is copied aside as it was
// when freed, and afterwards the copies are searched for the secret's bytes.
// A generated value is known only after the call, so the search comes after
// it in every case.
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "P11FreeRouting.h"
#include "P11KeyObjectTestUtil.h"
#include "P11MechTokenFixture.h"
#include "VtKeyTestUtil.h"

namespace {

// Copies of the blocks freed while recording, with the callers that freed
// them; no allocation happens inside the recorder.
constexpr size_t kArenaSize = 64u << 20;
constexpr size_t kMaxBlocks = 1u << 16;
constexpr size_t kMaxBlockCopy = 1u << 20;
constexpr int kFrames = 8;
struct FreedBlock {
  size_t at;
  size_t len;
  void* caller;  // the code that freed or deleted it
  void* frames[kFrames];
  int frameCount;
};
u8 g_arena[kArenaSize];
FreedBlock g_blocks[kMaxBlocks];
size_t g_arenaUsed = 0;
size_t g_blockCount = 0;
bool g_overflow = false;
std::atomic<bool> g_recording{false};
std::mutex g_recordLock;
thread_local bool t_inRecorder = false;

void Record(void* p, void* caller) {
  if (t_inRecorder) return;
  t_inRecorder = true;
  {
    const std::lock_guard<std::mutex> lock(g_recordLock);
    const size_t n = std::min(malloc_usable_size(p), kMaxBlockCopy);
    if (g_blockCount == kMaxBlocks || g_arenaUsed + n > kArenaSize) {
      g_overflow = true;
    } else {
      FreedBlock& b = g_blocks[g_blockCount++];
      b.at = g_arenaUsed;
      b.len = n;
      b.caller = caller;
      std::memcpy(g_arena + g_arenaUsed, p, n);
      g_arenaUsed += n;
      b.frameCount = backtrace(b.frames, kFrames);
    }
  }
  t_inRecorder = false;
}

}  // namespace

extern "C" void __real_free(void* p);
extern "C" void __wrap_free(void* p) {
  void* caller = p11test::TakeDeleteCaller();
  if (caller == nullptr) caller = __builtin_return_address(0);
  if (p != nullptr && g_recording.load()) Record(p, caller);
  __real_free(p);
}

namespace {

using namespace p11mechtest;

// Records the frees of one body.
template <typename Body>
void Recording(Body body) {
  {
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder before the first recorded free
  }
  g_blockCount = 0;
  g_arenaUsed = 0;
  g_overflow = false;
  g_recording = true;
  body();
  g_recording = false;
}

// Blocks that this program's code freed: the libraries it links, the
// product's among them. The libusb stand-in, a shared object playing the
// USB stack of the machine, is left out.
bool FreedByThisProgram(const FreedBlock& b) {
  Dl_info self{}, caller{};
  return dladdr(reinterpret_cast<void*>(&Record), &self) != 0 &&
         dladdr(b.caller, &caller) != 0 && caller.dli_fbase == self.dli_fbase;
}

// The recorded blocks that still held an 8-byte piece of the secret (a
// secret shorter than 8 bytes is searched whole), each with its freeing
// stack, one line per block.
std::string BlocksHolding(const Bytes& secret) {
  std::string found;
  if (g_overflow) found += "more frees than the recorder holds\n";
  const size_t piece = std::min<size_t>(8, secret.size());
  for (size_t i = 0; i < g_blockCount; ++i) {
    const FreedBlock& b = g_blocks[i];
    if (!FreedByThisProgram(b)) continue;
    bool holds = false;
    for (size_t at = 0; !holds && at + piece <= secret.size(); at += piece)
      holds = memmem(g_arena + b.at, b.len, secret.data() + at, piece) != nullptr;
    if (!holds) continue;
    found += "a freed block of " + std::to_string(b.len) + " bytes held it, freed at:";
    char** names = backtrace_symbols(b.frames, b.frameCount);
    for (int f = 1; names != nullptr && f < b.frameCount; ++f) found += std::string(" ") + names[f];
    std::free(names);
    found += "\n";
  }
  return found;
}

// A value whose every 8-byte piece is its own: no other block holds one by
// chance.
Bytes Marked(size_t n, u8 seed) {
  Bytes v = vtcos::Pattern(n, seed);
  for (size_t i = 0; i < n; i += 8) v[i] = static_cast<u8>(0xA0 + seed);
  return v;
}

class P11KeyWipe : public P11MechOnToken {
 protected:
  Bytes Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) { return p11test::AttrValue(h_, h, type); }
  CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE type, const Bytes& value, bool extractable) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, ext = extractable ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_VALUE, B(value), value.size()}, {CKA_ENCRYPT, &yes, 1},
                        {CKA_DECRYPT, &yes, 1}, {CKA_WRAP, &yes, 1}, {CKA_UNWRAP, &yes, 1},
                        {CKA_EXTRACTABLE, &ext, 1}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(h_, t, 8, &h), CKR_OK);
    return h;
  }
  // A session RSA private key of OpenSSL's, extractable.
  CK_OBJECT_HANDLE RsaPrivate(EVP_PKEY* rsa) {
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(p11test::CreateRsaPrivateKey(h_, rsa, &h), CKR_OK);
    return h;
  }
  // A wrapped key with a length query first, its frees recorded.
  CK_RV Wrap(CK_MECHANISM* m, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key, Bytes* out) {
    CK_RV rv = CKR_OK;
    Recording([&] {
      CK_ULONG len = 0;
      rv = C_WrapKey(h_, m, wrapping, key, nullptr, &len);
      if (rv != CKR_OK) return;
      out->assign(len, 0);
      rv = C_WrapKey(h_, m, wrapping, key, out->data(), &len);
      out->resize(len);
    });
    return rv;
  }
  CK_RV Unwrap(CK_MECHANISM* m, CK_OBJECT_HANDLE unwrapping, const Bytes& wrapped,
               std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE* key) {
    CK_RV rv = CKR_OK;
    Recording([&] {
      rv = C_UnwrapKey(h_, m, unwrapping, B(wrapped), wrapped.size(), t.data(), t.size(), key);
    });
    return rv;
  }
  // An RSA pair in a container of the token; OpenSSL's copy of its public
  // key.
  void TokenPair(const std::string& label, CK_OBJECT_HANDLE* priv, vtcos::Key* pub) {
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {1, 0, 1};
    std::string l = label;
    CK_ATTRIBUTE pt[] = {{CKA_ENCRYPT, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                         {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                         {CKA_LABEL, &l[0], l.size()}};
    CK_ATTRIBUTE vt[] = {{CKA_DECRYPT, &yes, 1}, {CKA_UNWRAP, &yes, 1}};
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pubHandle = 0;
    ASSERT_EQ(C_GenerateKeyPair(h_, &m, pt, 4, vt, 2, &pubHandle, priv), CKR_OK);
    *pub = vtcos::RsaKeyFrom(Attr(pubHandle, CKA_MODULUS), Attr(pubHandle, CKA_PUBLIC_EXPONENT));
    ASSERT_NE(pub->get(), nullptr);
  }
};

// The recorder itself sees a block freed with a secret in it, and one freed
// by a std::vector's storage.
TEST_F(P11KeyWipe, TheRecorderSeesAnUnwipedBlock) {
  const Bytes secret = Marked(32, 1);
  Recording([&] {
    void* p = std::malloc(64);
    std::memcpy(static_cast<u8*>(p) + 7, secret.data() + 8, 8);
    free(p);
    Bytes copy(secret);
  });
  const std::string found = BlocksHolding(secret);
  EXPECT_NE(found.find("64 bytes"), std::string::npos) << found;
  EXPECT_NE(found.find("32 bytes"), std::string::npos) << found;
}

// The value of a secret key and the PrivateKeyInfo of an RSA key, wrapped
// under each family of the wrapping table: no freed block keeps either.
TEST_F(P11KeyWipe, WrappedValuesAreWiped) {
  Login();
  const Bytes value = Marked(32, 2);
  const CK_OBJECT_HANDLE key = SecretKey(CKK_AES, value, true);
  const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, kvtest::Pattern(16, 3), false);
  const CK_OBJECT_HANDLE des3 = SecretKey(CKK_DES3, kvtest::Pattern(24, 4), false);
  const Bytes iv(16, 0x42);
  struct Row {
    CK_MECHANISM_TYPE mech;
    CK_OBJECT_HANDLE wrapping;
    size_t ivLen;
  } rows[] = {{CKM_AES_ECB, aes, 0},      {CKM_AES_CBC, aes, 16},   {CKM_AES_CBC_PAD, aes, 16},
              {CKM_DES3_ECB, des3, 0},    {CKM_DES3_CBC, des3, 8},  {CKM_DES3_CBC_PAD, des3, 8}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mech);
    CK_MECHANISM m{row.mech, row.ivLen ? const_cast<u8*>(iv.data()) : nullptr, row.ivLen};
    Bytes wrapped;
    ASSERT_EQ(Wrap(&m, row.wrapping, key, &wrapped), CKR_OK);
    const size_t padding = row.mech == CKM_AES_CBC_PAD ? 16 : row.mech == CKM_DES3_CBC_PAD ? 8 : 0;
    EXPECT_EQ(wrapped.size(), value.size() + padding) << "the value was wrapped";
    EXPECT_EQ(BlocksHolding(value), "");
  }
  // A buffer too short for the wrapped value.
  {
    CK_MECHANISM m{CKM_AES_CBC_PAD, const_cast<u8*>(iv.data()), 16};
    Bytes shortBuffer(16);
    CK_ULONG len = shortBuffer.size();
    CK_RV rv = CKR_OK;
    Recording([&] { rv = C_WrapKey(h_, &m, aes, key, shortBuffer.data(), &len); });
    EXPECT_EQ(rv, CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(BlocksHolding(value), "") << "a wrap into a short buffer";
  }
  // Under RSA in software, with a public key of OpenSSL's.
  vtcos::Key rsa = vtcos::NewKey("RSA", 1024);
  const CK_OBJECT_HANDLE priv = RsaPrivate(rsa.get());
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  const Bytes modulus = Attr(priv, CKA_MODULUS), exponent = Attr(priv, CKA_PUBLIC_EXPONENT);
  CK_ATTRIBUTE pt[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                       {CKA_MODULUS, B(modulus), modulus.size()},
                       {CKA_PUBLIC_EXPONENT, B(exponent), exponent.size()}, {CKA_WRAP, &yes, 1}};
  CK_OBJECT_HANDLE pub = 0;
  ASSERT_EQ(C_CreateObject(h_, pt, 5, &pub), CKR_OK);
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  Bytes wrapped;
  ASSERT_EQ(Wrap(&pkcs, pub, key, &wrapped), CKR_OK);
  EXPECT_EQ(kvtest::Evp(rsa.get(), kvtest::EvpOp::Decrypt, RSA_PKCS1_PADDING, wrapped), value)
      << "OpenSSL unwraps it";
  EXPECT_EQ(BlocksHolding(value), "");
  // The private key's PrivateKeyInfo: its private exponent and primes, as
  // OpenSSL holds them.
  CK_MECHANISM pad{CKM_AES_CBC_PAD, const_cast<u8*>(iv.data()), 16};
  ASSERT_EQ(Wrap(&pad, aes, priv, &wrapped), CKR_OK);
  const size_t n = kvtest::ModulusBytes(rsa.get());
  const std::pair<const char*, size_t> secrets[] = {
      {OSSL_PKEY_PARAM_RSA_D, n}, {OSSL_PKEY_PARAM_RSA_FACTOR1, n / 2},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, n / 2}};
  for (const auto& s : secrets) {
    SCOPED_TRACE(s.first);
    const Bytes secret = kvtest::KeyNumber(rsa.get(), s.first, s.second);
    ASSERT_EQ(secret.size(), s.second);
    EXPECT_EQ(BlocksHolding(secret), "");
  }
}

// Keys that OpenSSL wrapped, unwrapped in software (block ciphers) and
// through the token's decryption (RSA): the deciphered values leave no
// freed block behind.
TEST_F(P11KeyWipe, UnwrapBuffersAreWiped) {
  Login();
  const Bytes kek = kvtest::Pattern(16, 5);
  const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, kek, false);
  const Bytes iv(16, 0x24);
  const Bytes value = Marked(32, 6);
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY, privateClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE aesType = CKK_AES;
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG valueLen = value.size();
  const std::vector<CK_ATTRIBUTE> secretTemplate = {
      {CKA_CLASS, &secretClass, sizeof secretClass},
      {CKA_KEY_TYPE, &aesType, sizeof aesType},
      {CKA_ENCRYPT, &yes, 1},
      {CKA_VALUE_LEN, &valueLen, sizeof valueLen}};
  // PKCS#7 padding of a whole block.
  const auto padded = [](Bytes b) {
    b.insert(b.end(), 16, 0x10);
    return b;
  };
  struct Row {
    CK_MECHANISM_TYPE mech;
    const EVP_CIPHER* cipher;
    bool padding;
  } rows[] = {{CKM_AES_ECB, EVP_aes_128_ecb(), false},
              {CKM_AES_CBC, EVP_aes_128_cbc(), false},
              {CKM_AES_CBC_PAD, EVP_aes_128_cbc(), true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mech);
    const bool hasIv = row.mech != CKM_AES_ECB;
    CK_MECHANISM m{row.mech, hasIv ? const_cast<u8*>(iv.data()) : nullptr, hasIv ? 16u : 0u};
    const Bytes wrapped = vtcos::Cipher(row.cipher, true, kek, hasIv ? iv : Bytes(),
                                        row.padding ? padded(value) : value);
    CK_OBJECT_HANDLE back = 0;
    ASSERT_EQ(Unwrap(&m, aes, wrapped, secretTemplate, &back), CKR_OK);
    EXPECT_EQ(Attr(back, CKA_VALUE), value) << "unwrapped";
    EXPECT_EQ(BlocksHolding(value), "");
  }
  // A PrivateKeyInfo of OpenSSL's under AES-CBC-PAD.
  vtcos::Key rsa = vtcos::NewKey("RSA", 1024);
  Bytes der;
  {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(rsa.get());
    unsigned char* p = nullptr;
    const int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &p) : 0;
    if (n > 0) der.assign(p, p + n);
    OPENSSL_free(p);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  ASSERT_FALSE(der.empty());
  const size_t fill = 16 - der.size() % 16;
  Bytes paddedDer = der;
  paddedDer.insert(paddedDer.end(), fill, static_cast<u8>(fill));
  CK_MECHANISM pad{CKM_AES_CBC_PAD, const_cast<u8*>(iv.data()), 16};
  CK_OBJECT_HANDLE back = 0;
  ASSERT_EQ(Unwrap(&pad, aes, vtcos::Cipher(EVP_aes_128_cbc(), true, kek, iv, paddedDer),
                   {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_DECRYPT, &yes, 1}},
                   &back),
            CKR_OK);
  const Bytes exponent =
      kvtest::KeyNumber(rsa.get(), OSSL_PKEY_PARAM_RSA_D, kvtest::ModulusBytes(rsa.get()));
  ASSERT_FALSE(exponent.empty());
  EXPECT_EQ(BlocksHolding(exponent), "") << "the private exponent";
  EXPECT_EQ(BlocksHolding(der), "") << "the deciphered PrivateKeyInfo";
  // Deciphered, then refused: a private-key template, a plaintext that is
  // no PrivateKeyInfo.
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  EXPECT_EQ(Unwrap(&ecb, aes, vtcos::Cipher(EVP_aes_128_ecb(), true, kek, Bytes(), value),
                   {{CKA_CLASS, &privateClass, sizeof privateClass}}, &back),
            CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(BlocksHolding(value), "") << "a refused unwrap";
  // An AES key that OpenSSL enciphered for a container's RSA key: the
  // token deciphers it.
  CK_OBJECT_HANDLE priv = 0;
  vtcos::Key pub;
  ASSERT_NO_FATAL_FAILURE(TokenPair("WIPE", &priv, &pub));
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(Unwrap(&pkcs, priv, vtcos::RsaEncrypt(pub.get(), value), secretTemplate, &back),
            CKR_OK);
  EXPECT_EQ(Attr(back, CKA_VALUE), value) << "unwrapped";
  EXPECT_EQ(BlocksHolding(value), "");
}

// Secret keys generated from the token's random numbers, as session and as
// token objects: their values leave no freed block behind.
TEST_F(P11KeyWipe, GeneratedSecretsAreWiped) {
  Login();
  CK_ULONG len = 0;
  CK_BBOOL token = CK_FALSE;
  CK_VERSION version{3, 0};
  struct Row {
    CK_MECHANISM_TYPE mech;
    CK_ULONG valueLen;
    bool onToken;
  } rows[] = {{CKM_AES_KEY_GEN, 32, false},        {CKM_GENERIC_SECRET_KEY_GEN, 256, false},
              {CKM_DES3_KEY_GEN, 0, false},        {CKM_SSL3_PRE_MASTER_KEY_GEN, 0, false},
              {CKM_AES_KEY_GEN, 16, true},         {CKM_GENERIC_SECRET_KEY_GEN, 64, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mech);
    SCOPED_TRACE(row.onToken);
    len = row.valueLen;
    token = row.onToken ? CK_TRUE : CK_FALSE;
    std::vector<CK_ATTRIBUTE> t = {{CKA_TOKEN, &token, 1}};
    if (row.valueLen) t.push_back({CKA_VALUE_LEN, &len, sizeof len});
    const bool preMaster = row.mech == CKM_SSL3_PRE_MASTER_KEY_GEN;
    CK_MECHANISM m{row.mech, preMaster ? &version : nullptr, preMaster ? sizeof version : 0};
    CK_OBJECT_HANDLE h = 0;
    CK_RV rv = CKR_OK;
    Recording([&] { rv = C_GenerateKey(h_, &m, t.data(), t.size(), &h); });
    ASSERT_EQ(rv, CKR_OK);
    Bytes value = Attr(h, CKA_VALUE);
    ASSERT_GE(value.size(), 16u);
    if (preMaster) value.erase(value.begin(), value.begin() + 8);  // begins with the version
    EXPECT_EQ(BlocksHolding(value), "");
  }
}

// The text of a multi-part SM2 encryption, which the parts collect on the
// host until the final, and the text a multi-part decryption gives back: no
// freed block keeps it, whether the operation ends at its final or on a
// refused part.
TEST_F(P11KeyWipe, Sm2CollectedPartsAreWiped) {
  Login();
  CK_BBOOL yes = CK_TRUE;
  std::string label = "SmWipe";
  CK_ATTRIBUTE pt[] = {{CKA_ENCRYPT, &yes, 1}, {CKA_LABEL, &label[0], label.size()}};
  CK_ATTRIBUTE vt[] = {{CKA_DECRYPT, &yes, 1}};
  CK_MECHANISM gen{P11VendorNumber(P11VW_CKM_SM2_KEY_PAIR_GEN), nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(C_GenerateKeyPair(h_, &gen, pt, 2, vt, 1, &pub, &priv), CKR_OK);
  CK_MECHANISM m{P11VendorNumber(P11VW_CKM_SM2_ENCRYPT2), nullptr, 0};
  const Bytes text = Marked(200, 6);
  Bytes cipher(400);
  CK_RV rv = CKR_OK;
  Recording([&] {
    rv = C_EncryptInit(h_, &m, pub);
    CK_ULONG len = 0;
    for (size_t at = 0; rv == CKR_OK && at < text.size(); at += 70) {
      len = cipher.size();
      rv = C_EncryptUpdate(h_, B(text) + at, std::min<size_t>(70, text.size() - at),
                           cipher.data(), &len);
    }
    len = cipher.size();
    if (rv == CKR_OK) rv = C_EncryptFinal(h_, cipher.data(), &len);
    cipher.resize(len);
  });
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_EQ(BlocksHolding(text), "") << "encryption in parts";

  Bytes plain(cipher.size());
  Recording([&] {
    rv = C_DecryptInit(h_, &m, priv);
    CK_ULONG len = 0;
    for (size_t at = 0; rv == CKR_OK && at < cipher.size(); at += 100) {
      len = plain.size();
      rv = C_DecryptUpdate(h_, B(cipher) + at, std::min<size_t>(100, cipher.size() - at),
                           plain.data(), &len);
    }
    len = plain.size();
    if (rv == CKR_OK) rv = C_DecryptFinal(h_, plain.data(), &len);
    plain.resize(len);
  });
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_EQ(plain, text);
  EXPECT_EQ(BlocksHolding(text), "") << "decryption in parts";

  const Bytes tooMuch(CK_ULONG{1} << 20, 0x5A);
  Recording([&] {
    rv = C_EncryptInit(h_, &m, pub);
    CK_ULONG len = cipher.size();
    if (rv == CKR_OK) rv = C_EncryptUpdate(h_, B(text), text.size(), cipher.data(), &len);
    len = cipher.size();
    if (rv == CKR_OK)
      rv = C_EncryptUpdate(h_, B(tooMuch), tooMuch.size(), cipher.data(), &len);
  });
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
  EXPECT_EQ(BlocksHolding(text), "") << "an operation ended on a refused part";
}

}  // namespace
