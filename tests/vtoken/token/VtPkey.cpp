// Public-key pieces of the token model, on OpenSSL directly.
#include "VtPkey.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

namespace vt {

namespace {

using Bytes = std::vector<uint8_t>;

// Clearing free, since a Bn here can hold RSA private numbers or an SM2 private value; the
// contents are wiped before the memory goes back.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads big-endian bytes. An empty vector gives the number zero, not null, which is why
// RsaFromParts looks at d.empty() and not at the BIGNUM.
Bn ToBn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// A key of the given type from parameters; null on failure.
Pkey FromParams(const char* type, int selection, OSSL_PARAM_BLD* bld) {
  // A null builder falls through: params stays null, the import is skipped and the result is null.
  // The builder itself stays the caller's to free.
  OSSL_PARAM* params = bld ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
    EVP_PKEY_fromdata(ctx.get(), &key, selection, params);
  // The parameter array is separate from the builder and is freed whether or not the import
  // worked; a failed import leaves key null, which becomes the null Pkey.
  OSSL_PARAM_free(params);
  return Pkey(key);
}

// r || s, 32 bytes each, from a DER signature.
Bytes RawSignature(const Bytes& der) {
  // d2i advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return {};
  Bytes out(64, 0);
  // A DER INTEGER drops leading zeros, so r and s vary in length; padding on the left to 32 bytes
  // keeps s at offset 32. An r of 31 bytes becomes 00 followed by those 31.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return out;
}

// One DER element at *p: its tag and content; false past the end.
bool DerElement(const uint8_t** p, const uint8_t* end, uint8_t* tag, Bytes* content) {
  // Even an empty element needs a tag byte and a length byte.
  if (end - *p < 2) return false;
  *tag = (*p)[0];
  size_t length = (*p)[1];
  size_t header = 2;
  // Long form: the low seven bits count the length bytes that follow. 82 01 2C gives count 2,
  // length 0x012C = 300 and a header of 4 bytes. Count 0 (indefinite length) and more than two
  // length bytes are refused.
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    if (count == 0 || count > 2 || static_cast<size_t>(end - *p) < 2 + count) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = length << 8 | (*p)[2 + i];
    header += count;
  }
  // A length that runs past end is refused before anything is copied, and *p moves only on
  // success.
  if (static_cast<size_t>(end - *p) < header + length) return false;
  content->assign(*p + header, *p + header + length);
  *p += header + length;
  return true;
}

// x1 || y1 || C3 || C2 from the DER form OpenSSL writes.
Bytes Sm2CipherRaw(const Bytes& der) {
  const uint8_t* p = der.data();
  uint8_t tag = 0;
  Bytes sequence;
  if (!DerElement(&p, der.data() + der.size(), &tag, &sequence) || tag != 0x30) return {};
  // The four fields already sit in the order of the raw form, so appending them in turn is enough;
  // only the two coordinates need a fixed width.
  const uint8_t* q = sequence.data();
  const uint8_t* end = q + sequence.size();
  Bytes out;
  for (int i = 0; i < 4; ++i) {
    Bytes field;
    if (!DerElement(&q, end, &tag, &field)) return {};
    if (i < 2) {
      while (field.size() > 32 && field[0] == 0) field.erase(field.begin());
      if (field.size() > 32) return {};
      // A coordinate with its top bit set carries a zero sign byte, 33 bytes in all, which the
      // loop above drops; a short one, such as 31 bytes, gets one zero in front.
      field.insert(field.begin(), 32 - field.size(), 0);
    }
    out.insert(out.end(), field.begin(), field.end());
  }
  return out;
}

// DER of one element: tag, definite length, content.
void PutDer(Bytes& out, uint8_t tag, const Bytes& content) {
  out.push_back(tag);
  const size_t n = content.size();
  // Picks the shortest length form: 100 bytes give 64, 200 give 81 C8, 300 give 82 01 2C. Content
  // must stay below 0x10000 bytes, since the last form keeps only 16 bits of the length.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
}

// A non-negative INTEGER's content from big-endian bytes.
Bytes DerUnsigned(const uint8_t* b, size_t n) {
  Bytes v(b, b + n);
  while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
  // DER integers are signed and minimal: zeros are dropped while the next byte's top bit is clear,
  // and one is put in front of a leading byte of 80 or more, which would read as negative. 00 00
  // 8F becomes 00 8F, 00 12 becomes 12, and all zeros end as one 00.
  if (v.empty() || v[0] & 0x80) v.insert(v.begin(), 0);
  return v;
}

// The DER form OpenSSL reads from x1 || y1 || C3 || C2; empty when too short
// or too long for a two-byte DER length.
Bytes Sm2CipherDer(const Bytes& raw) {
  // x1, y1 and C3 take 96 bytes, so an input of exactly 96 passes with an empty C2. The upper
  // limit leaves room for the tags and lengths added below, so the body still fits PutDer's two
  // length bytes.
  if (raw.size() < 96 || raw.size() > 0xF000) return {};
  Bytes body;
  PutDer(body, 0x02, DerUnsigned(raw.data(), 32));
  PutDer(body, 0x02, DerUnsigned(raw.data() + 32, 32));
  PutDer(body, 0x04, Bytes(raw.begin() + 64, raw.begin() + 96));
  PutDer(body, 0x04, Bytes(raw.begin() + 96, raw.end()));
  Bytes der;
  PutDer(der, 0x30, body);
  return der;
}

// The DER signature of r || s (32 bytes each); empty for another length.
Bytes DerSignature(const Bytes& rs) {
  if (rs.size() != 64) return {};
  Bytes body;
  // Each half is encoded at its minimal length, so the DER varies in size although the input has
  // 64 bytes.
  PutDer(body, 0x02, DerUnsigned(rs.data(), 32));
  PutDer(body, 0x02, DerUnsigned(rs.data() + 32, 32));
  Bytes der;
  PutDer(der, 0x30, body);
  return der;
}

// Reads one number of the key as big-endian bytes, left-padded to width. A missing parameter or a
// value wider than width gives an empty result, so callers get exactly width bytes or none.
Bytes BnParam(EVP_PKEY* key, const char* name, size_t width) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  Bytes out(width, 0);
  const bool fits = BN_bn2binpad(bn, out.data(), static_cast<int>(width)) >= 0;
  BN_clear_free(bn);
  return fits ? out : Bytes();
}

}  // namespace

