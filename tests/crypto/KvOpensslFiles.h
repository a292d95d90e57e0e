// Test helper: runs the openssl command line in a private temporary directory
// and reads back the files it wrote. The directory goes with the object.
#ifndef KV_OPENSSL_FILES_H
#define KV_OPENSSL_FILES_H

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KvBer.h"
#include "KvCore.h"
#include "KvTestSupport.h"
#include "KvTypes.h"

namespace kvtest {

using Bytes = std::vector<u8>;

// Runs openssl with the arguments in a private temporary directory; names
// starting with "@" are files of this directory.
class OpensslDir : public TempDir {
 public:
  OpensslDir() : TempDir("kvder") {}

  // Returns standard output; *status gets the exit status.
  std::string Run(std::vector<std::string> args, int* status = nullptr) const {
    for (auto& a : args)
      if (!a.empty() && a[0] == '@') a = Path(a.substr(1));
    args.insert(args.begin(), "/usr/bin/openssl");
    int st = -1;
    std::string out = RunCapture(args, &st);
    if (status) *status = st;
    return out;
  }
};

inline Bytes HexBytes(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ' || hex[i] == ':') {
      ++i;
      continue;
    }
    out.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Keys and self-signed certificates of the three families the system meets,
// made by the openssl command line: <k>.pem (key), <k>.crt (certificate, DER),
// <k>.p8 (PKCS#8 DER), <k>.spki (SubjectPublicKeyInfo DER) for k in rsa, p256,
// sm2; rsa.p1 and rsa.pub1 (PKCS#1 private and public DER), p256.sec1.
inline bool MakeKeysAndCerts(const OpensslDir& dir) {
  struct Kind {
    const char* name;
    std::vector<std::string> gen;
    const char* digest;
  };
  const Kind kinds[] = {
      {"rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, "-sha256"},
      {"p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, "-sha256"},
      {"sm2", {"-algorithm", "SM2"}, "-sm3"},
  };
  int st = 0;
  for (const Kind& k : kinds) {
    const std::string n = k.name;
    std::vector<std::string> gen = {"genpkey"};
    gen.insert(gen.end(), k.gen.begin(), k.gen.end());
    gen.insert(gen.end(), {"-out", "@" + n + ".pem"});
    dir.Run(gen, &st);
    if (st != 0) return false;
    dir.Run({"req", "-x509", "-new", "-key", "@" + n + ".pem", k.digest, "-multivalue-rdn", "-subj",
             "/C=CN/L=Town/O=Org/OU=Dev+CN=Alice", "-days", "10", "-outform", "DER", "-out",
             "@" + n + ".crt"},
            &st);
    if (st != 0) return false;
    dir.Run({"pkey", "-in", "@" + n + ".pem", "-outform", "DER", "-out", "@" + n + ".p8"}, &st);
    if (st != 0) return false;
    dir.Run({"pkey", "-in", "@" + n + ".pem", "-pubout", "-outform", "DER", "-out", "@" + n + ".spki"},
            &st);
    if (st != 0) return false;
  }
  dir.Run({"rsa", "-in", "@rsa.pem", "-traditional", "-outform", "DER", "-out", "@rsa.p1"}, &st);
  if (st != 0) return false;
  dir.Run({"rsa", "-in", "@rsa.pem", "-RSAPublicKey_out", "-outform", "DER", "-out", "@rsa.pub1"}, &st);
  if (st != 0) return false;
  dir.Run({"ec", "-in", "@p256.pem", "-outform", "DER", "-out", "@p256.sec1"}, &st);
  return st == 0;
}

// Frees a tree when the test leaves.
struct TreeGuard {
  BlkBerTreeTag* node = nullptr;
  ~TreeGuard() { KvBerTreeFree(node); }
};

inline Bytes Flatten(const BlkBerTreeTag* node) {
  u32 len = 0;
  EXPECT_EQ(KvBerTreeFlat(node, nullptr, &len), KV_OK);
  Bytes out(len);
  EXPECT_EQ(KvBerTreeFlat(node, out.data(), &len), KV_OK);
  out.resize(len);
  return out;
}

// Suites that use the openssl-made keys and certificates: made once per
// suite, with the common runtime started (the curve groups live in it).
class OpensslMaterial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    KvCommonLibInit();
    dir_ = std::make_unique<OpensslDir>();
    made_ = dir_->ok() && MakeKeysAndCerts(*dir_);
  }
  static void TearDownTestSuite() {
    dir_.reset();
    KvCommonLibRelease();
  }
  static constexpr const char* kKinds[] = {"rsa", "p256", "sm2"};
  static inline std::unique_ptr<OpensslDir> dir_;
  static inline bool made_ = false;
};

}  // namespace kvtest

#endif
