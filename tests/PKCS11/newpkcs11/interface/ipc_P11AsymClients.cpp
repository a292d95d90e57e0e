// Key pairs, SM2 and key management through the library as outside clients
// load it, in processes of their own on the virtual token: pkcs11-tool's
// self-test, the OpenSSL pkcs11 engine making a certificate, and a PyKCS11
// client whose results the openssl command line checks (SM2 signatures and
// ciphertexts, wrapped keys, keys enciphered by openssl).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KvProfile.h"
#include "P11ClientFixture.h"
#include "P11EnvelopeTestUtil.h"
#include "SkfClientPeer.h"
#include "SkfTestBlobs.h"
#include "VtKeyTestUtil.h"

namespace {

using namespace p11clients;
using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::Hex;

// The interface's vendor numbers as the library announces them.
const std::string kSm3Sm2 = "0x10004", kSm2Sign = "0x10002", kSm2Encrypt = "0x10001",
                  kSm2Encrypt2 = "0x10003", kSm2X = "0x10002", kSm2Y = "0x10003";
constexpr unsigned long kCkaId = 0x102, kCkaModulus = 0x120, kCkaLabel = 0x3;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string TextHex(const std::string& text) {
  return Hex(Bytes(text.begin(), text.end()));
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The PyKCS11 client serving one command per line.
class PyClient : public LineClient {
 public:
  PyClient() : LineClient({KV_P11_ASYM_CLIENT_SCRIPT, KV_P11_MODULE_PATH}, kPython) {}
};

// A public key in a PEM file for the openssl command line (a
// SubjectPublicKeyInfo; for SM2 one of the SM2 curve); empty on failure.
std::string PublicPem(EVP_PKEY* key, const kvtest::TempDir& dir, const std::string& name) {
  unsigned char* der = nullptr;
  const int n = key ? i2d_PUBKEY(key, &der) : 0;
  if (n <= 0) return "";
  const std::string path = dir.Write(name + ".der", Bytes(der, der + n));
  OPENSSL_free(der);
  const std::string pem = dir.Path(name + ".pem");
  std::string out;
  return kvtest::Openssl({"pkey", "-pubin", "-inform", "DER", "-in", path, "-out", pem}, &out)
             ? pem
             : "";
}

class P11AsymClients : public P11ClientTest {
 protected:
  void SetUp() override {
    P11ClientTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(files_.ok());
  }
  // The public key of that key spec (2 unless named) in the container of
  // that name (none: null).
  kvtest::PkeyPtr ContainerKey(const std::string& name, u32 keySpec = 2) {
    u32 cnt = 0;
    BlkAsymKeyTag key{};
    if (SlotCntFind(handle_, name.c_str(), &cnt) != 0 ||
        SlotCntReadPubKey2(cnt, keySpec, &key) != 0)
      return nullptr;
    return kvtest::PkeyOf(key, false);
  }
  std::string Openssl(const std::vector<std::string>& args) {
    std::string out;
    EXPECT_TRUE(kvtest::Openssl(args, &out)) << out;
    return out;
  }
  // A 2048-bit RSA signature pair that pkcs11-tool generates in key spec 2
  // of the container of that label.
  void ToolSignPair(const std::string& label) {
    int status = -1;
    const std::string out = UserTool({"--keypairgen", "--key-type", "rsa:2048", "--label", label,
                                      "--id", TextHex(label + "#1"), "--usage-sign"},
                                     &status);
    ASSERT_EQ(status, 0) << out;
  }
  // The public key of openssl's PEM output (none: null, with a failure).
  static kvtest::PkeyPtr PemPublicKey(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    kvtest::PkeyPtr key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    EXPECT_TRUE(key) << pem;
    return key;
  }
  // A configuration file that names the OpenSSL pkcs11 engine with the
  // library; set as OPENSSL_CONF for the openssl processes that follow.
  void UseEngine() {
    // The engines' folder as this openssl names it.
    const std::string out = Openssl({"version", "-e"});
    const size_t open = out.find('"'), close = out.rfind('"');
    ASSERT_TRUE(open != std::string::npos && close > open) << out;
    const std::string engines = out.substr(open + 1, close - open - 1);
    const std::string conf = files_.Write(
        "openssl.cnf", "openssl_conf = openssl_init\n"
                       "[openssl_init]\nengines = engine_section\n"
                       "[engine_section]\npkcs11 = pkcs11_section\n"
                       "[pkcs11_section]\nengine_id = pkcs11\n"
                       "dynamic_path = " + engines + "/pkcs11.so\n"
                       "MODULE_PATH = " KV_P11_MODULE_PATH "\ninit = 0\n");
    SetChildEnv("OPENSSL_CONF", conf);
  }
  // Another process makes the key of key spec 2 of the named container
  // again in place through SKF as the user: SKF_OpenContainer, then
  // SKF_GenRSAKeyPair ("genrsa", param the bits) or SKF_GenECCKeyPair
  // ("genecc", param the algorithm). The public key that SKF answered, null
  // when it failed.
  kvtest::PkeyPtr MadeAgainThroughSkf(const std::string& container, const std::string& gen,
                                      const std::string& param) {
    skftest::ClientBase skf;
    bool failed = false;
    const std::string cnt = SkfOpenContainer(skf, container, &failed);
    if (failed) return nullptr;
    const Bytes blob = FromHex(SkfOk(skf, gen + " " + cnt + " " + param, &failed));
    if (failed) return nullptr;
    if (gen == "genrsa") {
      return blob.size() == sizeof(skftest::RSAPUBLICKEYBLOB) ? skftest::RsaPublicKeyOf(blob.data())
                                                               : nullptr;
    }
    return blob.size() == sizeof(skftest::ECCPUBLICKEYBLOB) ? skftest::EccPublicKeyOf(blob.data())
                                                             : nullptr;
  }

  // The second word of an SKF client's answer that must begin with "0"
  // (else a failure, and *failed is set).
  static std::string SkfOk(skftest::ClientBase& skf, const std::string& line, bool* failed) {
    const std::vector<std::string> w = skftest::Words(skf.Ask(line));
    const bool done = !w.empty() && w[0] == "0";
    EXPECT_TRUE(done) << line;
    *failed = *failed || !done;
    return w.size() > 1 ? w[1] : std::string();
  }
  // The named container opened through SKF as the user (open: "ccreate"
  // creates it): its handle.
  static std::string SkfOpenContainer(skftest::ClientBase& skf, const std::string& container,
                                      bool* failed, const std::string& open = "copen") {
    const std::vector<std::string> names = skftest::Words(skf.Ask("enum 1"));
    if (names.size() < 3) {
      ADD_FAILURE() << "SKF lists no token";
      *failed = true;
      return "";
    }
    const std::string dev = SkfOk(skf, "connect " + names[2].substr(0, 15), failed);
    const std::string app =
        SkfOk(skf, "appopen " + dev + " " + slottest::Profile().szDefaultAppName, failed);
    SkfOk(skf, "verify " + app + " 1 " + kUser, failed);
    return SkfOk(skf, open + " " + app + " " + container, failed);
  }
  // Whether another process signs through SKF (SKF_RSASignData) with the
  // RSA key of key spec 2 of the named container.
  bool SkfSigns(const std::string& container) {
    skftest::ClientBase skf;
    bool failed = false;
    const std::string cnt = SkfOpenContainer(skf, container, &failed);
    if (failed) return false;
    const std::vector<std::string> w =
        skftest::Words(skf.Ask("rsasign " + cnt + " " + Hex(Bytes(35, 0x5C))));
    return w.size() == 2 && w[0] == "0" && !w[1].empty();
  }
  // The kinds ("Private Key", "Public Key", "Certificate", "Data") of the
  // objects with that label that a new pkcs11-tool process lists.
  std::set<std::string> ToolListed(const std::string& label) {
    int status = -1;
    const std::string out = UserTool({"--list-objects"}, &status);
    EXPECT_EQ(status, 0) << out;
    std::set<std::string> kinds;
    std::istringstream lines(out);
    std::string kind;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != ' ') {
        kind = line.substr(0, line.find(" Object"));
      } else if (line.find("label:") != std::string::npos &&
                 line.substr(line.find_last_of(' ') + 1) == label) {
        kinds.insert(kind);
      }
    }
    return kinds;
  }
  // Signs the file in a new pkcs11-tool process (CKM_SHA256_RSA_PKCS) with
  // the private key of that key spec (2 unless named) of the container of
  // that name, which the tool finds by its CKA_ID ("<name>#1" for key spec
  // 2, "<name>#2" for key spec 1): the signature's file, empty on failure.
  // The tool's --sign takes the first private key of a search by CKA_ID
  // alone, or by the class alone when it has no --id: its --label names no
  // key to sign with.
  std::string ToolSign(const std::string& name, const std::string& in, u32 keySpec = 2) {
    const std::string sig = files_.Path(name + ".sig");
    const std::string id = TextHex(name + (keySpec == 2 ? "#1" : "#2"));
    int status = -1;
    const std::string out = UserTool({"--sign", "--mechanism", "SHA256-RSA-PKCS", "--id", id,
                                      "--input-file", in, "--output-file", sig},
                                     &status, true);
    EXPECT_EQ(status, 0) << out;
    return status == 0 ? sig : "";
  }
  // Whether openssl verifies the SHA-256 RSA signature of the file under the
  // public key in the PEM file.
  bool OpensslVerifies(const std::string& pem, const std::string& sig, const std::string& in) {
    std::string out;
    return kvtest::Openssl({"dgst", "-sha256", "-verify", pem, "-signature", sig, in}, &out) &&
           Has(out, "Verified OK");
  }
  // The token unplugged and plugged in again (it keeps what it holds).
  void PlugAgain() {
    ASSERT_EQ(bench_.Unplug(device_), 0);
    ASSERT_EQ(bench_.Replug(device_), 0);
  }
  // The container's public key in a PEM file for the openssl command line.
  std::string ContainerPem(const std::string& name) {
    const kvtest::PkeyPtr key = ContainerKey(name);
    EXPECT_TRUE(key) << name;
    return key ? PublicPem(key.get(), files_, name) : "";
  }

