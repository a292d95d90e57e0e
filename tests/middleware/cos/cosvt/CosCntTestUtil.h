// Helpers of the container suites on the virtual token: an application of
// the test's own opened with its user PIN verified, containers and keys
// through the driver's operations, and certificates that OpenSSL issues for
// a token key (their subject key is the key the token holds), independent of
// our own encoders.
#ifndef COS_CNT_TEST_UTIL_H
#define COS_CNT_TEST_UTIL_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "CosFunList.h"
#include "CosServices.h"
#include "CosTokenFixture.h"
#include "VtKeyTestUtil.h"

namespace costoken {

using vtcos::Key;

constexpr const char* kCntApp = "CNTAPP";
constexpr const char* kCntUser = "12345678";

// The container information record as the layout puts it: name at 0, its
// length at 68, the signature key's seven words at 76, the exchange key's at
// 104 (flags, elliptic-curve flag, bits, certificate length, then the second,
// third and first key-information value).
struct CntInfo {
  std::string name;
  u32 nameLen = 0;
  u32 sign[7] = {};
  u32 exchange[7] = {};
};

inline CntInfo ParseInfo(const u8* record) {
  CntInfo info;
  info.name.assign(reinterpret_cast<const char*>(record), strnlen(reinterpret_cast<const char*>(record), 65));
  std::memcpy(&info.nameLen, record + 68, 4);
  std::memcpy(info.sign, record + 76, 28);
  std::memcpy(info.exchange, record + 104, 28);
  return info;
}

// An X.509 certificate for a public key, issued by a throwaway P-256 key.
inline vtcos::Bytes IssueCertificate(EVP_PKEY* subjectKey, const std::string& commonName) {
  Key issuer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, subjectKey);
  vtcos::Bytes out;
  if (X509_sign(cert, issuer.get(), EVP_sha256()) > 0) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
  }
  X509_free(cert);
  return out;
}

// The OpenSSL key of a public key record.
inline Key KeyOfRecord(const BlkAsymKeyTag& record) {
  if (record.u4AlgId == KV_ASYM_SM2)
    return vtcos::Sm2KeyFrom(vtcos::Cat(vtcos::Bytes(record.key.sm2.x, record.key.sm2.x + 32),
                                        vtcos::Bytes(record.key.sm2.y, record.key.sm2.y + 32)));
  return vtcos::RsaKeyFrom(
      vtcos::Bytes(record.key.rsa.n, record.key.rsa.n + record.u4KeyLen),
      vtcos::Bytes(record.key.rsa.e, record.key.rsa.e + record.key.rsa.u4ExpLen));
}

// The SM2 key record of an OpenSSL key: X, Y, and the private value when
// asked for.
inline std::unique_ptr<BlkAsymKeyTag> Sm2Record(EVP_PKEY* key, bool withPrivate) {
  auto record = std::make_unique<BlkAsymKeyTag>();
  record->u4AlgId = KV_ASYM_SM2;
  record->u4KeyLen = 32;
  const vtcos::Bytes xy = vtcos::PublicPoint(key);
  std::memcpy(record->key.sm2.x, xy.data(), 32);
  std::memcpy(record->key.sm2.y, xy.data() + 32, 32);
  if (withPrivate) {
    const vtcos::Bytes d = vtcos::KeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    std::memcpy(record->key.sm2.d, d.data(), 32);
  }
  return record;
}

// The fixture over a token fixture of the suite's choice (TokenTest, or
// PeerTest with a second process).
template <typename Base>
class CntTokenTestOf : public Base {
 protected:
  using Base::bench_;
  using Base::device_;
  using Base::Open;
  using Base::CreateApp;

  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(CreateApp(kCntApp, "87654321", kCntUser, 6));
    ctx_ = Open();
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(CosAppOpen(kSlotId, kCntApp, &index_), 0u);
    ASSERT_EQ(CosGetAppId(kSlotId, index_, &appId_), 0u);
    ASSERT_EQ(CosVerifyPin(kSlotId, index_, 1, reinterpret_cast<const u8*>(kCntUser), 8), 0u);
  }

  u32 Create(const char* name) {
    u32 id = 0;
    EXPECT_EQ(CosCntCreate(kSlotId, index_, name, &id), 0u) << name;
    return id;
  }
  CntInfo Info(u32 id) {
    u8 record[COS_CNT_INFO_SIZE] = {};
    EXPECT_EQ(CosCntGetInfo(kSlotId, index_, id, record), 0u);
    return ParseInfo(record);
  }
  Key PublicKey(u32 id, u32 keySpec) {
    BlkAsymKeyTag record{};
    EXPECT_EQ(CosCntReadPubKey(kSlotId, index_, id, keySpec, &record), 0u);
    return KeyOfRecord(record);
  }
  vtcos::Bytes ReadCert(u32 id, u32 keySpec, u32* rv) {
    u32 length = 0;
    *rv = CosCntReadCert(kSlotId, index_, id, keySpec, nullptr, &length);
    if (*rv != 0) return {};
    vtcos::Bytes cert(length);
    *rv = CosCntReadCert(kSlotId, index_, id, keySpec, cert.data(), &length);
    cert.resize(length);
    return cert;
  }
  size_t Commands() { return bench_.CommandLog(device_).size(); }
  u32 Counter10() { return ctx_->pState->au4Counter[COS_COUNTER_10]; }

  BlkCosDeviceContextTag* ctx_ = nullptr;
  u32 index_ = 0;
  u32 appId_ = 0;
};

using CntTokenTest = CntTokenTestOf<TokenTest>;

}  // namespace costoken

#endif
