// Searches of clients of one user beside other processes' key pairs coming
// and going, after a reset cut another process's write, and over containers
// whose parts the token answers in a way that cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "P11TokenClients.h"
#include "SkfBodies.h"

namespace p11clients {
namespace {

// The card-OS command that answers a container's information.
constexpr uint8_t kInsContainerInfo = 0x4A;

// A search of one client beside two other processes of the user that make
// and destroy token key pairs: a key removed between the search's listing
// and its read is left out, whatever the token answered for it, and every
// search finds the key that stays.
TEST_F(P11TokenClients, SearchBesideKeysComingAndGoingNeverFails) {
  ASSERT_NO_FATAL_FAILURE(MakeKeyAndLetGo());
  constexpr unsigned long kSearches = 150;
  Counts searches;
  std::vector<Counts> churns;
  ASSERT_NO_FATAL_FAILURE(RoundsBesideChurn("churn", "find", kSearches, &searches, &churns));
  EXPECT_EQ(searches.ok, kSearches) << searches.text;
  for (const Counts& churn : churns) EXPECT_GT(churn.ok, 1u) << churn.text;
}

// A card reset cuts an SKF_WriteFile of another process of the user while
// the token works on the write; then a logged-in client searches, and the
// token holds each command of that search in turn past the device's wait
// bound: the openings again of the application that the reset closed among
// them. The search answers CKR_OK with the key pair, or a standard code
// (CKR_DEVICE_ERROR: the token did not answer within the bound), never the
// card's 6985 of the closed application; the next search finds the pair and
// the session stays logged in.
TEST_F(P11TokenClients, SearchAfterAResetDuringAnotherProcesssWriteAnswersAStandardCode) {
  ASSERT_NO_FATAL_FAILURE(MakeKeyAndLetGo());
  Client writer = Mine();
  Client client = Mine();
  std::function<void()> cutWrite;
  ASSERT_NO_FATAL_FAILURE(WriteToCut(writer, client, &cutWrite));
  // A command held past the bound fails the call soon.
  ASSERT_EQ(client.Ask("waitlimit 500"), "0");
  // The search's commands after such a reset.
  std::vector<vt::VtCommandRecord> searchSteps;
  ASSERT_NO_FATAL_FAILURE(cutWrite());
  const std::string every = client.Ask("findall");
  ASSERT_EQ(every, "0 2") << "the key pair";
  ASSERT_NO_FATAL_FAILURE(cutWrite());
  (void)bench_.CommandLog(device_, true);
  ASSERT_EQ(client.Ask("findall"), every);
  searchSteps = bench_.CommandLog(device_, true);
  ASSERT_GT(searchSteps.size(), 2u) << LogText(searchSteps);
  for (uint32_t held = 0; held < searchSteps.size(); ++held) {
    SCOPED_TRACE("search command " + std::to_string(held) + " held");
    ASSERT_NO_FATAL_FAILURE(cutWrite());
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, 0, held + 1), 0);
    if (held > 0) {
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, held), 0);
    }
    (void)bench_.CommandLog(device_, true);
    const std::string found = client.Ask("findall");
    const std::string l1 = LogText(bench_.CommandLog(device_, true));
    EXPECT_TRUE(found == every || found == "30 0") << found << "\n" << l1;
    EXPECT_EQ(client.Ask("findall"), every)
        << l1 << "\n" << LogText(bench_.CommandLog(device_, true));
    EXPECT_EQ(client.Ask("loggedin"), "1");
  }
}

// A container whose one part the token answers in a way the driver cannot
// read, every time, beside a whole one: a certificate longer than the
// driver reads (its key pair stays readable), or a public key of a bit
// length in no whole bytes (its certificate stays readable).
struct UnreadablePart {
  const char* name;
  vt::Fault fault;
  uint32_t count;
  // The objects a search finds (class:label; 1 certificate, 2 public key, 3
  // private key).
  const char* objects;
  bool keyReadable;
};

