// Helpers of the curve and SM2 tests: OpenSSL keys built from raw x||y and d,
// DER forms of signatures and SM2 ciphertexts, and a fixture that keeps the
// common runtime (and so the curve groups) started.
#ifndef KV_ECC_TEST_UTIL_H
#define KV_ECC_TEST_UTIL_H

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HashTestUtil.h"
#include "KvCore.h"

namespace kvtest {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PctxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

class RuntimeStarted : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KvCommonLibInit(), 0u); }
  void TearDown() override { KvCommonLibRelease(); }
};

// An OpenSSL key ("EC" or "SM2") from x||y (each `width` bytes, trimmed to the
// field) and optionally d.
inline PkeyPtr OsslKey(const char* type, const char* group, const Bytes& point, size_t field,
                       const Bytes& d = {}) {
  const size_t width = point.size() / 2;
  Bytes pub{0x04};
  pub.insert(pub.end(), point.begin() + (width - field), point.begin() + width);
  pub.insert(pub.end(), point.end() - field, point.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* priv = d.empty() ? nullptr : BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  if (priv) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(priv);
  return PkeyPtr(key);
}

// Minimal DER: lengths, INTEGER from unsigned big-endian bytes, OCTET STRING.
inline Bytes DerLength(size_t n) {
  if (n < 0x80) return {static_cast<u8>(n)};
  Bytes len;
  for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<u8>(v));
  len.insert(len.begin(), static_cast<u8>(0x80 | len.size()));
  return len;
}

inline Bytes DerTlv(u8 tag, const Bytes& value) {
  Bytes out{tag};
  const Bytes len = DerLength(value.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline Bytes DerInteger(const u8* p, size_t n) {
  while (n > 1 && *p == 0) ++p, --n;
  Bytes v(p, p + n);
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  return DerTlv(0x02, v);
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// r||s to the DER SEQUENCE of two INTEGERs and back.
inline Bytes RawSigToDer(const Bytes& sig) {
  const size_t half = sig.size() / 2;
  return DerTlv(0x30, Concat({DerInteger(sig.data(), half), DerInteger(sig.data() + half, half)}));
}

// Reads the INTEGER or OCTET STRING at pos (inside a SEQUENCE), advancing pos.
inline Bytes DerNext(const Bytes& der, size_t& pos) {
  ++pos;  // tag
  size_t len = der[pos++];
  if (len & 0x80) {
    const size_t count = len & 0x7F;
    len = 0;
    for (size_t i = 0; i < count; ++i) len = (len << 8) | der[pos++];
  }
  Bytes value(der.begin() + pos, der.begin() + pos + len);
  pos += len;
  return value;
}

inline size_t DerSequenceBody(const Bytes& der) {
  size_t pos = 1;
  const size_t len = der[pos++];
  if (len & 0x80) pos += len & 0x7F;
  return pos;
}

inline Bytes FixedWidth(const Bytes& integer, size_t width) {
  Bytes v = integer;
  while (v.size() > width && v[0] == 0) v.erase(v.begin());
  v.insert(v.begin(), width - v.size(), 0);
  return v;
}

// r || s, width bytes each, of a signature that must be exactly one DER
// SEQUENCE of two INTEGERs as OpenSSL reads it; empty otherwise.
inline Bytes DerSigToRaw(const Bytes& der, size_t width) {
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
  const int w = static_cast<int>(width);
  Bytes raw(2 * width);
  if (!sig || p != der.data() + der.size() ||
      BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), w) != w ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + width, w) != w)
    return Bytes();
  return raw;
}

// SM2 ciphertext of GM/T 0009: SEQUENCE { x, y INTEGER, C3, C2 OCTET STRING }.
inline Bytes Sm2RawToDer(const Bytes& c1c3c2) {
  const Bytes c3(c1c3c2.begin() + 64, c1c3c2.begin() + 96), c2(c1c3c2.begin() + 96, c1c3c2.end());
  return DerTlv(0x30, Concat({DerInteger(c1c3c2.data(), 32), DerInteger(c1c3c2.data() + 32, 32),
                              DerTlv(0x04, c3), DerTlv(0x04, c2)}));
}

inline Bytes Sm2DerToRaw(const Bytes& der) {
  size_t pos = DerSequenceBody(der);
  const Bytes x = DerNext(der, pos), y = DerNext(der, pos);
  const Bytes c3 = DerNext(der, pos), c2 = DerNext(der, pos);
  return Concat({FixedWidth(x, 32), FixedWidth(y, 32), c3, c2});
}

// C1||C2||C3 to C1||C3||C2.
inline Bytes Sm2C1C2C3ToRaw(const Bytes& c) {
  return Concat({Bytes(c.begin(), c.begin() + 64), Bytes(c.end() - 32, c.end()),
                 Bytes(c.begin() + 64, c.end() - 32)});
}

// OpenSSL's SM2 verification of r||s over Za(id) || msg with SM3.
inline bool EvpSm2Verify(EVP_PKEY* key, const char* id, const Bytes& msg, const Bytes& sig) {
  PctxPtr pctx(EVP_PKEY_CTX_new(key, nullptr));
  // OpenSSL 3.0 hashes an empty id unless one is set.
  EVP_PKEY_CTX_set1_id(pctx.get(), id, std::strlen(id));
  MdCtxPtr md(EVP_MD_CTX_new());
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  const Bytes der = RawSigToDer(sig);
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), der.data(), der.size(), msg.data(), msg.size()) == 1;
}

// OpenSSL's SM2 encryption (encrypt) or decryption of a DER ciphertext;
// empty when OpenSSL refuses.
inline Bytes EvpSm2Crypt(EVP_PKEY* key, bool encrypt, const Bytes& in) {
  PctxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1)
    return {};
  size_t len = in.size() + 200;
  Bytes out(len);
  const int ok = encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size())
                         : EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size());
  if (ok != 1) return {};
  out.resize(len);
  return out;
}

}  // namespace kvtest

#endif
