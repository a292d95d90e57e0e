// The install as a packager runs it: `cmake --install` of this build into a
// DESTDIR puts every file at the built-in path the other deliverables use, and
// the README's table of installed files and its commands match the tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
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

// The packages of the README's run-time package command (between its
// markers): the words after "install".
std::vector<std::string> ReadmeRuntimePackages() {
  const std::string text = ReadText(KV_SOURCE_DIR "/README.md");
  const size_t begin = text.find("<!-- runtime-packages -->");
  const size_t end = text.find("<!-- /runtime-packages -->");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  std::istringstream words(text.substr(begin, end - begin));
  std::vector<std::string> packages;
  bool listing = false;
  for (std::string word; words >> word;) {
    if (listing && word.rfind("<!--", 0) != 0) packages.push_back(word);
    if (word == "install") listing = true;
  }
  return packages;
}

// The packages, and every package they depend on as dpkg has them installed
// (Depends and Pre-Depends, every alternative); one dpkg-query per level.
std::set<std::string> DependencyClosure(const std::vector<std::string>& packages) {
  std::set<std::string> closure(packages.begin(), packages.end());
  std::vector<std::string> level = packages;
  const std::regex name("(?:^|[,|]) *([a-z0-9][a-z0-9.+-]*)");
  while (!level.empty()) {
    std::vector<std::string> argv{"/usr/bin/dpkg-query", "-W",
                                  "-f=, ${Depends}, ${Pre-Depends}\\n"};
    argv.insert(argv.end(), level.begin(), level.end());
    const std::string out = kvtest::RunCapture(argv);
    level.clear();
    for (std::sregex_iterator it(out.begin(), out.end(), name), last; it != last; ++it)
      if (closure.insert((*it)[1]).second) level.push_back((*it)[1]);
  }
  return closure;
}

class InstallTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    int status = -1;
    // Another prefix on the command line must not move any file: the paths
    // are built into the programs.
    const std::string out = kvtest::RunCapture(
        {KV_CMAKE, "-E", "env", "DESTDIR=" + dir_.path(), KV_CMAKE, "--install", KV_BUILD_DIR,
         "--prefix", kOtherPrefix},
        &status);
    ASSERT_EQ(status, 0) << out;
  }
  static constexpr const char* kOtherPrefix = "/kv-not-the-prefix";
  std::string Staged(const std::string& path) const { return dir_.path() + path; }

  kvtest::TempDir dir_{"kvinstall"};
};

TEST_F(InstallTree, LibraryAndServiceLandAtTheirBuiltInPaths) {
  EXPECT_TRUE(IsFile(Staged(KV_LIBRARY_PATH))) << KV_LIBRARY_PATH;
  EXPECT_TRUE(IsFile(Staged(KV_UI_SERVICE_PATH), true)) << KV_UI_SERVICE_PATH;
  // The service reads its pictures from res/ beside its own program.
  EXPECT_TRUE(IsFile(Staged(Parent(KV_UI_SERVICE_PATH)) + "/res/USBKey_Confirm.png"));
  struct stat st {};
  EXPECT_NE(stat(Staged(kOtherPrefix).c_str(), &st), 0) << "a file followed the install's --prefix";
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

// What the library and both programs load comes from the packages that the
// README names for a machine that only installs, or from what they depend
// on: the loader's choice (ldd), the owning packages as dpkg knows them.
TEST_F(InstallTree, ReadmeRuntimePackagesCoverWhatTheInstalledFilesLoad) {
  if (!IsFile("/usr/bin/dpkg", true) || !IsFile("/usr/bin/ldd", true))
    GTEST_SKIP() << "no dpkg or ldd on this system";
  const std::vector<std::string> listed = ReadmeRuntimePackages();
  ASSERT_FALSE(listed.empty()) << "no run-time package command in README.md";
  const std::set<std::string> closure = DependencyClosure(listed);

  // Each loaded file under the names dpkg may know it by: the loader's path,
  // the real path, and that without /usr (a merged /usr keeps the packages'
  // own /lib paths).
  std::map<std::string, std::string> loadedAs;
  std::set<std::string> loaded;
  for (const char* path : {KV_LIBRARY_PATH, KV_UI_SERVICE_PATH, KV_MANAGER_TOOL_PATH}) {
    int status = -1;
    const std::string out = kvtest::RunCapture({"/usr/bin/ldd", Staged(path)}, &status);
    ASSERT_EQ(status, 0) << path << ":\n" << out;
    // ldd succeeds also when it finds no file for a library ("=> not found").
    EXPECT_EQ(out.find("not found"), std::string::npos)
        << path << " loads a library that is found nowhere:\n" << out;
    const std::regex line("=> (/[^ ]+) \\(");
    for (std::sregex_iterator it(out.begin(), out.end(), line), last; it != last; ++it) {
      const std::string file = (*it)[1];
      char* real = realpath(file.c_str(), nullptr);
      ASSERT_NE(real, nullptr) << file;
      const std::string realPath(real);
      std::free(real);
      loaded.insert(file);
      loadedAs[file] = file;
      loadedAs[realPath] = file;
      if (realPath.rfind("/usr/", 0) == 0) loadedAs[realPath.substr(4)] = file;
    }
  }
  ASSERT_FALSE(loaded.empty());
  std::vector<std::string> argv{"/usr/bin/dpkg", "-S"};
  for (const auto& name : loadedAs) argv.push_back(name.first);
  const std::string owners = kvtest::RunCapture(argv);
  std::set<std::string> owned;
  std::istringstream lines(owners);
  const std::regex owner("^([a-z0-9][a-z0-9.+-]*)(?::[a-z0-9]+)?: (/.+)$");
  const std::regex sanitizerRuntime("^lib(asan|ubsan|tsan)[0-9]");
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, owner) || !loadedAs.count(m[2])) continue;
    const std::string& file = loadedAs[m[2]];
    if (!owned.insert(file).second) continue;
    // A sanitized build's runtimes are no user's need.
    if (std::regex_search(m[1].str(), sanitizerRuntime)) continue;
    EXPECT_TRUE(closure.count(m[1])) << file << " comes from " << m[1]
                                     << ", which the README's run-time packages do not bring";
  }
  for (const std::string& file : loaded)
    EXPECT_TRUE(owned.count(file)) << file << " belongs to no package";
}

