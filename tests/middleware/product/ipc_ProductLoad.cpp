// The installed token library loaded, used, unloaded and loaded again in one
// process (kvproductload, a C program linked against nothing but the dynamic
// loader) on a virtual token: the exports are found and the internal names
// are not, and each load starts the PKCS#11 layer, its vendor mechanism table
// and the SKF layer afresh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KvTestSupport.h"
#include "VtBench.h"

namespace {

// Symbols the library holds that must stay local, as its symbol table names
// them: X stubs and the slot list's by-name lookup, an SKF body and SKF
// internals, a PKCS#11 internal (C++), the type information of a C++ class of
// the device layer, and a runtime function.
const std::vector<std::string> kInternal = {
    "XSlotList", "XSlotLibInit", "SlotGetFunctionByName", "KvSKF_EnumDev", "SkfLibInit",
    "SkfRsaDecryptByMode", "_Z22P11VendorMechTableInitv", "_ZTIN5KvUsb12CKvUsbDeviceE",
    "KvCommonLibInit"};

// The names the library's full symbol table defines.
std::set<std::string> DefinedSymbols() {
  int status = -1;
  const std::string out = kvtest::RunCapture({KV_NM, "--defined-only", KV_STAGED_LIBRARY}, &status);
  EXPECT_EQ(status, 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.rfind(' ');
    if (at != std::string::npos) names.insert(line.substr(at + 1));
  }
  return names;
}

// The token daemon of the test; the library meets it in the child, through
// the libusb stand-in that the child's LD_LIBRARY_PATH names.
class ProductLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bench_.Start(&error)) << error;
  }
  void TearDown() override { EXPECT_TRUE(bench_.Stop()); }
  vt::Bench bench_;
};

TEST_F(ProductLoad, LoadUnloadAndReloadStartEveryLayerAgain) {
  vt::DeviceSpec spec = vt::HidToken(1, {2});
  spec.model = "token";
  ASSERT_NE(bench_.Plug(spec), 0u);
  // Each internal name is really in the library, so that dlsym's miss means
  // it is local.
  const std::set<std::string> defined = DefinedSymbols();
  for (const std::string& name : kInternal) EXPECT_EQ(defined.count(name), 1u) << name;
  std::vector<std::string> argv = {KV_PRODUCT_LOAD_PATH, KV_STAGED_LIBRARY, "3"};
  argv.insert(argv.end(), kInternal.begin(), kInternal.end());
  int status = -1;
  const std::string out = kvtest::RunCapture(argv, &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::vector<std::string> rounds;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("missing ", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("visible ", 0), std::string::npos) << line;
    if (line.rfind("round ", 0) == 0) rounds.push_back(line);
  }
  ASSERT_EQ(rounds.size(), 3u) << out;
  // C_Initialize and C_Finalize succeed, the token's slot lists the vendor
  // SM2 mechanism, SKF_EnumDev names the one token, and dlclose unloads.
  const std::regex round(R"(round \d init 0 slots 1 sm2gen 1 final 0 enum 0 VERARAD[0-9A-F]{8} unloaded 1)");
  for (const std::string& line : rounds) EXPECT_TRUE(std::regex_match(line, round)) << line;
}

// The library's named objects go to the user's folder in /dev/shm, which it
// offers no way to move: this suite, as every suite of the library's
// clients, sees a /dev/shm of its own, not the one of the run that started
// it, where other suites and other runs of the user keep theirs.
TEST(ProductUserFolder, SuiteSeesADevShmOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "a /dev/shm of its own needs root";
  struct stat mine {};
  struct stat starter {};
  ASSERT_EQ(stat("/dev/shm", &mine), 0);
  const std::string outside = "/proc/" + std::to_string(getppid()) + "/root/dev/shm";
  ASSERT_EQ(stat(outside.c_str(), &starter), 0) << outside;
  EXPECT_NE(mine.st_dev, starter.st_dev) << "the starter's /dev/shm is shared";
}

}  // namespace