// Each client's search lists the objects of both containers but the part
// that cannot be read, the SKF functions answer a standard code for that
// part and work on the rest, and the container goes (its key pair with
// C_DestroyObject where it is listed, then the whole with
// SKF_DeleteContainer), as every client sees.
TEST_F(P11TokenClients, ContainerWithAPartThatCannotBeReadLeavesOnlyThatPartOut) {
  const UnreadablePart cases[] = {
      {"certificate over the read limit", vt::Fault::kGrowCertificates, 9000,
       "1:Normal,2:Normal,2:Spoilt,3:Normal,3:Spoilt", true},
      {"public key that cannot be parsed", vt::Fault::kOddPublicKeys, 1,
       "1:Normal,1:Spoilt,2:Normal,3:Normal", false},
  };
  const std::string normal = "1:Normal,2:Normal,3:Normal";
  for (const UnreadablePart& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(MakeCertifiedContainers({"Spoilt", "Normal"}, c.fault, c.count));
    Client searcher = Mine();
    ASSERT_NO_FATAL_FAILURE(searcher.LogIn());
    ASSERT_EQ(searcher.Ask("objects"), "0 " + std::string(c.objects));
    // Another process finds the same, through the shared record or a load
    // of its own.
    Client other = Mine();
    ASSERT_NO_FATAL_FAILURE(other.LogIn());
    ASSERT_EQ(other.Ask("objects"), "0 " + std::string(c.objects));
    ASSERT_EQ(other.Ask("skfopen " + kUser), "0");
    const std::string certRead = other.Ask("skfcert Spoilt");
    const std::string signature = other.Ask("skfsign Spoilt");
    const std::string unreadable = c.keyReadable ? certRead : signature;
    const std::string readable = c.keyReadable ? signature : certRead;
    EXPECT_NE(unreadable.rfind("0 ", 0), 0u) << unreadable;
    EXPECT_TRUE(StandardSkf(unreadable.substr(0, unreadable.find(' ')))) << unreadable;
    EXPECT_EQ(readable.rfind("0 ", 0), 0u) << readable;
    EXPECT_EQ(other.Ask("skfcert Normal"), "0 " + std::to_string(certs_["Normal"].size()));
    EXPECT_EQ(other.Ask("skfsign Normal"), "0 128");
    // The type and public key of a key that could not be read are not
    // guessed: SAR_KEYINFOTYPEERR.
    const std::string rsaType = "0 1", rsaBlob = "0 " + std::to_string(SKF_RSA_PUB_BLOB_SIZE);
    EXPECT_EQ(other.Ask("skftype Spoilt"), c.keyReadable ? rsaType : "a000021 0");
    EXPECT_EQ(other.Ask("skfpub Spoilt"), c.keyReadable ? rsaBlob : "a000021 0");
    EXPECT_EQ(other.Ask("skftype Normal"), rsaType);
    EXPECT_EQ(other.Ask("skfpub Normal"), rsaBlob);
    if (!c.keyReadable) {
      // A key pair asked for in that container is refused: the key that
      // could not be read is there, and no key is made over it.
      (void)bench_.CommandLog(device_, true);
      const std::string made = searcher.Ask("genkey Spoilt");
      std::printf("a pair asked for in the spoilt container: %s\n", made.c_str());
      EXPECT_NE(made, "0");
      EXPECT_EQ(bench_.CommandCount(device_, 0x54), 0u) << LogText(bench_.CommandLog(device_, true));
      EXPECT_EQ(other.Ask("cenum"), "0 Normal,Spoilt");
    }
    if (c.keyReadable) {
      // Its key pair goes; the certificate that could not be read keeps the
      // container.
      ASSERT_EQ(searcher.Ask("destroy Spoilt"), "0");
      EXPECT_EQ(other.Ask("objects"), "0 " + normal);
      EXPECT_EQ(other.Ask("cenum"), "0 Normal,Spoilt");
    }
    ASSERT_EQ(searcher.Ask("skfopen " + kUser), "0");
    ASSERT_EQ(searcher.Ask("skfrmcnt Spoilt"), "0");
    EXPECT_EQ(other.Ask("cenum"), "0 Normal");
    EXPECT_EQ(other.Ask("objects"), "0 " + normal);
    EXPECT_EQ(searcher.Ask("objects"), "0 " + normal);
    ASSERT_EQ(searcher.Ask("skfrmcnt Normal"), "0");
    EXPECT_EQ(other.Ask("objects"), "0 ");
  }
}