  kvtest::TempDir files_{"p11asym"};
};

// pkcs11-tool's self-test with a login, over a pair it generated: random
// numbers, digests, every signature, verification and decryption row pass.
// Its one error is the multi-part signing it tries with the key's first
// mechanism, a raw RSA one: CKM_RSA_X_509 and CKM_RSA_PKCS are single-part
// mechanisms here and refuse C_SignUpdate with CKR_MECHANISM_INVALID (the
// tool only skips that try for CKR_FUNCTION_NOT_SUPPORTED).
TEST_F(P11AsymClients, ToolSelfTestFailsOnlyOnMultiPartRawRsaSigning) {
  int status = -1;
  std::string out = UserTool({"--keypairgen", "--key-type", "rsa:2048", "--label", "T", "--id",
                              TextHex("T#1"), "--usage-sign", "--usage-decrypt"},
                             &status);
  ASSERT_EQ(status, 0) << out;
  // The tool's messages on both of its outputs, in one.
  const std::vector<std::string> test = {
      "/usr/bin/pkcs11-tool", "--module", KV_P11_MODULE_PATH, "--test", "--login", "--pin", kUser};
  std::vector<std::string> argv = {kPython, "-c",
                                   "import subprocess, sys\n"
                                   "r = subprocess.run(sys.argv[1:], stderr=subprocess.STDOUT)\n"
                                   "sys.exit(r.returncode)\n"};
  argv.insert(argv.end(), test.begin(), test.end());
  out = kvtest::RunCapture(argv, &status);
  EXPECT_EQ(status, 0) << out;
  for (const char* row :
       {"C_SeedRandom() and C_GenerateRandom():\n  seems to be OK\n",
        "all 4 digest functions seem to work\n  MD5: OK\n  SHA-1: OK\n  SHA256: OK\n",
        "testing signature mechanisms:\n    RSA-X-509: OK\n    RSA-PKCS: OK\n"
        "    SHA1-RSA-PKCS: OK\n    MD5-RSA-PKCS: OK\n    SHA256-RSA-PKCS: OK\n",
        "Verify (currently only for RSA)\n  testing key 0 (T)\n    RSA-X-509: OK\n"
        "    RSA-PKCS: OK\n    SHA1-RSA-PKCS: OK\n    MD5-RSA-PKCS: OK\n",
        "Decryption (currently only for RSA)\n  testing key 0 (T)\n    RSA-PKCS: OK\n"
        "    RSA-X-509: OK\n"})
    EXPECT_TRUE(Has(out, row)) << row << "\n" << out;
  // The only failure, and the count the tool closes with.
  std::istringstream lines(out);
  std::vector<std::string> failures;
  for (std::string line; std::getline(lines, line);)
    if (Has(line, "ERR") || Has(line, "FAIL") || Has(line, "rror")) failures.push_back(line);
  const std::vector<std::string> expected = {
      "  ERR: C_SignUpdate failed: CKR_MECHANISM_INVALID (0x70)", "1 errors"};
  EXPECT_EQ(failures, expected) << out;
}

// The OpenSSL pkcs11 engine, with the library named in a configuration
// file of the test's own, signs a self-signed certificate with a pair that
// pkcs11-tool generated on the token: openssl verifies it with the
// certificate as its own CA, and its public key is the container's.
TEST_F(P11AsymClients, EngineCertificateVerifiesWithOpenssl) {
  ASSERT_NO_FATAL_FAILURE(ToolSignPair("E"));
  const std::string cert = files_.Path("cert.pem");
  ASSERT_NO_FATAL_FAILURE(UseEngine());
  bench_.CommandLog(device_, true);
  std::string out =
      Openssl({"req", "-x509", "-new", "-engine", "pkcs11", "-keyform", "engine", "-key",
               "pkcs11:object=E;type=private;pin-value=" + kUser, "-subj", "/CN=E token",
               "-days", "2", "-sha256", "-out", cert});
  SetChildEnv("OPENSSL_CONF", "");
  int signatures = 0;
  for (const auto& c : bench_.CommandLogWithData(device_, true))
    if (c.cla == 0x80 && c.ins == 0x58 && c.sw == 0x9000) ++signatures;
  EXPECT_EQ(signatures, 1) << "the token signed the certificate";
  out = Openssl({"verify", "-CAfile", cert, cert});
  EXPECT_EQ(out, cert + ": OK\n");
  // The certificate carries the container's key.
  kvtest::PkeyPtr inCert = PemPublicKey(Openssl({"x509", "-in", cert, "-noout", "-pubkey"}));
  ASSERT_TRUE(inCert);
  kvtest::PkeyPtr inContainer = ContainerKey("E");
  ASSERT_TRUE(inContainer);
  EXPECT_EQ(EVP_PKEY_eq(inCert.get(), inContainer.get()), 1);
}

// A pair that pkcs11-tool generated, made again in place through SKF by
// another process: a request that the OpenSSL pkcs11 engine then makes
// with the private key object carries the new key, whose signature it
// holds, and `openssl req -verify` accepts it.
TEST_F(P11AsymClients, EngineRequestAfterSkfMadeTheKeyAgainVerifies) {
  ASSERT_NO_FATAL_FAILURE(ToolSignPair("R"));
  const kvtest::PkeyPtr madeAgain = MadeAgainThroughSkf("R", "genrsa", "2048");
  ASSERT_TRUE(madeAgain);
  const std::string request = files_.Path("req.pem");
  ASSERT_NO_FATAL_FAILURE(UseEngine());
  Openssl({"req", "-new", "-engine", "pkcs11", "-keyform", "engine", "-key",
           "pkcs11:object=R;type=private;pin-value=" + kUser, "-subj", "/CN=R token", "-sha256",
           "-out", request});
  SetChildEnv("OPENSSL_CONF", "");
  // openssl exits 0 whether the self-signature verifies or not: its message
  // (on its error output) tells.
  int status = -1;
  const std::string verified = kvtest::RunCapture(
      {"/usr/bin/openssl", "req", "-verify", "-noout", "-in", request}, &status, true);
  EXPECT_EQ(status, 0) << verified;
  EXPECT_TRUE(Has(verified, "self-signature verify OK")) << verified;
  kvtest::PkeyPtr inRequest = PemPublicKey(Openssl({"req", "-in", request, "-noout", "-pubkey"}));
  ASSERT_TRUE(inRequest);
  EXPECT_EQ(EVP_PKEY_eq(inRequest.get(), madeAgain.get()), 1);
}

