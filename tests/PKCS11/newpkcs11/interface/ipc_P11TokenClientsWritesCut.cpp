// PKCS#11 writes of a client of one user (key pairs generated, data objects
// and certificates created, objects destroyed, attributes changed, keys
// unwrapped) cut at each of their commands by card resets, lost answers or
// refusals: each call is made once or leaves what was there before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "P11CertTestUtil.h"
#include "P11EnvelopeTestUtil.h"
#include "P11PeerClient.h"
#include "P11TokenClients.h"
#include "RsaTestUtil.h"

namespace p11clients {
namespace {

// A card reset while the token works on each command of C_GenerateKeyPair
// in turn: a call that answers CKR_OK made its pair once (two objects more),
// one that fails leaves the objects as they were (no key of the cut
// generation stays in its container); the next generation is made.
TEST_F(P11TokenClients, KeyPairGenerationCutByAResetIsAllOrNothing) {
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  const auto objects = [&] {
    const std::string every = client.Ask("findall");
    EXPECT_EQ(every.rfind("0 ", 0), 0u) << every;
    return every.size() > 2 ? std::stoul(every.substr(2)) : 0ul;
  };
  uint32_t generation = 0;
  std::vector<vt::VtCommandRecord> steps;
  ASSERT_NO_FATAL_FAILURE(CallOnce(client, &generation, &steps, "genkey Calm"));
  ASSERT_EQ(client.Ask("destroy Calm"), "0");
  const unsigned long before = objects();
  for (uint32_t held = 0; held < steps.size(); ++held) {
    SCOPED_TRACE("reset in command " + std::to_string(held) + " (" + LogText(steps) + ")");
    const std::string label = "Cut" + std::to_string(held);
    ASSERT_NO_FATAL_FAILURE(CallWithCommandHeld(client, held, generation, "genkey " + label));
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    const std::string cut = client.Answer();
    ASSERT_TRUE(cut == "0" || cut == "30") << cut;
    EXPECT_EQ(objects(), cut == "0" ? before + 2 : before);
    if (cut == "0") {
      EXPECT_EQ(client.Ask("destroy " + label), "0");
    }
    ASSERT_EQ(client.Ask("genkey " + label + "again"), "0");
    EXPECT_EQ(objects(), before + 2);
    EXPECT_EQ(client.Ask("destroy " + label + "again"), "0");
  }
}

// A card reset while the token works on each command in turn of a
// C_GenerateKeyPair whose label names no container (the call makes it) or an
// empty container made before: a call that answers CKR_OK added what a whole
// generation adds (a pair, and its container when it made one); one that
// fails leaves the key objects, the containers and the application's files
// as they were, as a fresh client finds them. This process lets the token
// go, so that only the clients notice the resets.
TEST_F(P11TokenClients, KeyPairGenerationCutByAResetLeavesNothingOnFailure) {
  ASSERT_EQ(Finish(), 0u);
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  ASSERT_EQ(client.Ask(std::string("skfapp ") + slottest::Profile().szDefaultAppName), "0");
  for (const bool containerMade : {true, false}) {
    SCOPED_TRACE(containerMade ? "the generation makes its container"
                               : "an empty container made before");
    const std::string prefix = containerMade ? "New" : "Empty";
    const auto prepare = [&](const std::string& label, Holdings* held) {
      if (!containerMade) {
        ASSERT_EQ(client.Ask("cmk " + label), "0");
      }
      ASSERT_NO_FATAL_FAILURE(Held(held));
    };
    // A whole generation: its commands and what it adds.
    Holdings before, after;
    ASSERT_NO_FATAL_FAILURE(prepare(prefix, &before));
    uint32_t generation = 0;
    std::vector<vt::VtCommandRecord> steps;
    ASSERT_NO_FATAL_FAILURE(CallOnce(client, &generation, &steps, "genkey " + prefix));
    ASSERT_NO_FATAL_FAILURE(Held(&after));
    const Holdings added = after - before;
    ASSERT_EQ(added, (Holdings{2, containerMade ? 1 : 0, 0}));
    ASSERT_EQ(client.Ask("destroy " + prefix), "0");
    for (uint32_t held = 0; held < steps.size(); ++held) {
      SCOPED_TRACE("reset in command " + std::to_string(held) + " (" + LogText(steps) + ")");
      const std::string label = prefix + std::to_string(held);
      Holdings start, now;
      ASSERT_NO_FATAL_FAILURE(prepare(label, &start));
      ASSERT_NO_FATAL_FAILURE(CallWithCommandHeld(client, held, generation, "genkey " + label));
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
      const std::string cut = client.Answer();
      std::printf("%s: reset in command %u of %zu: %s\n", prefix.c_str(), held, steps.size(),
                  cut.c_str());
      ASSERT_TRUE(cut == "0" || cut == "30") << cut;
      ASSERT_NO_FATAL_FAILURE(Held(&now));
      const Holdings expected = cut == "0" ? start + added : start;
      EXPECT_EQ(now, expected) << "answer " << cut;
      // The token's few containers are given back for the next rounds,
      // with whatever a failed call left.
      if (cut == "0") {
        EXPECT_EQ(client.Ask("destroy " + label), "0");
      } else if (!containerMade) {
        EXPECT_EQ(client.Ask("crm " + label), "0");
      }
      if (!(now == expected)) {
        (void)client.Ask("destroy " + label);
        (void)client.Ask("crm " + label);
      }
    }
  }
}

// A C_GenerateKeyPair that makes its container and whose generation the token
// refuses: the call takes the container back. A card reset while the token
// holds the take-back's removal of the container, before it ran it or after
// it ran it, cuts it (each call starts right after a reset, as the one that
// measured its commands did); the call fails as the whole refused call did
// and leaves the key objects, the containers and the application's files as
// they were, as a fresh client finds them. This process lets the token go,
// so that only the clients notice the resets.
TEST_F(P11TokenClients, KeyPairGenerationWhoseTakeBackIsCutLeavesNothing) {
  ASSERT_EQ(Finish(), 0u);
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  // Its SKF application, for the removal of what a failed round left.
  ASSERT_EQ(client.Ask(std::string("skfapp ") + slottest::Profile().szDefaultAppName), "0");
  uint32_t exchanges = 0;
  std::vector<vt::VtCommandRecord> steps;
  ASSERT_NO_FATAL_FAILURE(CallOnce(client, &exchanges, &steps, "genkey Probe"));
  ASSERT_EQ(client.Ask("destroy Probe"), "0");
  const auto generationAt = [](const std::vector<vt::VtCommandRecord>& log) {
    const auto found = std::find_if(log.begin(), log.end(), [](const vt::VtCommandRecord& r) {
      return r.ins == 0x54 || r.ins == 0x70;
    });
    return static_cast<uint32_t>(found - log.begin());
  };
  const uint32_t generation = generationAt(steps);
  ASSERT_LT(generation, steps.size()) << LogText(steps);
  const uint8_t generationIns = steps[generation].ins;
  // The token refuses the next generation without running it.
  const auto refuse = [&] {
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, generationIns, 0x6A80), 0);
  };
  Holdings start, now;
  ASSERT_NO_FATAL_FAILURE(Held(&start));
  // A refused call right after a card reset: its commands (the container
  // made before the generation, and its removal after it) and its answer.
  const auto refusedCall = [&](const std::string& label, std::vector<vt::VtCommandRecord>* log,
                               uint32_t* exchanges, std::string* answer) {
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    ASSERT_NO_FATAL_FAILURE(refuse());
    (void)bench_.CommandLog(device_, true);
    const uint32_t sent = Traffic();
    *answer = client.Ask("genkey " + label);
    *exchanges = Traffic() - sent;
    *log = bench_.CommandLog(device_, true);
  };
  for (const bool ran : {false, true}) {
    const std::string label = std::string("Back") + (ran ? "Ran" : "Before");
    std::vector<vt::VtCommandRecord> refused;
    std::string answer;
    ASSERT_NO_FATAL_FAILURE(refusedCall(label + "Whole", &refused, &exchanges, &answer));
    EXPECT_NE(answer, "0");
    const uint32_t takeBack = generationAt(refused) + 1;
    ASSERT_LT(takeBack, refused.size()) << LogText(refused);
    ASSERT_EQ(refused[takeBack - 1].sw, 0x6A80) << LogText(refused);
    ASSERT_EQ(refused[takeBack].ins, 0x48) << LogText(refused);
    const auto madeContainer = [](const vt::VtCommandRecord& r) {
      return r.ins == 0x40 && r.sw == 0x9000;
    };
    ASSERT_TRUE(std::any_of(refused.begin(), refused.begin() + takeBack, madeContainer))
        << LogText(refused);
    std::printf("%s: the refused generation, taken back from command %u: %s\n", label.c_str(),
                takeBack, LogText(refused).c_str());
    ASSERT_NO_FATAL_FAILURE(Held(&now));
    ASSERT_EQ(now, start) << LogText(refused);
    // The same call cut at its take-back's container removal.
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    ASSERT_NO_FATAL_FAILURE(refuse());
    (void)bench_.CommandLog(device_, true);
    ASSERT_NO_FATAL_FAILURE(
        CallWithCommandHeld(client, takeBack, exchanges, "genkey " + label, ran));
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    EXPECT_EQ(client.Answer(), answer);
    // The cut fell on the take-back: the commands before it ran as
    // measured, the refused generation last; the held one ran only when let
    // run.
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
    SCOPED_TRACE(label + ": " + LogText(log));
    ASSERT_GE(log.size(), takeBack);
    EXPECT_EQ(log[takeBack - 1].sw, 0x6A80);
    EXPECT_EQ(log.size() > takeBack && log[takeBack].ins == 0x48 && log[takeBack].sw == 0x9000,
              ran);
    ASSERT_NO_FATAL_FAILURE(Held(&now));
    EXPECT_EQ(now, start);
    if (!(now == start)) {
      (void)client.Ask("destroy " + label);
      (void)client.Ask("crm " + label);
    }
  }
}

