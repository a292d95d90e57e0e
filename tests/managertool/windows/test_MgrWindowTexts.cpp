// The system text of the device-information window from an issue file and a
// stand-in lsb_release of the test's own, the common-name cut of the
// certificate window, and the main window's button table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include <cstring>
#include <string>

#include "KvMgrCertInfoDlg.h"
#include "KvMgrDevStatusInfoDlg.h"
#include "KvMgrMainWindow.h"
#include "KvTestSupport.h"

namespace {

struct SystemCase {
  const char* what;
  const char* issue;    // nullptr: no issue file
  const char* release;  // the stand-in's output; nullptr: no program
  const char* expected;
};

// The issue text counts up to its first backslash and keeps the blank before it, so the first row
// expects "Ubuntu 20.04 LTS " with its trailing space. Nothing but white space before the cut
// sends the question on to the program.
TEST(MgrSystemVersion, IssueFirstThenLsbReleaseThenUnknown) {
  // The last rows keep two results apart: a program that answers without a description line gives
  // "Unknown system", while no program at all gives the empty string.
  const SystemCase cases[] = {
      {"escapes end the text", "Ubuntu 20.04 LTS \\n \\l\n\nmore\n", "Description:\tOther\n",
       "Ubuntu 20.04 LTS "},
      {"blank issue: the description", "  \t\n", "LSB Version:\tx\nDescription:\tDebian GNU/Linux 12 (bookworm)\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"issue starting with an escape", "\\S\n", "Description:\tArch\n", "Arch"},
      {"no issue file", nullptr, "Description:\tFedora 40\n", "Fedora 40"},
      {"no description line", "", "Distributor ID:\tDebian\n", "Unknown system"},
      {"no issue and no program", nullptr, nullptr, ""},
      {"empty issue and no program", "\n", nullptr, ""},
  };
  for (const SystemCase& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // A null issue becomes a path nobody wrote in this row's fresh directory; an empty string
    // still makes a file.
    const std::string issue = c.issue ? dir.Write("issue", std::string(c.issue)) : dir.Path("none");
    std::string program = dir.Path("missing");
    if (c.release) {
      // The stand-in prints its text only when asked with -a alone.
      dir.Write("out.txt", std::string(c.release));
      // Any other arguments end in status 3 without output, so a wrong call shows up as a missing
      // description.
      program = dir.Write("lsb_release", "#!/bin/sh\n[ \"$#\" = 1 ] && [ \"$1\" = -a ] && exec cat '" +
                                             dir.Path("out.txt") + "'\nexit 3\n");
      // Without the execute bit the row would test a program that cannot be started, so a failure
      // here ends the test.
      ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    }
    EXPECT_EQ(ReadSystemVersion(issue.c_str(), program.c_str()), c.expected);
  }
}

TEST(MgrSystemVersion, DescriptionWithoutLineEnd) {
  kvtest::TempDir dir;
  // Neither a tab after the colon nor a newline at the end: blanks on both sides of the value must
  // go, leaving "Debian".
  dir.Write("out.txt", std::string("Description:  Debian\t"));
  const std::string program =
      dir.Write("lsb_release", "#!/bin/sh\nexec cat '" + dir.Path("out.txt") + "'\n");
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  EXPECT_EQ(ReadSystemVersion(dir.Path("none").c_str(), program.c_str()), "Debian");
}

// A program that never ends is stopped after its time and reaped; what it
// wrote before counts.
TEST(MgrSystemVersion, ProgramThatNeverEndsIsStoppedAndReaped) {
  kvtest::TempDir dir;
  dir.Write("out.txt", std::string("Description:\tSlow Linux\n"));
  // The exec puts sleep in the shell's own process, so stopping the started process leaves no
  // sleeping child behind that holds the output open.
  const std::string program = dir.Write(
      "lsb_release", "#!/bin/sh\ncat '" + dir.Path("out.txt") + "'\nexec sleep 1000\n");
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  EXPECT_EQ(ReadSystemVersion(dir.Path("none").c_str(), program.c_str()), "Slow Linux");
  errno = 0;
  // With WNOHANG, 0 would mean a child still running and a positive number one that ended
  // unreaped. Only -1 with ECHILD proves that no child is left, which needs a test process without
  // other children.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Output beyond what is read does not block the reading.
TEST(MgrSystemVersion, EndlessOutputIsCutAndTheProgramReaped) {
  kvtest::TempDir dir;
  // The description comes first, so it lies ahead of the endless lines from yes wherever the
  // reading stops.
  const std::string program =
      dir.Write("lsb_release", "#!/bin/sh\necho 'Description:\tBig Linux'\nexec yes\n");
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  EXPECT_EQ(ReadSystemVersion(dir.Path("none").c_str(), program.c_str()), "Big Linux");
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The capacity is what GetCn is told, not the real size of the buffer, and nameAfter is the
// caller's name once the call has cut it.
struct CnCase {
  const char* name;
  u32 capacity;
  u32 answer;
  const char* cn;
  const char* nameAfter;
};

TEST(MgrCertCommonName, FirstCnAndTheCutAtItsComma) {
  // In "C=CN,O=X,CN=Carol,OU=Y" the country value CN is passed over, and the comma after Carol
  // becomes the end of the name. The capacity counts the terminating zero: "Dave" fits in 5, while
  // 4 gives 0xE0600005 and leaves both buffers as they were.
  const CnCase cases[] = {
      {"CN=Alice,O=Example", 64, 0, "Alice", "CN=Alice"},
      {"O=Example,CN=Bob", 64, 0, "Bob", "O=Example,CN=Bob"},
      {"C=CN,O=X,CN=Carol,OU=Y", 64, 0, "Carol", "C=CN,O=X,CN=Carol"},
      {"O=Example", 64, 0xE0600008, "", "O=Example"},
      {"CN=", 64, 0, "", "CN="},
      {"CN=Dave", 5, 0, "Dave", "CN=Dave"},
      {"CN=Dave", 4, 0xE0600005, "", "CN=Dave"},
      {"CN=Dave", 8, 0, "Dave", "CN=Dave"},
  };
  for (const CnCase& c : cases) {
    SCOPED_TRACE(c.name);
    // GetCn writes into the name, so each row works on a writable copy.
    char name[128] = {};
    std::strcpy(name, c.name);
    char out[64] = {};
    EXPECT_EQ(CertInfoDlg::GetCn(name, sizeof name, out, c.capacity), c.answer);
    EXPECT_STREQ(out, c.cn);
    EXPECT_STREQ(name, c.nameAfter);
  }
}

TEST(MgrMainButtons, TableOfThisBuild) {
  korvane::IConfig* config = korvane::IManagerFactory::GetInstance()->CreateConfig(0);
  auto* window = new CMainToolManagerStd(config, 0, nullptr, "/nonexistent");
  window->AddRef();
  CMainToolManagerStd::BlkBtnCfgTag table[CMainToolManagerStd::kButtons] = {};
  // The count goes in as the table's room in rows; one row is too few and must leave the first
  // entry unwritten.
  u32 count = 1;
  EXPECT_EQ(window->GetBtnCfg(table, &count), 0xE0600005u);
  EXPECT_EQ(table[0].widgetName[0], '\0');
  // Set again, because the refused call had the count in its hands too.
  count = CMainToolManagerStd::kButtons;
  ASSERT_EQ(window->GetBtnCfg(table, &count), 0u);
  EXPECT_EQ(count, CMainToolManagerStd::kButtons);
  EXPECT_STREQ(table[0].widgetName, "BUTTON_0");
  EXPECT_EQ(table[0].labelId, 0x21002Eu);
  EXPECT_EQ(table[0].flags, CMainToolManagerStd::kOnCert);
  EXPECT_STREQ(table[1].widgetName, "BUTTON_1");
  EXPECT_EQ(table[1].labelId, 0x210026u);
  EXPECT_EQ(table[1].flags, CMainToolManagerStd::kOnDeviceOrCert);
  // Rows without a use here still carry their widget name, row 2 being "BUTTON_2", and are marked
  // hidden.
  for (u32 row = 2; row < count; ++row) {
    EXPECT_EQ(table[row].flags, CMainToolManagerStd::kHidden);
    EXPECT_EQ(std::string(table[row].widgetName), "BUTTON_" + std::to_string(row));
  }
  EXPECT_TRUE(window->DeviceTreeIsEmpty());
  window->Release();
  config->Release();
}

}  // namespace