// The suites of one PyKCS11 client logged in as the user.
class P11UserClient : public P11AsymClients {
 protected:
  void SetUp() override {
    P11AsymClients::SetUp();
    if (HasFatalFailure()) return;
    client_ = std::make_unique<PyClient>();
    ASSERT_EQ(Ask("login " + kUser), "0");
  }
  void TearDown() override {
    client_.reset();
    P11AsymClients::TearDown();
  }
  std::string Ask(const std::string& line) { return client_->Ask(line); }
  // A new 1024-bit RSA pair with that label ("<label>#1" its ID) and its
  // public key in a PEM file for the openssl command line.
  void RsaPair(const std::string& label, std::vector<std::string>* pair, std::string* pem) {
    *pair = Words(Ask("pair rsa " + label + " " + label + "#1"));
    ASSERT_EQ(pair->size(), 2u);
    const Bytes modulus = FromHex(Ask("attr " + (*pair)[0] + " " + std::to_string(kCkaModulus)));
    const Bytes exponent = FromHex(Ask("attr " + (*pair)[0] + " 0x122"));
    ASSERT_EQ(modulus.size(), 128u);
    *pem = PublicPem(vtcos::RsaKeyFrom(modulus, exponent).get(), files_, label);
    ASSERT_FALSE(pem->empty());
  }

  std::unique_ptr<PyClient> client_;
};

// A pair PyKCS11 generates with a label and no CKA_ID in either template
// carries "<label>#1" and lands in key spec 2 of the container so named;
// without a label the generated label names the container.
TEST_F(P11UserClient, PythonPairWithoutIdLandsInItsLabelsContainer) {
  PyClient& c = *client_;
  for (const std::string label : {"PyNoId", "-"}) {
    SCOPED_TRACE(label);
    const std::vector<std::string> pair = Words(c.Ask("pair rsa " + label + " -"));
    ASSERT_EQ(pair.size(), 2u);
    const Bytes labelBytes = FromHex(c.Ask("attr " + pair[1] + " " + std::to_string(kCkaLabel)));
    const std::string given(labelBytes.begin(), labelBytes.end());
    if (label != "-") {
      EXPECT_EQ(given, label);
    }
    EXPECT_GT(given.size(), 0u);
    const std::string id = TextHex(given + "#1");
    EXPECT_EQ(c.Ask("attr " + pair[0] + " " + std::to_string(kCkaId)), id);
    EXPECT_EQ(c.Ask("attr " + pair[1] + " " + std::to_string(kCkaId)), id);
    EXPECT_EQ(c.Ask("find " + id), "2:" + pair[0] + " 3:" + pair[1]);
    // The container of the label holds the pair's public key in key spec 2.
    kvtest::PkeyPtr inContainer = ContainerKey(given);
    ASSERT_TRUE(inContainer) << given;
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(inContainer.get(), "n", &n), 1);
    Bytes modulus(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());
    BN_free(n);
    EXPECT_EQ(c.Ask("attr " + pair[0] + " " + std::to_string(kCkaModulus)), Hex(modulus));
  }
}

// CKM_RSA_X_509 decryption gives the whole block back: blocks that openssl
// enciphered without padding (a random one, and three bytes after 125 zero
// bytes, which all come back), and a PKCS#1 block with its padding in place;
// CKM_RSA_PKCS removes the padding.
TEST_F(P11UserClient, RsaX509DecryptionGivesTheWholeBlock) {
  PyClient& c = *client_;
  std::vector<std::string> pair;
  std::string pem;
  ASSERT_NO_FATAL_FAILURE(RsaPair("X", &pair, &pem));
  Bytes random = vtcos::Pattern(128, 7), three(128, 0);
  random[0] = 0;
  three[125] = 7;
  three[126] = 8;
  three[127] = 9;
  for (const Bytes& block : {random, three}) {
    Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pem, "-pkeyopt", "rsa_padding_mode:none",
             "-in", files_.Write("raw.bin", block), "-out", files_.Path("raw.enc")});
    const std::string rawCipher = Hex(kvtest::ReadFile(files_.Path("raw.enc")));
    EXPECT_EQ(c.Ask("decrypt 0x3 - " + pair[1] + " " + rawCipher), Hex(block));
  }
  const std::string text = "a text padded by openssl";
  Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pem, "-in", files_.Write("text.bin", text),
           "-out", files_.Path("text.enc")});
  const std::string textCipher = Hex(kvtest::ReadFile(files_.Path("text.enc")));
  EXPECT_EQ(c.Ask("decrypt 0x1 - " + pair[1] + " " + textCipher), TextHex(text));
  const Bytes whole = FromHex(c.Ask("decrypt 0x3 - " + pair[1] + " " + textCipher));
  ASSERT_EQ(whole.size(), 128u);
  EXPECT_EQ(whole[0], 0);
  EXPECT_EQ(whole[1], 2) << "the PKCS#1 type-2 block itself";
  EXPECT_EQ(std::string(whole.end() - text.size(), whole.end()), text);
}

// A private key that pkcs11-tool deleted stays gone for every new process,
// and after the token is plugged in again: none lists it, a second deletion
// finds nothing and SKF no longer signs with the container's key, while the
// public key object stays and verifies what the key signed before.
TEST_F(P11AsymClients, ToolDeletedPrivateKeyStaysGoneAndItsPublicKeyVerifies) {
  ASSERT_NO_FATAL_FAILURE(ToolSignPair("dp"));
  const std::string in = files_.Write("dp.txt", "signed before the private key went");
  const std::string sig = ToolSign("dp", in);
  ASSERT_FALSE(sig.empty());
  const std::string pem = ContainerPem("dp");
  ASSERT_FALSE(pem.empty());
  EXPECT_TRUE(OpensslVerifies(pem, sig, in));
  EXPECT_TRUE(SkfSigns("dp"));
  int status = -1;
  std::string out = UserTool({"--delete-object", "--type", "privkey", "--label", "dp"}, &status);
  ASSERT_EQ(status, 0) << out;
  for (const bool replugged : {false, true}) {
    SCOPED_TRACE(replugged ? "plugged in again" : "new processes");
    if (replugged) {
      ASSERT_NO_FATAL_FAILURE(PlugAgain());
    }
    EXPECT_EQ(ToolListed("dp"), std::set<std::string>{"Public Key"});
    EXPECT_FALSE(SkfSigns("dp"));
    out = UserTool({"--delete-object", "--type", "privkey", "--label", "dp"}, &status, true);
    EXPECT_NE(status, 0) << out;
    out = UserTool({"--verify", "--mechanism", "SHA256-RSA-PKCS", "--label", "dp", "--input-file",
                    in, "--signature-file", sig},
                   &status, true);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(Has(out, "Signature is valid")) << out;
  }
}