// Whether the token ran a command of that instruction more than once (its
// answer 9000 more than once) in a log.
bool RanTwice(const std::vector<vt::VtCommandRecord>& log, uint8_t ins) {
  return std::count_if(log.begin(), log.end(), [ins](const vt::VtCommandRecord& r) {
           return r.ins == ins && r.sw == 0x9000;
         }) > 1;
}

// C_CreateObject of a data object whose create and writes of its object file
// the token runs but whose answer it holds, each in turn, until a card reset
// or past the client's wait bound takes it: a call that answers CKR_OK made
// the object once, one that fails left none; no create, write or removal of
// an object file ran twice (a command whose answer went is never sent again
// on a guess: what the token holds is looked at instead).
TEST_F(P11TokenClients, DataObjectCreationWhoseAnswersGoAfterTheyRanIsMadeOnce) {
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
  uint32_t creation = 0;
  std::vector<vt::VtCommandRecord> steps;
  ASSERT_NO_FATAL_FAILURE(CallOnce(client, &creation, &steps, "mkdata Once 0102"));
  ASSERT_EQ(client.Ask("countdata Once"), "0 1");
  for (const Cut cut : {Cut::kResetAfterItRan, Cut::kWaitBoundAfterItRan}) {
    const bool bound = cut == Cut::kWaitBoundAfterItRan;
    if (bound) {
      ASSERT_EQ(client.Ask("waitlimit " + std::to_string(kWaitBoundMs)), "0");
    }
    for (uint32_t held = 0; held < steps.size(); ++held) {
      // The commands that change what the token holds: the file's create
      // and its writes.
      if (steps[held].ins != 0x30 && steps[held].ins != 0x3A) continue;
      const std::string label = "Cut" + std::to_string(held) + (bound ? "b" : "r");
      SCOPED_TRACE(label + ": the answer of command " + std::to_string(held) + " held (" +
                   LogText(steps) + ")");
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
      (void)bench_.CommandLog(device_, true);
      ASSERT_NO_FATAL_FAILURE(CallCut(client, held, creation, "mkdata " + label + " 0102", cut));
      const std::string answer = client.Answer();
      const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
      for (const uint8_t ins : {0x30, 0x32, 0x3A})
        EXPECT_FALSE(RanTwice(log, ins)) << std::hex << int{ins} << " " << LogText(log);
      EXPECT_EQ(client.Ask("countdata " + label), answer == "0" ? "0 1" : "0 0") << answer;
    }
  }
}

// C_DestroyObject of either half of a key pair whose first removal step
// (the public half's mark, the private key's removal) the token refuses as
// naming no such container or key (6A88: what it answers for a container
// that went while this process's record still held it): the caller gets the
// standard's CKR_OBJECT_HANDLE_INVALID, never the card's status as a vendor
// code, and the pair stays whole on the token.
TEST_F(P11TokenClients, KeyHalfDestroyRefusedAsNamingNothingAnswersAStandardCode) {
  constexpr uint8_t kTagIns = 0x33;
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  for (const std::string half : {"pub", "priv"}) {
    SCOPED_TRACE(half);
    const std::string label = "Refused" + half;
    ASSERT_EQ(client.Ask("genkey " + label), "0");
    // The search reads the keys, so that the destroy's first tagged command
    // is its removal step.
    ASSERT_EQ(client.Ask("pair " + label), "0 1 1");
    (void)bench_.CommandLog(device_, true);
    ASSERT_EQ(bench_.ForceStatus(device_, 0x6A88, kTagIns, 1), 0);
    EXPECT_EQ(client.Ask("rmobj " + half + " " + label), "82");
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const vt::VtCommandRecord& r) { return r.sw == 0x6A88; }),
              1)
        << LogText(log);
    EXPECT_EQ(client.Ask("pair " + label), "0 1 1");
  }
}

