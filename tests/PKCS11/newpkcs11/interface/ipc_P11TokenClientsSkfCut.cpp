// SKF changes of a client of one user (files written, files and containers
// made and removed) cut by card resets or refused for want of the login:
// each is made once or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "P11TokenClients.h"

namespace p11clients {
namespace {

// A card reset while the token works on each command of an SKF_WriteFile in
// turn (the proof again after the reset's lost login among them): a write
// that answers SAR_OK left the new content, one that fails the content that
// was there; the application's files stay the same, and the next write is
// made.
TEST_F(P11TokenClients, SkfWriteCutByAResetIsAllOrNothing) {
  Client writer = Mine();
  ASSERT_NO_FATAL_FAILURE(writer.Start());
  ASSERT_EQ(writer.Ask("skfopen " + kUser), "0");
  ASSERT_EQ(writer.Ask("skfmkfile F 32"), "0");
  const std::string files = writer.Ask("skffiles");
  ASSERT_EQ(files.rfind("0 ", 0), 0u) << files;
  // What skfread answers for 32 bytes of the value 2 or 3.
  const auto content = [](char byte) {
    std::string hex = "0 ";
    for (int i = 0; i < 32; ++i) hex += std::string("0") + byte;
    return hex;
  };
  // After a reset the write is refused for want of the PIN, proves it
  // again and is made: the commands of that write.
  ASSERT_EQ(writer.Ask("skfwrite F 1"), "0");
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
  uint32_t write = 0;
  std::vector<vt::VtCommandRecord> steps;
  ASSERT_NO_FATAL_FAILURE(CallOnce(writer, &write, &steps, "skfwrite F 2"));
  char was = '2';
  for (uint32_t held = 0; held < steps.size(); ++held) {
    SCOPED_TRACE("reset in command " + std::to_string(held) + " (" + LogText(steps) + ")");
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    const char next = was == '2' ? '3' : '2';
    ASSERT_NO_FATAL_FAILURE(
        CallWithCommandHeld(writer, held, write, std::string("skfwrite F ") + next));
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    const std::string cut = writer.Answer();
    if (cut == "0") was = next;
    EXPECT_EQ(writer.Ask("skfread F"), content(was)) << cut;
    EXPECT_EQ(writer.Ask("skffiles"), files);
    ASSERT_EQ(writer.Ask(std::string("skfwrite F ") + was), "0");
  }
}

// SKF_CreateFile cut at each of its commands in turn: a card reset while the
// token holds the command before it runs it or after it ran it (its answer
// lost), or the answer of the command that ran held past the client's wait
// bound. A create that answers SAR_OK made the file, one that fails left no
// file; a create of the name again answers SAR_FILE_ALREADY_EXIST after a
// made file and makes it after a failed one. The application's other files
// stay as they were.
TEST_F(P11TokenClients, SkfCreateFileCutByAResetIsAllOrNothing) {
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.Start());
  ASSERT_EQ(client.Ask("skfopen " + kUser), "0");
  ASSERT_EQ(client.Ask("fcreate Kept 16"), "0");
  const std::string files = client.Ask("skffiles");
  ASSERT_EQ(files, "0 Kept");
  // Each create comes after a reset: the commands of such a create.
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
  uint32_t creation = 0;
  std::vector<vt::VtCommandRecord> steps;
  ASSERT_NO_FATAL_FAILURE(CallOnce(client, &creation, &steps, "fcreate Made 32"));
  ASSERT_EQ(client.Ask("fcreate Made 32"), "a00002f") << "made already";
  ASSERT_EQ(client.Ask("skfrm Made"), "0");
  for (const Cut cut : {Cut::kResetBeforeItRan, Cut::kResetAfterItRan, Cut::kWaitBoundAfterItRan}) {
    if (cut == Cut::kWaitBoundAfterItRan) {
      ASSERT_EQ(client.Ask("waitlimit " + std::to_string(kWaitBoundMs)), "0");
    }
    for (uint32_t held = 0; held < steps.size(); ++held) {
      const std::string name = "Cut" + std::to_string(held) + "m" + std::to_string(int(cut));
      SCOPED_TRACE(name + ": command " + std::to_string(held) + " held (" + LogText(steps) + ")");
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
      const std::string call = "fcreate " + name + " 32";
      ASSERT_NO_FATAL_FAILURE(CallCut(client, held, creation, call, cut));
      const std::string answer = client.Answer();
      const std::string listed = client.Ask("skffiles");
      (void)bench_.CommandLog(device_, true);
      EXPECT_EQ(listed, answer == "0" ? files + "," + name : files) << answer;
      EXPECT_EQ(client.Ask(call), answer == "0" ? "a00002f" : "0")
          << answer << " " << LogText(bench_.CommandLog(device_, true));
      EXPECT_EQ(client.Ask("fread " + name + " 32"), "0 " + std::string(64, '0'));
      ASSERT_EQ(client.Ask("skfrm " + name), "0");
      EXPECT_EQ(client.Ask("skffiles"), files);
    }
  }
}

// An SKF_WriteFile to a file the application does not have answers
// SAR_FILE_NOT_EXIST and makes no file.
TEST_F(P11TokenClients, SkfWriteToAMissingFileAnswersFileNotExist) {
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.Start());
  ASSERT_EQ(client.Ask("skfopen " + kUser), "0");
  EXPECT_EQ(client.Ask("fwrite Missing 0102"), "a000031");
  EXPECT_EQ(client.Ask("skffiles"), "0 ");
}