// Beside other containers, each container's private key is the one found
// for it and the one that signs: pkcs11-tool signs with the key of the
// CKA_ID it is given, and a PyKCS11 search by CKA_LABEL finds the label's
// one private key, whose signature openssl verifies under that container's
// public key and under no other's. The containers: a pair pkcs11-tool made
// first (the first private key that a search by the class alone finds),
// one in key spec 1 (its ID "<label>#2"), one made through SKF, and a pair
// whose public key object pkcs11-tool destroyed (its attribute object then
// holds the mark of a destroyed half, and the label finds no public key).
TEST_F(P11AsymClients, EachContainersPrivateKeyIsFoundAndSignsBesideOthers) {
  struct Row {
    std::string name;
    u32 keySpec;
    bool publicObject;  // a public key object stays
  };
  const std::vector<Row> rows = {
      {"first", 2, true}, {"spec1", 1, true}, {"skf", 2, true}, {"halved", 2, false}};
  int status = -1;
  std::string out = UserTool(
      {"--keypairgen", "--key-type", "rsa:2048", "--label", "first", "--usage-sign"}, &status);
  ASSERT_EQ(status, 0) << out;
  out = UserTool({"--keypairgen", "--key-type", "rsa:2048", "--label", "spec1", "--id",
                  TextHex("spec1#2"), "--usage-sign"},
                 &status);
  ASSERT_EQ(status, 0) << out;
  {
    skftest::ClientBase skf;
    bool failed = false;
    const std::string cnt = SkfOpenContainer(skf, "skf", &failed, "ccreate");
    ASSERT_FALSE(failed);
    SkfOk(skf, "genrsa " + cnt + " 2048", &failed);
    ASSERT_FALSE(failed);
  }
  ASSERT_NO_FATAL_FAILURE(ToolSignPair("halved"));
  out = UserTool({"--delete-object", "--type", "pubkey", "--label", "halved"}, &status);
  ASSERT_EQ(status, 0) << out;
  std::map<std::string, std::string> pems;
  for (const Row& row : rows) {
    const kvtest::PkeyPtr key = ContainerKey(row.name, row.keySpec);
    ASSERT_TRUE(key) << row.name;
    pems[row.name] = PublicPem(key.get(), files_, row.name);
    ASSERT_FALSE(pems[row.name].empty()) << row.name;
  }
  const std::string message = "signed beside other containers";
  const std::string in = files_.Write("message.txt", message);
  PyClient py;
  ASSERT_EQ(py.Ask("login " + kUser), "0");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // "class:handle" of each object with the label, in order: the public
    // key (class 2) where it stays, then one private key (class 3).
    const std::vector<std::string> found = Words(py.Ask("match 3 " + TextHex(row.name)));
    ASSERT_EQ(found.size(), row.publicObject ? 2u : 1u);
    if (row.publicObject) {
      EXPECT_EQ(found.front().substr(0, 2), "2:");
    }
    const std::string privateKey = found.back();
    ASSERT_EQ(privateKey.substr(0, 2), "3:");
    const std::string bySearch = files_.Write(
        row.name + ".py.sig",
        FromHex(py.Ask("sign 0x40 " + privateKey.substr(2) + " " + TextHex(message))));
    const std::string byTool = ToolSign(row.name, in, row.keySpec);
    ASSERT_FALSE(byTool.empty());
    for (const Row& other : rows) {
      const bool own = other.name == row.name;
      EXPECT_EQ(OpensslVerifies(pems[other.name], bySearch, in), own) << other.name;
      EXPECT_EQ(OpensslVerifies(pems[other.name], byTool, in), own) << other.name;
    }
  }
}

// A signature that does not verify answers CKR_SIGNATURE_INVALID on every
// road: hash-then-sign mechanisms in one call and in updates with a final,
// CKM_RSA_PKCS and CKM_RSA_X_509 in one call; a changed signature (openssl
// refuses it too) and the signature of other data alike.
TEST_F(P11UserClient, WrongRsaSignaturesAnswerSignatureInvalid) {
  PyClient& c = *client_;
  std::vector<std::string> pair;
  std::string pem;
  ASSERT_NO_FATAL_FAILURE(RsaPair("V", &pair, &pem));
  const std::string message = "a message signed with RSA by the token";
  const std::string data = TextHex(message), other = TextHex(message + ".");
  const std::string split = TextHex(message.substr(0, 9)) + "," + TextHex(message.substr(9));
  Bytes block = vtcos::Pattern(128, 5), otherBlock = vtcos::Pattern(128, 6);
  block[0] = otherBlock[0] = 0;  // below the modulus
  struct Road {
    std::string mech;
    std::vector<std::string> forms;  // the data in one part, or in several
    std::string data;
    std::string other;
  };
  const Road roads[] = {{"0x40", {data, split}, data, other},
                        {"0x6", {data, split}, data, other},
                        {"0x1", {data}, data, other},
                        {"0x3", {Hex(block)}, Hex(block), Hex(otherBlock)}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.mech);
    const std::string sig = c.Ask("sign " + road.mech + " " + pair[1] + " " + road.data);
    ASSERT_EQ(sig.size(), 256u) << sig;
    Bytes changed = FromHex(sig);
    changed[64] ^= 0x10;
    if (road.mech == "0x40") {
      const std::string in = files_.Write("m.bin", message);
      std::string out;
      EXPECT_TRUE(kvtest::Openssl({"dgst", "-sha256", "-verify", pem, "-signature",
                                   files_.Write("m.sig", FromHex(sig)), in},
                                  &out))
          << out;
      EXPECT_FALSE(kvtest::Openssl({"dgst", "-sha256", "-verify", pem, "-signature",
                                    files_.Write("m.sig", changed), in},
                                   &out))
          << out;
    }
    for (const std::string& form : road.forms) {
      const std::string head = "verify " + road.mech + " " + pair[0] + " " + form + " ";
      EXPECT_EQ(c.Ask(head + sig), "0") << form;
      EXPECT_EQ(c.Ask(head + Hex(changed)), "error 0xc0") << form;
    }
    EXPECT_EQ(c.Ask("verify " + road.mech + " " + pair[0] + " " + road.other + " " + sig),
              "error 0xc0");
  }
}

class P11Sm2Clients : public P11UserClient {
 protected:
  void SetUp() override {
    P11UserClient::SetUp();
    if (HasFatalFailure()) return;
    const std::vector<std::string> pair = Words(Ask("pair sm2 S -"));
    ASSERT_EQ(pair.size(), 2u);
    pub_ = pair[0];
    priv_ = pair[1];
    const Bytes x = FromHex(Ask("attr " + pub_ + " " + kSm2X));
    const Bytes y = FromHex(Ask("attr " + pub_ + " " + kSm2Y));
    ASSERT_EQ(x.size(), 32u);
    ASSERT_EQ(y.size(), 32u);
    xy_ = vtcos::Cat(x, y);
    pem_ = PublicPem(vtcos::Sm2KeyFrom(xy_).get(), files_, "sm2");
    ASSERT_FALSE(pem_.empty());
  }
  // openssl's verification of an SM2 signature (DER) over the message, with
  // SM3 and the default identity.
  bool OpensslVerifies(const std::string& message, const std::string& sigHex) {
    const std::string in = files_.Write("msg.bin", message);
    const std::string sig = files_.Write("msg.sig", FromHex(sigHex));
    std::string out;
    return kvtest::Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pem_, "-digest", "sm3",
                            "-rawin", "-pkeyopt", "distid:1234567812345678", "-in", in,
                            "-sigfile", sig},
                           &out) &&
           Has(out, "Signature Verified Successfully");
  }
  // OpenSSL's SM2 ciphertext of the text in the token's order: the point C1
  // as X || Y (64 bytes, the token's own ciphertexts carry no 04 before it),
  // then C3, then C2.
  Bytes OpensslCiphertext(const std::string& text) {
    const std::string in = files_.Write("plain.bin", text), der = files_.Path("cipher.der");
    std::string out;
    EXPECT_TRUE(kvtest::Openssl(
        {"pkeyutl", "-encrypt", "-pubin", "-inkey", pem_, "-in", in, "-out", der}, &out))
        << out;
    return kvtest::Sm2DerToRaw(kvtest::ReadFile(der));
  }

  // The status words of the token's 80 33 commands (here: private-key
  // decryptions) since the log was last read; the log is cleared.
  std::vector<uint16_t> DecryptAnswers() {
    std::vector<uint16_t> out;
    for (const auto& c : bench_.CommandLog(device_, true))
      if (c.cla == 0x80 && c.ins == 0x33) out.push_back(c.sw);
    return out;
  }

  std::string pub_, priv_, pem_;
  Bytes xy_;
};

TEST_F(P11Sm2Clients, Sm3Sm2SignaturesVerifyWithOpenssl) {
  EXPECT_EQ(Hex(FromHex(Ask("attr " + pub_ + " " + std::to_string(kCkaId)))), TextHex("S#1"));
  const std::string message = "a message signed with SM3 and SM2 by the token";
  const std::string oneShot = Ask("sign " + kSm3Sm2 + " " + priv_ + " " + TextHex(message));
  const std::string twoPart = Ask("sign " + kSm3Sm2 + " " + priv_ + " " +
                                  TextHex(message.substr(0, 5)) + "," +
                                  TextHex(message.substr(5)));
  for (const std::string& sig : {oneShot, twoPart}) {
    ASSERT_EQ(sig.rfind("30", 0), 0u) << sig;
    EXPECT_LE(sig.size(), 144u) << "at most 72 bytes of DER";
    EXPECT_TRUE(OpensslVerifies(message, sig)) << sig;
    EXPECT_FALSE(OpensslVerifies(message + ".", sig)) << sig;
    EXPECT_EQ(Ask("verify " + kSm3Sm2 + " " + pub_ + " " + TextHex(message) + " " + sig), "0");
  }
  EXPECT_NE(oneShot, twoPart) << "SM2 signatures are randomised";
}