// C_DestroyObject of the last object of its container (a public key, a
// private key or a certificate) cut by a card reset before its removals
// (after which the container is read again from the token) or before or
// after the token ran each of its removals: a call that answers CKR_OK took
// the object and the container with it, as a destroy that no reset cut
// does; one that fails left both, so that no container stays behind
// holding nothing.
TEST_F(P11TokenClients, DestroyOfAContainersLastObjectCutByAResetIsAllOrNothing) {
  struct Case {
    const char* last;                 // the kind of the object destroyed
    std::vector<std::string> others;  // the kinds destroyed before it
  };
  const Case cases[] = {{"pub", {"priv"}}, {"priv", {"pub"}}, {"cert", {"priv", "pub"}}};
  // The removals: the container's key and certificate commands, and the
  // container's own deletion.
  constexpr uint8_t kTagCommand = 0x33, kDeleteContainer = 0x48;
  ASSERT_EQ(Finish(), 0u);
  tokenLetGo_ = true;
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  ASSERT_EQ(client.Ask(std::string("skfapp ") + slottest::Profile().szDefaultAppName), "0");
  // The containers the token lists, comma-separated, and the objects of a
  // label: the numbers of public and private keys and of certificates.
  const auto containers = [&] {
    const std::string list = client.Ask("cenum");
    EXPECT_EQ(list.rfind("0", 0), 0u) << list;
    return list.size() > 2 ? list.substr(2) : std::string();
  };
  const auto objects = [&](const std::string& label) {
    std::string counts = client.Ask("pair " + label);
    EXPECT_EQ(counts.rfind("0 ", 0), 0u) << counts;
    counts = counts.size() > 2 ? counts.substr(2) : counts;
    const std::string listed = client.Ask("objects");
    EXPECT_EQ(listed.rfind("0", 0), 0u) << listed;
    std::istringstream items(listed.size() > 2 ? listed.substr(2) : "");
    size_t certs = 0;
    for (std::string item; std::getline(items, item, ',');)
      if (item == std::to_string(CKO_CERTIFICATE) + ":" + label) ++certs;
    return counts + " " + std::to_string(certs);
  };
  for (const Case& c : cases) {
    const std::string last = c.last;
    SCOPED_TRACE("the last object: " + last);
    const bool cert = last == "cert";
    const std::string full = cert ? "1 1 1" : "1 1 0";
    const std::string only = last == "pub" ? "1 0 0" : last == "priv" ? "0 1 0" : "0 0 1";
    // The object's place in the objects' counts.
    const size_t kind = last == "pub" ? 0 : last == "priv" ? 2 : 4;
    // A container that holds only the object of that kind.
    const auto prepare = [&](const std::string& label) {
      if (cert) {
        ASSERT_NO_FATAL_FAILURE(MakeCertifiedContainers({label}));
      } else {
        ASSERT_EQ(client.Ask("genkey " + label), "0");
      }
      ASSERT_EQ(objects(label), full);
      for (const std::string& other : c.others) {
        ASSERT_EQ(client.Ask("rmobj " + other + " " + label), "0");
      }
      ASSERT_EQ(objects(label), only);
    };
    const std::string call = "rmobj " + last + " ";
    const std::string base = containers();
    ASSERT_NO_FATAL_FAILURE(prepare(last));
    uint32_t exchanges = 0;
    std::vector<vt::VtCommandRecord> steps;
    ASSERT_NO_FATAL_FAILURE(CallOnce(client, &exchanges, &steps, call + last));
    ASSERT_EQ(containers(), base);
    ASSERT_EQ(objects(last), "0 0 0");
    // The rounds: the token reset before it ran the command before the
    // first removal (the call goes on past the reset, and the container
    // is read again from the token), then each removal held and the token
    // reset before or after it ran.
    std::vector<std::pair<uint32_t, Cut>> rounds;
    for (uint32_t held = 0; held < steps.size(); ++held) {
      if (steps[held].ins != kTagCommand && steps[held].ins != kDeleteContainer) continue;
      if (rounds.empty() && held > 0) rounds.emplace_back(held - 1, Cut::kResetBeforeItRan);
      for (const Cut cut : {Cut::kResetBeforeItRan, Cut::kResetAfterItRan})
        rounds.emplace_back(held, cut);
    }
    ASSERT_EQ(rounds.size(), 5u) << LogText(steps);
    std::string answers;
    for (const auto& [held, cut] : rounds) {
      const bool ran = cut == Cut::kResetAfterItRan;
      const std::string label = last + std::to_string(held) + (ran ? "r" : "b");
      SCOPED_TRACE(label + ": reset " + (ran ? "after" : "before") + " command " +
                   std::to_string(held) + " ran (" + LogText(steps) + ")");
      ASSERT_NO_FATAL_FAILURE(prepare(label));
      const std::string before = containers();
      ASSERT_NO_FATAL_FAILURE(CallCut(client, held, exchanges, call + label, cut));
      const std::string answer = client.Answer();
      answers += (answers.empty() ? "" : ",") + answer;
      ASSERT_TRUE(answer == "0" || answer == "30") << answer;
      if (answer == "0") {
        EXPECT_EQ(objects(label), "0 0 0");
        EXPECT_EQ(containers(), base);
      } else {
        // The object is still there, and a key's half destroyed before
        // stays gone (the container read again after a reset keeps the
        // mark of its destroyed object).
        const std::string left = objects(label);
        EXPECT_EQ(left, only) << left;
        EXPECT_EQ(left[kind], '1') << left;
        EXPECT_EQ(containers(), before);
      }
      // Whatever a failed call left is taken away for the next rounds.
      if (containers() != base) {
        (void)client.Ask(call + label);
        (void)client.Ask("crm " + label);
      }
    }
    std::printf("last object %s, %s: answers %s\n", c.last, LogText(steps).c_str(),
                answers.c_str());
  }
}

