// The install as a packager runs it: `cmake --install` of this build into a
// DESTDIR puts every file at the built-in path the other deliverables use, and
// the README's table of installed files and its commands match the tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "KvTestSupport.h"

namespace {

bool IsFile(const std::string& path, bool executable = false) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !executable || (st.st_mode & S_IXUSR);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Backticked absolute paths between the README's install-table markers.
std::vector<std::string> ReadmeInstallPaths() {
  const std::string text = ReadText(KV_SOURCE_DIR "/README.md");
  const size_t begin = text.find("<!-- install-table -->");
  const size_t end = text.find("<!-- /install-table -->");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  const std::string table = text.substr(begin, end - begin);
  std::vector<std::string> paths;
  const std::regex path("`(/[^`]+)`");
  for (std::sregex_iterator it(table.begin(), table.end(), path), last; it != last; ++it)
    paths.push_back((*it)[1]);
  return paths;
}

class InstallTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    int status = -1;
    const std::string out = kvtest::RunCapture(
        {KV_CMAKE, "-E", "env", "DESTDIR=" + dir_.path(), KV_CMAKE, "--install", KV_BUILD_DIR},
        &status);
    ASSERT_EQ(status, 0) << out;
  }
  std::string Staged(const std::string& path) const { return dir_.path() + path; }

  kvtest::TempDir dir_{"kvinstall"};
};

TEST_F(InstallTree, LibraryAndServiceLandAtTheirBuiltInPaths) {
  EXPECT_TRUE(IsFile(Staged(KV_LIBRARY_PATH))) << KV_LIBRARY_PATH;
  EXPECT_TRUE(IsFile(Staged(KV_UI_SERVICE_PATH), true)) << KV_UI_SERVICE_PATH;
  // The service reads its pictures from res/ beside its own program.
  EXPECT_TRUE(IsFile(Staged(Parent(KV_UI_SERVICE_PATH)) + "/res/USBKey_Confirm.png"));
}

TEST_F(InstallTree, EveryPathOfTheReadmeTableIsInstalled) {
  if (std::string(KV_LIBRARY_PATH) != "/usr/lib/libKvZarnQel.so" ||
      std::string(KV_UI_SERVICE_PATH) != "/usr/bin/QELKeyExtUI")
    GTEST_SKIP() << "the README's table names the default paths; this build sets others";
  const std::vector<std::string> paths = ReadmeInstallPaths();
  ASSERT_FALSE(paths.empty()) << "no install table in README.md";
  for (const std::string& path : paths) {
    if (path.back() == '/') {
      struct stat st {};
      EXPECT_TRUE(stat(Staged(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << path;
    } else {
      EXPECT_TRUE(IsFile(Staged(path))) << path;
    }
  }
}

TEST(ReadmeCommands, ScriptsTheReadmesNameExist) {
  for (const char* readme : {"/README.md", "/tests/README.md"}) {
    const std::string text = ReadText(std::string(KV_SOURCE_DIR) + readme);
    ASSERT_FALSE(text.empty()) << readme;
    const std::regex script("(scripts/[A-Za-z0-9_.-]+\\.(sh|py))");
    int named = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), script), last; it != last; ++it, ++named)
      EXPECT_TRUE(IsFile(std::string(KV_SOURCE_DIR) + "/" + (*it)[1].str())) << readme << ": " << (*it)[1];
    EXPECT_GT(named, 0) << readme;
  }
}

}  // namespace