// CKM_SM2_SIGN signs the 32-byte SM3 value of Z and the message that the
// caller computed: openssl verifies it over the message; 31 and 33 bytes are
// refused with CKR_DATA_INVALID.
TEST_F(P11Sm2Clients, Sm2SignTakesThirtyTwoBytes) {
  const std::string message = "abc";
  const Bytes e = vtcos::Sm2Hash(xy_, Bytes(message.begin(), message.end()));
  ASSERT_EQ(e.size(), 32u);
  const std::string sig = Ask("sign " + kSm2Sign + " " + priv_ + " " + Hex(e));
  EXPECT_TRUE(OpensslVerifies(message, sig)) << sig;
  EXPECT_EQ(Ask("verify " + kSm2Sign + " " + pub_ + " " + Hex(e) + " " + sig), "0");
  EXPECT_EQ(Ask("sign " + kSm2Sign + " " + priv_ + " " + Hex(Bytes(e.begin(), e.end() - 1))),
            "error 0x20");
  EXPECT_EQ(Ask("sign " + kSm2Sign + " " + priv_ + " " + Hex(vtcos::Cat(e, Bytes{1}))),
            "error 0x20");
}

// An SM2 signature that does not verify answers CKR_SIGNATURE_INVALID in
// one call and in updates with a final: a changed signature (openssl refuses
// it too), the signature of other data, and bytes that are no DER signature;
// CKM_SM2_SIGN alike over a digest the signature was not made for.
TEST_F(P11Sm2Clients, WrongSignaturesAnswerSignatureInvalid) {
  const std::string message = "a message signed with SM3 and SM2 by the token";
  const std::string data = TextHex(message), other = TextHex(message + ".");
  const std::string split = TextHex(message.substr(0, 7)) + "," + TextHex(message.substr(7));
  const std::string sig = Ask("sign " + kSm3Sm2 + " " + priv_ + " " + data);
  Bytes changed = FromHex(sig);
  ASSERT_GT(changed.size(), 8u) << sig;
  changed.back() ^= 0x01;
  EXPECT_TRUE(OpensslVerifies(message, sig)) << sig;
  EXPECT_FALSE(OpensslVerifies(message, Hex(changed)));
  const std::string notDer = Hex(vtcos::Pattern(64, 3));
  for (const std::string& form : {data, split}) {
    const std::string head = "verify " + kSm3Sm2 + " " + pub_ + " " + form + " ";
    EXPECT_EQ(Ask(head + sig), "0") << form;
    EXPECT_EQ(Ask(head + Hex(changed)), "error 0xc0") << form;
    EXPECT_EQ(Ask(head + notDer), "error 0xc0") << form;
  }
  EXPECT_EQ(Ask("verify " + kSm3Sm2 + " " + pub_ + " " + other + " " + sig), "error 0xc0");
  const Bytes e = vtcos::Sm2Hash(xy_, Bytes(message.begin(), message.end()));
  const std::string raw = Ask("sign " + kSm2Sign + " " + priv_ + " " + Hex(e));
  EXPECT_EQ(Ask("verify " + kSm2Sign + " " + pub_ + " " + Hex(e) + " " + raw), "0");
  Bytes otherDigest = e;
  otherDigest[0] ^= 0x80;
  EXPECT_EQ(Ask("verify " + kSm2Sign + " " + pub_ + " " + Hex(otherDigest) + " " + raw),
            "error 0xc0");
}

// OpenSSL's ciphertext as x1 || y1 || C3 || C2 is what the token takes: its
// one private-key decryption command is accepted. The same ciphertext as
// x1 || y1 || C2 || C3 is refused there and decrypts only at the second try,
// in the other order.
TEST_F(P11Sm2Clients, OpensslCiphertextDecryptsInTheTokensOrder) {
  for (const std::string& mech : {kSm2Encrypt, kSm2Encrypt2}) {
    SCOPED_TRACE(mech);
    const std::string text = "enciphered by openssl for " + mech;
    const Bytes cipher = OpensslCiphertext(text);
    ASSERT_EQ(cipher.size(), text.size() + 96);
    bench_.CommandLog(device_, true);
    EXPECT_EQ(Ask("decrypt " + mech + " - " + priv_ + " " + Hex(cipher)), TextHex(text));
    EXPECT_EQ(DecryptAnswers(), std::vector<uint16_t>{0x9000});
    const Bytes c2c3 = kvtest::Concat({Bytes(cipher.begin(), cipher.begin() + 64),
                                       Bytes(cipher.begin() + 96, cipher.end()),
                                       Bytes(cipher.begin() + 64, cipher.begin() + 96)});
    EXPECT_EQ(Ask("decrypt " + mech + " - " + priv_ + " " + Hex(c2c3)), TextHex(text));
    const std::vector<uint16_t> answers = DecryptAnswers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[0], 0x9000);
    EXPECT_EQ(answers[1], 0x9000);
  }
}

// Multi-part SM2 encryption and decryption give the one-shot result for any
// split of the data: every update answers no bytes, the final the whole
// cipher text (which OpenSSL's ciphertexts and the one-shot decryption
// read back) or the whole text. Every row runs with a NULL-output length
// query before each call.
TEST_F(P11Sm2Clients, AnySplitOfUpdatesGivesTheOneShotResult) {
  const Bytes data = vtcos::Pattern(300, 4);
  const std::string hex = Hex(data);
  const std::vector<std::string> encryption = {"100",   "30,34",   "64",      "1,63",
                                               "100,100", "64,1", "100,100,100", "7,1,192"};
  for (const std::string& sizes : encryption) {
    SCOPED_TRACE("encrypt " + sizes);
    size_t total = 0, parts = 0;
    std::istringstream in(sizes);
    for (std::string n; std::getline(in, n, ',');) {
      total += std::stoul(n);
      ++parts;
    }
    const std::vector<std::string> got =
        Words(Ask("stream enc " + kSm2Encrypt + " " + pub_ + " " + hex + " " + sizes));
    ASSERT_EQ(got.size(), 2u);
    std::string lengths;
    for (size_t i = 0; i < parts; ++i) lengths += "0,";
    EXPECT_EQ(got[0], lengths + std::to_string(total + 96));
    const Bytes text(data.begin(), data.begin() + total);
    EXPECT_EQ(Ask("decrypt " + kSm2Encrypt + " - " + priv_ + " " + got[1]), Hex(text));
  }
  // Decryption of OpenSSL's ciphertexts (96 bytes more than the text).
  const struct {
    size_t text;
    std::string sizes;
  } decryption[] = {{32, "50,78"}, {32, "128"}, {100, "196"}, {100, "90,106"},
                    {300, "1,128,128,139"}};
  for (const auto& row : decryption) {
    SCOPED_TRACE("decrypt " + row.sizes);
    const std::string text(reinterpret_cast<const char*>(data.data()), row.text);
    const Bytes cipher = OpensslCiphertext(text);
    const std::vector<std::string> got =
        Words(Ask("stream dec " + kSm2Encrypt2 + " " + priv_ + " " + Hex(cipher) + " " + row.sizes));
    ASSERT_EQ(got.size(), 2u);
    std::string lengths;
    for (char c : row.sizes)
      if (c == ',') lengths += "0,";
    EXPECT_EQ(got[0], lengths + "0," + std::to_string(row.text));
    EXPECT_EQ(got[1], Hex(Bytes(data.begin(), data.begin() + row.text)));
  }
}