// A card reset cuts an SKF_WriteFile of another process of the user while
// the token holds its write; then C_CreateObject of a public data object,
// whose commands (the openings again that the reset asked for among them)
// the token holds each in turn until a reset before it ran, and whose object
// file create and write it holds until a reset after it ran or past the
// client's wait bound after it ran; then a plain C_CreateObject
// of another label. The cut create answers CKR_OK and made its object once,
// or fails and made none; the plain one answers CKR_OK, makes one object
// file and one object; no create or write of an object file runs twice.
TEST_F(P11TokenClients, CreateAfterAnotherProcesssCutWriteIsMadeOnce) {
  Client writer = Mine();
  Client client = Mine();
  std::function<void()> cutWrite;
  ASSERT_NO_FATAL_FAILURE(WriteToCut(writer, client, &cutWrite));
  // The commands of a create after such a cut.
  ASSERT_NO_FATAL_FAILURE(cutWrite());
  uint32_t creation = 0;
  std::vector<vt::VtCommandRecord> steps;
  ASSERT_NO_FATAL_FAILURE(CallOnce(client, &creation, &steps, "mkdatal Probe"));
  ASSERT_EQ(client.Ask("countdata Probe"), "0 1");
  const auto ranOnce = [](const std::vector<vt::VtCommandRecord>& log) {
    for (const uint8_t ins : {0x30, 0x3A})
      EXPECT_FALSE(RanTwice(log, ins)) << std::hex << int{ins} << " " << LogText(log);
  };
  for (const Cut cut : {Cut::kResetBeforeItRan, Cut::kResetAfterItRan, Cut::kWaitBoundAfterItRan}) {
    if (cut == Cut::kWaitBoundAfterItRan) {
      ASSERT_EQ(client.Ask("waitlimit " + std::to_string(kWaitBoundMs)), "0");
    }
    for (uint32_t held = 0; held < steps.size(); ++held) {
      // A command that ran and lost its answer may be made again only where
      // it changes the token: the object file's create and write.
      if (cut != Cut::kResetBeforeItRan && steps[held].ins != 0x30 && steps[held].ins != 0x3A)
        continue;
      const std::string label = "Cut" + std::to_string(held) + "m" + std::to_string(int(cut));
      SCOPED_TRACE(label + ": command " + std::to_string(held) + " held (" + LogText(steps) + ")");
      ASSERT_NO_FATAL_FAILURE(cutWrite());
      (void)bench_.CommandLog(device_, true);
      ASSERT_NO_FATAL_FAILURE(CallCut(client, held, creation, "mkdatal " + label, cut));
      const std::string answer = client.Answer();
      EXPECT_TRUE(answer == "0" || answer == "30") << answer;
      ranOnce(bench_.CommandLog(device_, true));
      const std::string plain = label + "p";
      EXPECT_EQ(client.Ask("mkdatal " + plain), "0");
      const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
      ranOnce(log);
      EXPECT_EQ(std::count_if(log.begin(), log.end(),
                              [](const vt::VtCommandRecord& r) { return r.ins == 0x30; }),
                1)
          << LogText(log);
      EXPECT_EQ(client.Ask("countdata " + label), answer == "0" ? "0 1" : "0 0") << answer;
      EXPECT_EQ(client.Ask("countdata " + plain), "0 1");
    }
  }
}

// A C_CreateObject of a public or a private data object whose object file
// create (30) or write (3A) runs on the token while a card reset takes its
// answer; the repair that follows is cut again, round after round, by further
// resets before the token runs a round's first command, or once past the
// client's wait bound. A call whose object the token holds whole answers
// CKR_OK and made one object and one file, a private one too, whose read the
// reset's loss of the login refuses until the PIN is proved again (a file
// that could not be read is never taken for one to remove); one that fails
// leaves no file (a failed create that left its object had the caller's next
// create make two of the label). No create or write of the object file runs
// twice.
TEST_F(P11TokenClients, CreateWhoseAnswerWasLostIsWholeOrGoneAcrossRepairsCutAgain) {
  for (const bool isPrivate : {false, true}) {
    SCOPED_TRACE(isPrivate ? "a private data object" : "a public data object");
    ASSERT_NO_FATAL_FAILURE(CreateWhoseAnswerWasLost(isPrivate));
  }
}

}  // namespace

void P11TokenClients::CreateWhoseAnswerWasLost(bool isPrivate) {
  // mkdata makes a private data object, mkdatal a public one.
  const std::string create = isPrivate ? "mkdata " : "mkdatal ";
  const std::string value = isPrivate ? " 0102" : "";
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  ASSERT_EQ(client.Ask("skfopen " + kUser), "0");
  uint32_t creation = 0;
  std::vector<vt::VtCommandRecord> steps;
  ASSERT_NO_FATAL_FAILURE(CallOnce(client, &creation, &steps, create + "Probe" + value));
  const auto at = [&](uint8_t ins) {
    const auto found = std::find_if(steps.rbegin(), steps.rend(),
                                    [&](const vt::VtCommandRecord& r) { return r.ins == ins; });
    EXPECT_NE(found, steps.rend()) << LogText(steps);
    return static_cast<uint32_t>(steps.rend() - found) - 1;
  };
  struct Case {
    uint8_t lost;     // the command whose answer the first reset takes
    uint32_t resets;  // repair rounds cut by a reset, one after another
    bool bound;       // the answer and the first round cut past the wait bound
  };
  std::vector<Case> cases;
  for (const uint8_t lost : {uint8_t{0x3A}, uint8_t{0x30}}) {
    for (uint32_t resets = 0; resets <= 4; ++resets) cases.push_back({lost, resets, false});
  }
  // Last: the client keeps its wait bound. The lost answer and the first
  // round are cut by the bound.
  cases.push_back({0x3A, 0, true});
  cases.push_back({0x30, 0, true});
  for (const Case& c : cases) {
    const std::string label = std::string(isPrivate ? "Private" : "Public") + "Lost" +
                              (c.lost == 0x3A ? "Write" : "Create") + std::to_string(c.resets) +
                              (c.bound ? "b" : "");
    SCOPED_TRACE(label + " (" + LogText(steps) + ")");
    if (c.bound) {
      ASSERT_EQ(client.Ask("waitlimit " + std::to_string(kWaitBoundMs)), "0");
    }
    (void)bench_.CommandLog(device_, true);
    const uint32_t lostAt = at(c.lost);
    if (c.bound) {
      // The lost command and the next one run, and their answers wait past
      // the bound.
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, 1, lostAt + 2), 0);
      if (lostAt > 0) {
        ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, lostAt), 0);
      }
      client.Send(create + label + value);
    } else {
      ASSERT_NO_FATAL_FAILURE(
          CallWithCommandHeld(client, lostAt, creation, create + label + value, true));
    }
    // The first command after each reset waits, and the host polls it until
    // the next reset.
    for (uint32_t cut = 0; !c.bound && cut <= c.resets; ++cut) {
      const bool again = cut < c.resets;
      if (again) {
        ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, 0, 1), 0);
      }
      const uint32_t sent = Traffic();
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
      if (again) {
        ASSERT_TRUE(kvtest::WaitUntil([&] { return Traffic() >= sent + 12; }));
      }
    }
    const std::string answer = client.Answer();
    // The files the call left on the token: those it made less those it
    // removed, by the token's own account.
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
    const auto ran = [&](uint8_t ins) {
      return std::count_if(log.begin(), log.end(), [&](const vt::VtCommandRecord& r) {
        return r.ins == ins && r.sw == 0x9000;
      });
    };
    SCOPED_TRACE(LogText(log));
    for (const uint8_t ins : {0x30, 0x3A}) EXPECT_FALSE(RanTwice(log, ins)) << std::hex << int{ins};
    if (c.lost == 0x3A) {
      EXPECT_EQ(answer, "0") << "the token holds the object whole";
      EXPECT_EQ(ran(0x30) - ran(0x32), 1);
      EXPECT_EQ(client.Ask("countdata " + label), "0 1");
    } else {
      EXPECT_EQ(answer, "30");
      EXPECT_EQ(ran(0x30) - ran(0x32), 0);
      EXPECT_EQ(client.Ask("countdata " + label), "0 0");
    }
  }
}