// The prefix and the two built-in paths as a packager configures them, in a
// project of the test's own that takes the build's rules for them.
class InstallPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    std::ofstream(dir_.path() + "/CMakeLists.txt")
        << "cmake_minimum_required(VERSION 3.25)\nproject(paths NONE)\ninclude(\"" KV_SOURCE_DIR
           "/cmake/KvInstallPaths.cmake\")\n";
  }
  // Configures the build folder with the given settings; the cache's value of each name.
  std::map<std::string, std::string> Configure(const std::vector<std::string>& settings) {
    std::vector<std::string> argv{KV_CMAKE, "-S", dir_.path(), "-B", dir_.path() + "/b", "-G", "Ninja"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    int status = -1;
    const std::string out = kvtest::RunCapture(argv, &status);
    EXPECT_EQ(status, 0) << out;
    std::map<std::string, std::string> cache;
    std::istringstream lines(ReadText(dir_.path() + "/b/CMakeCache.txt"));
    for (std::string line; std::getline(lines, line);) {
      const size_t colon = line.find(':');
      const size_t equals = line.find('=');
      if (colon != std::string::npos && equals != std::string::npos && colon < equals)
        cache[line.substr(0, colon)] = line.substr(equals + 1);
    }
    return cache;
  }

  kvtest::TempDir dir_{"kvpaths"};
};

TEST_F(InstallPaths, BothPathsFollowThePrefixAlsoWhenItChangesLater) {
  auto cache = Configure({});
  EXPECT_EQ(cache["CMAKE_INSTALL_PREFIX"], "/usr");
  EXPECT_EQ(cache["KV_LIBRARY_PATH"], "/usr/lib/libKvZarnQel.so");
  EXPECT_EQ(cache["KV_UI_SERVICE_PATH"], "/usr/bin/QELKeyExtUI");
  cache = Configure({"-DCMAKE_INSTALL_PREFIX=/opt/kv"});
  EXPECT_EQ(cache["KV_LIBRARY_PATH"], "/opt/kv/lib/libKvZarnQel.so");
  EXPECT_EQ(cache["KV_UI_SERVICE_PATH"], "/opt/kv/bin/QELKeyExtUI");
}

TEST_F(InstallPaths, APathSetByHandStaysWhenThePrefixChanges) {
  auto cache = Configure({"-DKV_UI_SERVICE_PATH=/usr/libexec/kv/QELKeyExtUI"});
  EXPECT_EQ(cache["KV_UI_SERVICE_PATH"], "/usr/libexec/kv/QELKeyExtUI");
  cache = Configure({"-DCMAKE_INSTALL_PREFIX=/opt/kv"});
  EXPECT_EQ(cache["KV_UI_SERVICE_PATH"], "/usr/libexec/kv/QELKeyExtUI");
  EXPECT_EQ(cache["KV_LIBRARY_PATH"], "/opt/kv/lib/libKvZarnQel.so");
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