Pkey LoadPem(const char* pem) {
  // Length -1 makes the BIO read up to the terminating NUL, so pem has to be a C string.
  BIO* bio = BIO_new_mem_buf(pem, -1);
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(bio);
  return key;
}

// The call is variadic and reads the bit count as a size_t; passing the uint32_t unconverted would
// mismatch the argument type.
Pkey NewRsaKey(uint32_t bits) { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits})); }

Pkey NewSm2Key() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

Pkey RsaFromParts(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p, const Bytes& q,
                  const Bytes& dp, const Bytes& dq, const Bytes& qinv) {
  // d alone decides the kind of key: without it only n and e, the first two names, are pushed and
  // the other numbers are ignored.
  const bool whole = !d.empty();
  // The builder keeps pointers to these numbers until the parameters are made, so the array must
  // outlive the FromParams call. The order matches names, index by index.
  Bn bn[8] = {ToBn(n), ToBn(e), ToBn(d), ToBn(p), ToBn(q), ToBn(dp), ToBn(dq), ToBn(qinv)};
  const char* names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                          OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                          OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  bool ok = bld != nullptr;
  for (int i = 0; ok && i < (whole ? 8 : 2); ++i)
    ok = bn[i] && OSSL_PARAM_BLD_push_BN(bld, names[i], bn[i].get()) == 1;
  Pkey key = ok ? FromParams("RSA", whole ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld) : nullptr;
  OSSL_PARAM_BLD_free(bld);
  return key;
}