// A card reset while the token works on each command in turn of an SKF
// container creation, a container deletion and a file deletion: a call that
// answers SAR_OK made its change, one that fails answers a standard code and
// left the application as it was, and the same call made again then
// succeeds. A call cut in its first command (before its change) fails; a
// deletion cut in its changing command is made again.
TEST_F(P11TokenClients, SkfContainerAndFileChangesCutByAResetAreAllOrNothing) {
  struct Case {
    const char* name;
    std::string make;     // puts the object there, or "" for a creation
    std::string call;     // the call cut; it makes or removes the object
    std::string listing;  // the command that lists the object's kind
    uint8_t changing;     // the instruction of the changing command
  };
  const Case cases[] = {{"container creation", "", "cmk Made", "cenum", 0x40},
                        {"container deletion", "cmk Gone", "crm Gone", "cenum", 0x48},
                        {"file deletion", "fcreate Gone 16", "skfrm Gone", "skffiles", 0x32}};
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.Start());
  ASSERT_EQ(client.Ask("skfopen " + kUser), "0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool creation = c.make.empty();
    // The object's name, the call's last word.
    const std::string name = c.call.substr(c.call.rfind(' ') + 1);
    // Whether the listing names the object, and what else it names.
    const auto listed = [&](std::string* others) {
      const std::string list = client.Ask(c.listing);
      EXPECT_EQ(list.rfind("0", 0), 0u) << list;
      std::istringstream in(list.size() > 2 ? list.substr(2) : "");
      bool there = false;
      others->clear();
      for (std::string item; std::getline(in, item, ',');) {
        if (item == name) {
          there = true;
        } else {
          *others += item + ",";
        }
      }
      return there;
    };
    const auto setUp = [&] {
      if (!creation) {
        ASSERT_EQ(client.Ask(c.make), "0");
      }
    };
    const auto undo = [&] {
      if (creation) {
        ASSERT_EQ(client.Ask("crm " + name), "0");
      }
    };
    std::string others;
    ASSERT_NO_FATAL_FAILURE(setUp());
    uint32_t exchanges = 0;
    std::vector<vt::VtCommandRecord> steps;
    ASSERT_NO_FATAL_FAILURE(CallOnce(client, &exchanges, &steps, c.call));
    ASSERT_FALSE(steps.empty());
    ASSERT_NO_FATAL_FAILURE(undo());
    ASSERT_EQ(listed(&others), false);
    const std::string before = others;
    std::string answers;
    bool sent = false;  // the changing command held, or one before it
    // The first command of each call is its look-up, before its change.
    ASSERT_NE(steps[0].ins, c.changing);
    for (uint32_t held = 0; held < steps.size(); ++held) {
      sent = sent || steps[held].ins == c.changing;
      SCOPED_TRACE("reset in command " + std::to_string(held) + " (" + LogText(steps) + ")");
      ASSERT_NO_FATAL_FAILURE(setUp());
      ASSERT_NO_FATAL_FAILURE(CallWithCommandHeld(client, held, exchanges, c.call));
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
      const std::string cut = client.Answer();
      answers += (answers.empty() ? "" : ",") + cut;
      // SAR_OK or a code of GM/T 0016's own table, never a vendor code.
      EXPECT_LT(std::stoul(cut, nullptr, 16), 0x0A100000ul) << cut;
      // Made (or left) exactly when the call answered so.
      EXPECT_EQ(listed(&others), creation == (cut == "0")) << cut;
      EXPECT_EQ(others, before);
      if (held == 0) {
        EXPECT_NE(cut, "0") << "a call cut before its change";
      } else if (sent && !creation) {
        EXPECT_EQ(cut, "0") << "a deletion cut in its change is made again";
      }
      if (cut != "0") {
        EXPECT_EQ(client.Ask(c.call), "0") << "the call made again";
      }
      EXPECT_EQ(listed(&others), creation);
      ASSERT_NO_FATAL_FAILURE(undo());
    }
    std::printf("%s, %s: answers %s\n", c.name, LogText(steps).c_str(), answers.c_str());
    EXPECT_TRUE(sent) << "the call never sent its changing command";
  }
}

