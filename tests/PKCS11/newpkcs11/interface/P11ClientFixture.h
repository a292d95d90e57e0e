// The fixture of the suites whose outside clients (pkcs11-tool, Python, NSS,
// p11-kit) load the installed token library in processes of their own: a
// virtual token whose interface application is made again with the test's
// PINs, and the environment the clients inherit (the library's sanitizer
// runtime first, their own leaks ignored, a home of their own), given back as
// it was after each test. The library keeps its named objects in the user's
// folder in /dev/shm (the suite's own /dev/shm, see USER_FOLDER in
// tests/CMakeLists.txt), so the test's own slot layer works there too: both
// meet the same slot locks and shared token state, as every process of a
// user does. Each test's token has a serial of its own, and with it its own
// shared state.
#ifndef P11_CLIENT_FIXTURE_H
#define P11_CLIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "KvObjectRootTestSeam.h"
#include "KvTestSupport.h"
#include "SlotLayerFixture.h"

namespace p11clients {

const std::string kSo = "87654321", kUser = "123456";
constexpr u32 kUserTries = 6;
const char* const kPython = "/usr/bin/python3";

// An outside client in a process of its own serving one command per line:
// it says "ready" when it has loaded the library and "bye" on "quit".
class LineClient {
 public:
  LineClient(const std::vector<std::string>& args, const std::string& program)
      : peer_(args, program) {
    EXPECT_EQ(peer_.ReadLine(), "ready");
  }
  ~LineClient() {
    peer_.WriteLine("quit");
    EXPECT_EQ(peer_.ReadLine(), "bye");
    peer_.Wait();
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  std::string Ask(const std::string& line) {
    peer_.WriteLine(line);
    return peer_.ReadLine();
  }

 private:
  kvtest::Peer peer_;
};

#ifdef KV_P11_CLIENT_SCRIPT
// A PyKCS11 client (p11client.py) serving one command per line.
class PyClient : public LineClient {
 public:
  PyClient() : LineClient({KV_P11_CLIENT_SCRIPT, KV_P11_MODULE_PATH, "serve"}, kPython) {}
};
#endif

class P11ClientTest : public slottest::SlotLayerTest {
 protected:
  void SetUp() override {
    // The private runtime's folder is left for the user's one (the runtime's
    // own restores the variable when it goes).
    unsetenv(KV_TEST_OBJECT_ROOT_ENV);
    slottest::SlotLayerTest::SetUp();
    if (HasFatalFailure()) return;
    // The private folder stays, as the test's scratch folder and the
    // clients' home.
    std::error_code error;
    std::filesystem::create_directories(runtime_.ObjectDir(), error);
    ASSERT_FALSE(error) << runtime_.ObjectDir();
    Start();
    PlugWithApplication();
    if (HasFatalFailure()) return;
    SetChildEnv("LD_PRELOAD", KV_P11_SANITIZER_PRELOAD);
    SetChildEnv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
    SetChildEnv("HOME", runtime_.ObjectDir());
  }
  // Plugs the token and makes the interface application on it afresh, with
  // the test's PINs.
  void PlugWithApplication() {
    device_ = bench_.Plug(slottest::Token(2));
    ASSERT_NE(device_, 0u);
    const std::vector<u32> slots = List();
    ASSERT_EQ(slots.size(), 1u);
    slot_ = slots[0];
    const char* app = slottest::Profile().szDefaultAppName;
    (void)SlotAppDelete(slot_, app);
    const auto bytes = [](const std::string& s) { return reinterpret_cast<const u8*>(s.data()); };
    ASSERT_EQ(SlotAppCreate(slot_, app, bytes(kSo), 8, 10, bytes(kUser), 6, kUserTries, 0xFF,
                            &handle_),
              0u);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value.first) setenv(name.c_str(), value.second.c_str(), 1);
      else unsetenv(name.c_str());
    }
    slottest::SlotLayerTest::TearDown();
  }
  // Sets (an empty value: removes) a variable for the clients; the value
  // before the first change comes back in TearDown.
  void SetChildEnv(const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    if (saved_.find(name) == saved_.end()) saved_[name] = {old != nullptr, old ? old : ""};
    if (value.empty()) unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str(), 1);
  }
  // pkcs11-tool on the client module, its messages (errorsToo: with its
  // warnings and errors) and exit status.
  std::string Tool(std::vector<std::string> args, int* status, bool errorsToo = false) {
    args.insert(args.begin(), {"/usr/bin/pkcs11-tool", "--module", KV_P11_MODULE_PATH});
    return kvtest::RunCapture(args, status, errorsToo);
  }
  // The same, logged in as the user.
  std::string UserTool(std::vector<std::string> args, int* status, bool errorsToo = false) {
    args.insert(args.end(), {"--login", "--pin", kUser});
    return Tool(args, status, errorsToo);
  }
  // The names of the application's containers, as the slot layer lists them.
  std::vector<std::string> Containers() {
    std::vector<char> names(4096);
    u32 length = static_cast<u32>(names.size());
    EXPECT_EQ(SlotCntListName(handle_, names.data(), &length), 0u);
    std::vector<std::string> out;
    for (u32 at = 0; at < length && names[at] != 0; at += out.back().size() + 1)
      out.emplace_back(&names[at]);
    return out;
  }
  std::map<std::string, std::pair<bool, std::string>> saved_;
  uint32_t device_ = 0;
  u32 handle_ = 0;
  u32 slot_ = 0;
};

}  // namespace p11clients

#endif