// A container whose information the token answered once in the wrong
// shape as a client's first search loaded it (the search lists none of its
// objects): another client of the user makes a key pair in it through SKF,
// and the first client's next search lists the new pair and the certificate
// beside it, and so does a fresh client's; SKF tells the container's type.
TEST_F(P11TokenClients, AContainerWhoseInformationWasUnreadIsReadAgainAfterAnotherClientsWrite) {
  ASSERT_NO_FATAL_FAILURE(MakeCertifiedContainers({"Unknown"}));
  Client searcher = Mine();
  ASSERT_NO_FATAL_FAILURE(searcher.LogIn());
  ASSERT_EQ(bench_.ScriptAnswer(device_, kInsContainerInfo, std::vector<u8>(24, 0)), 0);
  ASSERT_EQ(searcher.Ask("objects"), "0 ");
  ASSERT_EQ(searcher.Ask("skfopen " + kUser), "0");
  EXPECT_EQ(searcher.Ask("skftype Unknown"), "a000021 0");
  Client writer = Mine();
  ASSERT_NO_FATAL_FAILURE(MakeSm2PairThroughSkf(writer, "Unknown"));
  const std::string every = "0 1:Unknown,2:Unknown,3:Unknown";
  EXPECT_EQ(searcher.Ask("objects"), every);
  EXPECT_EQ(searcher.Ask("skftype Unknown"), "0 2");
  Client fresh = Mine();
  ASSERT_NO_FATAL_FAILURE(fresh.LogIn());
  EXPECT_EQ(fresh.Ask("objects"), every);
}

// A card reset while the token works on the public-key read, then on the
// certificate read, of the container load of a client's first search (the
// only client): the search answers every object or a standard code, never
// the objects without the part whose read the reset cut, and the next
// search lists every object. A cut read is no part that cannot be read.
TEST_F(P11TokenClients, ResetDuringALoadsReadLeavesTheContainerToBeLoadedAgain) {
  ASSERT_NO_FATAL_FAILURE(MakeCertifiedContainers({"Whole"}));
  const std::string every = "0 1:Whole,2:Whole,3:Whole";
  // The commands of a first search.
  uint32_t exchanges = 0;
  std::vector<vt::VtCommandRecord> steps;
  {
    Client first = Mine();
    ASSERT_NO_FATAL_FAILURE(first.LogIn());
    (void)bench_.CommandLog(device_, true);
    const uint32_t start = Traffic();
    ASSERT_EQ(first.Ask("objects"), every);
    exchanges = Traffic() - start;
    steps = bench_.CommandLog(device_, true);
  }
  for (const uint8_t ins : {0x88, 0x4E}) {
    SCOPED_TRACE("read " + std::to_string(ins) + " of " + LogText(steps));
    const auto read = std::find_if(steps.begin(), steps.end(),
                                   [&](const vt::VtCommandRecord& r) { return r.ins == ins; });
    ASSERT_NE(read, steps.end());
    Client client = Mine();
    ASSERT_NO_FATAL_FAILURE(client.LogIn());
    ASSERT_NO_FATAL_FAILURE(CallWithCommandHeld(
        client, static_cast<uint32_t>(read - steps.begin()), exchanges, "objects"));
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    const std::string cut = client.Answer();
    std::printf("the search whose read the reset cut: %s\n", cut.c_str());
    const unsigned long code = std::stoul(cut.substr(0, cut.find(' ')), nullptr, 16);
    EXPECT_TRUE(cut == every || (code != 0 && !Vendor(code))) << cut;
    EXPECT_EQ(client.Ask("objects"), every);
  }
}

}  // namespace
}  // namespace p11clients