// A pair that PyKCS11 generated, made again in place through SKF by another
// process (SKF_OpenContainer, then SKF_GenRSAKeyPair at another size, or
// SKF_GenECCKeyPair), of the same algorithm or of the other one: the private
// key object answers the new key's type and public numbers, as the public key
// object does, through the old handle and to a search; a search by the old
// numbers finds neither object. The numbers are those of the public key that
// SKF answered, and a signature that the private key makes verifies with
// openssl under them.
TEST_F(P11UserClient, PrivateKeyAnswersTheKeySkfMadeAgainInPlace) {
  struct Row {
    std::string kind;     // the pair's algorithm at its generation
    std::string label;
    std::string now;      // the algorithm SKF makes the key again with
  };
  struct Algorithm {
    std::string gen;
    std::string param;
    std::string keyType;               // CKA_KEY_TYPE as the client prints it
    std::vector<std::string> numbers;  // attribute types of the public numbers
    std::string mech;                  // a signature mechanism that hashes
  };
  const std::map<std::string, Algorithm> algorithms = {
      {"rsa", {"genrsa", "2048", Hex(Bytes{0, 0, 0, 0, 0, 0, 0, 0}),
               {std::to_string(kCkaModulus), "0x122"}, "0x40"}},
      {"sm2", {"genecc", "0x00020100", Hex(Bytes{1, 0, 1, 0, 0, 0, 0, 0}), {kSm2X, kSm2Y},
               kSm3Sm2}},
  };
  const Row rows[] = {
      {"rsa", "AgainRsa", "rsa"},
      {"sm2", "AgainSm2", "sm2"},
      {"rsa", "RsaAgainSm2", "sm2"},
      {"sm2", "Sm2AgainRsa", "rsa"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind + " made again as " + row.now);
    const Algorithm& was = algorithms.at(row.kind);
    const Algorithm& is = algorithms.at(row.now);
    const std::vector<std::string> pair =
        Words(Ask("pair " + row.kind + " " + row.label + " " + row.label + "#1"));
    ASSERT_EQ(pair.size(), 2u);
    const auto numbers = [&](const Algorithm& of, const std::string& handle) {
      std::vector<std::string> values;
      for (const std::string& type : of.numbers) values.push_back(Ask("attr " + handle + " " + type));
      return values;
    };
    // "match" with the types and the given values.
    const auto matching = [&](const Algorithm& of, const std::vector<std::string>& values) {
      std::string line = "match";
      for (size_t i = 0; i < values.size(); ++i) line += " " + of.numbers[i] + " " + values[i];
      return Ask(line);
    };
    const std::string both = "2:" + pair[0] + " 3:" + pair[1];
    const std::vector<std::string> old = numbers(was, pair[1]);
    ASSERT_EQ(old, numbers(was, pair[0]));

    // The SM2 curve and key size that the public key's file keeps, which an
    // RSA key made in its place does not have.
    const std::vector<std::string> sm2Only = {"0x10001", "0x10005"};
    if (row.kind == "sm2") {
      for (const std::string& type : sm2Only) EXPECT_NE(Ask("attr " + pair[0] + " " + type), "none");
    }

    const kvtest::PkeyPtr madeAgain = MadeAgainThroughSkf(row.label, is.gen, is.param);
    ASSERT_TRUE(madeAgain);
    if (row.now == "rsa") {
      for (const std::string& handle : pair)
        for (const std::string& type : sm2Only) EXPECT_EQ(Ask("attr " + handle + " " + type), "none");
    }
    const std::vector<std::string> now = numbers(is, pair[1]);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_NE(now, old);
    EXPECT_EQ(now, numbers(is, pair[0]));
    for (const std::string& handle : pair) EXPECT_EQ(Ask("attr " + handle + " 0x100"), is.keyType);
    EXPECT_EQ(Ask("find " + TextHex(row.label + "#1")), both);
    EXPECT_EQ(matching(is, now), both);
    EXPECT_EQ(matching(was, old), "");
    const kvtest::PkeyPtr answered =
        row.now == "rsa" ? vtcos::RsaKeyFrom(FromHex(now[0]), FromHex(now[1]))
                         : vtcos::Sm2KeyFrom(vtcos::Cat(FromHex(now[0]), FromHex(now[1])));
    ASSERT_TRUE(answered);
    EXPECT_EQ(EVP_PKEY_eq(answered.get(), madeAgain.get()), 1);
    if (row.now == "rsa") {
      // CKA_MODULUS_BITS, a CK_ULONG in the host's order, on the public key.
      const Bytes bits = FromHex(Ask("attr " + pair[0] + " 0x121"));
      ASSERT_GE(bits.size(), 2u);
      EXPECT_EQ(bits[0] | bits[1] << 8, 2048);
    } else {
      EXPECT_EQ(Ask("attr " + pair[0] + " 0x121"), "none") << "no modulus bits";
    }

    const std::string message = "signed by the key made again";
    const std::string sig = Ask("sign " + is.mech + " " + pair[1] + " " + TextHex(message));
    ASSERT_EQ(sig.find("error"), std::string::npos) << sig;
    const std::string pem = PublicPem(answered.get(), files_, row.label);
    ASSERT_FALSE(pem.empty());
    const std::string in = files_.Write("again.txt", message);
    const std::string sigFile = files_.Write("again.sig", FromHex(sig));
    std::vector<std::string> verify = {"dgst", "-sha256", "-verify", pem,
                                       "-signature", sigFile, in};
    if (row.now == "sm2") {
      verify = {"pkeyutl", "-verify", "-pubin", "-inkey", pem, "-digest", "sm3", "-rawin",
                "-pkeyopt", "distid:1234567812345678", "-in", in, "-sigfile", sigFile};
    }
    std::string out;
    EXPECT_TRUE(kvtest::Openssl(verify, &out) && Has(out, "Verified")) << sig << "\n" << out;
  }
}

// A private key whose public key object was destroyed signs on: in the
// destroying process through its old handle and a new search, in a new
// process, and after the token is plugged in again, and openssl verifies
// each signature with the key's public numbers. No process lists the public
// key object any more, its stale handle names nothing, and SKF still signs
// with the container's key.
TEST_F(P11UserClient, PrivateKeySignsOnAfterItsPublicKeyObjectWent) {
  std::vector<std::string> pair;
  std::string pem;
  ASSERT_NO_FATAL_FAILURE(RsaPair("dq", &pair, &pem));
  ASSERT_EQ(Ask("destroy " + pair[0]), "0");
  const std::string message = "signed after the public key object went";
  const std::string in = files_.Write("dq.txt", message);
  const std::vector<std::string> found = Words(Ask("find " + TextHex("dq#1")));
  ASSERT_EQ(found, std::vector<std::string>{"3:" + pair[1]});
  for (const std::string& handle : {pair[1], found[0].substr(2)}) {
    const std::string sig = Ask("sign 0x40 " + handle + " " + TextHex(message));
    ASSERT_EQ(sig.size(), 256u) << sig;
    EXPECT_TRUE(OpensslVerifies(pem, files_.Write("dq.sig", FromHex(sig)), in));
  }
  EXPECT_EQ(Ask("destroy " + pair[0]), "error 0x82");
  for (const bool replugged : {false, true}) {
    SCOPED_TRACE(replugged ? "plugged in again" : "new processes");
    if (replugged) {
      ASSERT_NO_FATAL_FAILURE(PlugAgain());
    }
    EXPECT_EQ(ToolListed("dq"), std::set<std::string>{"Private Key"});
    const std::string sig = ToolSign("dq", in);
    EXPECT_TRUE(!sig.empty() && OpensslVerifies(pem, sig, in));
    EXPECT_TRUE(SkfSigns("dq"));
  }
}

