// The wrapped container-key calls of the token access layer (the wrapped
// names are the C++ symbols of P11TokenKeys.h), on OpenSSL keys.
#include "P11AsymWrapToken.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <cstring>
#include <map>

#include "P11Asym.h"
#include "XSlot.h"

namespace p11test {
namespace {

using Bytes = std::vector<unsigned char>;

// Each entry owns one reference to its key, taken in SetCntKey and dropped when the handle is set
// again or in ClearCntKeys.
std::map<CK_OBJECT_HANDLE, EVP_PKEY*>& Keys() {
  static std::map<CK_OBJECT_HANDLE, EVP_PKEY*> keys;
  return keys;
}
// Values handed over through HashSetValue, by hash handle. Signing and verifying do not use them
// up: they hide the slot layer's digest until ClearCntKeys.
std::map<u32, Bytes>& SetValues() {
  static std::map<u32, Bytes> values;
  return values;
}
// One buffer per key handle, used by encryption and decryption alike. Only a successful final or
// ClearCntKeys empties it.
std::map<u32, Bytes>& Streams() {
  static std::map<u32, Bytes> streams;
  return streams;
}

// The token layer passes handles as u32 while the map is keyed by CK_OBJECT_HANDLE, so the low 32
// bits are compared. The pointer is borrowed from the map; callers must not free it.
EVP_PKEY* KeyOf(u32 h) {
  for (auto& [handle, key] : Keys())
    if (static_cast<u32>(handle) == h) return key;
  return nullptr;
}

bool IsSm2(EVP_PKEY* k) { return EVP_PKEY_is_a(k, "SM2"); }

// The value of a hash object: what was set, else the slot layer's digest.
Bytes HashValue(u32 hash) {
  auto it = SetValues().find(hash);
  if (it != SetValues().end()) return it->second;
  // 128 bytes is the room offered; the call returns the real length in len, and the value is cut
  // to it.
  Bytes v(128);
  u32 len = static_cast<u32>(v.size());
  if (XSlotHashGetValue(hash, v.data(), &len) != 0) return {};
  v.resize(len);
  return v;
}

const EVP_MD* MdOf(CK_MECHANISM_TYPE mech) {
  switch (mech) {
    case CKM_MD5: return EVP_md5();
    case CKM_SHA_1: return EVP_sha1();
    case CKM_SHA256: return EVP_sha256();
    case CKM_SHA384: return EVP_sha384();
    case CKM_SHA512: return EVP_sha512();
    case P11_CKM_MD5_SHA1: return EVP_md5_sha1();
    default: return nullptr;
  }
}

// Splits the raw signature in the middle: of 64 bytes, r is 0 to 31 and s is 32 to 63.
// ECDSA_SIG_set0 takes over both numbers, so freeing sig frees them too.
Bytes RawToDer(const u8* rs, u32 len) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs, len / 2, nullptr), BN_bin2bn(rs + len / 2, len / 2, nullptr));
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// Signs (or verifies) the value of the hash object with the key.
bool PkeyOp(EVP_PKEY* key, CK_MECHANISM_TYPE mech, const Bytes& value, Bytes* sig, bool verify) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = ctx != nullptr && (verify ? EVP_PKEY_verify_init(ctx) : EVP_PKEY_sign_init(ctx)) == 1;
  const u8* tbs = value.data();
  size_t tbsLen = value.size();
  // An SM2 key works on the value as it stands, and mech is ignored. For RSA the raw mechanism
  // needs a value as long as the modulus; the others get PKCS #1 padding, where the digest set
  // here must match the value's length.
  if (ok && !IsSm2(key)) {
    if (mech == P11_CKM_RAW_DATA) {
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1;
    } else {
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
           MdOf(mech) != nullptr && EVP_PKEY_CTX_set_signature_md(ctx, MdOf(mech)) == 1;
    }
  }
  if (ok && verify) {
    ok = EVP_PKEY_verify(ctx, sig->data(), sig->size(), tbs, tbsLen) == 1;
  } else if (ok) {
    size_t len = 0;
    // The first call only gives the largest possible size. An SM2 signature is DER and varies in
    // length, so the buffer is cut again after the real call.
    ok = EVP_PKEY_sign(ctx, nullptr, &len, tbs, tbsLen) == 1;
    sig->resize(len);
    ok = ok && EVP_PKEY_sign(ctx, sig->data(), &len, tbs, tbsLen) == 1;
    sig->resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Length convention of the wrapped calls: a null buffer asks for the size, and a short one gets
// the needed size with nothing written. With 64 bytes to give and *pLen at 10, *pLen becomes 64
// and the caller can repeat the call.
u32 Out(const Bytes& v, u8* out, u32* pLen) {
  if (out == nullptr) {
    *pLen = static_cast<u32>(v.size());
    return 0;
  }
  if (*pLen < v.size()) {
    *pLen = static_cast<u32>(v.size());
    return CKR_BUFFER_TOO_SMALL;
  }
  if (!v.empty()) std::memcpy(out, v.data(), v.size());
  *pLen = static_cast<u32>(v.size());
  return 0;
}

// A negative padding leaves the padding unset, as SM2 has none. An empty result is how callers
// recognise failure.
Bytes Cipher(EVP_PKEY* key, const Bytes& in, bool encrypt, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = ctx != nullptr && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1;
  if (ok && padding >= 0) ok = EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
  size_t len = 0;
  Bytes out;
  auto run = [&](u8* o, size_t* l) {
    return encrypt ? EVP_PKEY_encrypt(ctx, o, l, in.data(), in.size())
                   : EVP_PKEY_decrypt(ctx, o, l, in.data(), in.size());
  };
  ok = ok && run(nullptr, &len) == 1;
  if (ok) {
    out.resize(len);
    ok = run(out.data(), &len) == 1;
    out.resize(ok ? len : 0);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok ? out : Bytes{};
}

// SM2 data of the key is gathered over the update steps and worked at the
// final, as the token does with its step buffer.
u32 Sm2Stream(u32 key, EVP_PKEY* pkey, u8* out, u32* pLen, const u8* in, u32 inLen, u32 mode,
              bool encrypt) {
  Bytes& s = Streams()[key];
  // Mode 0 is an update step: it yields no output. A null out is a length query and must not store
  // its input, or repeating the call with a buffer would add the data twice.
  if (mode == 0) {
    if (out != nullptr) s.insert(s.end(), in, in + inLen);
    *pLen = 0;
    return 0;
  }
  // The final works on a copy, so that a length query, a short buffer or a failure leaves the
  // gathered data in place for another try.
  Bytes all = s;
  all.insert(all.end(), in, in + inLen);
  // 97 is the lead byte plus x, y and the hash at 32 bytes each: 16 bytes of plaintext give 113.
  // For decryption the ciphertext length is reported, an upper bound.
  if (out == nullptr) {
    *pLen = encrypt ? static_cast<u32>(all.size() + 97) : static_cast<u32>(all.size());
    return 0;
  }
  Bytes result;
  if (encrypt)
    result = Sm2DerToC1C3C2(Cipher(pkey, all, true, -1));
  else
    result = Cipher(pkey, Sm2C1C3C2ToDer(all), false, -1);
  if (result.empty() && !all.empty()) return 0xE0600006;
  const u32 rv = Out(result, out, pLen);
  if (rv == 0) s.clear();
  return rv;
}

}  // namespace

void SetCntKey(CK_OBJECT_HANDLE h, EVP_PKEY* pkey) {
  // The new reference is taken before the old one is dropped, so setting the same key again under
  // its handle cannot free it in between.
  EVP_PKEY_up_ref(pkey);
  auto it = Keys().find(h);
  if (it != Keys().end()) EVP_PKEY_free(it->second);
  Keys()[h] = pkey;
}

void ClearCntKeys() {
  for (auto& [h, k] : Keys()) EVP_PKEY_free(k);
  Keys().clear();
  SetValues().clear();
  Streams().clear();
  CntCalls().clear();
}

std::vector<CntCall>& CntCalls() {
  static std::vector<CntCall> calls;
  return calls;
}

// Reads the sequence by position: x, y, hash, ciphertext. The hash already precedes the
// ciphertext, so the parts are joined in order. Anything but four elements gives an empty result.
Bytes Sm2DerToC1C3C2(const Bytes& der) {
  const unsigned char* p = der.data();
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  if (seq == nullptr || sk_ASN1_TYPE_num(seq) != 4) {
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return {};
  }
  Bytes out{0x04};
  for (int i = 0; i < 2; ++i) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
    Bytes c(32);
    // DER integers carry no leading zero padding, so a 31-byte coordinate gets one zero byte in
    // front to keep the fixed offsets.
    BN_bn2binpad(bn, c.data(), 32);
    BN_free(bn);
    out.insert(out.end(), c.begin(), c.end());
  }
  for (int i = 2; i < 4; ++i) {
    const ASN1_OCTET_STRING* s = sk_ASN1_TYPE_value(seq, i)->value.octet_string;
    out.insert(out.end(), s->data, s->data + s->length);
  }
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return out;
}