namespace {

// A card reset while the token works on each command of a C_CreateObject of
// a private data object in turn: a call that answers CKR_OK made one object
// and one file, one that fails leaves the application's files as they were.
TEST_F(P11TokenClients, DataObjectCreationCutByAResetIsAllOrNothing) {
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  ASSERT_EQ(client.Ask("skfopen " + kUser), "0");
  const auto files = [&] {
    const std::string list = client.Ask("skffiles");
    EXPECT_EQ(list.rfind("0", 0), 0u) << list;
    const size_t commas = static_cast<size_t>(std::count(list.begin(), list.end(), ','));
    return list.size() > 2 ? commas + 1 : 0;
  };
  uint32_t creation = 0;
  std::vector<vt::VtCommandRecord> steps;
  ASSERT_NO_FATAL_FAILURE(CallOnce(client, &creation, &steps, "mkdata"));
  size_t before = files();
  for (uint32_t held = 0; held < steps.size(); ++held) {
    SCOPED_TRACE("reset in command " + std::to_string(held) + " (" + LogText(steps) + ")");
    ASSERT_NO_FATAL_FAILURE(CallWithCommandHeld(client, held, creation, "mkdata"));
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    const std::string cut = client.Answer();
    ASSERT_TRUE(cut == "0" || cut == "30") << cut;
    if (cut == "0") ++before;
    EXPECT_EQ(files(), before);
    before = files();
  }
}

// How a certificate's create is cut at one of its exchanges with the token:
// a card reset while the token holds it before it ran or after it ran, or
// the token's refusal of it with 6A80 (the data refused).
enum class CertCut { kResetBefore, kResetAfter, kRefused };

void PrintTo(CertCut cut, std::ostream* os) {
  *os << (cut == CertCut::kResetBefore   ? "reset before it ran"
          : cut == CertCut::kResetAfter ? "reset after it ran"
                                        : "refused with 6A80");
}

class P11CertCut : public P11TokenClients, public ::testing::WithParamInterface<CertCut> {
 protected:
  static std::string Hex(const std::vector<unsigned char>& bytes) { return p11test::PeerHex(bytes); }
  // What a new process of the user finds: the certificates of the label
  // (PKCS#11: value, ID and subject), the signature certificate that
  // SKF_ExportCertificate gives of its container, the key pair's objects and
  // its public key (modulus and exponent, with a signature made).
  struct Seen {
    std::string certs, skf, pair, key;
  };
  Seen Look(const std::string& label) {
    Seen now;
    Client reader = Mine();
    EXPECT_NO_FATAL_FAILURE(reader.LogIn());
    now.certs = reader.Ask("certs " + label);
    EXPECT_EQ(reader.Ask("skfopen " + kUser), "0");
    now.skf = reader.Ask("skfcert " + label);
    now.pair = reader.Ask("pair " + label);
    const std::string made = reader.Ask("signed");
    EXPECT_EQ(made.rfind("0 ", 0), 0u) << made;
    now.key = made.substr(made.rfind(' ', made.rfind(' ') - 1) + 1);
    return now;
  }
  // Sends the call with its exchange number held held as the cut asks (the
  // exchanges before it run as they come) and makes the cut; false when
  // the call answered before it came to that exchange (it has no more).
  bool CallCutAt(Client& client, uint32_t held, CertCut cut, const std::string& call) {
    std::string early;
    if (!p11test::HoldCommandOf(bench_, device_, client, held, cut == CertCut::kResetAfter, call,
                                &early)) {
      EXPECT_EQ(early, "0");
      return false;
    }
    if (cut == CertCut::kRefused) {
      EXPECT_EQ(bench_.ForceStatus(device_, 0x6A80, vt::kAnyEndpoint, 1), 0);
      EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0);
    } else {
      EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    }
    return true;
  }
};

