// The manager tool's text and path helpers without a display: the cleaning
// of system-version lines, the description of lsb_release, the program's
// directory and the resource paths made against it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "KvMgrSysText.h"
#include "KvMgrWindow.h"

namespace {

// Zeroing the buffer keeps strlen within it, and the string is built from the answered length. A
// wrong length therefore fails here and usually in the caller's comparison too.
std::string Trimmed(const char* line) {
  char out[KV_MGR_SYS_LINE] = {};
  const int length = TrimVersion(line, out);
  EXPECT_EQ(static_cast<size_t>(length), std::strlen(out)) << "the length answered is the text's";
  return std::string(out, static_cast<size_t>(length));
}

struct TrimCase {
  const char* line;
  const char* text;
};

// Leading blanks go, and the text ends at a real line end or at a written \n, \l or \S. In the
// first case the cut falls at the written \n, so the space after "LTS" stays. Nothing but blanks
// gives an empty text.
TEST(MgrTrimVersion, CleansLinesOfIssueAndLsbRelease) {
  const TrimCase cases[] = {
      {"Ubuntu 20.04 LTS \\n \\l\n", "Ubuntu 20.04 LTS "},
      {"Debian GNU/Linux 12 \\n \\l\n", "Debian GNU/Linux 12 "},
      {"\tDebian GNU/Linux 12 (bookworm)\n", "Debian GNU/Linux 12 (bookworm)"},
      {"  \t Kylin V10\r\n", "Kylin V10"},
      {"", ""},
      {"\n", ""},
      {" \t \r\n", ""},
      {"\\S\n", ""},            // ends at its first character: the next command is asked
      {"\\S{NAME} release\n", ""},
      {"Fedora \\r (\\m)\n", "Fedora \\r (\\m)"},  // other escapes stay
      {"Name\\\\\n", "Name"},  // trailing backslashes go
      {"C:\\new\n", "C:"},     // "\n" written as text ends it
      {"end\\l", "end"},
      {"tail\\", "tail"},
      {"x\\", "x"},
      {"a\\Sb", "a"},
  };
  for (const TrimCase& c : cases) EXPECT_EQ(Trimmed(c.line), c.text) << "line: " << c.line;
}

TEST(MgrTrimVersion, NullArgumentsAnswerZero) {
  char out[KV_MGR_SYS_LINE] = {};
  EXPECT_EQ(TrimVersion(nullptr, out), 0);
  EXPECT_EQ(TrimVersion("Debian", nullptr), 0);
}

// The input is three times the buffer's size, so the cut must leave KV_MGR_SYS_LINE - 1 characters
// and room for the NUL.
TEST(MgrTrimVersion, LongLineIsCutToTheWorkBuffer) {
  const std::string line(3 * KV_MGR_SYS_LINE, 'v');
  EXPECT_EQ(Trimmed(line.c_str()), std::string(KV_MGR_SYS_LINE - 1, 'v'));
}

// The label must stand at the start of a line, so "Old Description:" does not match. The value
// runs from the first colon to the line's end, keeping its leading tab and later colons. Without
// the label the answer is empty.
TEST(MgrLsbRelease, DescriptionFieldIsTakenFromItsLine) {
  const struct {
    const char* output;
    const char* description;
  } cases[] = {
      {"No LSB modules are available.\nDistributor ID:\tDebian\n"
       "Description:\tDebian GNU/Linux 12 (bookworm)\nRelease:\t12\nCodename:\tbookworm\n",
       "\tDebian GNU/Linux 12 (bookworm)"},
      {"Description:\tName: with a colon\n", "\tName: with a colon"},
      {"Description:\tlast line without end", "\tlast line without end"},
      {"Distributor ID:\tDebian\nRelease:\t12\n", ""},
      {"Old Description:\tnot this\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LsbReleaseDescription(c.output), c.description) << c.output;
  // The line cleaned as the window cleans it.
  EXPECT_EQ(Trimmed(LsbReleaseDescription(cases[0].output).c_str()), "Debian GNU/Linux 12 (bookworm)");
}

// The text is cut in place behind its last slash. A name without a slash stays whole.
TEST(MgrExePath, DirectoryKeepsItsFinalSlash) {
  const struct {
    const char* path;
    const char* directory;
  } cases[] = {
      {"/usr/bin/QELManagerTool", "/usr/bin/"},
      {"/QELManagerTool", "/"},
      {"/usr/bin/", "/usr/bin/"},
      {"QELManagerTool", "QELManagerTool"},
      {"", ""},
  };
  for (const auto& c : cases) {
    char buffer[64] = {};
    std::strcpy(buffer, c.path);
    KeepDirectory(buffer);
    EXPECT_STREQ(buffer, c.directory) << c.path;
  }
}

TEST(MgrExePath, ProgramDirectoryFromProcSelfExe) {
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  // The + 1 keeps the slash: in "/usr/bin/x" the last one is at index 8, so nine characters
  // remain, "/usr/bin/".
  const std::string directory = program.substr(0, program.rfind('/') + 1);
  char buffer[KV_MGR_PATH_MAX] = {};
  ASSERT_EQ(GetExePath(buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), directory);
  EXPECT_EQ(directory.back(), '/');

  // The whole program path and its NUL must fit with one byte to spare: a
  // link that fills the room may have been cut.
  const int exact = static_cast<int>(program.size()) + 2;
  std::string small(static_cast<size_t>(exact), '\0');
  EXPECT_EQ(GetExePath(small.data(), exact), 0);
  // c_str() ends the comparison at the first NUL, since the string itself keeps its full size of
  // exact bytes.
  EXPECT_EQ(std::string(small.c_str()), directory);
  // For a 20-character program path, 22 bytes succeed and 21 are refused, although 21 would hold
  // the path and its NUL.
  EXPECT_EQ(GetExePath(small.data(), exact - 1), -1);
  EXPECT_EQ(GetExePath(small.data(), 8), -1);
  EXPECT_EQ(GetExePath(small.data(), 1), -1);
  EXPECT_EQ(GetExePath(nullptr, 64), -1);
}

// g_szExePath is the process's; each case sets it and puts it back.
class MgrResourcePath : public ::testing::Test {
 protected:
  void SetUp() override { std::memcpy(saved_, g_szExePath, sizeof saved_); }
  void TearDown() override { std::memcpy(g_szExePath, saved_, sizeof saved_); }
  // The zero fill supplies the NUL, so a directory must be shorter than the array to stay
  // terminated.
  static void SetDirectory(const std::string& directory) {
    std::memset(g_szExePath, 0, sizeof g_szExePath);
    std::memcpy(g_szExePath, directory.data(), std::min(directory.size(), sizeof g_szExePath));
  }
  char saved_[KV_MGR_PATH_MAX];
};

TEST_F(MgrResourcePath, JoinedBelowTheProgramDirectory) {
  char out[KV_MGR_PATH_MAX];
  SetDirectory("/usr/bin/");
  ASSERT_TRUE(MakeResourcePath("res/DEV.ico", out));
  // The join adds a slash even after a directory that ends in one; the system reads the double
  // slash as one. An empty directory gets no slash, which keeps the path relative.
  EXPECT_STREQ(out, "/usr/bin//res/DEV.ico");
  SetDirectory("");
  ASSERT_TRUE(MakeResourcePath("res/DEV.ico", out));
  EXPECT_STREQ(out, "res/DEV.ico");
  EXPECT_FALSE(MakeResourcePath(nullptr, out));
}

TEST_F(MgrResourcePath, RefusedWhenThePathDoesNotFit) {
  const std::string directory = "/opt/" + std::string(1000, 'd') + "/";
  SetDirectory(directory);
  // The directory has 5 + 1000 + 1 = 1006 characters, so room is KV_MGR_PATH_MAX - 1008 and a
  // relative path of that length fills the buffer exactly.
  const size_t room = KV_MGR_PATH_MAX - directory.size() - 2;  // the "/" and the NUL
  const struct {
    size_t relative;
    bool fits;
  } cases[] = {{1, true}, {room - 1, true}, {room, true}, {room + 1, false},
               {KV_MGR_PATH_MAX - directory.size(), false}, {KV_MGR_PATH_MAX, false}};
  for (const auto& c : cases) {
    const std::string relative(c.relative, 'r');
    char out[KV_MGR_PATH_MAX];
    // The fill leaves no NUL behind, so a cleared first byte after a refusal can only come from
    // the call.
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(MakeResourcePath(relative.c_str(), out), c.fits) << c.relative;
    if (c.fits)
      EXPECT_EQ(std::string(out), directory + "/" + relative);
    else
      EXPECT_EQ(out[0], '\0') << "a refused path leaves a cleared buffer";
  }
  // Without a directory the relative path alone must fit.
  SetDirectory("");
  char out[KV_MGR_PATH_MAX];
  // No slash is added here, so KV_MGR_PATH_MAX - 1 characters and the NUL just fit; one more is
  // refused.
  EXPECT_TRUE(MakeResourcePath(std::string(KV_MGR_PATH_MAX - 1, 'r').c_str(), out));
  EXPECT_FALSE(MakeResourcePath(std::string(KV_MGR_PATH_MAX, 'r').c_str(), out));
}

}  // namespace