Bytes Sm2C1C3C2ToDer(const Bytes& c) {
  if (c.size() < 97 || c[0] != 0x04) return {};
  ASN1_SEQUENCE_ANY* seq = sk_ASN1_TYPE_new_null();
  for (int i = 0; i < 2; ++i) {
    BIGNUM* bn = BN_bin2bn(c.data() + 1 + 32 * i, 32, nullptr);
    ASN1_TYPE* t = ASN1_TYPE_new();
    // The sequence element takes over the new ASN1_INTEGER, which is a copy of bn, so bn is still
    // freed here.
    ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn, nullptr));
    BN_free(bn);
    sk_ASN1_TYPE_push(seq, t);
  }
  // Offset and length of the hash and of the ciphertext. An input of 113 bytes leaves 16 for the
  // latter, one of exactly 97 an empty string.
  const size_t parts[2][2] = {{65, 32}, {97, c.size() - 97}};
  for (const auto& part : parts) {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, c.data() + part[0], static_cast<int>(part[1]));
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
    sk_ASN1_TYPE_push(seq, t);
  }
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_SEQUENCE_ANY(seq, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return out;
}

}  // namespace p11test

using p11test::Bytes;

extern "C" {

// The linker sends calls here by mangled name, which encodes the parameter types. If the real
// function's signature changes, this name must change with it.
u32 __wrap__Z20P11TokenHashSetValuejPKhj(u32 hash, const u8* value, u32 length) {
  p11test::CntCalls().push_back({"HashSetValue", length, 0});
  p11test::SetValues()[hash] = Bytes(value, value + length);
  return 0;
}

u32 __wrap__Z16P11TokenSignHashmjjjPhPj(CK_MECHANISM_TYPE mech, u32, u32 key, u32 hash, u8* out, u32* pLen) {
  // The log's mode field holds the mechanism here. Length queries and refused calls are logged
  // too.
  p11test::CntCalls().push_back({"SignHash", 0, static_cast<unsigned>(mech)});
  EVP_PKEY* pkey = p11test::KeyOf(key);
  if (pkey == nullptr || pLen == nullptr) return CKR_KEY_HANDLE_INVALID;
  Bytes sig;
  if (!p11test::PkeyOp(pkey, mech, p11test::HashValue(hash), &sig, false)) return 0xE0600006;
  // OpenSSL signs SM2 into DER; callers get r and s, each padded to 32 bytes. Converting before
  // Out makes a length query report 64.
  if (p11test::IsSm2(pkey)) {
    const unsigned char* p = sig.data();
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    Bytes raw(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(s), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), raw.data() + 32, 32);
    ECDSA_SIG_free(s);
    sig = raw;
  }
  return p11test::Out(sig, out, pLen);
}