// C_CreateObject of a certificate whose CKA_ID (the label and #1) puts it
// beside the key pair of its label, cut at each of its exchanges with the
// token in turn. The call answers CKR_OK or a code of the standard, never a
// vendor code. After CKR_OK a new process finds the certificate once, with
// its value and the attributes the call gave it (its subject, which only
// its attribute object holds), through PKCS#11 and SKF_ExportCertificate
// alike; after a failure it finds none, and the same call made again
// succeeds. The key pair stays as it was throughout. A certificate created
// where the key pair has one already is refused, and the first stays.
TEST_P(P11CertCut, CreateBesideAKeyPairIsAllOrNothing) {
  const CertCut cut = GetParam();
  const std::string label = "Certified";
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  ASSERT_EQ(client.Ask("genkey " + label), "0");
  EVP_PKEY* subject = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(subject, nullptr);
  const std::vector<unsigned char> der = p11test::Certificate(subject, label, nullptr, 11);
  const std::vector<unsigned char> other = p11test::Certificate(subject, label, nullptr, 12);
  EVP_PKEY_free(subject);
  const std::string create = "mkcert " + label + " " + Hex(der);
  const Seen before = Look(label);
  ASSERT_EQ(before.certs, "0 0");
  ASSERT_EQ(before.pair, "0 1 1");
  // The subject the client's create gives (no certificate's own).
  const std::string kept = "subject kept beside the certificate";
  const std::string made = "0 1 " + Hex(der) + " " + label + "#1 " +
                           Hex(std::vector<unsigned char>(kept.begin(), kept.end()));
  // A certificate whose attribute object's write the token refused with
  // 6A80 is kept without it (the rule of every container object's attribute
  // object): it answers the attributes its value tells.
  const std::string told =
      "0 1 " + Hex(der) + " " + label + "#1 " + Hex(p11test::CertificateSubject(der));
  const std::string exported = "0 " + std::to_string(der.size());
  // Whole, or not there at all (the key pair as it was either way).
  const auto expectMade = [&](bool there) {
    const Seen now = Look(label);
    if (there && cut == CertCut::kRefused && now.certs == told) {
      std::printf("a certificate kept without its attribute object\n");
    } else {
      EXPECT_EQ(now.certs, there ? made : "0 0");
    }
    if (there) {
      EXPECT_EQ(now.skf, exported);
    } else {
      EXPECT_NE(now.skf.rfind("0 ", 0), 0u) << now.skf;
      EXPECT_TRUE(StandardSkf(now.skf.substr(0, now.skf.find(' ')))) << now.skf;
    }
    EXPECT_EQ(now.pair, before.pair);
    EXPECT_EQ(now.key, before.key);
  };

  ASSERT_EQ(client.Ask(create), "0");
  ASSERT_NO_FATAL_FAILURE(expectMade(true));
  // Where a certificate is there already, another is refused and the first
  // stays.
  const std::string again = client.Ask("mkcert " + label + " " + Hex(other));
  EXPECT_NE(again, "0");
  EXPECT_TRUE(StandardCode(std::stoul(again, nullptr, 16))) << again;
  ASSERT_NO_FATAL_FAILURE(expectMade(true));
  ASSERT_EQ(client.Ask("rmobj cert " + label), "0");

  // Each round's create follows a reset, as the first after a reset does.
  std::string answers;
  uint32_t held = 0;
  for (;; ++held) {
    SCOPED_TRACE("exchange " + std::to_string(held) + " held");
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    (void)bench_.CommandLog(device_, true);
    if (!CallCutAt(client, held, cut, create)) break;
    const std::string answer = client.Answer();
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, vt::kAnyEndpoint, 0), 0);
    SCOPED_TRACE(LogText(log));
    answers += (answers.empty() ? "" : ",") + answer;
    ASSERT_FALSE(answer.empty()) << "no answer came";
    EXPECT_TRUE(StandardCode(std::stoul(answer, nullptr, 16))) << answer;
    ASSERT_NO_FATAL_FAILURE(expectMade(answer == "0"));
    if (answer != "0") {
      EXPECT_EQ(client.Ask(create), "0") << "the call made again";
      ASSERT_NO_FATAL_FAILURE(expectMade(true));
    }
    ASSERT_EQ(client.Ask("rmobj cert " + label), "0");
  }
  EXPECT_GT(held, 10u) << "the create's exchanges";
  std::printf("%u exchanges: answers %s\n", held, answers.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cuts, P11CertCut,
                         ::testing::Values(CertCut::kResetBefore, CertCut::kResetAfter,
                                           CertCut::kRefused),
                         [](const ::testing::TestParamInfo<CertCut>& info) {
                           return std::string(info.param == CertCut::kResetBefore ? "ResetBefore"
                                              : info.param == CertCut::kResetAfter
                                                  ? "ResetAfter"
                                                  : "Refused6A80");
                         });

// A C_SetAttributeValue of CKA_LABEL or CKA_ID of a container's object: a
// key half or the certificate of a container made through the SKF functions
// (no attribute object yet: the change makes the first one), or a key half
// of a pair made by C_GenerateKeyPair (its attribute object made over). The
// token holds each command of the call in turn until a card reset before it
// ran it or after it ran it (its answer lost), or refuses the first command
// of each instruction of the change with 6A80. A call that answers CKR_OK
// made its change; one that fails answers a standard code and left the
// object as it was. A new process of the user finds the object once, under
// its old label with its old ID after a failure, with the change after
// success, and the container's other objects as they were; the same call
// made again after a failure succeeds.
struct AttrChange {
  const char* name;
  bool skf;          // the container made through SKF, else by C_GenerateKeyPair
  const char* kind;  // the object: pub, priv or cert
  const char* attr;  // the attribute changed: label or id
};

void PrintTo(const AttrChange& c, std::ostream* os) { *os << c.name; }

class P11AttrChangeCut : public P11TokenClients,
                         public ::testing::WithParamInterface<AttrChange> {
 protected:
  // A container of the name holding the case's object, labelled with the
  // name.
  void Make(Client& client, const std::string& name) {
    if (GetParam().skf) {
      ASSERT_NO_FATAL_FAILURE(MakeCertifiedContainers({name}));
    } else {
      ASSERT_EQ(client.Ask("genkey " + name), "0");
    }
  }
  std::string Call(const std::string& label) const {
    const AttrChange& c = GetParam();
    return std::string("setattr ") + c.kind + " " + label + " " + c.attr + " " +
           (std::string(c.attr) == "id" ? std::string("1d1d1d1d") : label + "N");
  }
  // What a new process of the user finds: the objects of the kind under
  // the label (attrs) and every object of the token (objects).
  static std::string Found(Client& reader, const std::string& what) {
    const std::string answer = reader.Ask(what);
    EXPECT_EQ(answer.rfind("0 ", 0), 0u) << what << ": " << answer;
    return answer;
  }
  // The object after a call that answered made (CKR_OK) or failed, seen by
  // a new process: old is what it found of the label before the call, and
  // listing every object before the call.
  void Check(const std::string& label, bool made, const std::string& old,
             const std::string& listing) {
    const AttrChange& c = GetParam();
    const bool relabel = std::string(c.attr) == "label";
    const std::string kind = std::string("attrs ") + c.kind + " ";
    Client reader = Mine();
    ASSERT_NO_FATAL_FAILURE(reader.LogIn());
    if (relabel) {
      EXPECT_EQ(Found(reader, kind + label), made ? "0 0 -" : old);
      EXPECT_EQ(Found(reader, kind + label + "N"), made ? old : "0 0 -");
    } else {
      EXPECT_EQ(Found(reader, kind + label), made ? "0 1 1d1d1d1d" : old);
    }
    // Every other object as it was: the listing with the object's label
    // changed.
    std::string expected = listing;
    if (made && relabel) {
      const std::string cls = c.kind == std::string("pub")    ? std::to_string(CKO_PUBLIC_KEY)
                              : c.kind == std::string("priv") ? std::to_string(CKO_PRIVATE_KEY)
                                                              : std::to_string(CKO_CERTIFICATE);
      std::set<std::string> items;
      std::istringstream in(listing.substr(2));
      for (std::string item; std::getline(in, item, ',');)
        items.insert(item == cls + ":" + label ? item + "N" : item);
      expected = "0 ";
      for (const std::string& item : items) expected += item + ",";
      expected.pop_back();
    }
    EXPECT_EQ(Found(reader, "objects"), expected);
  }
};

