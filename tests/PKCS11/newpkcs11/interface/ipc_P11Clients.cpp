// The token library as outside PKCS#11 clients load it, in processes of their
// own: pkcs11-tool, p11-kit and a PyKCS11 client (ctypes where NULL is
// passed), on the virtual token; the token's own PIN state is read back in
// the test process through the slot layer.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KvProfile.h"
#include "P11CertTestUtil.h"
#include "P11ClientFixture.h"
#include "P11SymmTestUtil.h"
#include "RsaTestUtil.h"
#include "SkfClientPeer.h"
#include "SkfTestBlobs.h"
#include "XmlHiddenMarkup.h"

namespace {

using namespace p11clients;
constexpr unsigned long CKF_RNG_BIT = 0x1, CKF_LOGIN_BIT = 0x4;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The SO PIN's tries left, as the token reports them.
u32 SoTriesLeft(u32 handle) {
  u32 limit = 0, left = 0;
  EXPECT_EQ(SlotGetPinInfo(handle, 2, &limit, &left, nullptr), 0u);
  return left;
}

const u8* Bytes(const std::string& text) { return reinterpret_cast<const u8*>(text.data()); }

class P11Clients : public P11ClientTest {
 protected:
  // The slot's lock is free for others: the module gave it back.
  void ExpectLockFree() {
    EXPECT_EQ(SlotLockTimeout(slot_, 100), 0u);
    SlotUnlock(slot_);
  }
};

TEST_F(P11Clients, ToolShowsLibraryAndToken) {
  int status = -1;
  const std::string info = Tool({"-I"}, &status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_TRUE(Has(info, "Cryptoki version 2.20")) << info;
  EXPECT_TRUE(Has(info, "(ver 1.2)")) << info;
  const std::string slots = Tool({"-L"}, &status);
  EXPECT_EQ(status, 0) << slots;
  EXPECT_TRUE(Has(slots, "(0x" + std::to_string(slot_) + "): ")) << slots;
  EXPECT_TRUE(Has(slots, "token initialized")) << slots;
  EXPECT_TRUE(Has(slots, "PIN initialized")) << slots;
  // The token's flags with the generator and the login requirement added.
  PyClient c;
  const std::string flags = c.Ask("flags");
  ASSERT_FALSE(flags.empty());
  EXPECT_EQ(std::stoul(flags, nullptr, 16) & (CKF_RNG_BIT | CKF_LOGIN_BIT),
            CKF_RNG_BIT | CKF_LOGIN_BIT);
  ExpectLockFree();
}

// p11-kit reads no user configuration as root: there it runs as an ordinary
// user of a user namespace of its own (the same files and token underneath).
TEST_F(P11Clients, P11KitNamesModuleAndToken) {
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    argv = {"/usr/bin/unshare", "--user", "--map-user=1000", "--map-group=1000"};
    std::vector<std::string> probe = argv;
    probe.push_back("/bin/true");
    int probed = -1;
    (void)kvtest::RunCapture(probe, &probed);
    if (probed != 0) GTEST_SKIP() << "root without user namespaces: p11-kit would skip the module";
  }
  argv.insert(argv.end(), {"/usr/bin/p11-kit", "list-modules"});
  const std::filesystem::path dir = std::filesystem::path(runtime_.ObjectDir()) / ".config" / "pkcs11" / "modules";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "kvtest.module") << "module: " << KV_P11_MODULE_PATH << "\n";
  int status = -1;
  const std::string out = kvtest::RunCapture(argv, &status);
  EXPECT_EQ(status, 0) << out;
  // The module's own block: from its name to the next module's.
  const size_t at = out.find("kvtest: ");
  ASSERT_NE(at, std::string::npos) << out;
  std::string block = out.substr(at);
  for (size_t i = block.find('\n'); i != std::string::npos; i = block.find('\n', i + 1))
    if (i + 1 < block.size() && block[i + 1] != ' ') {
      block.resize(i);
      break;
    }
  EXPECT_TRUE(Has(block, "library-version: 1.2")) << out;
  EXPECT_TRUE(Has(block, "token: ")) << out;
}