Pkey Sm2Public(const uint8_t* xy) {
  // 04 marks an uncompressed point, followed by X and Y: 1 + 64 = 65 bytes.
  Bytes point = {0x04};
  point.insert(point.end(), xy, xy + 64);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld) {
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  }
  Pkey key = FromParams("SM2", EVP_PKEY_PUBLIC_KEY, bld);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

Pkey Sm2FromPrivate(const uint8_t* d) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
  Bn priv(BN_bin2bn(d, 32, nullptr));
  Bytes pub(65, 0);
  // The private value must be at least 1 and below the group order; zero would give the point at
  // infinity. The public point is that value times the generator, and its encoding must fill all
  // 65 bytes. The chain stops at the first failure, so later calls do not see a null group, point
  // or number.
  bool ok = point && priv && !BN_is_zero(priv.get()) &&
            BN_cmp(priv.get(), EC_GROUP_get0_order(group)) < 0 &&
            EC_POINT_mul(group, point, priv.get(), nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(),
                               nullptr) == pub.size();
  EC_POINT_free(point);
  EC_GROUP_free(group);
  OSSL_PARAM_BLD* bld = ok ? OSSL_PARAM_BLD_new() : nullptr;
  Pkey key;
  if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1)
    key = FromParams("SM2", EVP_PKEY_KEYPAIR, bld);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

Bytes PrivateDer(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  const int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &der) : -1;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  // The encoding holds the private key, so OpenSSL's buffer is wiped as it is freed; wiping the
  // returned copy is up to the caller.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

Bytes PublicDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null on entry, i2d allocates the buffer itself, which is why it goes back through
  // OPENSSL_free.
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Pkey FromPrivateDer(const Bytes& der) {
  const unsigned char* p = der.data();
  Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it parsed. If p does not land on the end, the input had trailing bytes,
  // and the key is refused and freed by its Pkey.
  if (!key || p != der.data() + der.size()) return nullptr;
  return key;
}

Pkey FromPublicDer(const Bytes& der) {
  const unsigned char* p = der.data();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // Same whole-input rule as in FromPrivateDer.
  if (!key || p != der.data() + der.size()) return nullptr;
  return key;
}

bool IsSm2(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "SM2") == 1; }

Bytes RsaModulus(EVP_PKEY* key) {
  // Rounds the bit length up to whole bytes: 1024 bits give 128.
  return BnParam(key, OSSL_PKEY_PARAM_RSA_N, static_cast<size_t>(EVP_PKEY_get_bits(key) + 7) / 8);
}

// 65537 comes back as 00 01 00 01; an exponent over 32 bits gives an empty result.
Bytes RsaExponent4(EVP_PKEY* key) { return BnParam(key, OSSL_PKEY_PARAM_RSA_E, 4); }

Bytes Sm2Point(EVP_PKEY* key) {
  Bytes point(65);
  size_t n = 0;
  // An uncompressed point has 65 bytes; another length is refused. The leading 04 is dropped
  // below, leaving the form Sm2Public takes.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &n) != 1 ||
      n != 65)
    return {};
  return Bytes(point.begin() + 1, point.end());
}

Bytes RsaPrivate(EVP_PKEY* key, const Bytes& in, int padding, const EVP_MD* md) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  // EVP's two-call pattern, which the other operations here share: a call with a null output gives
  // the largest size, the second does the work and sets n to the real size, hence the resize.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
      (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) ||
      EVP_PKEY_sign(ctx.get(), nullptr, &n, in.data(), in.size()) != 1)
    return {};
  Bytes out(n);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) return {};
  out.resize(n);
  return out;
}

Bytes RsaPublicEncrypt(EVP_PKEY* key, const Bytes& in) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  // PKCS#1 v1.5 adds at least 11 bytes, so a 1024-bit key takes at most 117 bytes of input; more
  // gives an empty result.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in.data(), in.size()) != 1)
    return {};
  Bytes out(n);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) return {};
  out.resize(n);
  return out;
}