TEST_P(P11AttrChangeCut, EachCommandCutOrRefusedLeavesTheOldObjectOrTheChange) {
  const AttrChange& c = GetParam();
  ASSERT_EQ(Finish(), 0u);
  tokenLetGo_ = true;
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  ASSERT_EQ(client.Ask(std::string("skfapp ") + slottest::Profile().szDefaultAppName), "0");
  const std::string base = client.Ask("cenum");
  // Whatever a round left is taken away for the next rounds.
  const auto tidy = [&] {
    const std::string now = client.Ask("cenum");
    std::istringstream in(now.size() > 2 ? now.substr(2) : "");
    for (std::string name; std::getline(in, name, ',');) {
      if (("," + base.substr(std::min<size_t>(2, base.size())) + ",").find("," + name + ",") ==
          std::string::npos) {
        EXPECT_EQ(client.Ask("crm " + name), "0") << name;
      }
    }
    ASSERT_EQ(client.Ask("cenum"), base);
  };
  // The call once: its commands.
  ASSERT_NO_FATAL_FAILURE(Make(client, "Probe"));
  const std::string listing = Found(client, "objects");
  const std::string probe = Found(client, std::string("attrs ") + c.kind + " Probe");
  ASSERT_EQ(probe.rfind("0 1 ", 0), 0u) << probe;
  uint32_t exchanges = 0;
  std::vector<vt::VtCommandRecord> steps;
  ASSERT_NO_FATAL_FAILURE(CallOnce(client, &exchanges, &steps, Call("Probe")));
  ASSERT_NO_FATAL_FAILURE(Check("Probe", true, probe, listing));
  ASSERT_NO_FATAL_FAILURE(tidy());
  std::string answers;
  // One round: the call made with the fault set up by cut (which sends it),
  // then what it left, seen by a new process; a failed call made again.
  const auto round = [&](const std::string& label, const std::function<void()>& cut) {
    ASSERT_NO_FATAL_FAILURE(Make(client, label));
    const std::string before = Found(client, "objects");
    const std::string old = Found(client, std::string("attrs ") + c.kind + " " + label);
    ASSERT_NO_FATAL_FAILURE(cut());
    const std::string answer = client.Answer();
    answers += (answers.empty() ? "" : ",") + answer;
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, vt::kAnyEndpoint, 0), 0);
    EXPECT_FALSE(Vendor(std::stoul(answer, nullptr, 16))) << answer;
    ASSERT_NO_FATAL_FAILURE(Check(label, answer == "0", old, before));
    if (answer != "0") {
      EXPECT_EQ(client.Ask(Call(label)), "0") << "the call made again";
      ASSERT_NO_FATAL_FAILURE(Check(label, true, old, before));
    }
    ASSERT_NO_FATAL_FAILURE(tidy());
  };
  for (const Cut cut : {Cut::kResetBeforeItRan, Cut::kResetAfterItRan}) {
    for (uint32_t held = 0; held < steps.size(); ++held) {
      const bool ran = cut == Cut::kResetAfterItRan;
      const std::string label = "L" + std::to_string(held) + (ran ? "r" : "b");
      SCOPED_TRACE(label + ": reset " + (ran ? "after" : "before") + " command " +
                   std::to_string(held) + " ran (" + LogText(steps) + ")");
      ASSERT_NO_FATAL_FAILURE(round(label, [&] {
        ASSERT_NO_FATAL_FAILURE(CallCut(client, held, exchanges, Call(label), cut));
      }));
    }
  }
  // A refusal 6A80 of the first command of each instruction the change
  // sends (those of the search that finds the object go before it).
  const auto change = std::find_if(steps.begin(), steps.end(),
                                   [](const vt::VtCommandRecord& r) { return r.ins == 0x33; });
  ASSERT_NE(change, steps.end()) << LogText(steps);
  std::set<uint8_t> instructions;
  for (auto r = change; r != steps.end(); ++r) instructions.insert(r->ins);
  for (const uint8_t ins : instructions) {
    const std::string label = "R" + std::to_string(ins);
    SCOPED_TRACE(label + ": 6A80 to the first command " + std::to_string(ins) + " (" +
                 LogText(steps) + ")");
    ASSERT_NO_FATAL_FAILURE(round(label, [&] {
      ASSERT_EQ(bench_.ForceStatus(device_, 0x6A80, ins, 1), 0);
      client.Send(Call(label));
    }));
  }
  std::printf("%s, %s: answers %s\n", c.name, LogText(steps).c_str(), answers.c_str());
}

const AttrChange kAttrChanges[] = {
    {"SkfPrivateKeyLabel", true, "priv", "label"},
    {"SkfPrivateKeyId", true, "priv", "id"},
    {"SkfPublicKeyLabel", true, "pub", "label"},
    {"SkfCertificateLabel", true, "cert", "label"},
    {"GeneratedPrivateKeyLabel", false, "priv", "label"},
    {"GeneratedPublicKeyId", false, "pub", "id"},
};

INSTANTIATE_TEST_SUITE_P(Changes, P11AttrChangeCut, ::testing::ValuesIn(kAttrChanges),
                         [](const ::testing::TestParamInfo<AttrChange>& info) {
                           return std::string(info.param.name);
                         });

// What a fresh client of the user finds of the keys of an ID: the private
// and the public key objects, their moduli and a signature of the private
// key (keyof).
struct IdKeys {
  std::string code;
  unsigned long priv = 0, pub = 0;
  kvtest::Bytes privModulus, pubModulus, exponent, signature;
};

std::ostream& operator<<(std::ostream& out, const IdKeys& keys) {
  return out << "code " << keys.code << ", " << keys.priv << " private and " << keys.pub
             << " public keys, signature of " << keys.signature.size() << " bytes";
}

