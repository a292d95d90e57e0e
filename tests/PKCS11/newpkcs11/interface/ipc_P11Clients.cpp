// The test module as outside PKCS#11 clients load it, in processes of their
// own: pkcs11-tool, p11-kit and a PyKCS11 client (ctypes where NULL is
// passed), on the virtual token; the token's own PIN state is read back in
// the test process through the slot layer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KvProfile.h"
#include "P11ClientFixture.h"

namespace {

using namespace p11clients;
const char* const kPython = "/usr/bin/python3";
constexpr unsigned long CKF_RNG_BIT = 0x1, CKF_LOGIN_BIT = 0x4;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class P11Clients : public P11ClientTest {
 protected:
  std::string Tool(std::vector<std::string> args, int* status) {
    args.insert(args.begin(), {"/usr/bin/pkcs11-tool", "--module", KV_P11_MODULE_PATH});
    return kvtest::RunCapture(args, status);
  }
  // The slot's lock is free for others: the module gave it back.
  void ExpectLockFree() {
    EXPECT_EQ(SlotLockTimeout(slot_, 100), 0u);
    SlotUnlock(slot_);
  }
};

// A PyKCS11 client serving one command per line.
class PyClient {
 public:
  PyClient() : peer_({KV_P11_CLIENT_SCRIPT, KV_P11_MODULE_PATH, "serve"}, kPython) {
    EXPECT_EQ(peer_.ReadLine(), "ready");
  }
  ~PyClient() {
    peer_.WriteLine("quit");
    EXPECT_EQ(peer_.ReadLine(), "bye");
    peer_.Wait();
  }
  std::string Ask(const std::string& line) {
    peer_.WriteLine(line);
    return peer_.ReadLine();
  }

 private:
  kvtest::Peer peer_;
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
  ExpectLockFree();
}

}  // namespace