// A key half whose object PyKCS11 destroyed, made again with its key through
// SKF by another process (SKF_GenRSAKeyPair in that key spec): every new
// process, also after the token is plugged in again, lists both halves of
// the new key and finds them by its numbers (those SKF answered), and a
// signature that the private key found makes verifies with openssl under
// them.
TEST_F(P11UserClient, HalfDestroyedThenMadeAgainThroughSkfListsBothHalves) {
  struct Row {
    std::string label;
    size_t index;         // of the half destroyed, in the pair's handles
    Bytes modulus = {};   // of the key made again
    std::string pem = {};
  };
  Row rows[] = {{"mkPub", 0}, {"mkPriv", 1}};
  for (Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> pair;
    std::string oldPem;
    ASSERT_NO_FATAL_FAILURE(RsaPair(row.label, &pair, &oldPem));
    ASSERT_EQ(Ask("destroy " + pair[row.index]), "0");
    EXPECT_EQ(ToolListed(row.label).size(), 1u);
    const kvtest::PkeyPtr madeAgain = MadeAgainThroughSkf(row.label, "genrsa", "2048");
    ASSERT_TRUE(madeAgain);
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(madeAgain.get(), "n", &n), 1);
    row.modulus.resize(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, row.modulus.data());
    BN_free(n);
    row.pem = PublicPem(madeAgain.get(), files_, row.label + "New");
    ASSERT_FALSE(row.pem.empty());
  }
  const std::string message = "signed by the key made again";
  const std::string in = files_.Write("made.txt", message);
  for (const bool replugged : {false, true}) {
    SCOPED_TRACE(replugged ? "plugged in again" : "new processes");
    if (replugged) {
      ASSERT_NO_FATAL_FAILURE(PlugAgain());
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      EXPECT_EQ(ToolListed(row.label), (std::set<std::string>{"Private Key", "Public Key"}));
      PyClient fresh;
      ASSERT_EQ(fresh.Ask("login " + kUser), "0");
      const std::vector<std::string> found =
          Words(fresh.Ask("match " + std::to_string(kCkaModulus) + " " + Hex(row.modulus)));
      ASSERT_EQ(found.size(), 2u);
      EXPECT_EQ(found[0].substr(0, 2), "2:");
      EXPECT_EQ(found[1].substr(0, 2), "3:");
      const std::string sig =
          fresh.Ask("sign 0x40 " + found[1].substr(2) + " " + TextHex(message));
      ASSERT_EQ(sig.size(), 512u) << sig;
      EXPECT_TRUE(OpensslVerifies(row.pem, files_.Write("made.sig", FromHex(sig)), in));
    }
  }
}

// A key half's destruction through PyKCS11 cut by a card reset at each of
// its commands, before the token ran it and after (its answer lost): a new
// process lists the object or does not, the other half's object stays, and
// SKF signs with the container's key exactly when the private key is
// listed (a private key listed signs). A call that failed is made again and
// succeeds (or finds the object gone when the cut call took it), and a
// destruction after a successful one finds nothing.
TEST_F(P11UserClient, HalfDestroyedThroughResetsLeavesTheOldOrTheNewState) {
  const auto traffic = [this] {
    const vt::VtCounters counters = bench_.Counters(device_);
    return counters.controls + counters.transfers;
  };
  struct Half {
    const char* name;
    size_t index;      // in the pair's handles
    const char* kind;  // as pkcs11-tool lists it
    const char* other;
  };
  const Half halves[] = {{"Pub", 0, "Public Key", "Private Key"},
                         {"Priv", 1, "Private Key", "Public Key"}};
  int made = 0;
  for (const Half& half : halves) {
    SCOPED_TRACE(half.name);
    // A new pair in a container of its own; its handles.
    const auto newPair = [&](std::string* label) {
      *label = std::string("cut") + half.name + std::to_string(made++);
      const std::vector<std::string> pair = Words(Ask("pair rsa " + *label + " " + *label + "#1"));
      EXPECT_TRUE(pair.size() == 2 && pair[0] != "error") << *label;
      return pair;
    };
    // The other half's object destroyed after the round: the whole key
    // goes, and its container with it (the token keeps room for the next).
    const auto clear = [&](const std::string& label, const std::vector<std::string>& pair) {
      EXPECT_EQ(Ask("destroy " + pair[1 - half.index]), "0") << label;
      const std::vector<std::string> left = Containers();
      EXPECT_EQ(std::count(left.begin(), left.end(), label), 0) << label;
    };
    // What a new process sees: true when the half's object is gone.
    const auto gone = [&](const std::string& label) {
      const std::set<std::string> listed = ToolListed(label);
      EXPECT_EQ(listed.count(half.other), 1u) << label;
      EXPECT_EQ(SkfSigns(label), listed.count("Private Key") == 1) << label;
      return listed.count(half.kind) == 0;
    };
    std::string label;
    std::vector<std::string> pair = newPair(&label);
    ASSERT_FALSE(HasFailure());
    (void)bench_.CommandLog(device_, true);
    const uint32_t start = traffic();
    ASSERT_EQ(Ask("destroy " + pair[half.index]), "0");
    const uint32_t exchanges = traffic() - start;
    const size_t commands = bench_.CommandLog(device_, true).size();
    ASSERT_GT(commands, 0u);
    EXPECT_TRUE(gone(label));
    clear(label, pair);
    for (const uint8_t ran : {0, 1}) {
      for (uint32_t held = 0; held < commands; ++held) {
        pair = newPair(&label);
        ASSERT_FALSE(HasFailure());
        SCOPED_TRACE(std::string(ran ? "answer lost of" : "reset in") + " command " +
                     std::to_string(held) + " of " + std::to_string(commands));
        ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, ran, held + 1), 0);
        if (held > 0) {
          ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, ran, held), 0);
        }
        const uint32_t before = traffic();
        std::string answer;
        std::thread caller([&] { answer = Ask("destroy " + pair[half.index]); });
        const bool holding =
            kvtest::WaitUntil([&] { return traffic() >= before + exchanges + 12; });
        EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
        caller.join();
        ASSERT_TRUE(holding) << "the call never reached the command";
        const bool wentNow = gone(label);
        if (answer == "0") {
          EXPECT_TRUE(wentNow);
        } else {
          const std::string again = Ask("destroy " + pair[half.index]);
          EXPECT_TRUE(again == "0" || (wentNow && again == "error 0x82")) << answer << " " << again;
          EXPECT_TRUE(gone(label)) << answer << " " << again;
        }
        EXPECT_EQ(Ask("destroy " + pair[half.index]), "error 0x82");
        clear(label, pair);
      }
    }
  }
}

// Key management through PyKCS11, checked with the openssl command line.
class P11KeyClients : public P11UserClient {
 protected:
  // openssl enc of the input file into the output file.
  void Enc(const std::string& cipher, bool decrypt, const Bytes& key, const Bytes& iv,
           const std::string& in, const std::string& out) {
    std::vector<std::string> argv = {"enc", "-" + cipher, "-K", Hex(key)};
    if (decrypt) argv.push_back("-d");
    if (!iv.empty()) argv.insert(argv.end(), {"-iv", Hex(iv)});
    argv.insert(argv.end(), {"-in", in, "-out", out});
    Openssl(argv);
  }
  // A container pair made by the client: its handles and its public key in
  // a PEM file.
  std::vector<std::string> Pair(const std::string& label, const std::string& id,
                                std::string* pem) {
    const std::vector<std::string> pair = Words(Ask("pair rsa " + label + " " + id));
    if (pair.size() != 2) return {};
    const Bytes modulus = FromHex(Ask("attr " + pair[0] + " " + std::to_string(kCkaModulus)));
    const Bytes exponent = FromHex(Ask("attr " + pair[0] + " 0x122"));
    *pem = PublicPem(vtcos::RsaKeyFrom(modulus, exponent).get(), files_, label + id.substr(1));
    return pair;
  }
  // The client's session copy of an openssl RSA key (extractable), or with
  // " LABEL ID" a token copy: its handle.
  std::string ClientRsa(EVP_PKEY* rsa, const std::string& onToken = "") {
    std::string parts;
    for (const char* name : {"n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1",
                             "rsa-exponent2", "rsa-coefficient1"}) {
      BIGNUM* bn = nullptr;
      if (EVP_PKEY_get_bn_param(rsa, name, &bn) != 1) return "no " + std::string(name);
      Bytes v(static_cast<size_t>(BN_num_bytes(bn)));
      BN_bn2bin(bn, v.data());
      BN_clear_free(bn);
      parts += " " + Hex(v);
    }
    return Ask("rsa" + parts + onToken);
  }
};