IdKeys ParseIdKeys(const std::string& line) {
  IdKeys keys;
  std::istringstream in(line);
  std::string privModulus, pubModulus, exponent, signature;
  in >> keys.code >> keys.priv >> keys.pub >> privModulus >> pubModulus >> exponent >> signature;
  const auto bytes = [](const std::string& hex) {
    return hex == "-" ? kvtest::Bytes() : kvtest::FromHex(hex);
  };
  keys.privModulus = bytes(privModulus);
  keys.pubModulus = bytes(pubModulus);
  keys.exponent = bytes(exponent);
  keys.signature = bytes(signature);
  return keys;
}

// Whether the keys of an ID are the key pair's own whole: one private and
// one public key object, both with the key's modulus, and the private key
// signs what the key verifies.
bool KeysAre(const IdKeys& keys, EVP_PKEY* key) {
  const kvtest::Bytes modulus = kvtest::KeyNumber(key, "n", kvtest::ModulusBytes(key));
  return keys.code == "0" && keys.priv == 1 && keys.pub == 1 && keys.privModulus == modulus &&
         keys.pubModulus == modulus &&
         vtcos::RsaVerifiesSha256(key, vtcos::Text("signed by the key of the ID"), keys.signature);
}

// C_UnwrapKey of the token's envelope of an RSA key into a container's key
// spec, the unwrapping key being the key spec's own private key (the import
// replaces it: "own") or one of another container (the key spec is empty:
// "empty"), each command of the call held in turn and the token reset
// before it ran it and after it ran it, then each instruction of the call
// refused once with 6A80. A call answers CKR_OK or a standard code; a fresh
// client then finds the new key whole (listed with its modulus, signing)
// after CKR_OK, and after a failure the key spec as it was: the old key
// whole, or nothing in the empty key spec. Only a refusal that came once the
// token's import took the old key's place (it cannot be put back) may leave
// the new key, listed and signing. A failed call made again succeeds.
TEST_F(P11TokenClients, EnvelopeUnwrapCutOrRefusedAtEachCommandKeepsTheKeySpecWhole) {
  ASSERT_EQ(Finish(), 0u);
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  // Container U: key spec 1 the envelopes' transport key, key spec 2 the
  // unwrapping key; container W: its transport key alone.
  for (const char* made : {"genkey U U#2", "genkey U U#1", "genkey W W#2"})
    ASSERT_EQ(client.Ask(made), "0") << made;
  const auto keysOf = [&](const std::string& id) {
    Client reader = Mine();
    EXPECT_NO_FATAL_FAILURE(reader.LogIn());
    return ParseIdKeys(reader.Ask("keyof " + id));
  };
  const auto publicKeyOf = [&](const std::string& id) {
    const IdKeys keys = ParseIdKeys(client.Ask("keyof " + id));
    return vtcos::RsaKeyFrom(keys.pubModulus, keys.exponent);
  };
  for (const bool own : {true, false}) {
    const std::string label = own ? "U" : "W", id = label + "#1";
    SCOPED_TRACE(own ? "into the unwrapping key's own key spec" : "into an empty key spec");
    const vtcos::Key transport = publicKeyOf(label + "#2");
    ASSERT_NE(transport.get(), nullptr);
    // The key the key spec holds before each call (none when empty).
    vtcos::Key held = own ? publicKeyOf(id) : nullptr;
    ASSERT_TRUE(!own || held.get() != nullptr);
    // The unwrapping key is found before the calls, which send only the
    // unwrap's own commands.
    ASSERT_EQ(client.Ask("unwrapping U#1"), "0");
    const auto unwrap = [&](EVP_PKEY* key) {
      return "unwrap " + label + " " + id + " " +
             vtcos::Hex(p11test::Envelope(transport.get(), key));
    };
    unsigned failed = 0, newKeyLeft = 0;
    // One call that answered: what a fresh client finds, the call made again
    // after a failure, and the key spec ready for the next call.
    const auto settle = [&](const std::string& answer, EVP_PKEY* key, bool refused) {
      SCOPED_TRACE("answer " + answer);
      EXPECT_TRUE(StandardCode(std::stoul(answer, nullptr, 16))) << answer;
      // The client's own next call notices what a reset left first.
      (void)client.Ask("keyof " + id);
      const IdKeys found = keysOf(id);
      if (answer == "0") {
        EXPECT_TRUE(KeysAre(found, key)) << found;
      } else {
        ++failed;
        const bool before = own ? KeysAre(found, held.get()) : found.priv == 0 && found.pub == 0;
        const bool replaced = refused && own && KeysAre(found, key);
        if (replaced) ++newKeyLeft;
        EXPECT_TRUE(before || replaced) << found;
        EXPECT_EQ(client.Ask(unwrap(key)), "0") << "the call made again";
        EXPECT_TRUE(KeysAre(ParseIdKeys(client.Ask("keyof " + id)), key));
      }
      if (own) {
        held = publicKeyOf(id);
      } else {
        EXPECT_EQ(client.Ask("rmid " + id), "0");
      }
    };
    uint32_t exchanges = 0;
    std::vector<vt::VtCommandRecord> steps;
    {
      vtcos::Key key = vtcos::NewKey("RSA", 1024);
      ASSERT_NO_FATAL_FAILURE(CallOnce(client, &exchanges, &steps, unwrap(key.get())));
      ASSERT_NO_FATAL_FAILURE(settle("0", key.get(), false));
    }
    for (uint32_t command = 0; command < steps.size(); ++command) {
      for (const Cut cut : {Cut::kResetBeforeItRan, Cut::kResetAfterItRan}) {
        SCOPED_TRACE("reset " + std::string(cut == Cut::kResetAfterItRan ? "after" : "before") +
                     " command " + std::to_string(command) + " ran (" + LogText(steps) + ")");
        vtcos::Key key = vtcos::NewKey("RSA", 1024);
        ASSERT_NO_FATAL_FAILURE(CallCut(client, command, exchanges, unwrap(key.get()), cut));
        ASSERT_NO_FATAL_FAILURE(settle(client.Answer(), key.get(), false));
      }
    }
    std::set<uint8_t> instructions;
    for (const vt::VtCommandRecord& r : steps) instructions.insert(r.ins);
    for (const uint8_t ins : instructions) {
      SCOPED_TRACE("instruction " + std::to_string(ins) + " refused with 6A80");
      vtcos::Key key = vtcos::NewKey("RSA", 1024);
      ASSERT_EQ(bench_.ForceStatus(device_, 0x6A80, ins, 1), 0);
      const std::string answer = client.Ask(unwrap(key.get()));
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, ins, 0), 0);
      ASSERT_NO_FATAL_FAILURE(settle(answer, key.get(), true));
    }
    std::printf("%s: %zu commands, %u calls failed, %u of them left the new key\n", id.c_str(),
                steps.size(), failed, newKeyLeft);
  }
}

}  // namespace
}  // namespace p11clients