// The step of an SKF container creation, container deletion and key-pair
// generation that changes the token, refused once for want of the login (as
// after a card reset that the call did not see): the call proves the cached
// PIN again, sends the step once more and answers SAR_OK.
TEST_F(P11TokenClients, SkfContainerStepsRefusedForTheLoginProveItAgain) {
  struct Case {
    const char* name;
    std::string make;  // what goes before the call
    std::string call;
    uint8_t ins;       // the instruction of the step refused
  };
  const Case cases[] = {{"container creation", "", "cmk Made", 0x40},
                        {"container deletion", "cmk Gone", "crm Gone", 0x48},
                        {"SM2 key-pair generation", "cmk Keyed", "cgen Keyed", 0x70}};
  constexpr uint8_t kVerify = 0x18;
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.Start());
  ASSERT_EQ(client.Ask("skfopen " + kUser), "0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.make.empty()) {
      ASSERT_EQ(client.Ask(c.make), "0");
    }
    (void)bench_.CommandLog(device_, true);
    ASSERT_EQ(bench_.ForceStatus(device_, 0x6982, c.ins, 1), 0);
    EXPECT_EQ(client.Ask(c.call), "0");
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
    // The refused step, a proof, and the step again, which the token ran.
    std::string trail;
    for (const vt::VtCommandRecord& r : log) {
      if (r.ins == c.ins) trail += r.sw == 0x9000 ? "S" : "r";
      if (r.ins == kVerify && !trail.empty()) trail += "p";
    }
    EXPECT_EQ(trail, "rpS") << LogText(log);
    const std::string list = client.Ask("cenum");
    ASSERT_EQ(list.rfind("0", 0), 0u) << list;
    std::set<std::string> names;
    std::istringstream in(list.size() > 2 ? list.substr(2) : "");
    for (std::string name; std::getline(in, name, ',');) names.insert(name);
    if (c.call == "cmk Made") {
      EXPECT_EQ(names.count("Made"), 1u) << list;
    } else if (c.call == "crm Gone") {
      EXPECT_EQ(names.count("Gone"), 0u) << list;
    }
  }
  EXPECT_EQ(client.Ask("crm Made"), "0");
  EXPECT_EQ(client.Ask("crm Keyed"), "0");
}

// A step that the token refuses for want of the login (6982) in a client
// that nobody logged in: no PIN is proved, and the caller gets the
// standard's code, never a vendor code: CKR_USER_NOT_LOGGED_IN for a public
// data object's creation through PKCS#11, SAR_USER_NOT_LOGGED_IN for a
// file's creation through the SKF functions. Nothing is made.
TEST_F(P11TokenClients, StepsRefusedWithNoLoginAnswerTheStandardCode) {
  constexpr uint8_t kCreateFile = 0x30;
  constexpr uint8_t kVerify = 0x18;
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.Start());
  ASSERT_EQ(client.Ask(std::string("skfapp ") + slottest::Profile().szDefaultAppName), "0");
  const std::string files = client.Ask("skffiles");
  const struct {
    const char* name;
    std::string call, answer, listing, listed;
  } cases[] = {
      {"PKCS#11", "mkdatal Refused", "101", "countdata Refused", "0 0"},
      {"SKF", "fcreate Refused 16", "a00002d", "skffiles", files},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)bench_.CommandLog(device_, true);
    ASSERT_EQ(bench_.ForceStatus(device_, 0x6982, kCreateFile, 1), 0);
    EXPECT_EQ(client.Ask(c.call), c.answer);
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
    const auto sent = [&](uint8_t ins) {
      return std::count_if(log.begin(), log.end(),
                           [ins](const vt::VtCommandRecord& r) { return r.ins == ins; });
    };
    EXPECT_EQ(sent(kCreateFile), 1) << LogText(log);
    EXPECT_EQ(sent(kVerify), 0) << LogText(log);
    EXPECT_EQ(client.Ask(c.listing), c.listed);
  }
}

}  // namespace
}  // namespace p11clients
