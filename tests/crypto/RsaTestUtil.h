// Helpers of the RSA tests: keys made by the openssl command line, OpenSSL
// keys to and from key records, unpadded and padded EVP operations as the
// independent reference, and a temporary directory for the command line.
#ifndef KV_RSA_TEST_UTIL_H
#define KV_RSA_TEST_UTIL_H

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "EccTestUtil.h"
#include "KvAsymKey.h"
#include "KvTestSupport.h"

namespace kvtest {

struct BnFreeT {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtrT = std::unique_ptr<BIGNUM, BnFreeT>;

// A private directory under /tmp, removed with its files when the test ends.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/kvrsa.XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~TempDir() {
    for (const std::string& f : files_) unlink(f.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

inline void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the openssl command line; true when it exits with 0.
inline bool Openssl(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = -1;
  const std::string text = RunCapture(argv, &status);
  if (out) *out = text;
  return status == 0;
}

inline PkeyPtr PemToPkey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return PkeyPtr(key);
}

// A key from `openssl genrsa` (exponent 3 with e3), one per size and
// exponent for the whole test program.
inline EVP_PKEY* GenRsa(int bits, bool e3 = false) {
  static std::map<std::pair<int, bool>, PkeyPtr> cache;
  PkeyPtr& slot = cache[{bits, e3}];
  if (!slot) {
    std::string pem;
    std::vector<std::string> args{"genrsa"};
    if (e3) args.push_back("-3");
    args.push_back(std::to_string(bits));
    if (Openssl(args, &pem)) slot = PemToPkey(pem);
  }
  return slot.get();
}

// A number of the key right-aligned in width bytes (empty when absent).
inline Bytes KeyNumber(const EVP_PKEY* key, const char* name, size_t width) {
  BIGNUM* bn = nullptr;
  Bytes out(width);
  if (!EVP_PKEY_get_bn_param(key, name, &bn) ||
      BN_bn2binpad(bn, out.data(), static_cast<int>(width)) < 0)
    out.clear();
  BN_clear_free(bn);
  return out;
}

inline size_t ModulusBytes(const EVP_PKEY* key) {
  return static_cast<size_t>(EVP_PKEY_get_size(key));
}

inline void Put(u8* field, const Bytes& value) { std::memcpy(field, value.data(), value.size()); }

// The key record of an OpenSSL key, written the way the record's own writer
// does it (exponent field of at least four bytes); len overrides the key
// length (modulus bytes), half the width of the CRT parts.
inline BlkAsymKeyTag RecordOf(const EVP_PKEY* key, size_t len = 0, size_t half = 0) {
  BlkAsymKeyTag rec = {};
  if (len == 0) len = ModulusBytes(key);
  if (half == 0) half = len / 2;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  const size_t expLen = std::max<size_t>(4, static_cast<size_t>(BN_num_bytes(e)));
  BN_free(e);
  rec.u4AlgId = KV_ASYM_RSA;
  rec.u4KeyLen = static_cast<u32>(len);
  rec.key.rsa.u4ExpLen = static_cast<u32>(expLen);
  Put(rec.key.rsa.e, KeyNumber(key, OSSL_PKEY_PARAM_RSA_E, expLen));
  Put(rec.key.rsa.n, KeyNumber(key, OSSL_PKEY_PARAM_RSA_N, len));
  Put(rec.key.rsa.d, KeyNumber(key, OSSL_PKEY_PARAM_RSA_D, len));
  Put(rec.key.rsa.p, KeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1, half));
  Put(rec.key.rsa.q, KeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2, half));
  Put(rec.key.rsa.dp, KeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, half));
  Put(rec.key.rsa.dq, KeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, half));
  Put(rec.key.rsa.qinv, KeyNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half));
  return rec;
}

// An OpenSSL key from a record: the public half only, or every part.
inline PkeyPtr PkeyOf(const BlkAsymKeyTag& rec, bool withPrivate = true) {
  const BlkRsaKeyTag& k = rec.key.rsa;
  const u32 len = rec.u4KeyLen, half = len / 2;
  struct Part {
    const char* name;
    const u8* bytes;
    u32 len;
  };
  const Part parts[] = {{OSSL_PKEY_PARAM_RSA_N, k.n, len},
                        {OSSL_PKEY_PARAM_RSA_E, k.e, k.u4ExpLen},
                        {OSSL_PKEY_PARAM_RSA_D, k.d, len},
                        {OSSL_PKEY_PARAM_RSA_FACTOR1, k.p, half},
                        {OSSL_PKEY_PARAM_RSA_FACTOR2, k.q, half},
                        {OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp, half},
                        {OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq, half},
                        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qinv, half}};
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> numbers;
  for (const Part& part : parts) {
    if (!withPrivate && numbers.size() == 2) break;
    numbers.push_back(BN_bin2bn(part.bytes, static_cast<int>(part.len), nullptr));
    OSSL_PARAM_BLD_push_BN(bld, part.name, numbers.back());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                    params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* bn : numbers) BN_clear_free(bn);
  return PkeyPtr(key);
}

inline std::string PemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

enum class EvpOp { Encrypt, Decrypt, Sign, VerifyRecover };

// One EVP operation with the given padding (and digest for signatures).
inline Bytes Evp(EVP_PKEY* key, EvpOp op, int padding, const Bytes& in,
                 const char* digest = nullptr) {
  PctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  using Init = int (*)(EVP_PKEY_CTX*);
  using Run = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
  static const std::pair<Init, Run> kOps[] = {
      {EVP_PKEY_encrypt_init, EVP_PKEY_encrypt},
      {EVP_PKEY_decrypt_init, EVP_PKEY_decrypt},
      {EVP_PKEY_sign_init, EVP_PKEY_sign},
      {EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover}};
  const auto& run = kOps[static_cast<int>(op)];
  Bytes out(EVP_PKEY_get_size(key));
  size_t len = out.size();
  EVP_MD* md = digest ? EVP_MD_fetch(nullptr, digest, nullptr) : nullptr;
  if (run.first(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0 ||
      (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) ||
      run.second(ctx.get(), out.data(), &len, in.data(), in.size()) <= 0)
    len = 0;
  EVP_MD_free(md);
  out.resize(len);
  return out;
}

}  // namespace kvtest

#endif