bool RsaPrivateDecrypt(EVP_PKEY* key, const Bytes& in, Bytes* out) {
  // The output is emptied before in is read, so in must not be the same vector as *out.
  out->clear();
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in.data(), in.size()) != 1)
    return false;
  out->assign(n, 0);
  if (EVP_PKEY_decrypt(ctx.get(), out->data(), &n, in.data(), in.size()) != 1) {
    // A failed call may have written to the buffer. The wipe comes before clear(), which alone
    // leaves the bytes in memory.
    OPENSSL_cleanse(out->data(), out->size());
    out->clear();
    return false;
  }
  out->resize(n);
  return true;
}

Bytes Sm2SignDigest(EVP_PKEY* key, const Bytes& digest) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  // Neither a digest nor a signer id is set, so the bytes are signed as they are; any hashing,
  // with Z or without, is the caller's.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) != 1)
    return {};
  Bytes der(n);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &n, digest.data(), digest.size()) != 1) return {};
  der.resize(n);
  return RawSignature(der);
}

Bytes Sm2SignMessage(EVP_PKEY* key, const Bytes& id, const Bytes& message) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t n = 0;
  Bytes der;
  if (md && pctx && EVP_PKEY_CTX_set1_id(pctx, id.data(), static_cast<int>(id.size())) == 1) {
    // The id is set before this, since Z is hashed ahead of the message. The digest context only
    // borrows pctx, so both are freed separately at the end, also when a step failed.
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    if (EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
        EVP_DigestSign(md, nullptr, &n, message.data(), message.size()) == 1) {
      der.assign(n, 0);
      if (EVP_DigestSign(md, der.data(), &n, message.data(), message.size()) == 1)
        der.resize(n);
      else
        der.clear();
    }
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return der.empty() ? Bytes() : RawSignature(der);
}

bool RsaVerifyDigest(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest, const Bytes& signature) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  // Any setup error gives the same false as a signature that does not verify.
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

Bytes RsaPublicRaw(EVP_PKEY* key, const Bytes& signature) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  // With no padding mode the recovered block comes back whole, padding bytes included, so checking
  // them is left to the caller.
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), nullptr, &n, signature.data(), signature.size()) != 1)
    return {};
  Bytes out(n);
  if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &n, signature.data(), signature.size()) != 1) return {};
  out.resize(n);
  return out;
}

bool Sm2VerifyDigest(EVP_PKEY* key, const Bytes& digest, const Bytes& rs) {
  // OpenSSL verifies DER, so r || s is encoded first; a length other than 64 gives an empty der
  // and so false without a verify call.
  const Bytes der = DerSignature(rs);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  return !der.empty() && ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

bool Sm2VerifyMessage(EVP_PKEY* key, const Bytes& id, const Bytes& message, const Bytes& rs) {
  const Bytes der = DerSignature(rs);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = false;
  // The id must be the one the signer used: Z enters the hash, so another id makes a good
  // signature fail.
  if (!der.empty() && md && pctx && EVP_PKEY_CTX_set1_id(pctx, id.data(), static_cast<int>(id.size())) == 1) {
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

Bytes Sm2Encrypt(EVP_PKEY* key, const Bytes& plain) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size()) != 1)
    return {};
  Bytes der(n);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &n, plain.data(), plain.size()) != 1) return {};
  der.resize(n);
  // The DER size varies with the coordinates, the raw size does not: 20 bytes of plaintext give 32
  // + 32 + 32 + 20 = 116.
  return Sm2CipherRaw(der);
}

bool Sm2Decrypt(EVP_PKEY* key, const Bytes& raw, Bytes* out) {
  // As in RsaPrivateDecrypt, the input must not be the same vector as *out.
  out->clear();
  const Bytes der = Sm2CipherDer(raw);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  // An input that Sm2CipherDer refuses for its size arrives as an empty der and fails before any
  // decryption.
  if (der.empty() || !ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der.data(), der.size()) != 1)
    return false;
  out->assign(n, 0);
  if (EVP_PKEY_decrypt(ctx.get(), out->data(), &n, der.data(), der.size()) != 1) {
    OPENSSL_cleanse(out->data(), out->size());
    out->clear();
    return false;
  }
  out->resize(n);
  return true;
}

}  // namespace vt