// A secret key and a session RSA private key wrapped under AES-CBC-PAD:
// `openssl enc -d` gives the key's value and a PrivateKeyInfo that `openssl
// pkey` opens with the same modulus; both unwrap to keys that work (the
// AES key enciphers as openssl does, the RSA key wraps to the same bytes).
TEST_F(P11KeyClients, WrappedUnderAesCbcPadComesBackFromOpensslEnc) {
  const Bytes kek = vtcos::Pattern(32, 3), value = vtcos::Pattern(16, 9), iv(16, 0x42);
  const std::string kekHandle = Ask("aes " + Hex(kek));
  const std::string keyHandle = Ask("aes " + Hex(value));
  const std::string wrapped = Ask("wrap 0x1085 " + Hex(iv) + " " + kekHandle + " " + keyHandle);
  ASSERT_EQ(wrapped.size(), 64u) << wrapped;
  Enc("aes-256-cbc", true, kek, iv, files_.Write("key.wrapped", FromHex(wrapped)),
      files_.Path("key.back"));
  EXPECT_EQ(kvtest::ReadFile(files_.Path("key.back")), value);
  const std::string back =
      Ask("unwrap 0x1085 " + Hex(iv) + " " + kekHandle + " " + wrapped + " secret 0x1f");
  ASSERT_EQ(back.find("error"), std::string::npos) << back;
  const Bytes block = vtcos::Pattern(32, 1);
  Enc("aes-128-ecb", false, value, {}, files_.Write("block.bin", block), files_.Path("block.enc"));
  Bytes ecb = kvtest::ReadFile(files_.Path("block.enc"));
  ecb.resize(32);  // without openssl's padding block
  EXPECT_EQ(Ask("encrypt 0x1081 - " + back + " " + Hex(block)), Hex(ecb));

  // The RSA private key, made by openssl.
  EVP_PKEY* rsa = kvtest::GenRsa(1024);
  ASSERT_NE(rsa, nullptr);
  const std::string rsaHandle = ClientRsa(rsa);
  const std::string wrappedRsa =
      Ask("wrap 0x1085 " + Hex(iv) + " " + kekHandle + " " + rsaHandle);
  ASSERT_EQ(wrappedRsa.find("error"), std::string::npos) << wrappedRsa;
  Enc("aes-256-cbc", true, kek, iv, files_.Write("rsa.wrapped", FromHex(wrappedRsa)),
      files_.Path("rsa.der"));
  Openssl({"pkey", "-inform", "DER", "-in", files_.Path("rsa.der"), "-out", files_.Path("rsa.pem")});
  const std::string modulus = Openssl({"rsa", "-in", files_.Path("rsa.pem"), "-noout", "-modulus"});
  std::string upper = Hex(kvtest::KeyNumber(rsa, "n", 128));
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(modulus, "Modulus=" + upper + "\n");
  const std::string again =
      Ask("unwrap 0x1085 " + Hex(iv) + " " + kekHandle + " " + wrappedRsa + " private -");
  ASSERT_EQ(again.find("error"), std::string::npos) << again;
  EXPECT_EQ(Ask("attr " + again + " " + std::to_string(kCkaModulus)),
            Hex(kvtest::KeyNumber(rsa, "n", 128)));
  EXPECT_EQ(Ask("wrap 0x1085 " + Hex(iv) + " " + kekHandle + " " + again), wrappedRsa);
}

// Templates and keys the token cannot take are refused with the code that
// says why, and nothing of them stays on the token: an unwrap into a token
// key whose CKA_ID ends otherwise than in "#1" or "#2"; a token private key
// flagged extractable, whose parts never leave the token, under AES-CBC-PAD
// (not wrappable: CKR_KEY_UNEXTRACTABLE is the answer for a key whose
// CKA_EXTRACTABLE is false); a token EC private key (the token holds RSA and
// SM2 keys only).
TEST_F(P11KeyClients, RefusalsSayWhy) {
  const Bytes kek = vtcos::Pattern(32, 3), iv(16, 0x42);
  const std::string kekHandle = Ask("aes " + Hex(kek));
  EVP_PKEY* rsa = kvtest::GenRsa(1024);
  ASSERT_NE(rsa, nullptr);
  const std::string wrappedRsa =
      Ask("wrap 0x1085 " + Hex(iv) + " " + kekHandle + " " + ClientRsa(rsa));
  ASSERT_EQ(wrappedRsa.find("error"), std::string::npos) << wrappedRsa;
  // A token private key that may leave the token as far as its flag goes.
  const std::string tokenKey = ClientRsa(rsa, " R R#1");
  ASSERT_EQ(Ask("attr " + tokenKey + " 0x162"), "01") << "CKA_EXTRACTABLE";
  const struct {
    const char* what;
    std::string command;
    std::string answer;
    std::string id;  // of nothing on the token afterwards
  } rows[] = {
      {"unwrap under an ID of no key spec",
       "unwrap 0x1085 " + Hex(iv) + " " + kekHandle + " " + wrappedRsa + " private - W W#3",
       "error 0x13", "W#3"},
      {"unwrap under an ID without a key spec",
       "unwrap 0x1085 " + Hex(iv) + " " + kekHandle + " " + wrappedRsa + " private - W W",
       "error 0x13", "W"},
      {"a token private key wrapped", "wrap 0x1085 " + Hex(iv) + " " + kekHandle + " " + tokenKey,
       "error 0x69", ""},
      {"a token EC private key", "ec E E#1", "error 0x13", "E#1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Ask(row.command), row.answer);
    if (!row.id.empty()) {
      EXPECT_EQ(Ask("find " + TextHex(row.id)), "");
    }
  }
  u32 cnt = 0;
  EXPECT_NE(SlotCntFind(handle_, "E", &cnt), 0u) << "no container for the EC key";
}

// An AES key that openssl enciphered for a container's public key, unwrapped
// with CKM_RSA_PKCS into a secret-key template, deciphers what `openssl enc`
// enciphered with it.
TEST_F(P11KeyClients, AesKeyUnwrappedWithRsaPkcsDecryptsOpensslText) {
  std::string pem;
  const std::vector<std::string> pair = Pair("U", "U#1", &pem);
  ASSERT_EQ(pair.size(), 2u);
  ASSERT_FALSE(pem.empty());
  const Bytes aes = vtcos::Pattern(16, 5), iv(16, 0x11);
  Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pem, "-in", files_.Write("aes.bin", aes),
           "-out", files_.Path("aes.enc")});
  const std::string key = Ask("unwrap 0x1 - " + pair[1] + " " +
                              Hex(kvtest::ReadFile(files_.Path("aes.enc"))) + " secret 0x1f");
  ASSERT_EQ(key.find("error"), std::string::npos) << key;
  const std::string text = "enciphered by openssl enc with the unwrapped key";
  Enc("aes-128-cbc", false, aes, iv, files_.Write("text.bin", text), files_.Path("text.enc"));
  EXPECT_EQ(Ask("decrypt 0x1085 " + Hex(iv) + " " + key + " " +
                Hex(kvtest::ReadFile(files_.Path("text.enc")))),
            TextHex(text));
  // The public key may not unwrap.
  EXPECT_EQ(Ask("unwrap 0x1 - " + pair[0] + " " +
                Hex(kvtest::ReadFile(files_.Path("aes.enc"))) + " secret 0x1f"),
            "error 0x68");
}

// An envelope of an openssl RSA key, built per the token's import rule for
// the container's exchange key, is unwrapped into the container's signature
// key: its signatures verify with `openssl dgst` and the openssl key.
TEST_F(P11KeyClients, EnvelopeUnwrapsIntoAContainerKeyOpensslVerifies) {
  std::string exchangePem, signPem;
  const std::vector<std::string> exchange = Pair("V", "V#2", &exchangePem);
  const std::vector<std::string> sign = Pair("V", "V#1", &signPem);
  ASSERT_EQ(exchange.size(), 2u);
  ASSERT_EQ(sign.size(), 2u);
  BIO* bio = BIO_new_file(exchangePem.c_str(), "r");
  kvtest::PkeyPtr transport(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_TRUE(transport);
  EVP_PKEY* imported = kvtest::GenRsa(1024);
  ASSERT_NE(imported, nullptr);
  const Bytes envelope = p11test::Envelope(transport.get(), imported);
  const std::string key =
      Ask("unwrap 0x1 - " + sign[1] + " " + Hex(envelope) + " private 0x0 V V#1");
  EXPECT_EQ(key, sign[1]) << "the key spec's own private-key object";
  const std::string message = "signed with the imported key";
  const std::string sig = Ask("sign 0x40 " + key + " " + TextHex(message));
  ASSERT_EQ(sig.size(), 256u) << sig;
  const std::string importedPem = PublicPem(imported, files_, "imported");
  std::string out;
  EXPECT_TRUE(kvtest::Openssl({"dgst", "-sha256", "-verify", importedPem, "-signature",
                               files_.Write("v.sig", FromHex(sig)),
                               files_.Write("v.txt", message)},
                              &out))
      << out;
}

}  // namespace