u32 __wrap__Z18P11TokenVerifyHashjjjPKhj(u32, u32 key, u32 hash, const u8* sig, u32 sigLen) {
  p11test::CntCalls().push_back({"VerifyHash", sigLen, 0});
  EVP_PKEY* pkey = p11test::KeyOf(key);
  if (pkey == nullptr) return CKR_KEY_HANDLE_INVALID;
  Bytes s = p11test::IsSm2(pkey) ? p11test::RawToDer(sig, sigLen) : Bytes(sig, sig + sigLen);
  // Which digest the value is shows in its length.
  const Bytes value = p11test::HashValue(hash);
  CK_MECHANISM_TYPE mech = CKM_SHA256;
  // The call carries no mechanism, so it is derived: 36 bytes are MD5's 16 plus SHA-1's 20, and an
  // unlisted length means a raw block.
  switch (value.size()) {
    case 16: mech = CKM_MD5; break;
    case 20: mech = CKM_SHA_1; break;
    case 36: mech = P11_CKM_MD5_SHA1; break;
    case 48: mech = CKM_SHA384; break;
    case 64: mech = CKM_SHA512; break;
    case 32: mech = CKM_SHA256; break;
    default: mech = P11_CKM_RAW_DATA;
  }
  if (p11test::IsSm2(pkey)) {
    return p11test::PkeyOp(pkey, 0, value, &s, true) ? 0 : CKR_SIGNATURE_INVALID;
  }
  if (mech == P11_CKM_RAW_DATA) {
    // The unpadded public-key operation recovers the signed block, which must equal the whole
    // value, leading zeros included.
    const Bytes rec = p11test::Cipher(pkey, s, true, RSA_NO_PADDING);
    return rec == value ? 0 : CKR_SIGNATURE_INVALID;
  }
  return p11test::PkeyOp(pkey, mech, value, &s, true) ? 0 : CKR_SIGNATURE_INVALID;
}

u32 __wrap__Z15P11TokenEncryptjjPhPjPKhjj(u32, u32 key, u8* out, u32* pLen, const u8* in, u32 inLen, u32 mode) {
  p11test::CntCalls().push_back({"Encrypt", inLen, mode});
  EVP_PKEY* pkey = p11test::KeyOf(key);
  if (pkey == nullptr || pLen == nullptr) return CKR_KEY_HANDLE_INVALID;
  if (!p11test::IsSm2(pkey)) return CKR_MECHANISM_INVALID;
  return p11test::Sm2Stream(key, pkey, out, pLen, in, inLen, mode, true);
}

u32 __wrap__Z15P11TokenDecryptjjPhPjPKhjj(u32, u32 key, u8* out, u32* pLen, const u8* in, u32 inLen, u32 mode) {
  p11test::CntCalls().push_back({"Decrypt", inLen, mode});
  EVP_PKEY* pkey = p11test::KeyOf(key);
  if (pkey == nullptr || pLen == nullptr) return CKR_KEY_HANDLE_INVALID;
  // Only SM2 gathers steps by mode. For RSA each call is a complete operation on its own input,
  // whatever the mode.
  if (p11test::IsSm2(pkey)) return p11test::Sm2Stream(key, pkey, out, pLen, in, inLen, mode, false);
  // The token answers the whole block of a raw private-key operation.
  const Bytes block = p11test::Cipher(pkey, Bytes(in, in + inLen), false, RSA_NO_PADDING);
  if (block.empty()) return 0xE0600006;
  return p11test::Out(block, out, pLen);
}

}  // extern "C"