TEST_F(P11Clients, FrameTableOfAPythonClient) {
  int status = -1;
  const std::string out =
      kvtest::RunCapture({kPython, KV_P11_CLIENT_SCRIPT, KV_P11_MODULE_PATH, "table"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

TEST_F(P11Clients, LoginWrongPinAndLock) {
  PyClient c;
  ASSERT_EQ(c.Ask("open"), "0");
  EXPECT_EQ(c.Ask("login user 000000"), "a0");
  char expected[32];
  std::snprintf(expected, sizeof expected, "0 2 e06163c%x", kUserTries - 1);
  EXPECT_EQ(c.Ask("state"), expected) << "the wrong-PIN status as ulDeviceError";
  ASSERT_EQ(c.Ask("login user " + kUser), "0");
  EXPECT_EQ(c.Ask("state").substr(0, 3), "0 3");
  ExpectLockFree();
  EXPECT_EQ(c.Ask("logout"), "0");
  std::string rv;
  for (u32 i = 0; i <= kUserTries && rv != "a4"; ++i) rv = c.Ask("login user 000000");
  EXPECT_EQ(rv, "a4");
  EXPECT_EQ(c.Ask("login user " + kUser), "a4");
}

// The token's text fields carry no NUL (a client reads them as blank-padded
// texts), and the serial number is the end of the token's longer serial:
// pkcs11-tool shows it and tells the PIN's state from the token flags.
TEST_F(P11Clients, ToolShowsTheSerialsEndAndThePinState) {
  BlkTokenInfoTag own{};
  ASSERT_EQ(SlotGetTokenInfo(slot_, &own), 0u);
  const std::string serial(own.achSerial, strnlen(own.achSerial, own.u4SerialLen));
  ASSERT_GT(serial.size(), 16u);
  int status = -1;
  std::string out = Tool({"-L"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Has(out, "serial num         : " + serial.substr(serial.size() - 16) + "\n"))
      << out;
  PyClient c;
  const std::string texts = c.Ask("texts");
  ASSERT_EQ(texts.substr(0, 2), "0 ") << texts;
  std::istringstream fields(texts.substr(2));
  for (std::string field; fields >> field;)
    for (size_t at = 0; at + 1 < field.size(); at += 2)
      EXPECT_NE(field.substr(at, 2), "00") << "a NUL in " << field;

  ASSERT_EQ(c.Ask("open"), "0");
  EXPECT_EQ(c.Ask("login user 000000"), "a0");
  out = Tool({"-L"}, &status);
  EXPECT_TRUE(Has(out, "user PIN count low")) << out;
  EXPECT_FALSE(Has(out, "user PIN locked")) << out;
  std::string rv;
  for (u32 i = 0; i <= kUserTries && rv != "a4"; ++i) rv = c.Ask("login user 000000");
  ASSERT_EQ(rv, "a4");
  out = Tool({"-L"}, &status);
  EXPECT_TRUE(Has(out, "user PIN locked")) << out;
  EXPECT_EQ(std::stoul(c.Ask("flags"), nullptr, 16) & 0x70000ul, 0x40000ul)
      << "CKF_USER_PIN_LOCKED alone";
}

// A secret key made unextractable never shows its value, sensitive or not:
// the attribute is refused as sensitive with the unavailable length.
TEST_F(P11Clients, UnextractableSecretKeyKeepsItsValue) {
  const std::string key = "000102030405060708090a0b0c0d0e0f";
  PyClient c;
  ASSERT_EQ(c.Ask("open"), "0");
  ASSERT_EQ(c.Ask("login user " + kUser), "0");
  EXPECT_EQ(c.Ask("secret 0 1 " + key), "0 10 " + key) << "an extractable key shows it";
  EXPECT_EQ(c.Ask("secret 0 0 " + key), "11 ffffffffffffffff -");
  EXPECT_EQ(c.Ask("secret 1 1 " + key), "11 ffffffffffffffff -");
}

TEST_F(P11Clients, ToolInitialisesAndChangesTheUserPin) {
  const std::string fresh = "24681357", next = "11223344";
  int status = -1;
  std::string out = Tool({"--login", "--login-type", "so", "--so-pin", kSo, "--init-pin",
                          "--new-pin", fresh},
                         &status);
  EXPECT_EQ(status, 0) << out;
  ExpectLockFree();
  {
    PyClient c;
    ASSERT_EQ(c.Ask("open"), "0");
    EXPECT_EQ(c.Ask("login user " + fresh), "0");
  }
  out = Tool({"--change-pin", "--pin", fresh, "--new-pin", next}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(SlotVerifyPin(handle_, 1, reinterpret_cast<const u8*>(next.data()), 8), 0u)
      << "the token holds the new PIN";
}

TEST_F(P11Clients, TwoProcessesShareLabelAndLoginAtOnce) {
  PyClient a;
  PyClient b;
  ASSERT_EQ(a.Ask("open"), "0");
  ExpectLockFree();
  ASSERT_EQ(b.Ask("open"), "0");
  EXPECT_EQ(a.Ask("label SHARED"), "0");
  ExpectLockFree();
  EXPECT_EQ(b.Ask("token"), "SHARED");
  ExpectLockFree();
  EXPECT_EQ(a.Ask("login user " + kUser), "0");
  ExpectLockFree();
  EXPECT_EQ(b.Ask("login user " + kUser), "0");
  ExpectLockFree();
  EXPECT_EQ(a.Ask("state").substr(0, 3), "0 3");
  EXPECT_EQ(b.Ask("state").substr(0, 3), "0 3");
  ExpectLockFree();
}

TEST_F(P11Clients, ToolReinitialisesTheToken) {
  int status = -1;
  const std::string out =
      Tool({"--init-token", "--label", "FRESHTOKEN", "--so-pin", kSo}, &status);
  EXPECT_EQ(status, 0) << out;
  PyClient c;
  EXPECT_EQ(c.Ask("token"), "FRESHTOKEN");
  // The SO PIN given is the token's SO PIN now.
  ASSERT_EQ(c.Ask("open"), "0");
  EXPECT_EQ(c.Ask("login so " + kSo), "0");
  ExpectLockFree();
}

// An empty SO PIN (a PIN pointer with length 0) is too short for any token:
// refused, from pkcs11-tool and from a client of its own, and the token keeps
// its label and SO PIN. No PIN at all (NULL) initialises a token that has the
// default SO PIN, with the default SO PIN, as before.
TEST_F(P11Clients, InitTokenRefusesAnEmptySoPinAndTakesNoneAsTheDefault) {
  PyClient c;
  const std::string label = c.Ask("token");
  int status = -1;
  const std::string out = Tool({"--init-token", "--label", "EMPTYSO", "--so-pin", ""}, &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_EQ(c.Ask("init EMPTYSO -"), "a2") << "CKR_PIN_LEN_RANGE";
  EXPECT_EQ(c.Ask("token"), label);
  ASSERT_EQ(c.Ask("open"), "0");
  EXPECT_EQ(c.Ask("login so " + kSo), "0");
  EXPECT_EQ(c.Ask("logout"), "0");
  ExpectLockFree();

  // No PIN proves the default SO PIN: the token must have it.
  const BlkProfileTag& profile = slottest::Profile();
  const std::string defaultSo(reinterpret_cast<const char*>(profile.au1DefSoPin),
                              profile.u4DefSoPinLen);
  ASSERT_EQ(SlotChangePin(handle_, 2, Bytes(kSo), 8, Bytes(defaultSo),
                          static_cast<u32>(defaultSo.size())),
            0u);
  SlotClearSecureState(handle_);
  PyClient fresh;
  ASSERT_EQ(fresh.Ask("init NOPIN"), "0");
  EXPECT_EQ(fresh.Ask("token"), "NOPIN");
  ASSERT_EQ(fresh.Ask("open"), "0");
  EXPECT_EQ(fresh.Ask("login so " + defaultSo), "0");
  ExpectLockFree();
}

// A pair pkcs11-tool generated is listed and signs without a warning of the
// tool: it asks every private key for CKA_ALWAYS_AUTHENTICATE among others.
TEST_F(P11Clients, ToolListsAndSignsWithItsPairWithoutAWarning) {
  int status = -1;
  std::string out = UserTool({"--keypairgen", "--key-type", "rsa:1024", "--label", "G", "--id",
                              "472331", "--usage-sign"},
                             &status, true);
  ASSERT_EQ(status, 0) << out;
  EXPECT_FALSE(Has(out, "warning")) << out;
  out = UserTool({"-O"}, &status, true);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Has(out, "Private Key Object; RSA")) << out;
  EXPECT_FALSE(Has(out, "warning")) << out;
  kvtest::TempDir files("p11warnings");
  ASSERT_TRUE(files.ok());
  const std::string data = files.Write("data.txt", std::string("signed without a warning\n"));
  out = UserTool({"-s", "-m", "SHA256-RSA-PKCS", "--id", "472331", "-i", data, "-o",
                  files.Path("data.sig")},
                 &status, true);
  EXPECT_EQ(status, 0) << out;
  EXPECT_FALSE(Has(out, "warning")) << out;
  ExpectLockFree();
}

// Objects as the clients meet them: a container Work seeded on the token
// (an RSA-2048 pair of key spec 2 and an OpenSSL certificate of its public
// key), written and read by pkcs11-tool and NSS in processes of their own.
class P11ClientObjects : public P11Clients {
 protected:
  void SetUp() override {
    P11Clients::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(files_.ok());
    ASSERT_EQ(SlotVerifyPin(handle_, 1, reinterpret_cast<const u8*>(kUser.data()), 6), 0u);
    u32 cnt = 0;
    ASSERT_EQ(SlotCntCreate(handle_, "Work", &cnt), 0u);
    ASSERT_EQ(SlotCntGenKey(cnt, 2, 1, 2048, 7), 0u);
    BlkAsymKeyTag key{};
    ASSERT_EQ(SlotCntReadPubKey2(cnt, 2, &key), 0u);
    kvtest::PkeyPtr pub = kvtest::PkeyOf(key, false);
    ASSERT_TRUE(pub);
    workCert_ = p11test::Certificate(pub.get(), "Work", nullptr, 0x1234567);
    ASSERT_FALSE(workCert_.empty());
    ASSERT_EQ(SlotCntWriteCert(cnt, 2, workCert_.data(), static_cast<u32>(workCert_.size())),
              0u);
    SlotClearSecureState(handle_);
  }
  bool HasContainer(const std::string& name) {
    for (const std::string& n : Containers())
      if (n == name) return true;
    return false;
  }
  // The object blocks of a listing that carry a label.
  static std::vector<std::string> Blocks(const std::string& listing, const std::string& label) {
    std::vector<std::string> blocks;
    size_t at = 0;
    for (;;) {
      const size_t start = listing.find(" Object;", at);
      if (start == std::string::npos) break;
      const size_t begin = listing.rfind('\n', start);
      size_t next = listing.find(" Object;", start + 1);
      next = next == std::string::npos ? listing.size() : listing.rfind('\n', next);
      const std::string block =
          listing.substr(begin == std::string::npos ? 0 : begin + 1, next - begin);
      if (Has(block, "label:      " + label + "\n")) blocks.push_back(block);
      at = start + 1;
    }
    return blocks;
  }
  std::vector<unsigned char> Read(const std::string& name) { return files_.Read(name); }
  // A fresh NSS database with the module (or a library standing for it)
  // added to it.
  static void AddModuleToNss(const std::string& db, const std::vector<std::string>& extra = {},
                             const std::string& library = KV_P11_MODULE_PATH) {
    int status = -1;
    std::string out = kvtest::RunCapture(
        {"/usr/bin/certutil", "-N", "-d", db, "--empty-password"}, &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> argv = {"/usr/bin/modutil", "-dbdir", db, "-force", "-add",
                                     "kvtoken", "-libfile", library};
    argv.insert(argv.end(), extra.begin(), extra.end());
    out = kvtest::RunCapture(argv, &status);
    ASSERT_EQ(status, 0) << out;
  }

  kvtest::TempDir files_{"p11objects"};
  std::vector<unsigned char> workCert_;
};

// C_InitToken on a token whose application holds a key pair and a
// certificate, from pkcs11-tool and from a PyKCS11 client: a wrong SO PIN,
// no PIN while the token's SO PIN is not the default, a session of the client
// open, or a blocked SO PIN leave the label, the containers and both PINs as
// they were; a wrong PIN costs one SO try, as an SO login does.
TEST_F(P11ClientObjects, InitTokenRefusedLeavesTheTokenAsItWas) {
  const BlkProfileTag& profile = slottest::Profile();
  const std::string defaultSo(reinterpret_cast<const char*>(profile.au1DefSoPin),
                              profile.u4DefSoPinLen);
  ASSERT_NE(defaultSo, kSo) << "the case of no PIN needs a token without the default SO PIN";
  const std::string wrong = "11112222";
  const std::vector<std::string> containers = Containers();
  ASSERT_FALSE(containers.empty());
  std::string label;
  {
    PyClient c;
    label = c.Ask("token");
  }
  struct Case {
    const char* what;
    std::vector<std::string> tool;  // pkcs11-tool's arguments, else the client's
    std::string line;
    bool session;
    bool blocked;  // the SO PIN blocked beforehand
    std::string answer;
    u32 cost;
  };
  const Case cases[] = {
      {"pkcs11-tool, a wrong SO PIN", {"--init-token", "--label", "WIPED", "--so-pin", wrong}, "",
       false, false, "", 1},
      {"a wrong SO PIN", {}, "init WIPED " + wrong, false, false, "a0", 1},
      {"no PIN, the SO PIN not the default", {}, "init WIPED", false, false, "a0", 1},
      {"the right SO PIN, a session open", {}, "init WIPED " + kSo, true, false, "b6", 0},
      {"the right SO PIN, the SO PIN blocked", {}, "init WIPED " + kSo, false, true, "a4", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    while (k.blocked && SoTriesLeft(handle_) != 0) {
      ASSERT_NE(SlotVerifyPin(handle_, 2, Bytes(wrong), 8), 0u);
    }
    const u32 before = SoTriesLeft(handle_);
    {
      PyClient c;
      if (k.session) {
        ASSERT_EQ(c.Ask("open"), "0");
      }
      if (!k.tool.empty()) {
        int status = -1;
        const std::string out = Tool(k.tool, &status);
        EXPECT_NE(status, 0) << out;
        EXPECT_FALSE(Has(out, "successfully initialized")) << out;
      } else {
        EXPECT_EQ(c.Ask(k.line), k.answer);
      }
      EXPECT_EQ(c.Ask("token"), label);
    }
    ExpectLockFree();
    EXPECT_EQ(SoTriesLeft(handle_), before - k.cost);
    EXPECT_EQ(Containers(), containers);
    EXPECT_EQ(SlotVerifyPin(handle_, 1, Bytes(kUser), 6), 0u) << "the user PIN stays";
    if (!k.blocked) {
      EXPECT_EQ(SlotVerifyPin(handle_, 2, Bytes(kSo), 8), 0u) << "the SO PIN stays";
    }
    SlotClearSecureState(handle_);
  }
}

// The right SO PIN starts the token afresh as before: the label given, the
// same SO PIN, no container and no user PIN of before.
TEST_F(P11ClientObjects, InitTokenWithTheSoPinStartsAfresh) {
  PyClient c;
  EXPECT_EQ(c.Ask("init FRESHTOKEN " + kSo), "0");
  EXPECT_EQ(c.Ask("token"), "FRESHTOKEN");
  ExpectLockFree();
  ASSERT_EQ(SlotAppOpen(slot_, slottest::Profile().szDefaultAppName, &handle_), 0u);
  EXPECT_TRUE(Containers().empty());
  EXPECT_NE(SlotVerifyPin(handle_, 1, Bytes(kUser), 6), 0u) << "the user PIN is gone";
  ASSERT_EQ(c.Ask("open"), "0");
  EXPECT_EQ(c.Ask("login so " + kSo), "0");
}

// The subject name of a certificate, DER in hexadecimal, as OpenSSL encodes it.
std::string SubjectHex(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  unsigned char* bytes = nullptr;
  const int n = cert ? i2d_X509_NAME(X509_get_subject_name(cert), &bytes) : 0;
  std::string hex;
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < n; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xF];
  }
  OPENSSL_free(bytes);
  X509_free(cert);
  return hex;
}

// OpenSC's PKCS#11 spy: it loads the module named by PKCS11SPY and logs every
// call and answer to PKCS11SPY_OUTPUT.
const std::string kSpyModule = "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so";

// "Work#1" in hexadecimal, as the tool shows and takes identifiers.
const std::string kWorkId = "576f726b2331";

TEST_F(P11ClientObjects, ToolListsTheContainersObjectsAndReadsTheCertificate) {
  int status = -1;
  std::string out = Tool({"-O"}, &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> work = Blocks(out, "Work");
  ASSERT_EQ(work.size(), 2u) << out;
  EXPECT_TRUE(Has(work[0], "Public Key Object; RSA")) << out;
  EXPECT_TRUE(Has(work[1], "Certificate Object")) << out;
  EXPECT_FALSE(Has(out, "Private Key Object")) << out;
  for (const std::string& block : work) EXPECT_TRUE(Has(block, "ID:         " + kWorkId)) << block;

  out = UserTool({"-O"}, &status);
  EXPECT_EQ(status, 0) << out;
  work = Blocks(out, "Work");
  ASSERT_EQ(work.size(), 3u) << out;
  EXPECT_TRUE(Has(work[2], "Private Key Object; RSA")) << out;
  for (const std::string& block : work) EXPECT_TRUE(Has(block, "ID:         " + kWorkId)) << block;

  out = Tool({"-r", "--type", "cert", "--id", kWorkId, "-o", files_.Path("work.der")}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Read("work.der"), workCert_);
  ExpectLockFree();
}

// NSS loads the module through its database and lists the token's
// certificate under the token's name and the container's label.
TEST_F(P11ClientObjects, NssListsTheCertificateUnderTheTokensName) {
  const std::string db = "sql:" + files_.path();
  ASSERT_NO_FATAL_FAILURE(AddModuleToNss(db));
  int status = -1;
  std::string out =
      kvtest::RunCapture({"/usr/bin/certutil", "-L", "-d", db, "-h", "all"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Has(out, ":Work ")) << out;
  ExpectLockFree();
}

// NSS exports the certificate by its nickname (the token's name and the
// container's label): the DER it writes is the certificate seeded on the
// token, byte for byte. certutil's look-up by nickname logs in to a token that
// asks for a login without the password file's PIN (it prompts on the
// terminal), so the module is added with its certificates marked public, as
// they are on the token; the PIN file stays for a certutil that passes it on.
TEST_F(P11ClientObjects, NssExportsTheTokensCertificateByNickname) {
  const std::string db = "sql:" + files_.path();
  ASSERT_NO_FATAL_FAILURE(AddModuleToNss(db, {"-mechanisms", "FRIENDLY"}));
  int status = -1;
  std::string out =
      kvtest::RunCapture({"/usr/bin/certutil", "-L", "-d", db, "-h", "all"}, &status);
  ASSERT_EQ(status, 0) << out;
  // The nickname as the listing shows it: from the line's start to ":Work".
  const size_t at = out.find(":Work ");
  ASSERT_NE(at, std::string::npos) << out;
  const size_t line = out.rfind('\n', at);
  const std::string nickname = out.substr(line == std::string::npos ? 0 : line + 1,
                                          at - (line == std::string::npos ? 0 : line + 1)) +
                               ":Work";
  const std::string pinFile = files_.Write("pin.txt", kUser + "\n");
  out = kvtest::RunCapture({"/usr/bin/certutil", "-L", "-d", db, "-f", pinFile,
                            "-n", nickname, "-r", "-o", files_.Path("nss.der")},
                           &status);
  EXPECT_EQ(status, 0) << nickname << "\n" << out;
  EXPECT_EQ(Read("nss.der"), workCert_) << nickname;
  ExpectLockFree();
}

// NSS adds a certificate to the token under an identifier of its own (a hash
// of the public key), which names no container key: the module refuses the
// template as a template (CKR_ATTRIBUTE_VALUE_INVALID), not as a failure of
// its own, and nothing is written to the token. NSS reports any refusal
// alike, so OpenSC's PKCS#11 spy between the two records the module's answers.
TEST_F(P11ClientObjects, NssCertificateUnderItsOwnIdIsRefusedAsATemplate) {
  const std::string db = "sql:" + files_.path();
  const std::string spyLog = files_.Path("spy.log");
  SetChildEnv("PKCS11SPY", KV_P11_MODULE_PATH);
  SetChildEnv("PKCS11SPY_OUTPUT", spyLog);
  ASSERT_NO_FATAL_FAILURE(AddModuleToNss(db, {}, kSpyModule));
  std::string token;
  {
    PyClient c;
    token = c.Ask("token");
  }
  ASSERT_FALSE(token.empty());
  kvtest::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  const std::string file =
      files_.Write("nss.der", p11test::Certificate(key.get(), "Nss", nullptr, 77));
  const std::string pinFile = files_.Write("pin.txt", kUser + "\n");
  const std::vector<std::string> before = Containers();
  int status = -1;
  std::string listed = Tool({"-O", "--type", "cert"}, &status);
  ASSERT_EQ(status, 0) << listed;
  const std::string out = kvtest::RunCapture({"/usr/bin/certutil", "-A", "-d", db, "-h", token,
                                              "-f", pinFile, "-n", "Nss", "-t", ",,", "-i", file},
                                             &status, true);
  EXPECT_NE(status, 0) << out;
  // The answers to C_CreateObject, in the spy's "Returned:  <n> <name>" lines.
  const kvtest::Bytes raw = kvtest::ReadFile(spyLog);
  const std::string log(raw.begin(), raw.end());
  std::vector<std::string> answers;
  for (size_t at = log.find("C_CreateObject"); at != std::string::npos;
       at = log.find("C_CreateObject", at + 1)) {
    const size_t returned = log.find("Returned:", at);
    if (returned == std::string::npos) break;
    answers.push_back(log.substr(returned, log.find('\n', returned) - returned));
  }
  ASSERT_FALSE(answers.empty()) << log;
  for (const std::string& answer : answers)
    EXPECT_TRUE(Has(answer, "CKR_ATTRIBUTE_VALUE_INVALID")) << answer;
  EXPECT_EQ(Containers(), before);
  EXPECT_EQ(Tool({"-O", "--type", "cert"}, &status), listed);
  ExpectLockFree();
}

// Data to be signed that hides deep nesting or a flood of attributes from a
// scan behind a character reference, a megabyte of each, and a transaction
// the sign display shows as text: pkcs11-tool, run with the 2 MiB stack that
// `ulimit -s 2048` leaves, signs each with the container's key, and openssl
// verifies every signature with the certificate's public key.
TEST_F(P11ClientObjects, ToolSignsDataHidingMarkupOnASmallStack) {
  std::string out;
  const std::string der = files_.Write("work.der", workCert_);
  const std::string pem = files_.Path("work.pem");
  ASSERT_TRUE(kvtest::Openssl({"x509", "-inform", "DER", "-in", der, "-pubkey", "-noout", "-out",
                               pem},
                              &out))
      << out;
  const std::string transaction =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><T><D><M><k>\xE9\x87\x91\xE9\xA2\x9D:</k>"
      "<v>10.00</v></M></D></T>";
  const std::pair<const char*, std::string> inputs[] = {
      {"nesting", kvtest::HiddenNestingMegabyte()},
      {"attributes", kvtest::HiddenAttributes(105422)},
      {"transaction", transaction},
  };
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    const std::string data = files_.Write(std::string(name) + ".xml", bytes);
    const std::string sig = files_.Path(std::string(name) + ".sig");
    int status = -1;
    out = kvtest::RunCapture({"/usr/bin/prlimit", "--stack=2097152", "/usr/bin/pkcs11-tool",
                              "--module", KV_P11_MODULE_PATH, "-s", "-m", "SHA256-RSA-PKCS",
                              "--id", kWorkId, "-i", data, "-o", sig, "--login", "--pin", kUser},
                             &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(kvtest::Openssl({"dgst", "-sha256", "-verify", pem, "-signature", sig, data}, &out))
        << out;
  }
  ExpectLockFree();
}

TEST_F(P11ClientObjects, ToolWritesACertificateIntoANewContainerAndDeletesIt) {
  kvtest::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  const std::vector<unsigned char> der = p11test::Certificate(key.get(), "New", nullptr, 99);
  const std::string file = files_.Write("new.der", der);
  const std::string newId = "4e65772332";  // "New#2"
  int status = -1;
  std::string out = UserTool(
      {"-w", file, "--type", "cert", "--label", "New", "--id", newId}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(HasContainer("New"));
  out = Tool({"-r", "--type", "cert", "--id", newId, "-o", files_.Path("back.der")}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Read("back.der"), der);
  out = UserTool({"-b", "--type", "cert", "--id", newId}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_FALSE(HasContainer("New"));

  // An identifier without the key-spec suffix names no place on the token:
  // the template is refused (CKR_ATTRIBUTE_VALUE_INVALID, not a failure of
  // the library) before any container is made.
  const std::vector<std::string> before = Containers();
  for (const char* id : {"01", "a3000001"}) {
    SCOPED_TRACE(id);
    out = UserTool({"-w", file, "--type", "cert", "--label", "Bad", "--id", id}, &status, true);
    EXPECT_NE(status, 0) << out;
    EXPECT_TRUE(Has(out, "CKR_ATTRIBUTE_VALUE_INVALID")) << out;
    EXPECT_EQ(Containers(), before);
  }
  {
    PyClient c;
    ASSERT_EQ(c.Ask("open"), "0");
    ASSERT_EQ(c.Ask("login user " + kUser), "0");
    EXPECT_EQ(c.Ask("cert Bad 01 " + file + " " + SubjectHex(der)), "13")
        << "CKR_ATTRIBUTE_VALUE_INVALID";
    EXPECT_EQ(c.Ask("cert Bad a3000001 " + file + " " + SubjectHex(der)), "13");
  }
  EXPECT_EQ(Containers(), before);
  out = Tool({"-O", "--type", "cert"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Blocks(out, "Bad").empty()) << out;
  ExpectLockFree();
}

TEST_F(P11ClientObjects, PrivateDataObjectIsReadBackOnlyAfterLogin) {
  const std::string file = files_.Write("note.bin", std::string("a private note"));
  int status = -1;
  std::string out = UserTool(
      {"-w", file, "--type", "data", "--label", "Note", "--private"}, &status);
  EXPECT_EQ(status, 0) << out;
  // It lands in a private object file of the application.
  u32 objects[8] = {};
  u32 count = 8;
  ASSERT_EQ(SlotObjectList(handle_, 1, objects, &count), 0u);
  EXPECT_EQ(count, 1u);
  out = UserTool({"-r", "--type", "data", "--label", "Note", "-o", files_.Path("back.bin")},
                 &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Read("back.bin"), Read("note.bin"));
  out = Tool({"-O"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Blocks(out, "Note").empty()) << out;
  out = Tool({"-r", "--type", "data", "--label", "Note", "-o", files_.Path("none.bin")}, &status);
  EXPECT_NE(status, 0) << out;
  ExpectLockFree();
}

}  // namespace

namespace {

// A pair generated by pkcs11-tool in the container its label names ("W#1":
// key spec 2 of container W): its public key, read back by the tool, opens
// in openssl with the modulus the container holds. (The tool's own signing
// and decryption refuse a token whose flags lack CKF_TOKEN_INITIALIZED,
// which the virtual token's information does not carry yet.)
// A second pair for the same container key slot is refused with
// CKR_ATTRIBUTE_VALUE_INVALID and the first pair stays as it was.
TEST_F(P11ClientObjects, ToolCannotGenerateOverAPairItMadeBefore) {
  const std::vector<std::string> gen = {"--keypairgen", "--key-type", "rsa:1024", "--label", "Z",
                                        "--id", "5a2331", "--usage-sign"};
  int status = -1;
  std::string out = UserTool(gen, &status);
  ASSERT_EQ(status, 0) << out;
  const std::string first = files_.Path("first.der"), second = files_.Path("second.der");
  out = UserTool({"--read-object", "--type", "pubkey", "--label", "Z", "-o", first}, &status);
  ASSERT_EQ(status, 0) << out;
  out = UserTool(gen, &status);
  EXPECT_NE(status, 0) << out;
  out = UserTool({"--read-object", "--type", "pubkey", "--label", "Z", "-o", second}, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(kvtest::ReadFile(second), kvtest::ReadFile(first));
  // The seeded container's pair keeps its certificate's key.
  out = UserTool({"--keypairgen", "--key-type", "rsa:1024", "--label", "Work", "--id",
                  "576f726b2331", "--usage-sign"},
                 &status);
  EXPECT_NE(status, 0) << out;
  u32 handles[16];
  u32 count = 16;
  ASSERT_EQ(SlotCntList(handle_, handles, &count), 0u);
  int matching = 0;
  const unsigned char* p = workCert_.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(workCert_.size()));
  ASSERT_NE(cert, nullptr);
  for (u32 i = 0; i < count; ++i) {
    BlkAsymKeyTag key{};
    if (SlotCntReadPubKey2(handles[i], 2, &key) != 0) continue;
    kvtest::PkeyPtr inContainer = kvtest::PkeyOf(key, false);
    if (inContainer && EVP_PKEY_eq(X509_get0_pubkey(cert), inContainer.get()) == 1)
      ++matching;
  }
  X509_free(cert);
  EXPECT_EQ(matching, 1) << "the certificate still belongs to the container's key";
  ExpectLockFree();
}

TEST_F(P11ClientObjects, ToolGeneratesAPairInTheContainerOfItsLabel) {
  int status = -1;
  std::string out = UserTool({"--keypairgen", "--key-type", "rsa:2048", "--label", "W", "--id",
                              "572331", "--usage-sign", "--usage-decrypt"},
                             &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(HasContainer("W"));
  const std::string dir = runtime_.ObjectDir();
  const std::string der = dir + "/w.der", pem = dir + "/w.pem";
  out = UserTool({"--read-object", "--type", "pubkey", "--label", "W", "-o", der}, &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(kvtest::Openssl({"pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pem}, &out))
      << out;
  const kvtest::Bytes bytes = kvtest::ReadFile(der);
  const unsigned char* p = bytes.data();
  kvtest::PkeyPtr fromTool(d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes.size())));
  ASSERT_TRUE(fromTool);
  EXPECT_EQ(EVP_PKEY_get_bits(fromTool.get()), 2048);
  // The new key is the one in key spec 2 of a container (the fixture's
  // other container holds another key).
  u32 handles[16];
  u32 count = 16;
  ASSERT_EQ(SlotCntList(handle_, handles, &count), 0u);
  int found = 0;
  for (u32 i = 0; i < count; ++i) {
    BlkAsymKeyTag key{};
    if (SlotCntReadPubKey2(handles[i], 2, &key) != 0) continue;
    kvtest::PkeyPtr inContainer = kvtest::PkeyOf(key, false);
    if (inContainer && EVP_PKEY_eq(fromTool.get(), inContainer.get()) == 1) ++found;
  }
  EXPECT_EQ(found, 1);

  // The tool signs with the new key on the token; openssl verifies with the
  // public key it read back, and the tool's own verification refuses
  // tampered data. The token received RSA signature commands (80 58).
  const std::string data = files_.Write("data.txt", std::string("signed by the token\n"));
  const std::string tampered = files_.Write("tampered.txt", std::string("signed by the t0ken\n"));
  const std::string sig = files_.Path("data.sig");
  bench_.CommandLog(device_, true);
  out = UserTool({"-s", "-m", "SHA256-RSA-PKCS", "--id", "572331", "-i", data, "-o", sig},
                 &status);
  ASSERT_EQ(status, 0) << out;
  const std::vector<vt::VtCommandRecord> signLog = bench_.CommandLogWithData(device_, true);
  EXPECT_TRUE(kvtest::Openssl(
      {"dgst", "-sha256", "-verify", pem, "-signature", sig, data}, &out))
      << out;
  EXPECT_FALSE(kvtest::Openssl(
      {"dgst", "-sha256", "-verify", pem, "-signature", sig, tampered}, &out))
      << out;
  out = UserTool({"--verify", "-m", "SHA256-RSA-PKCS", "--id", "572331", "-i", data,
                  "--signature-file", sig},
                 &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Has(out, "Signature is valid")) << out;
  // The tool tells an invalid signature (CKR_SIGNATURE_INVALID) from an
  // error of the library.
  out = UserTool({"--verify", "-m", "SHA256-RSA-PKCS", "--id", "572331", "-i", tampered,
                  "--signature-file", sig},
                 &status);
  EXPECT_TRUE(Has(out, "Invalid signature")) << out;
  EXPECT_FALSE(Has(out, "error")) << out;

  // Text enciphered by openssl with the public key comes back from the
  // token's private-key operation (80 33, tag ED).
  const std::string plain = files_.Write("plain.txt", std::string("a secret for W"));
  const std::string cipher = files_.Path("plain.enc"), back = files_.Path("plain.back");
  ASSERT_TRUE(kvtest::Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pem, "-in", plain,
                               "-out", cipher},
                              &out))
      << out;
  bench_.CommandLog(device_, true);
  out = UserTool({"--decrypt", "-m", "RSA-PKCS", "--id", "572331", "-i", cipher, "-o", back},
                 &status);
  ASSERT_EQ(status, 0) << out;
  const std::vector<vt::VtCommandRecord> decryptLog = bench_.CommandLogWithData(device_, true);
  EXPECT_EQ(Read("plain.back"), Read("plain.txt"));

  // The log: signing sent signature commands and decryption private-key
  // operations, each answered 9000. The key was made on the token and is
  // unknown here, so the command kinds are what is checked.
  const auto commands = [](const std::vector<vt::VtCommandRecord>& log, uint8_t ins, int tag) {
    int n = 0;
    for (const auto& c : log)
      if (c.cla == 0x80 && c.ins == ins && (tag < 0 || (!c.data.empty() && c.data[0] == tag)) &&
          c.sw == 0x9000)
        ++n;
    return n;
  };
  EXPECT_GE(commands(signLog, 0x58, -1), 1) << p11symmtest::InsLog(signLog);
  EXPECT_EQ(commands(signLog, 0x33, 0xED), 0) << p11symmtest::InsLog(signLog);
  EXPECT_GE(commands(decryptLog, 0x33, 0xED), 1) << p11symmtest::InsLog(decryptLog);
  EXPECT_EQ(commands(decryptLog, 0x58, -1), 0) << p11symmtest::InsLog(decryptLog);
  ExpectLockFree();
}

// Keys of every origin: made by the slot layer (the fixture's Work), by SKF
// (a generated RSA signature pair with an imported exchange pair beside it,
// a generated SM2 signature pair), and written by pkcs11-tool itself from a
// key file. The tool asks each key for the attributes PKCS#11 gives its
// class (CKA_MODULUS_BITS, CKA_DERIVE, CKA_LOCAL, CKA_ALWAYS_SENSITIVE,
// CKA_NEVER_EXTRACTABLE ...) and warns of each one the module does not
// answer: it lists them all and signs with each RSA key without a warning.
TEST_F(P11ClientObjects, ToolListsAndSignsWithKeysOfEveryOriginWithoutAWarning) {
  {
    skftest::ClientBase skf;
    const auto ok = [&skf](const std::string& line) {
      const std::vector<std::string> w = skftest::Words(skf.Ask(line));
      EXPECT_TRUE(!w.empty() && w[0] == "0") << line.substr(0, 40);
      return w.size() > 1 ? w[1] : std::string();
    };
    const std::vector<std::string> names = skftest::Words(skf.Ask("enum 1"));
    ASSERT_GE(names.size(), 3u);
    const std::string dev = ok("connect " + names[2].substr(0, 15));
    const std::string app = ok("appopen " + dev + " " + slottest::Profile().szDefaultAppName);
    ok("verify " + app + " 1 " + kUser);
    const std::string rsa = ok("ccreate " + app + " SkfRsa");
    const skftest::Bytes signBlob = kvtest::FromHex(ok("genrsa " + rsa + " 1024"));
    ASSERT_EQ(signBlob.size(), 268u);
    // The exchange pair comes in an envelope: its DER under SM4, the SM4 key
    // under the signature key.
    skftest::PkeyPtr sign = skftest::RsaPublicKeyOf(signBlob.data());
    ASSERT_TRUE(sign);
    skftest::PkeyPtr exchange = skftest::GenRsa(1024, 65537);
    ASSERT_TRUE(exchange);
    unsigned char* der = nullptr;
    const int derLength = i2d_PrivateKey(exchange.get(), &der);
    ASSERT_GT(derLength, 0);
    const skftest::Bytes sm4 = kvtest::Pattern(16, 31);
    const skftest::Bytes sealed =
        skftest::EcbCrypt(EVP_sm4_ecb(), true, true, sm4, skftest::Bytes(der, der + derLength));
    OPENSSL_clear_free(der, static_cast<size_t>(derLength));
    const skftest::Bytes wrapped =
        kvtest::Evp(sign.get(), kvtest::EvpOp::Encrypt, RSA_PKCS1_PADDING, sm4);
    EXPECT_EQ(skf.Ask("importrsa " + rsa + " 0x401 " + skftest::ToHex(wrapped) + " " +
                      skftest::ToHex(sealed)),
              "0");
    const std::string sm2 = ok("ccreate " + app + " SkfSm2");
    ok("genecc " + sm2 + " 0x00020100");
  }
  // pkcs11-tool writes a private key of its own into a container.
  kvtest::PkeyPtr written(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  ASSERT_TRUE(written);
  unsigned char* der = nullptr;
  const int derLength = i2d_PrivateKey(written.get(), &der);
  ASSERT_GT(derLength, 0);
  const std::string keyFile =
      files_.Write("written.der", std::string(reinterpret_cast<char*>(der), derLength));
  OPENSSL_clear_free(der, static_cast<size_t>(derLength));
  int status = -1;
  std::string out = UserTool({"--write-object", keyFile, "--type", "privkey", "--label", "Tool",
                              "--id", "546f6f6c2331", "--usage-sign"},
                             &status, true);
  ASSERT_EQ(status, 0) << out;
  EXPECT_FALSE(Has(out, "warning")) << out;

  out = UserTool({"-O"}, &status, true);
  EXPECT_EQ(status, 0) << out;
  EXPECT_FALSE(Has(out, "warning")) << out;
  for (const char* label : {"Work", "SkfRsa", "SkfSm2", "Tool"})
    EXPECT_GE(Blocks(out, label).size(), 2u) << label << "\n" << out;
  // What they answer is what the keys are: the modulus's length; a private
  // key of a container without stored attributes is sensitive and never
  // was extractable, and whether it was made on the token is not known.
  for (const std::string& block : Blocks(out, "Work")) {
    if (Has(block, "Public Key Object")) {
      EXPECT_TRUE(Has(block, "RSA 2048 bits")) << block;
    } else if (Has(block, "Private Key Object")) {
      EXPECT_TRUE(Has(block, "Access:     sensitive, always sensitive, never extractable\n"))
          << block;
    }
  }

  // Signatures with the slot layer's key, the SKF signature and exchange
  // keys and the written key ("Work#1", "SkfRsa#1", "SkfRsa#2", "Tool#1").
  const std::string data = files_.Write("data.txt", std::string("signed without a warning\n"));
  for (const char* id : {kWorkId.c_str(), "536b665273612331", "536b665273612332",
                         "546f6f6c2331"}) {
    SCOPED_TRACE(id);
    out = UserTool({"-s", "-m", "SHA256-RSA-PKCS", "--id", id, "-i", data, "-o",
                    files_.Path("data.sig")},
                   &status, true);
    EXPECT_EQ(status, 0) << out;
    EXPECT_FALSE(Has(out, "warning")) << out;
  }
  ExpectLockFree();
}

}  // namespace

namespace {

using namespace p11clients;

using P11ClientCodes = P11ClientTest;

// A handle that names nothing (zero, made up, of a destroyed session or
// token object, of a destroyed key, wider than 32 bits) answers the code that
// PKCS#11 gives for the argument it stands in: CKR_OBJECT_HANDLE_INVALID as
// an object, CKR_KEY_HANDLE_INVALID as a key, CKR_WRAPPING_KEY_HANDLE_INVALID
// and CKR_UNWRAPPING_KEY_HANDLE_INVALID as the key of a wrap or an unwrap;
// never a status of the token.
TEST_F(P11ClientCodes, HandlesThatNameNothingAnswerTheStandardsCodes) {
  PyClient c;
  ASSERT_EQ(c.Ask("open"), "0");
  ASSERT_EQ(c.Ask("login user " + kUser), "0");
  const std::string secret = c.Ask("secret");
  std::vector<std::string> handles = {"0", "0x12345678", "0x7fffffff", "0x80000063",
                                      "0x9ffffff0", "0xffffffff", "0x100000001"};
  for (const char* kind : {"data session", "data token", "secret"}) {
    const std::string gone = c.Ask(kind);
    ASSERT_EQ(c.Ask("destroy " + gone), "0") << kind;
    handles.push_back(gone);
  }
  const std::string expected =
      "GetAttributeValue=82 GetObjectSize=82 SetAttributeValue=82 CopyObject=82 SignInit=60 "
      "SignRecoverInit=60 VerifyInit=60 VerifyRecoverInit=60 EncryptInit=60 DecryptInit=60 "
      "DigestKey=60 WrapKey=60 WrapKey wrapping=113 UnwrapKey=f0 DestroyObject=82";
  for (const std::string& handle : handles)
    EXPECT_EQ(c.Ask("probe " + handle + " " + secret), expected) << handle;
}

// A key handle that a search listed names nothing once another process has
// destroyed the key (the private key, the public key, or both and with them
// the container): the reading process's calls answer as for any handle that
// names nothing, CKR_OBJECT_HANDLE_INVALID from the object functions and
// CKR_KEY_HANDLE_INVALID from the key functions.
TEST_F(P11ClientCodes, ListedKeysThatAnotherProcessDestroyedAnswerTheStandardsCodes) {
  const std::string expected =
      "GetAttributeValue=82 GetObjectSize=82 SetAttributeValue=82 CopyObject=82 SignInit=60 "
      "SignRecoverInit=60 VerifyInit=60 VerifyRecoverInit=60 EncryptInit=60 DecryptInit=60 "
      "DigestKey=60 WrapKey=60 WrapKey wrapping=113 UnwrapKey=f0 DestroyObject=82";
  struct Case {
    const char* listed;                    // the reader's search
    std::vector<const char*> destroyed;    // what the other process destroys
  };
  const Case cases[] = {{"private", {"private"}}, {"public", {"public"}},
                        {"private", {"private", "public"}}};
  PyClient reader, other;
  for (PyClient* client : {&reader, &other}) {
    ASSERT_EQ(client->Ask("open"), "0");
    ASSERT_EQ(client->Ask("login user " + kUser), "0");
  }
  const std::string secret = reader.Ask("secret");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listed) + " listed, " + std::to_string(c.destroyed.size()) +
                 " destroyed");
    ASSERT_NE(other.Ask("pair G"), "31");
    const std::string listed = reader.Ask(std::string("find ") + c.listed);
    ASSERT_FALSE(listed.empty());
    ASSERT_EQ(listed.find(' '), std::string::npos) << "one key of the class";
    for (const char* kind : c.destroyed) {
      const std::string handle = other.Ask(std::string("find ") + kind);
      ASSERT_EQ(other.Ask("destroy " + handle), "0") << kind;
    }
    EXPECT_EQ(reader.Ask("probe " + listed + " " + secret), expected);
    // The half that is left goes, for the next case.
    for (const char* kind : {"private", "public"}) {
      const std::string left = other.Ask(std::string("find ") + kind);
      if (!left.empty()) {
        ASSERT_EQ(other.Ask("destroy " + left), "0") << kind;
      }
    }
  }
}

// Key pairs in as many containers as the token takes (10 on the virtual
// token) are all found, over several rounds of C_FindObjects; a pair that
// would need one container more is refused with CKR_DEVICE_MEMORY, and
// nothing that was there goes.
TEST_F(P11ClientCodes, PairsInEveryContainerTheTokenTakesAreAllFound) {
  PyClient c;
  ASSERT_EQ(c.Ask("open"), "0");
  ASSERT_EQ(c.Ask("login user " + kUser), "0");
  std::vector<std::string> labels;
  for (int i = 0; i < 10; ++i) labels.push_back("K" + std::to_string(i));
  std::string all;
  for (const std::string& label : labels) {
    ASSERT_NE(c.Ask("pair " + label), "31") << label;
    all += (all.empty() ? "" : ",") + label;
  }
  EXPECT_EQ(c.Ask("pair K10"), "31");
  EXPECT_EQ(c.Ask("labels private"), all);
  EXPECT_EQ(c.Ask("labels public"), all);
  EXPECT_EQ(bench_.CommandCount(device_, 0x48), 0u) << "nothing deleted";
}

// The token's own refusal for lack of room (status 6A84, here on a
// container's creation) reaches the caller as CKR_DEVICE_MEMORY, not as a
// vendor code.
TEST_F(P11ClientCodes, ATokenWithoutRoomAnswersDeviceMemory) {
  PyClient c;
  ASSERT_EQ(c.Ask("open"), "0");
  ASSERT_EQ(c.Ask("login user " + kUser), "0");
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6A84, 0x40), 0);
  EXPECT_EQ(c.Ask("pair FULL"), "31");
  EXPECT_EQ(c.Ask("labels private"), "");
}

// After the token is pulled, a call on one of its sessions answers
// CKR_DEVICE_REMOVED, or CKR_SESSION_HANDLE_INVALID when the library had
// closed the session already; never success, "nothing found" or a code of
// the layers below, also where the library's caches alone could answer (a
// search over the token's objects, a signature's start with its key). Once
// the session is gone, it answers CKR_SESSION_HANDLE_INVALID, and
// C_GetTokenInfo on the empty slot CKR_TOKEN_NOT_PRESENT. Each call meets
// the removal twice: first as the only process that sees it, then after
// another process (this one) saw it.
TEST_F(P11ClientCodes, SessionsOfAPulledTokenAnswerDeviceRemoved) {
  const u32 removed = 0x32, closed = 0xB3;
  for (const bool seenElsewhere : {false, true}) {
    for (const std::string call :
         {"FindObjectsInit", "SignInit", "GenerateRandom", "GetAttributeValue"}) {
      SCOPED_TRACE(call + (seenElsewhere ? " (seen elsewhere)" : ""));
      PyClient c;
      ASSERT_EQ(c.Ask("open"), "0");
      ASSERT_EQ(c.Ask("login user " + kUser), "0");
      const std::string key = c.Ask("pair P");
      ASSERT_EQ(c.Ask("after SignInit " + key), "0") << "a key that signs";
      ASSERT_EQ(c.Ask("after CloseSession"), "0");
      ASSERT_EQ(c.Ask("open"), "0");
      ASSERT_EQ(c.Ask("login user " + kUser), "0");
      ASSERT_EQ(bench_.Unplug(device_), 0);
      device_ = 0;
      if (seenElsewhere) {
        EXPECT_TRUE(List().empty());
      }
      const u32 first = std::stoul(c.Ask("after " + call + " " + key), nullptr, 16);
      EXPECT_TRUE(first == removed || first == closed) << "0x" << std::hex << first;
      EXPECT_EQ(c.Ask("after FindObjects"), "b3");
      EXPECT_EQ(c.Ask("after GetSessionInfo"), "b3");
      EXPECT_EQ(c.Ask("after GetTokenInfo"), "e0");
      EXPECT_EQ(c.Ask("after CloseSession"), "b3");
      PlugWithApplication();
    }
  }
}

}  // namespace
