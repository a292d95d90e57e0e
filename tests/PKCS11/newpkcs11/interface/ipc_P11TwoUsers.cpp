// PKCS#11 clients of two users on one virtual token, as two desktop users (or
// a desktop user and a service under another uid) share one token: this
// user's clients and those of a user made for the test, each a real process
// (kvp11peer) with the token library linked in. The two users' processes
// share no named objects (slot locks, token state, PIN caches): they meet only
// at the token's USB interface, which one process at a time can claim.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CosApdu.h"
#include "CosContext.h"
#include "KvSeededRandom.h"
#include "KvTestSupport.h"
#include "KvTestUser.h"
#include "P11CertTestUtil.h"
#include "P11EnvelopeTestUtil.h"
#include "P11PeerClient.h"
#include "P11Types.h"
#include "RsaTestUtil.h"
#include "SkfBodies.h"
#include "SlotLayerFixture.h"

namespace {

const std::string kSo = "87654321", kUser = "123456";
constexpr u32 kUserTries = 6;
// The card-OS command that answers a container's information.
constexpr uint8_t kInsContainerInfo = 0x4A;

// A client process of either user.
class Client {
 public:
  explicit Client(std::unique_ptr<kvtest::Peer> peer) : peer_(std::move(peer)) {}
  ~Client() {
    peer_->WriteLine("quit");
    EXPECT_EQ(peer_->Wait(), 0);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  std::string Ask(const std::string& line) {
    Send(line);
    return Answer();
  }
  // A command whose answer is read later.
  void Send(const std::string& line) { peer_->WriteLine(line); }
  std::string Answer(int timeoutMs = kvtest::kHangGuardMs) { return peer_->ReadLine(timeoutMs); }
  pid_t pid() const { return peer_->pid(); }
  // No answer has come so far.
  bool StillBusy() {
    const std::string early = peer_->ReadLine(0);
    return early.empty() && peer_->TimedOut();
  }
  // A client that has started and opened a session of its own.
  void Start() {
    ASSERT_EQ(Ask("init"), "0");
    ASSERT_EQ(Ask("open"), "0");
  }
  // The same, logged in.
  void LogIn() {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Ask("login " + kUser), "0");
  }

 private:
  std::unique_ptr<kvtest::Peer> peer_;
};

// What "stop" tells of a client's rounds.
struct Counts {
  unsigned long ok = 0, failed = 0;
  std::map<unsigned long, unsigned long> codes;
  std::string text;
};

Counts ParseCounts(const std::string& line) {
  Counts counts;
  counts.text = line;
  std::istringstream in(line);
  in >> counts.ok >> counts.failed;
  std::string item;
  while (in >> item) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) continue;
    counts.codes[std::stoul(item.substr(0, colon), nullptr, 16)] =
        std::stoul(item.substr(colon + 1));
  }
  return counts;
}

// What a fresh client of the user finds on the token: the key objects of a
// search, the containers of the objects' application and that
// application's files.
struct Holdings {
  long keys = 0, containers = 0, files = 0;
  bool operator==(const Holdings& other) const {
    return keys == other.keys && containers == other.containers && files == other.files;
  }
  Holdings operator+(const Holdings& other) const {
    return {keys + other.keys, containers + other.containers, files + other.files};
  }
  Holdings operator-(const Holdings& other) const {
    return {keys - other.keys, containers - other.containers, files - other.files};
  }
};

std::ostream& operator<<(std::ostream& out, const Holdings& held) {
  return out << held.keys << " keys, " << held.containers << " containers, " << held.files
             << " files";
}

// A code no PKCS#11 caller should meet: a vendor code, or one of the peer's
// marks (a search that found nothing although the key is there, a session
// that answered CKR_USER_NOT_LOGGED_IN while its state said logged in).
bool Vendor(unsigned long code) { return code >= CKR_VENDOR_DEFINED; }

// The token's log as text, for the messages of failed expectations.
std::string LogText(const std::vector<vt::VtCommandRecord>& log) {
  std::ostringstream seen;
  for (const vt::VtCommandRecord& r : log) seen << std::hex << int{r.ins} << ":" << r.sw << " ";
  return seen.str();
}

// The length in whole seconds of a test that runs for a while: 3, or what
// the environment variable gives for the long runs made by hand (0 when it
// is no number above 0).
int RunSeconds(const char* variable) {
  const char* given = std::getenv(variable);
  return given != nullptr ? std::max(std::atoi(given), 0) : 3;
}

// The wait bound of a client whose held answer the host gives up on.
constexpr u32 kWaitBoundMs = 300;

// A token with the interface's application and the user's key pair, and its
// clients.
// A client logged in that makes an SM2 signature key pair in the container
// through SKF (SKF_GenECCKeyPair), its SKF application opened and the user
// PIN proved first.
void MakeSm2PairThroughSkf(Client& maker, const std::string& container) {
  ASSERT_NO_FATAL_FAILURE(maker.LogIn());
  ASSERT_EQ(maker.Ask("skfopen " + kUser), "0");
  ASSERT_EQ(maker.Ask("cgen " + container), "0");
}

class P11TokenClients : public slottest::SlotLayerTest {
 protected:
  void SetUp() override {
    slottest::SlotLayerTest::SetUp();
    if (HasFatalFailure()) return;
    // The application is made afresh with the test's PINs by this process's
    // slot layer.
    Start();
    ASSERT_NO_FATAL_FAILURE(slottest::PlugTokenWithApp(bench_, slottest::Profile().szDefaultAppName,
                                                       kSo, kUser, kUserTries, &device_, &app_));
  }
  // The user's key pair, made by a client of this user; then this process
  // lets the token go, so that only the clients hold it.
  void MakeKeyAndLetGo() {
    {
      Client maker = Mine();
      ASSERT_NO_FATAL_FAILURE(maker.LogIn());
      ASSERT_EQ(maker.Ask("genkey TwoUsers"), "0");
      ASSERT_EQ(maker.Ask("final"), "0");
    }
    ASSERT_EQ(Finish(), 0u);
  }
  // A client of this user.
  std::unique_ptr<kvtest::Peer> MinePeer() {
    return std::make_unique<kvtest::Peer>(std::vector<std::string>{}, KV_P11_PEER_PATH);
  }
  Client Mine() { return Client(MinePeer()); }
  // Clients of this user, each with a session of its own (logged in, or not
  // where the rounds log in themselves), running rounds of that kind until
  // stop.
  void StartRounds(int n, const std::string& what, bool logIn,
                   std::vector<std::unique_ptr<Client>>* clients) {
    for (int i = 0; i < n; ++i) {
      clients->push_back(std::make_unique<Client>(MinePeer()));
      if (logIn) {
        ASSERT_NO_FATAL_FAILURE(clients->back()->LogIn());
      } else {
        ASSERT_NO_FATAL_FAILURE(clients->back()->Start());
      }
      ASSERT_EQ(clients->back()->Ask("rounds " + kUser + " " + what + " 0"), "0");
    }
  }
  // n rounds of a logged-in client of this user beside two clients whose
  // rounds of the churn kind make and destroy key pairs: the rounds' counts
  // and the churners'.
  void RoundsBesideChurn(const std::string& churn, const std::string& what, unsigned long n,
                         Counts* rounds, std::vector<Counts>* churns) {
    std::vector<std::unique_ptr<Client>> churners;
    ASSERT_NO_FATAL_FAILURE(StartRounds(2, churn, true, &churners));
    for (auto& churner : churners)
      ASSERT_TRUE(kvtest::WaitUntil([&] { return std::stoul(churner->Ask("done")) >= 1; }));
    Client client = Mine();
    ASSERT_NO_FATAL_FAILURE(client.LogIn());
    ASSERT_EQ(client.Ask("rounds " + kUser + " " + what + " " + std::to_string(n)), "0");
    // The rounds beside the churn take half a minute on a quiet machine and
    // more than the usual answer bound on a loaded one.
    client.Send("stop");
    *rounds = ParseCounts(client.Answer(3 * kvtest::kHangGuardMs));
    std::printf("%s: %s\n", what.c_str(), rounds->text.c_str());
    for (auto& churner : churners) {
      churns->push_back(ParseCounts(churner->Ask("stop")));
      std::printf("key pairs made and destroyed: %s\n", churns->back().text.c_str());
    }
  }

  // What a fresh client of the user finds on the token.
  void Held(Holdings* held) {
    Client reader = Mine();
    ASSERT_NO_FATAL_FAILURE(reader.LogIn());
    const std::string keys = reader.Ask("findall");
    ASSERT_EQ(keys.rfind("0 ", 0), 0u) << keys;
    held->keys = std::stol(keys.substr(2));
    ASSERT_EQ(reader.Ask(std::string("skfapp ") + slottest::Profile().szDefaultAppName), "0");
    for (const auto& [line, count] :
         {std::make_pair("cenum", &held->containers), std::make_pair("skffiles", &held->files)}) {
      const std::string list = reader.Ask(line);
      ASSERT_EQ(list.rfind("0 ", 0), 0u) << line << ": " << list;
      *count = list.size() > 2 ? std::count(list.begin(), list.end(), ',') + 1 : 0;
    }
  }

  // The exchanges with the device; reading the command log would end a held
  // command's work, so the count tells when the token holds one.
  uint32_t Traffic() {
    const vt::VtCounters counters = bench_.Counters(device_);
    return counters.controls + counters.transfers;
  }
  // One call of a client (a signature unless told): the exchanges it took
  // and the commands the token received.
  void CallOnce(Client& client, uint32_t* exchanges, std::vector<vt::VtCommandRecord>* commands,
                const std::string& call = "sign") {
    (void)bench_.CommandLog(device_, true);
    const uint32_t start = Traffic();
    ASSERT_EQ(client.Ask(call), "0");
    *exchanges = Traffic() - start;
    *commands = bench_.CommandLog(device_, true);
  }
  // Sends a client's next call (a signature unless told), whose command
  // number held the token holds until a release (the commands before it run
  // as they come), and returns once the host polls it: more exchanges than
  // a whole call of the given exchanges take. With ran, the held command
  // runs at once and only its answer waits (the holds before it too).
  void CallWithCommandHeld(Client& client, uint32_t held, uint32_t exchanges,
                           const std::string& call = "sign", bool ran = false) {
    ASSERT_NO_FATAL_FAILURE(HoldCommand(held, ran));
    const uint32_t before = Traffic();
    client.Send(call);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Traffic() >= before + exchanges + 12; }));
  }
  // The token holds the next calls' command number held until a release
  // (the commands before it run as they come); with ran, it runs the
  // commands at once and holds only their answers.
  void HoldCommand(uint32_t held, bool ran) {
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, ran ? 1 : 0, held + 1), 0);
    if (held > 0) {
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, held), 0);
    }
  }
  // The writer started with an SKF file F of its own, the client logged in
  // after it, and SKF_WriteFile of that file whose write (its last command)
  // a card reset cuts while the token holds it, before it ran: *cut makes
  // one such cut. The writer's repair may write again after the reset: its
  // write is then made once, else not at all.
  void WriteToCut(Client& writer, Client& client, std::function<void()>* cut) {
    ASSERT_NO_FATAL_FAILURE(writer.Start());
    ASSERT_EQ(writer.Ask("skfopen " + kUser), "0");
    ASSERT_EQ(writer.Ask("skfmkfile F 32"), "0");
    ASSERT_NO_FATAL_FAILURE(client.LogIn());
    uint32_t exchanges = 0;
    std::vector<vt::VtCommandRecord> steps;
    ASSERT_NO_FATAL_FAILURE(CallOnce(writer, &exchanges, &steps, "skfwrite F 1"));
    ASSERT_FALSE(steps.empty());
    const uint32_t held = static_cast<uint32_t>(steps.size()) - 1;
    ASSERT_EQ(steps[held].ins, 0x3A);
    *cut = [this, &writer, held, exchanges] {
      (void)bench_.CommandLog(device_, true);
      ASSERT_NO_FATAL_FAILURE(CallWithCommandHeld(writer, held, exchanges, "skfwrite F 2"));
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
      const std::string answer = writer.Answer();
      // The commands before the write ran; the write ran once after SAR_OK,
      // and not at all after a failure.
      const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
      EXPECT_GE(log.size(), held) << LogText(log);
      EXPECT_EQ(std::count_if(log.begin(), log.end(),
                              [](const vt::VtCommandRecord& r) {
                                return r.ins == 0x3A && r.sw == 0x9000;
                              }),
                answer == "0" ? 1 : 0)
          << answer << ": " << LogText(log);
    };
  }
  // How a call is cut at its held command: a card reset before the token
  // ran it or after it ran it, or the answer of the command that ran held
  // past the client's wait bound (which the client set): the host gives up
  // on it, and its next command ends the token's wait for the release and
  // the answer with it.
  enum class Cut { kResetBeforeItRan, kResetAfterItRan, kWaitBoundAfterItRan };
  // Sends a client's call cut so at its command number held; its answer is
  // left to read.
  void CallCut(Client& client, uint32_t held, uint32_t exchanges, const std::string& call,
               Cut cut) {
    if (cut == Cut::kWaitBoundAfterItRan) {
      ASSERT_NO_FATAL_FAILURE(HoldCommand(held, true));
      client.Send(call);
      return;
    }
    ASSERT_NO_FATAL_FAILURE(
        CallWithCommandHeld(client, held, exchanges, call, cut == Cut::kResetAfterItRan));
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
  }

  // Containers of the names, each with a signature key pair (RSA, 1024
  // bits) and a certificate of its own, made through this process's slot
  // layer (started again when it let the token go before), which then lets
  // the token go; the token's switch, when one is given, right after the
  // first.
  void MakeCertifiedContainers(const std::vector<std::string>& names,
                               std::optional<vt::Fault> spoil = std::nullopt,
                               uint32_t count = 0) {
    if (tokenLetGo_) Start();
    tokenLetGo_ = true;
    u32 slots[32] = {};
    u32 slotCount = 0;
    ASSERT_EQ(SlotList(1, slots, &slotCount), 0u);
    ASSERT_EQ(slotCount, 1u);
    u32 app = 0;
    ASSERT_EQ(SlotAppOpen(slots[0], slottest::Profile().szDefaultAppName, &app), 0u);
    ASSERT_EQ(SlotVerifyPin(app, 1, reinterpret_cast<const u8*>(kUser.data()),
                            static_cast<u32>(kUser.size())),
              0u);
    EVP_PKEY* subject = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(subject, nullptr);
    for (const std::string& name : names) {
      certs_[name] = p11test::Certificate(subject, name, nullptr, 7);
      const std::vector<unsigned char>& cert = certs_[name];
      EXPECT_FALSE(cert.empty());
      u32 cnt = 0;
      EXPECT_EQ(SlotCntCreate(app, name.c_str(), &cnt), 0u);
      EXPECT_EQ(SlotCntGenKey(cnt, 2, 1, 1024, 0), 0u);
      EXPECT_EQ(SlotCntWriteCert(cnt, 2, cert.data(), static_cast<u32>(cert.size())), 0u);
      if (spoil && name == names.front()) {
        EXPECT_EQ(bench_.InjectFault(device_, *spoil, 0, count), 0);
      }
    }
    EVP_PKEY_free(subject);
    ASSERT_EQ(Finish(), 0u);
  }

  // The body of CreateWhoseAnswerWasLostIsWholeOrGoneAcrossRepairsCutAgain
  // for a public or a private data object.
  void CreateWhoseAnswerWasLost(bool isPrivate);

  uint32_t device_ = 0;
  // The interface application's handle in this process's slot layer.
  u32 app_ = 0;
  // This process let the token go (its slot layer ended).
  bool tokenLetGo_ = false;
  // The certificates MakeCertifiedContainers wrote, by container.
  std::map<std::string, std::vector<unsigned char>> certs_;
};

// Clients of one user signing (login, signature, logout) while the token
// resets under them, again and again: every call answers a standard code (a
// call that a reset cut answers CKR_DEVICE_ERROR), never a status word the
// token did not give, and a signature answers CKR_USER_NOT_LOGGED_IN only
// once the session's state says so too; every client goes on signing.
TEST_F(P11TokenClients, CallsCutByAResetAnswerWhatHappened) {
  ASSERT_NO_FATAL_FAILURE(MakeKeyAndLetGo());
  std::vector<std::unique_ptr<Client>> clients;
  ASSERT_NO_FATAL_FAILURE(StartRounds(4, "sign", false, &clients));
  for (int reset = 0; reset < 8; ++reset) {
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    // Every client gets on with its rounds after the reset.
    for (auto& client : clients) {
      const unsigned long before = std::stoul(client->Ask("done"));
      ASSERT_TRUE(kvtest::WaitUntil([&] { return std::stoul(client->Ask("done")) >= before + 2; }));
    }
  }
  for (auto& client : clients) {
    const Counts counts = ParseCounts(client->Ask("stop"));
    std::printf("signer: %s\n", counts.text.c_str());
    EXPECT_GT(counts.ok, 0u);
    for (const auto& [code, count] : counts.codes)
      EXPECT_FALSE(Vendor(code)) << std::hex << code << " " << count << " times";
  }
}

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

// An operation started with a key ends with that key or fails. Between the
// init and a call of one client, another client of the user destroys the
// key pair, or destroys it and makes one of the same label and ID (the
// handle then names the new key's place), or the token answers that the
// key is not there (6A88 to the signature or decryption): the call answers
// CKR_KEY_HANDLE_INVALID, never CKR_OK with the new key nor a vendor code,
// and the operation has ended. A key that stayed costs the call no command
// beyond the key's use: no read of its container.
TEST_F(P11TokenClients, OperationWhoseKeyWentOrWasReplacedAnswersKeyHandleInvalid) {
  constexpr uint8_t kRsaSignIns = 0x58, kTagIns = 0x33;
  struct Case {
    std::string op;      // opinit
    std::string before;  // a call made before the change ("": none)
    std::string change;  // "replace" or "destroy" by the other client, "6a88", or "none"
    std::string call;    // the call after it
    std::vector<uint8_t> commands = {};  // with "none": the call's instructions to the token
  };
  const Case kCases[] = {
      {"sign", "", "none", "sign", {0x50, 0x18, kRsaSignIns}},
      {"sign", "", "none", "update", {}},
      {"decrypt", "", "none", "decrypt", {0x50, 0x18, kTagIns}},
      {"sign", "", "replace", "sign"},
      {"sign", "", "replace", "update"},
      {"sign", "update", "replace", "final"},
      {"decrypt", "", "replace", "decrypt"},
      {"sign", "", "destroy", "sign"},
      {"sign", "", "destroy", "update"},
      {"sign", "update", "destroy", "final"},
      {"decrypt", "", "destroy", "decrypt"},
      {"sign", "", "6a88", "sign"},
      {"sign", "update", "6a88", "final"},
      {"decrypt", "", "6a88", "decrypt"},
  };
  ASSERT_NO_FATAL_FAILURE(MakeKeyAndLetGo());
  Client other = Mine();
  ASSERT_NO_FATAL_FAILURE(other.LogIn());
  int n = 0;
  for (const Case& c : kCases) {
    const std::string label = "Op" + std::to_string(++n);
    SCOPED_TRACE(label + ": " + c.op + " " + c.before + " " + c.change + " " + c.call);
    Client user = Mine();
    ASSERT_NO_FATAL_FAILURE(user.LogIn());
    // The operation started by a client and, where the case says so, a call
    // made.
    const auto start = [&](Client& client) {
      ASSERT_EQ(client.Ask("opinit " + c.op + " " + label), "0");
      if (!c.before.empty()) {
        ASSERT_EQ(client.Ask("opcall " + c.before), "0");
      }
    };
    ASSERT_EQ(other.Ask("genkey " + label), "0");
    ASSERT_NO_FATAL_FAILURE(start(user));
    if (c.change == "none") {
      (void)bench_.CommandLog(device_, true);
      EXPECT_EQ(user.Ask("opcall " + c.call), "0");
      std::vector<uint8_t> commands;
      for (const vt::VtCommandRecord& r : bench_.CommandLog(device_))
        commands.push_back(r.ins);
      EXPECT_EQ(commands, c.commands);
      if (c.call == "update") {
        EXPECT_EQ(user.Ask("opcall final"), "0");
      }
    } else {
      if (c.change == "6a88") {
        ASSERT_EQ(bench_.ForceStatus(device_, 0x6A88, c.op == "decrypt" ? kTagIns : kRsaSignIns),
                  0);
      } else {
        ASSERT_EQ(other.Ask(c.change + " " + label), "0");
      }
      EXPECT_EQ(user.Ask("opcall " + c.call), "60");
      EXPECT_EQ(user.Ask("opcall " + c.call), "91") << "the operation was not ended";
    }
    // The key that is there now starts an operation that ends well.
    if (c.change == "destroy") {
      ASSERT_EQ(other.Ask("genkey " + label), "0");
    }
    ASSERT_NO_FATAL_FAILURE(start(other));
    EXPECT_EQ(other.Ask("opcall " + c.call), "0");
    if (c.call == "update") {
      EXPECT_EQ(other.Ask("opcall final"), "0");
    }
    ASSERT_EQ(other.Ask("destroy " + label), "0");  // the token's room for the next case
  }
}

// Signatures of one client, each with the pair made last, beside two other
// clients that make key pairs and destroy each one after the next is made:
// a key that goes before the init or in the middle of the operation is an
// invalid key handle, never a vendor code (the card's 6A88, the slot
// layer's missing key pair); the other signatures are made.
TEST_F(P11TokenClients, SignaturesBesideKeysComingAndGoingAnswerNoVendorCode) {
  ASSERT_NO_FATAL_FAILURE(MakeKeyAndLetGo());
  constexpr unsigned long kSignatures = 50;
  Counts signatures;
  std::vector<Counts> churns;
  ASSERT_NO_FATAL_FAILURE(
      RoundsBesideChurn("churnlag", "signlast", kSignatures, &signatures, &churns));
  EXPECT_EQ(signatures.ok + signatures.failed, kSignatures);
  EXPECT_GT(signatures.ok, 0u) << signatures.text;
  for (const auto& [code, count] : signatures.codes)
    EXPECT_EQ(code, CKR_KEY_HANDLE_INVALID) << std::hex << code << std::dec << ": " << count;
  for (const Counts& churn : churns) EXPECT_EQ(churn.failed, 0u) << churn.text;
}

constexpr uint8_t kOpenApplication = 0x26, kVerify = 0x18, kRsaSign = 0x58,
                  kGetChallenge = 0x50;

// What the token saw of a signature after a reset: the application opened
// again, then the PIN proved, then the signature made; nothing was refused
// for want of the PIN.
void ExpectProvedAfterTheReopen(const std::vector<vt::VtCommandRecord>& log) {
  bool opened = false, proved = false, signed_ = false;
  std::ostringstream seen;
  for (const vt::VtCommandRecord& r : log) {
    seen << std::hex << int{r.ins} << ":" << r.sw << " ";
    EXPECT_NE(r.sw, 0x6982) << "ins " << std::hex << int{r.ins};
    if (r.sw != 0x9000) continue;
    if (r.ins == kOpenApplication) {
      opened = true;
      proved = false;
    }
    if (r.ins == kVerify && opened) proved = true;
    if (r.ins == kRsaSign && proved) signed_ = true;
  }
  EXPECT_TRUE(signed_) << "no OPEN APPLICATION, VERIFY and signature in this order: "
                       << seen.str();
}

// A logged-in session (its PIN in the cache) signs after a card reset that
// came between two calls: the application is opened again on the token
// before the cached PIN is proved there, and the session stays logged in.
TEST_F(P11TokenClients, LoggedInSessionSignsAfterAResetBetweenCalls) {
  ASSERT_NO_FATAL_FAILURE(MakeKeyAndLetGo());
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  ASSERT_EQ(client.Ask("sign"), "0");
  for (int reset = 0; reset < 3; ++reset) {
    SCOPED_TRACE(reset);
    (void)bench_.CommandLog(device_, true);
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    EXPECT_EQ(client.Ask("sign"), "0");
    ExpectProvedAfterTheReopen(bench_.CommandLog(device_));
    EXPECT_EQ(client.Ask("loggedin"), "1");
  }
}

// A card reset while the token works on one command of a signature, each
// command of it in turn: that call may fail (CKR_DEVICE_ERROR: whether the
// command ran is unknown), the next signature succeeds, and the session
// stays logged in.
TEST_F(P11TokenClients, LoggedInSessionSignsAfterAResetDuringACommand) {
  ASSERT_NO_FATAL_FAILURE(MakeKeyAndLetGo());
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  ASSERT_EQ(client.Ask("sign"), "0");
  uint32_t signature = 0;
  std::vector<vt::VtCommandRecord> steps;
  ASSERT_NO_FATAL_FAILURE(CallOnce(client, &signature, &steps));
  const uint32_t commands = static_cast<uint32_t>(steps.size());
  ASSERT_GT(commands, 0u);
  for (uint32_t held = 0; held < commands; ++held) {
    SCOPED_TRACE("reset in command " + std::to_string(held));
    // That command waits for a release that never comes.
    ASSERT_NO_FATAL_FAILURE(CallWithCommandHeld(client, held, signature));
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    const std::string cut = client.Answer();
    EXPECT_TRUE(cut == "0" || cut == "30") << cut;
    EXPECT_EQ(client.Ask("sign"), "0");
    EXPECT_EQ(client.Ask("loggedin"), "1");
  }
}

// Without a cached PIN the token's lost login ends the session's, as it
// always did: CKR_USER_NOT_LOGGED_IN, the session's state says so, and a
// new login signs.
TEST_F(P11TokenClients, WithoutACachedPinAResetEndsTheLogin) {
  ASSERT_NO_FATAL_FAILURE(MakeKeyAndLetGo());
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.Start());
  ASSERT_EQ(client.Ask("nocache"), "0");
  ASSERT_EQ(client.Ask("login " + kUser), "0");
  ASSERT_EQ(client.Ask("sign"), "0");
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
  EXPECT_EQ(client.Ask("sign"), "101") << "CKR_USER_NOT_LOGGED_IN";
  EXPECT_EQ(client.Ask("loggedin"), "0");
  EXPECT_EQ(client.Ask("login " + kUser), "0");
  EXPECT_EQ(client.Ask("sign"), "0");
}

// A logged-in session signs again and again while the token resets under it
// at whatever point of its work it is: a signature that a reset cut may
// fail, but none answers CKR_USER_NOT_LOGGED_IN, and the session stays
// logged in. (Which code a cut call answers is the concern of
// CallsCutByAResetAnswerWhatHappened.)
void SignThroughResets(Client& signer, vt::Bench& bench, uint32_t device, int resets) {
  ASSERT_EQ(signer.Ask("rounds " + kUser + " signs 0"), "0");
  for (int reset = 0; reset < resets; ++reset) {
    ASSERT_EQ(bench.InjectFault(device, vt::Fault::kCardReset), 0);
    const unsigned long before = std::stoul(signer.Ask("done"));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return std::stoul(signer.Ask("done")) >= before + 2; }));
  }
  const Counts counts = ParseCounts(signer.Ask("stop"));
  std::printf("signs through %d resets: %s\n", resets, counts.text.c_str());
  EXPECT_GT(counts.ok, 0u);
  EXPECT_EQ(counts.codes.count(CKR_USER_NOT_LOGGED_IN), 0u) << counts.text;
  EXPECT_EQ(signer.Ask("loggedin"), "1");
}

constexpr int kResets = 90;

TEST_F(P11TokenClients, LoggedInSessionSignsThroughResets) {
  ASSERT_NO_FATAL_FAILURE(MakeKeyAndLetGo());
  Client signer = Mine();
  ASSERT_NO_FATAL_FAILURE(signer.LogIn());
  SignThroughResets(signer, bench_, device_, kResets);
}

constexpr uint8_t kUnblockPin = 0x1A, kListContainers = 0x46, kListFiles = 0x34,
                  kReadFile = 0x38;
constexpr u32 kSoTries = 10;
const std::string kNewSo = "24681357", kNewUser = "654321";
// C_GetSessionInfo's state of a read-write public session.
const std::string kPublicRw = std::to_string(CKS_RW_PUBLIC_SESSION);

// The answers of the token's log that refused a PIN: a wrong one (63Cx,
// a try spent) or one without tries (6983).
std::vector<std::string> PinRefusals(const std::vector<vt::VtCommandRecord>& log) {
  std::vector<std::string> refused;
  char text[32];
  for (const vt::VtCommandRecord& r : log) {
    if ((r.sw & 0xFFF0) != 0x63C0 && r.sw != 0x6983) continue;
    std::snprintf(text, sizeof text, "%02x:%04x", r.ins, r.sw);
    refused.emplace_back(text);
  }
  return refused;
}

// The SO PIN's tries left as the token answers GET PIN INFO to this process,
// under the slot's lock (the PIN state that the driver keeps is not read).
u32 SoTriesOnToken(u32 app) {
  const u32 slot = app & 0xFFu;
  EXPECT_EQ(SlotLock(slot), 0u);
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosAppRecordTag* record = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  u32 tries = 0xFFFFFFFFu, limit = 0, initial = 0;
  u32 rv = CosGetDeviceContext(slot, &ctx);
  if (rv == 0) rv = CosFindAppByName(ctx, slottest::Profile().szDefaultAppName, &record, &shared);
  if (rv == 0 && shared == nullptr) rv = COS_ERR_NOT_OPEN;
  if (rv == 0) rv = CosApduGetPinInfo(slot, shared->u4AppId, 2, &tries, &limit, &initial);
  EXPECT_EQ(rv, 0u);
  SlotUnlock(slot);
  return tries;
}

// The SO changes the SO PIN in the session it logged in with, then makes the
// user PIN anew again and again: each C_InitPIN proves the new SO PIN, and
// the token refuses none (no SO try is spent).
TEST_F(P11TokenClients, InitPinAfterTheSosOwnPinChangeSpendsNoTry) {
  Client so = Mine();
  ASSERT_NO_FATAL_FAILURE(so.Start());
  ASSERT_EQ(so.Ask("sologin " + kSo), "0");
  ASSERT_EQ(so.Ask("setpin " + kSo + " " + kNewSo), "0");
  (void)bench_.CommandLog(device_, true);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(so.Ask("initpin " + kUser), "0") << "C_InitPIN " << i;
  EXPECT_EQ(bench_.CommandCount(device_, kUnblockPin), 20u);
  EXPECT_EQ(PinRefusals(bench_.CommandLog(device_)), std::vector<std::string>{});
  EXPECT_EQ(SoTriesOnToken(app_), kSoTries);
  EXPECT_EQ(so.Ask("logout"), "0");
  EXPECT_EQ(so.Ask("sologin " + kNewSo), "0");
  EXPECT_EQ(so.Ask("initpin " + kUser), "0");
}

// Another process changes the SO PIN while the SO's session of a client is
// open: the client's next C_InitPIN sends the SO PIN that it cached, which
// the token refuses once (one SO try); the cached PIN goes with the SO's
// login, so that the next C_InitPIN answers without sending a PIN, and a new
// login with the new PIN works.
TEST_F(P11TokenClients, SoPinChangedByAnotherProcessCostsOneTryAtMost) {
  Client so = Mine();
  ASSERT_NO_FATAL_FAILURE(so.Start());
  ASSERT_EQ(so.Ask("sologin " + kSo), "0");
  ASSERT_EQ(so.Ask("initpin " + kUser), "0");
  const auto bytes = [](const std::string& s) { return reinterpret_cast<const u8*>(s.data()); };
  ASSERT_EQ(SlotChangePin(app_, 2, bytes(kSo), 8, bytes(kNewSo), 8), 0u);
  ASSERT_EQ(SoTriesOnToken(app_), kSoTries);
  (void)bench_.CommandLog(device_, true);
  EXPECT_EQ(so.Ask("initpin " + kUser), "a0") << "CKR_PIN_INCORRECT";
  EXPECT_EQ(so.Ask("state"), kPublicRw);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(so.Ask("initpin " + kUser), "101") << "CKR_USER_NOT_LOGGED_IN";
  EXPECT_EQ(bench_.CommandCount(device_, kUnblockPin), 1u);
  EXPECT_EQ(PinRefusals(bench_.CommandLog(device_)).size(), 1u);
  EXPECT_EQ(SoTriesOnToken(app_), kSoTries - 1);
  EXPECT_EQ(so.Ask("sologin " + kNewSo), "0");
  EXPECT_EQ(so.Ask("initpin " + kUser), "0");
  EXPECT_EQ(SoTriesOnToken(app_), kSoTries);
}

// What a client's "signed" answered: the code, and whether OpenSSL verifies
// the signature with the public key that the client read.
void ExpectSignatureVerifies(const std::string& answer) {
  std::istringstream in(answer);
  std::string code, signature, modulus, exponent;
  in >> code >> signature >> modulus >> exponent;
  ASSERT_EQ(code, "0") << answer;
  const kvtest::Bytes n = kvtest::FromHex(modulus), e = kvtest::FromHex(exponent);
  const kvtest::Bytes sig = kvtest::FromHex(signature);
  ASSERT_FALSE(n.empty());
  ASSERT_LE(n.size(), sizeof BlkRsaKeyTag{}.n);
  ASSERT_LE(e.size(), sizeof BlkRsaKeyTag{}.e);
  BlkAsymKeyTag record{};
  record.u4AlgId = KV_ASYM_RSA;
  record.u4KeyLen = static_cast<u32>(n.size());
  std::memcpy(record.key.rsa.n, n.data(), n.size());
  std::memcpy(record.key.rsa.e, e.data(), e.size());
  record.key.rsa.u4ExpLen = static_cast<u32>(e.size());
  const kvtest::PkeyPtr key = kvtest::PkeyOf(record, false);
  ASSERT_NE(key, nullptr);
  const std::string data = "signed by a client of one of two users";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool verified =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const u8*>(data.data()),
                       data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EXPECT_TRUE(verified) << answer;
}

// A logged-in user changes the user PIN, then the token resets: the session's
// signature proves the new PIN again from the PIN cache and is made, and so
// is that of another process of the user, logged in before the change, which
// proves it from the user's shared cache; the token refuses no PIN.
TEST_F(P11TokenClients, UsersOwnPinChangeKeepsTheLoginThroughAReset) {
  ASSERT_NO_FATAL_FAILURE(MakeKeyAndLetGo());
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  Client sibling = Mine();
  ASSERT_NO_FATAL_FAILURE(sibling.LogIn());
  ASSERT_EQ(client.Ask("setpin " + kUser + " " + kNewUser), "0");
  (void)bench_.CommandLog(device_, true);
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
  ExpectSignatureVerifies(client.Ask("signed"));
  ExpectProvedAfterTheReopen(bench_.CommandLog(device_, true));
  EXPECT_EQ(client.Ask("loggedin"), "1");
  EXPECT_EQ(sibling.Ask("sign"), "0");
  EXPECT_EQ(sibling.Ask("loggedin"), "1");
  EXPECT_EQ(PinRefusals(bench_.CommandLog(device_)), std::vector<std::string>{});
  // The new PIN is the user's.
  EXPECT_EQ(client.Ask("logout"), "0");
  EXPECT_EQ(client.Ask("login " + kNewUser), "0");
}

// The trail of one instruction in the token's log, with the proofs between:
// "r" where the token refused it for want of the PIN (6982), "p" for a
// VERIFY the token took, "k" where it carried the instruction out.
std::string ProofTrail(const std::vector<vt::VtCommandRecord>& log, uint8_t ins) {
  std::string trail;
  for (const vt::VtCommandRecord& r : log) {
    if (r.ins == kVerify && r.sw == 0x9000) trail += 'p';
    if (r.ins != ins) continue;
    trail += r.sw == 0x6982 ? 'r' : r.sw == 0x9000 ? 'k' : '?';
  }
  return trail;
}

// A trail from its first refusal on (empty without one).
std::string FromRefusal(const std::string& trail) {
  const size_t at = trail.find('r');
  return at == std::string::npos ? std::string() : trail.substr(at);
}

// A logged-in session's call one of whose commands the token refuses for
// want of the user's PIN: a signature, the container listing of a search,
// the object file listing of a search of every class, or the read of a
// private data object after a card reset that lost the login. Refused once,
// as after a lost login, the PIN is proved again from the PIN cache, the
// command is made again and the call answers what it answered before.
// Refused again after a proof that the token took, within the one lock
// period of both, where no other process reaches the token, it is no lost
// login: the call answers the token's refusal (CKR_USER_NOT_LOGGED_IN)
// without proving again. Either
// way the session stays logged in and no PIN try is spent.
TEST_F(P11TokenClients, LoggedInCallsProveThePinAgainOnce) {
  ASSERT_NO_FATAL_FAILURE(MakeKeyAndLetGo());
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  ASSERT_EQ(client.Ask("mkdata"), "0");
  ASSERT_EQ(client.Ask("sign"), "0");
  ASSERT_EQ(client.Ask("find"), "0 1");
  const std::string every = client.Ask("findall");
  ASSERT_EQ(every.rfind("0 ", 0), 0u) << every;
  // What the token saw of the refused instruction from its first refusal
  // on: "r" refused, "p" a VERIFY taken, "k" carried out. A signature's
  // key-use check proves the PIN again itself (the second "p"), and so does
  // a proof whose VERIFY brought a reset to light once the application is
  // open again; a listing goes on with its next commands.
  struct Case {
    const char* call;
    uint8_t refused;
    uint16_t refusals;  // 0: the token's own refusal after a reset, not a forced one
    std::string answer;
    std::string trail;  // its start
  };
  for (const Case& c : {Case{"sign", kRsaSign, 1, "0", "rppk"},
                        Case{"find", kListContainers, 1, "0 1", "rpk"},
                        Case{"findall", kListFiles, 1, every, "rpk"},
                        Case{"findall", kReadFile, 0, every, "rppk"},
                        Case{"sign", kRsaSign, 2, "101", "rppr"},
                        Case{"find", kListContainers, 2, "101 0", "rpr"},
                        Case{"findall", kListFiles, 2, "101 0", "rpr"}}) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.refused) + " refused " +
                 std::to_string(c.refusals));
    (void)bench_.CommandLog(device_, true);
    if (c.refusals == 0) {
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    } else {
      ASSERT_EQ(bench_.ForceStatus(device_, 0x6982, c.refused, c.refusals), 0);
    }
    EXPECT_EQ(client.Ask(c.call), c.answer);
    EXPECT_EQ(client.Ask("loggedin"), "1");
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_);
    // The refused command, one proof, the command again: made, or refused
    // and the call ended there.
    const std::string trail = FromRefusal(ProofTrail(log, c.refused));
    EXPECT_EQ(trail.substr(0, c.trail.size()), c.trail) << LogText(log);
    EXPECT_EQ(std::count(trail.begin(), trail.end(), 'r'), c.refusals == 2 ? 2 : 1) << trail;
    if (c.refusals == 2) {
      EXPECT_EQ(trail, c.trail) << "no retry after the second refusal";
    }
    EXPECT_EQ(PinRefusals(log), std::vector<std::string>{});
  }
}

// A logged-in signature whose PIN cannot be proved again: the token refuses
// the signature however often the PIN is proved, or it refuses the proof
// itself (a VERIFY refused for want of the secure session) after it lost the
// login. The call proves once and answers the token's refusal
// (CKR_USER_NOT_LOGGED_IN), trying neither the proof nor the command again,
// the session stays logged in and no PIN try is spent; the next signature
// proves the PIN again and is made.
TEST_F(P11TokenClients, ACallThatCannotProveThePinAgainFailsAndKeepsTheLogin) {
  ASSERT_NO_FATAL_FAILURE(MakeKeyAndLetGo());
  Client client = Mine();
  ASSERT_NO_FATAL_FAILURE(client.LogIn());
  ASSERT_EQ(client.Ask("sign"), "0");
  for (const bool proofRefused : {false, true}) {
    SCOPED_TRACE(proofRefused ? "the proof refused" : "the signature refused after its proof");
    (void)bench_.CommandLog(device_, true);
    if (proofRefused) {
      // The login goes at the end of the call before, ahead of the
      // signature's own key-use proof, which the token refuses (the
      // signature goes on whatever it answered), as it refuses the proof
      // after the signature's refusal.
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCloseAfter, kRsaSign, 1), 0);
      ASSERT_EQ(client.Ask("sign"), "0");
      ASSERT_EQ(bench_.ForceStatus(device_, 0x6982, kVerify, 2), 0);
    } else {
      ASSERT_EQ(bench_.ForceStatus(device_, 0x6982, kRsaSign, 0xFFFF), 0);
    }
    EXPECT_EQ(client.Ask("sign"), "101") << "CKR_USER_NOT_LOGGED_IN";
    EXPECT_EQ(client.Ask("loggedin"), "1");
    const std::vector<vt::VtCommandRecord> refusing = bench_.CommandLog(device_, true);
    if (!proofRefused) {
      // One proof, and the signature's own key-use proof of its one retry.
      EXPECT_EQ(FromRefusal(ProofTrail(refusing, kRsaSign)), "rppr") << LogText(refusing);
    }
    EXPECT_EQ(PinRefusals(refusing), std::vector<std::string>{});
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, vt::kAnyEndpoint, 0), 0)
        << "the forced status off";
    EXPECT_EQ(client.Ask("sign"), "0");
    EXPECT_EQ(client.Ask("loggedin"), "1");
    EXPECT_EQ(PinRefusals(bench_.CommandLog(device_)), std::vector<std::string>{});
  }
}

// The codes that the PKCS#11 standard (2.20) names; every other code is one
// no caller can read.
bool StandardCode(unsigned long code) {
  static const std::set<unsigned long> kCodes = {
      CKR_OK, CKR_CANCEL, CKR_HOST_MEMORY, CKR_SLOT_ID_INVALID, CKR_GENERAL_ERROR,
      CKR_FUNCTION_FAILED, CKR_ARGUMENTS_BAD, CKR_NO_EVENT, CKR_NEED_TO_CREATE_THREADS,
      CKR_CANT_LOCK, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID,
      CKR_ATTRIBUTE_VALUE_INVALID, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_DEVICE_ERROR,
      CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_ENCRYPTED_DATA_INVALID,
      CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, CKR_FUNCTION_NOT_PARALLEL,
      CKR_FUNCTION_NOT_SUPPORTED, CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE,
      CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_NOT_NEEDED, CKR_KEY_CHANGED, CKR_KEY_NEEDED,
      CKR_KEY_INDIGESTIBLE, CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_KEY_NOT_WRAPPABLE,
      CKR_KEY_UNEXTRACTABLE, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID,
      CKR_OBJECT_HANDLE_INVALID, CKR_OPERATION_ACTIVE, CKR_OPERATION_NOT_INITIALIZED,
      CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_EXPIRED, CKR_PIN_LOCKED,
      CKR_SESSION_CLOSED, CKR_SESSION_COUNT, CKR_SESSION_HANDLE_INVALID,
      CKR_SESSION_PARALLEL_NOT_SUPPORTED, CKR_SESSION_READ_ONLY, CKR_SESSION_EXISTS,
      CKR_SESSION_READ_ONLY_EXISTS, CKR_SESSION_READ_WRITE_SO_EXISTS, CKR_SIGNATURE_INVALID,
      CKR_SIGNATURE_LEN_RANGE, CKR_TEMPLATE_INCOMPLETE, CKR_TEMPLATE_INCONSISTENT,
      CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_WRITE_PROTECTED,
      CKR_UNWRAPPING_KEY_HANDLE_INVALID, CKR_UNWRAPPING_KEY_SIZE_RANGE,
      CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, CKR_USER_ALREADY_LOGGED_IN, CKR_USER_NOT_LOGGED_IN,
      CKR_USER_PIN_NOT_INITIALIZED, CKR_USER_TYPE_INVALID, CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
      CKR_USER_TOO_MANY_TYPES, CKR_WRAPPED_KEY_INVALID, CKR_WRAPPED_KEY_LEN_RANGE,
      CKR_WRAPPING_KEY_HANDLE_INVALID, CKR_WRAPPING_KEY_SIZE_RANGE,
      CKR_WRAPPING_KEY_TYPE_INCONSISTENT, CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_NO_RNG,
      CKR_DOMAIN_PARAMS_INVALID, CKR_BUFFER_TOO_SMALL, CKR_SAVED_STATE_INVALID,
      CKR_INFORMATION_SENSITIVE, CKR_STATE_UNSAVEABLE, CKR_CRYPTOKI_NOT_INITIALIZED,
      CKR_CRYPTOKI_ALREADY_INITIALIZED, CKR_MUTEX_BAD, CKR_MUTEX_NOT_LOCKED,
      CKR_FUNCTION_REJECTED};
  return kCodes.count(code) != 0;
}

// The SKF standard's result codes: SAR_OK, and SAR_FAIL up to
// SAR_REACH_MAX_CONTAINER_COUNT.
bool StandardSar(unsigned long code) {
  return code == SAR_OK || (code >= SAR_FAIL && code <= SAR_REACH_MAX_CONTAINER_COUNT);
}

// One call of a client of the reset soak and its answer.
struct SoakCall {
  std::string kind = "";      // create, find, set, genkey, keysearch, destroy, login (PKCS#11);
                              // fcreate, fwrite (SKF)
  std::string name = "";      // the label of the data object or key pair, the file's name
  std::string value = "";     // the value written (hex)
  std::string answer = "";    // the code as the client answered it (hex); empty: no answer came
  std::string found = "";     // a find's number of objects, a key search's public and private keys
  std::string loggedIn = "";  // a search's: "1" when the session was logged in after it
  bool Ok() const { return answer == "0"; }
  bool Skf() const { return kind == "fcreate" || kind == "fwrite"; }
};

std::string RandomHex(std::mt19937& choices, size_t bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned byte = choices() & 0xFFu;
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

const std::string kSetTarget = "SetTarget";
constexpr size_t kDataBytes = 16, kFileBytes = 32, kFilesMost = 24, kPairsKept = 3;
using SoakClock = std::chrono::steady_clock;

// The PKCS#11 client's calls until the deadline: creates of data objects,
// new values of the set-attribute object, and key pairs. As the token holds
// few containers, once kPairsKept generations are there the oldest one's
// keys (whatever its generation answered) are searched for and destroyed;
// a search that fails, or after which the session is no longer logged in,
// leaves them for the next time. A call that answers CKR_USER_NOT_LOGGED_IN
// is followed by a new login. A call that got no answer ends the calls.
void DriveP11(Client& client, std::mt19937& choices, SoakClock::time_point deadline,
              std::vector<SoakCall>* calls) {
  std::vector<std::string> pairs;  // generations whose keys are still there, oldest first
  unsigned long made = 0;
  const auto ask = [&](SoakCall call, const std::string& line) {
    call.answer = client.Ask(line);
    calls->push_back(call);
    return !call.answer.empty();
  };
  bool answered = true;
  while (answered && SoakClock::now() < deadline) {
    const size_t before = calls->size();
    const unsigned pick = choices() % 10;
    const std::string label = std::to_string(++made);
    if (pick < 4) {
      const SoakCall call{"create", "Data" + label, RandomHex(choices, kDataBytes)};
      answered = ask(call, "mkdata " + call.name + " " + call.value);
    } else if (pick < 8) {
      const std::string value = RandomHex(choices, kDataBytes);
      std::istringstream answer(client.Ask("setdata " + kSetTarget + " " + value));
      SoakCall find{"find", kSetTarget}, set{"set", kSetTarget, value};
      answer >> find.answer >> find.found >> set.answer >> find.loggedIn;
      calls->push_back(find);
      if (set.answer != "-") calls->push_back(set);
      answered = !find.answer.empty();
    } else {
      if (pairs.size() >= kPairsKept) {
        std::istringstream answer(client.Ask("drop " + pairs.front()));
        SoakCall search{"keysearch", pairs.front()}, destroy{"destroy", pairs.front()};
        std::string pub, priv;
        answer >> search.answer >> pub >> priv >> destroy.answer >> search.loggedIn;
        search.found = pub + " " + priv;
        calls->push_back(search);
        if (destroy.answer != "-") calls->push_back(destroy);
        answered = !search.answer.empty();
        if (search.Ok() && search.loggedIn == "1") pairs.erase(pairs.begin());
      }
      const SoakCall call{"genkey", "Pair" + label};
      if (answered) answered = ask(call, "genkey " + call.name);
      pairs.push_back(call.name);
    }
    const bool loggedOut =
        std::any_of(calls->begin() + before, calls->end(), [](const SoakCall& c) {
          return c.answer == "101";  // CKR_USER_NOT_LOGGED_IN
        });
    if (answered && loggedOut) answered = ask({"login"}, "login " + kUser);
  }
}

// The SKF client's calls until the deadline: files created (at most
// kFilesMost) and whole new contents written into them.
void DriveSkf(Client& client, std::mt19937& choices, SoakClock::time_point deadline,
              std::vector<SoakCall>* calls) {
  std::vector<std::string> files;
  bool answered = true;
  while (answered && SoakClock::now() < deadline) {
    SoakCall call;
    if (files.size() < kFilesMost && (files.empty() || choices() % 10 < 3)) {
      files.push_back("F" + std::to_string(files.size() + 1));
      call = {"fcreate", files.back()};
      call.answer = client.Ask("fcreate " + call.name + " " + std::to_string(kFileBytes));
    } else {
      call = {"fwrite", files[choices() % files.size()], RandomHex(choices, kFileBytes)};
      call.answer = client.Ask("fwrite " + call.name + " " + call.value);
    }
    calls->push_back(call);
    answered = !call.answer.empty();
  }
}

// What the check after the soak found: violations of the rules (the
// details of the first few of each kind) and the outcomes that the rules
// allow, counted.
struct SoakFindings {
  std::map<std::string, unsigned long> violations, outcomes;
  std::vector<std::string> details;
  void Violation(const std::string& what, const std::string& detail) {
    if (++violations[what] <= 5) details.push_back(what + ": " + detail);
  }
  void Outcome(const std::string& what) { ++outcomes[what]; }
};

// The values that may be there after writes of one place, in their order,
// over a first value: the value of the last write that answered success
// (the first value without one), or that of a failed write after it.
// *last is the first of them.
std::vector<std::string> ValuesLeft(const std::vector<const SoakCall*>& writes,
                                    const std::string& first, std::string* last) {
  std::vector<std::string> values{first};
  for (const SoakCall* write : writes) {
    if (write->Ok()) values.clear();
    values.push_back(write->value);
  }
  *last = values.front();
  return values;
}

// Whether a value is the one the last successful write left or one of the
// failed writes after it; a value neither is a violation.
void CheckValueLeft(const std::vector<const SoakCall*>& writes, const std::string& first,
                    const std::string& value, const std::string& what, SoakFindings* findings) {
  std::string last;
  const std::vector<std::string> values = ValuesLeft(writes, first, &last);
  if (value == last) {
    findings->Outcome(what + " holds the value of its last successful write");
  } else if (std::find(values.begin(), values.end(), value) != values.end()) {
    findings->Outcome(what + " holds the value of a failed write after its last successful one");
  } else {
    findings->Violation(what + " holds a value no write left", value + ", expected " + last);
  }
}

// A token that resets every 0.25 to 0.75 s (a random time) under two clients
// of the user: a PKCS#11 client that creates data objects, sets the value of
// one data object again and again and makes key pairs (destroying the
// oldest), and an SKF client that creates files and writes them, each
// recording every call and its answer. For a few seconds
// (KVTEST_RESET_SOAK_SECONDS, for the long runs made by hand). Afterwards a
// fresh client of each kind, logged in, reads what the token holds: a
// create or generation that answered CKR_OK left its object or pair once, a
// failed create nothing (or, as a cut call may have been done, the whole
// object), a failed generation nothing (neither key nor its container),
// the set-attribute object is there once with the value of its
// last successful set or of a failed set after it, a destroyed pair is
// gone, and a file whose create answered SAR_OK is there with the content
// of its last successful write or of a failed write after it. No call
// answered a code outside the standard's, and none CKR_USER_NOT_LOGGED_IN:
// the login, its PIN cached, stays through the resets (a search is evidence
// only while it does).
TEST_F(P11TokenClients, WritesThroughCardResetsAreAllOrNothing) {
  const int seconds = RunSeconds("KVTEST_RESET_SOAK_SECONDS");
  ASSERT_GT(seconds, 0) << "KVTEST_RESET_SOAK_SECONDS=" << std::getenv("KVTEST_RESET_SOAK_SECONDS");
  kvtest::SeededRandom random;
  // The SKF files' application, made by this process's slot layer, which
  // then lets the token go.
  const std::string kFilesApp = "SOAKFILES";
  const std::vector<u32> slots = List();
  ASSERT_EQ(slots.size(), 1u);
  u32 filesApp = 0;
  ASSERT_EQ(
      SlotAppCreate(slots[0], kFilesApp.c_str(), reinterpret_cast<const u8*>(kSo.data()),
                    static_cast<u32>(kSo.size()), 10, reinterpret_cast<const u8*>(kUser.data()),
                    static_cast<u32>(kUser.size()), kUserTries, 0xFF, &filesApp),
      0u);
  ASSERT_EQ(Finish(), 0u);
  std::mt19937 p11Choices(random()), skfChoices(random());
  const std::string firstValue = RandomHex(p11Choices, kDataBytes);
  std::vector<SoakCall> calls, skfCalls;
  unsigned long resets = 0;
  {
    Client p11 = Mine(), skf = Mine();
    ASSERT_NO_FATAL_FAILURE(p11.LogIn());
    ASSERT_EQ(p11.Ask("mkdata " + kSetTarget + " " + firstValue), "0");
    ASSERT_EQ(skf.Ask("skfapp " + kFilesApp), "0");
    const auto deadline = SoakClock::now() + std::chrono::seconds(seconds);
    std::atomic<int> driving{2};
    std::thread p11Driver([&] {
      DriveP11(p11, p11Choices, deadline, &calls);
      --driving;
    });
    std::thread skfDriver([&] {
      DriveSkf(skf, skfChoices, deadline, &skfCalls);
      --driving;
    });
    // Resets until both clients have made their last call.
    while (driving > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250 + random() % 501));
      if (driving == 0) break;
      EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
      ++resets;
    }
    p11Driver.join();
    skfDriver.join();
  }
  calls.insert(calls.end(), skfCalls.begin(), skfCalls.end());

  // Every call and its answer, counted; a missing answer or a code outside
  // the standard's is a violation.
  SoakFindings findings;
  std::map<std::string, std::map<std::string, unsigned long>> answers;
  std::map<std::string, std::vector<const SoakCall*>> writes;  // of each data object and file
  for (const SoakCall& call : calls) {
    ++answers[call.kind][call.answer.empty() ? "none" : call.answer];
    if (call.kind == "set" || call.kind == "fwrite") writes[call.name].push_back(&call);
    if (call.answer.empty()) {
      findings.Violation("no answer", call.kind + " " + call.name);
      continue;
    }
    const unsigned long code = std::stoul(call.answer, nullptr, 16);
    if (call.Skf() ? !StandardSar(code) : !StandardCode(code))
      findings.Violation("a code outside the standard's",
                         call.kind + " " + call.name + ": " + call.answer);
    // The login of the session, with its PIN cached, stays through resets.
    if (!call.Skf() && code == CKR_USER_NOT_LOGGED_IN)
      findings.Violation("a call of the logged-in session answered CKR_USER_NOT_LOGGED_IN",
                         call.kind + " " + call.name);
    // The set-attribute object, searched for before each set.
    if (call.kind == "find" && call.Ok() && call.loggedIn == "1" && call.found != "1")
      findings.Violation("the set-attribute object found " + call.found + " times during the run",
                         call.name);
  }
  std::ostringstream summary;
  summary << "reset soak: " << seconds << " s, " << resets << " resets;";
  for (const auto& [kind, codes] : answers) {
    summary << ' ' << kind;
    for (const auto& [code, count] : codes) summary << ' ' << code << ':' << count;
    summary << ';';
  }
  std::printf("%s\n", summary.str().c_str());

  // What the token holds, read by fresh clients.
  Client checker = Mine(), files = Mine();
  ASSERT_NO_FATAL_FAILURE(checker.LogIn());
  ASSERT_EQ(files.Ask("skfapp " + kFilesApp), "0");
  for (const SoakCall& call : calls) {
    const std::string what = call.kind + " " + call.name;
    if (call.kind == "create") {
      std::istringstream read(checker.Ask("data " + call.name));
      std::string code, value;
      size_t count = 0;
      read >> code >> count >> value;
      ASSERT_EQ(code, "0") << what;
      if (call.Ok() && count != 1)
        findings.Violation(
            "a create that answered CKR_OK left " + std::to_string(count) + " objects", what);
      else if (!call.Ok() && count > 1)
        findings.Violation("a failed create left " + std::to_string(count) + " objects",
                           what + ": " + call.answer);
      else if (!call.Ok())
        findings.Outcome(count == 0 ? "failed create left nothing"
                                    : "failed create left its object");
      if (count >= 1 && value != call.value)
        findings.Violation("a created object holds another value", what + ": " + value);
    } else if (call.kind == "genkey" || call.kind == "destroy") {
      // The keys of a label now; those of a generation, as the first key
      // search that succeeded saw them before its destroy.
      std::istringstream read(checker.Ask("pair " + call.name));
      std::string code, pub, priv;
      read >> code >> pub >> priv;
      ASSERT_EQ(code, "0") << what;
      std::string keys = pub + " " + priv;
      const auto searched = std::find_if(calls.begin(), calls.end(), [&](const SoakCall& other) {
        return other.kind == "keysearch" && other.name == call.name && other.Ok() &&
               other.loggedIn == "1";
      });
      const bool before = call.kind == "genkey" && searched != calls.end();
      if (before) keys = searched->found;
      const std::string told = " (" + keys + ": public, private keys" +
                               (before ? ", seen by the search before the destroy)" : ")");
      if (call.kind == "destroy" && call.Ok() && keys != "0 0")
        findings.Violation("a destroy that answered CKR_OK left keys", what + told);
      else if (call.kind == "destroy" && !call.Ok())
        findings.Outcome("failed destroy left " + keys + " public and private keys");
      else if (call.kind == "genkey" && call.Ok() && keys != "1 1")
        findings.Violation("a generation that answered CKR_OK did not leave one pair", what + told);
      else if (call.kind == "genkey" && !call.Ok() && keys != "0 0")
        findings.Violation(std::string("a failed generation left ") +
                               (keys == "1 1" ? "the whole pair" : "half a pair"),
                           what + ": " + call.answer + told);
      else if (call.kind == "genkey" && !call.Ok())
        findings.Outcome("failed generation left no key");
    } else if (call.kind == "fcreate") {
      std::istringstream read(files.Ask("fread " + call.name + " " + std::to_string(kFileBytes)));
      std::string code, content;
      read >> code >> content;
      const bool there = code == "0";
      const std::vector<const SoakCall*>& written = writes[call.name];
      const bool writtenOk =
          std::any_of(written.begin(), written.end(), [](const SoakCall* w) { return w->Ok(); });
      if (!there && (call.Ok() || writtenOk))
        findings.Violation("a file created or written with SAR_OK cannot be read (" + code + ")",
                           what + ": " + call.answer);
      else if (!call.Ok())
        findings.Outcome(std::string("failed file create: the file is ") +
                         (there ? "there" : "not there"));
      if (there)
        CheckValueLeft(written, std::string(2 * kFileBytes, '0'), content, "a file", &findings);
    }
  }
  // The containers of the objects' application: one that holds no key
  // keeps a place of the token's few, so that generations fail with
  // CKR_DEVICE_MEMORY once they are taken. The container of a pair whose
  // last destroy answered CKR_OK (the destroy of a container's last key
  // takes the container too) and that of a failed generation that left no
  // key (each generation names a container of its own) are violations; one
  // left by a failed destroy (a removal whose answer a reset took, and whose
  // repair a second reset cut) is counted.
  Client holder = Mine();
  ASSERT_EQ(holder.Ask(std::string("skfapp ") + slottest::Profile().szDefaultAppName), "0");
  std::istringstream containers(holder.Ask("cenum"));
  std::string listed, names;
  containers >> listed >> names;
  ASSERT_EQ(listed, "0");
  std::istringstream each(names);
  for (std::string name; std::getline(each, name, ',');) {
    findings.Outcome("containers at the end");
    if (checker.Ask("pair " + name) != "0 0 0") continue;
    findings.Outcome("containers without a key");
    // The calls on the container's keys and their answers.
    std::string trail;
    for (const SoakCall& call : calls) {
      if (call.name != name) continue;
      trail += " " + call.kind + ":" + call.answer;
      if (!call.found.empty()) trail += "(" + call.found + ")";
    }
    const auto destroyed = std::find_if(calls.rbegin(), calls.rend(), [&](const SoakCall& call) {
      return call.kind == "destroy" && call.name == name;
    });
    if (destroyed != calls.rend() && destroyed->Ok())
      findings.Violation("a destroy that answered CKR_OK left the keys' container", name + trail);
    else if (destroyed != calls.rend())
      findings.Outcome("containers without a key after a failed destroy");
    const auto made = std::find_if(calls.begin(), calls.end(), [&](const SoakCall& call) {
      return call.kind == "genkey" && call.name == name;
    });
    const bool keysSeen = std::any_of(calls.begin(), calls.end(), [&](const SoakCall& call) {
      return call.kind == "keysearch" && call.name == name && call.Ok() && call.found != "0 0";
    });
    if (made != calls.end() && !made->Ok() && !keysSeen)
      findings.Violation("a failed generation left its container", name + ": " + made->answer);
  }

  std::istringstream read(checker.Ask("data " + kSetTarget));
  std::string code, value;
  size_t count = 0;
  read >> code >> count >> value;
  ASSERT_EQ(code, "0");
  if (count != 1)
    findings.Violation("the set-attribute object is there " + std::to_string(count) + " times",
                       kSetTarget);
  else
    CheckValueLeft(writes[kSetTarget], firstValue, value, "the set-attribute object", &findings);

  for (const auto& [what, n] : findings.outcomes)
    std::printf("outcome: %s: %lu\n", what.c_str(), n);
  for (const auto& [what, n] : findings.violations)
    std::printf("violation: %s: %lu\n", what.c_str(), n);
  std::ostringstream details;
  for (const std::string& detail : findings.details) details << "\n  " << detail;
  EXPECT_EQ(findings.violations, (std::map<std::string, unsigned long>{})) << details.str();
  EXPECT_GT(resets, 0u);
}

constexpr uint8_t kCloseApplication = 0x28;

bool ApplicationClosed(const std::vector<vt::VtCommandRecord>& log) {
  for (const vt::VtCommandRecord& r : log)
    if (r.ins == kCloseApplication && r.sw == 0x9000) return true;
  return false;
}

class P11TwoUsers : public P11TokenClients {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making a user needs root";
    P11TokenClients::SetUp();
    if (HasFatalFailure()) return;
    user_ = std::make_unique<kvtest::TestUser>("kvq" + std::to_string(getpid()));
    ASSERT_TRUE(user_->ok()) << "useradd failed";
    peerCopy_ = user_->CopyProgram(KV_P11_PEER_PATH, "kvp11peer");
    ASSERT_FALSE(peerCopy_.empty());
    // The bus is open to the other user, as udev opens a token's device node
    // to the user at the seat.
    const std::string socket = bench_.socketPath();
    ASSERT_EQ(chmod(socket.substr(0, socket.rfind('/')).c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
    ASSERT_NO_FATAL_FAILURE(MakeKeyAndLetGo());
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    P11TokenClients::TearDown();
    user_.reset();
  }
  // A client of the other user: its named objects in its own folder.
  std::unique_ptr<kvtest::Peer> OthersPeer() {
    return std::make_unique<kvtest::Peer>(
        std::vector<std::string>{"--reuid=" + std::to_string(user_->uid()),
                                 "--regid=" + std::to_string(user_->gid()), "--clear-groups",
                                 "/usr/bin/env", "-u", "KVTEST_OBJECT_ROOT", peerCopy_},
        "/usr/bin/setpriv");
  }
  Client Others() { return Client(OthersPeer()); }
  // A fresh process of the other user that only looks at the token comes and
  // goes (start, slot list, token information, a session opened and closed,
  // end): as it ends it closes the application on the token, since the other
  // user counts no share of this user's, and this user's login there goes
  // with it. The token's log starts afresh before it.
  void OthersProcessComesAndGoes() {
    (void)bench_.CommandLog(device_, true);
    {
      Client visitor = Others();
      ASSERT_EQ(visitor.Ask("visit"), "0");
    }
    ASSERT_TRUE(kvtest::WaitUntil([&] { return ApplicationClosed(bench_.CommandLog(device_)); }));
  }

  std::unique_ptr<kvtest::TestUser> user_;
  std::string peerCopy_;
};

// The other user's idle logged-in session signs after a client of this user
// came, signed and went (it opened and closed the application on the token
// and proved the PIN there), and the same the other way round.
TEST_F(P11TwoUsers, IdleSessionSignsAfterTheOtherUsersClientCameAndWent) {
  for (const bool otherIdles : {true, false}) {
    SCOPED_TRACE(otherIdles ? "the other user's session idles" : "this user's session idles");
    Client idle = otherIdles ? Others() : Mine();
    Client coming = otherIdles ? Mine() : Others();
    ASSERT_NO_FATAL_FAILURE(idle.LogIn());
    ASSERT_EQ(idle.Ask("sign"), "0");
    EXPECT_EQ(coming.Ask("process " + kUser), "0");
    EXPECT_EQ(idle.Ask("sign"), "0") << "the idle session after the other's client";
    EXPECT_EQ(idle.Ask("logout"), "0");
    EXPECT_EQ(idle.Ask("login " + kUser), "0") << "a new login without C_Finalize";
    EXPECT_EQ(idle.Ask("sign"), "0");
    EXPECT_EQ(idle.Ask("final"), "0");
  }
}

// Whether the application was opened again on the token before the first
// refusal of the instruction for want of the PIN.
bool ReopenedBeforeTheRefusal(const std::vector<vt::VtCommandRecord>& log, uint8_t ins) {
  bool reopened = false;
  for (const vt::VtCommandRecord& r : log) {
    if (r.ins == kOpenApplication && r.sw == 0x9000) reopened = true;
    if (r.ins == ins && r.sw == 0x6982) return reopened;
  }
  return false;
}

// A logged-in signer of this user beside fresh processes of the other user
// that only look at the token (start, slot list, token information, a
// session opened and closed, end): each closes the application on the token
// as it ends, since the other user counts no share of this user's, and the
// token's login goes with it. A signature checks and uses its key within one
// lock period, so such a close comes only between two of the signer's
// calls: the key's check meets the closed application, which the driver
// opens again, and the signature's own key-use proof follows. One comes
// between two calls; then also one at the end of the signature's lock
// period, which the next signature meets. Then a signing command refused
// (as when the login went without a close), after the application was
// opened again: the PIN is proved once more under the slot's lock with the
// command. Last, a close at the end of each of the next three lock periods
// that prove the PIN (the other user's processes ending one after another):
// three signatures one after another, each meeting the close of the one
// before. Every signature is made with the signing command refused at most
// where the token was told to, the session stays logged in, and no PIN try
// is spent.
TEST_F(P11TwoUsers, SignerKeepsItsLoginWhileTheOtherUsersProcessesComeAndGo) {
  Client signer = Mine();
  ASSERT_NO_FATAL_FAILURE(signer.LogIn());
  ASSERT_EQ(signer.Ask("sign"), "0");
  struct Case {
    const char* what;
    uint8_t closeAfter;  // the instruction whose lock periods end with a close
    uint32_t closes;     // how many lock periods end so
    bool signRefused;
    const char* trail;
  };
  for (const Case& c :
       {Case{"a close between two calls", 0, 0, false, ""},
        Case{"and a close at the end of the signature's lock period", kVerify, 1, false, ""},
        Case{"and the signing command refused", kVerify, 1, true, "rppk"},
        Case{"and a close at the end of each of the next 3 proving lock periods", kVerify, 3,
             false, ""}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(OthersProcessComesAndGoes());
    if (c.closes != 0) {
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCloseAfter, c.closeAfter, c.closes), 0);
    }
    if (c.signRefused) {
      ASSERT_EQ(bench_.ForceStatus(device_, 0x6982, kRsaSign, 1), 0);
    }
    // A signature for each close and one more, which meets the last.
    for (uint32_t signature = 0; signature <= c.closes; ++signature) {
      SCOPED_TRACE("signature " + std::to_string(signature));
      EXPECT_EQ(signer.Ask("sign"), "0");
      EXPECT_EQ(signer.Ask("loggedin"), "1");
      const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
      // One proof after the refusal, under the lock with the command (and
      // the signature's own key-use proof again).
      const std::string trail = FromRefusal(ProofTrail(log, kRsaSign));
      EXPECT_EQ(trail, signature == 0 ? c.trail : "") << LogText(log);
      if (c.signRefused && signature == 0) {
        EXPECT_TRUE(ReopenedBeforeTheRefusal(log, kRsaSign)) << LogText(log);
      }
      EXPECT_EQ(PinRefusals(log), std::vector<std::string>{});
    }
  }
  EXPECT_EQ(signer.Ask("sign"), "0");
  EXPECT_EQ(signer.Ask("loggedin"), "1");
}

// Writes of a logged-in session after the other user's process came and went
// between two calls and closed the application on the token: a private data
// object (its file made, then refused its content) and a key pair (its
// container refused). The refused step is made again after one proof of the
// cached PIN, once: the call succeeds, the session stays logged in and no
// PIN try is spent.
TEST_F(P11TwoUsers, WritesOfALoggedInSessionAfterTheOtherUsersProcessCameAndWent) {
  constexpr uint8_t kWriteFile = 0x3A, kCreateContainer = 0x40;
  Client writer = Mine();
  ASSERT_NO_FATAL_FAILURE(writer.LogIn());
  ASSERT_EQ(writer.Ask("find"), "0 1");
  struct Case {
    const char* call;
    uint8_t refused;
  };
  for (const Case& c : {Case{"mkdata", kWriteFile}, Case{"genkey Written", kCreateContainer}}) {
    SCOPED_TRACE(c.call);
    ASSERT_NO_FATAL_FAILURE(OthersProcessComesAndGoes());
    EXPECT_EQ(writer.Ask(c.call), "0");
    EXPECT_EQ(writer.Ask("loggedin"), "1");
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_);
    // Refused once, proved once, made (a key generation's key-use check
    // proves the PIN again after).
    const std::string trail = FromRefusal(ProofTrail(log, c.refused));
    EXPECT_EQ(trail.substr(0, 3), "rpk") << LogText(log);
    EXPECT_EQ(std::count(trail.begin(), trail.end(), 'r'), 1) << trail;
    EXPECT_EQ(PinRefusals(log), std::vector<std::string>{});
  }
  EXPECT_EQ(writer.Ask("find"), "0 2");
}

// Two signers of this user, each on a session logged in once, sign again and
// again beside two loops of the other user's fresh processes that only look
// at the token, each of which closes the application on the token as it
// ends, whenever the signers are between two of their lock periods. For a
// few seconds (KVTEST_SIGNERS_SECONDS, for the long runs made by hand): no
// signature answers CKR_USER_NOT_LOGGED_IN (or anything but CKR_OK), both
// sessions stay logged in, and the token refuses no PIN.
TEST_F(P11TwoUsers, SignersBesideTheOtherUsersComingAndGoingProcesses) {
  const int seconds = RunSeconds("KVTEST_SIGNERS_SECONDS");
  ASSERT_GT(seconds, 0) << "KVTEST_SIGNERS_SECONDS=" << std::getenv("KVTEST_SIGNERS_SECONDS");
  std::vector<std::unique_ptr<Client>> signers;
  for (int i = 0; i < 2; ++i) {
    signers.push_back(std::make_unique<Client>(MinePeer()));
    ASSERT_NO_FATAL_FAILURE(signers.back()->LogIn());
    ASSERT_EQ(signers.back()->Ask("rounds " + kUser + " signs 0"), "0");
  }
  std::atomic<bool> stop{false};
  std::atomic<unsigned long> visits{0}, closes{0};
  std::map<std::string, unsigned long> visitFailures;
  std::mutex failuresMutex;
  std::vector<std::thread> loops;
  for (int i = 0; i < 2; ++i) {
    loops.emplace_back([&] {
      while (!stop) {
        Client visitor = Others();
        const std::string rv = visitor.Ask("visit");
        ++visits;
        if (rv == "0") continue;
        std::lock_guard<std::mutex> lock(failuresMutex);
        ++visitFailures[rv];
      }
    });
  }
  // The token's log keeps only its newest commands: it is read as it grows.
  std::vector<std::string> refusals;
  const auto gather = [&] {
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
    for (const vt::VtCommandRecord& r : log)
      if (r.ins == kCloseApplication && r.sw == 0x9000) ++closes;
    for (std::string& refusal : PinRefusals(log)) refusals.push_back(std::move(refusal));
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gather();
  }
  stop = true;
  for (std::thread& loop : loops) loop.join();
  for (auto& signer : signers) {
    const Counts counts = ParseCounts(signer->Ask("stop"));
    std::printf("signer: %s\n", counts.text.c_str());
    EXPECT_GT(counts.ok, 0u) << counts.text;
    EXPECT_EQ(counts.codes.count(CKR_USER_NOT_LOGGED_IN), 0u) << counts.text;
    EXPECT_EQ(counts.failed, 0u) << counts.text;
    EXPECT_EQ(signer->Ask("loggedin"), "1");
  }
  gather();
  std::printf("the other user's processes: %lu, applications closed: %lu\n", visits.load(),
              closes.load());
  EXPECT_EQ(visitFailures, (std::map<std::string, unsigned long>{}));
  EXPECT_GT(closes.load(), 0u);
  EXPECT_EQ(refusals, std::vector<std::string>{});
}

// A logged-in call whose command the token refuses for want of the PIN,
// after which the other user takes the token's interface (at the release of
// the caller's claim) and keeps it past the caller's wait bound (shortened
// here): the PIN cannot be proved again, the call fails with
// CKR_DEVICE_ERROR, and the session stays logged in. Once the other user
// lets go, the next call proves the PIN and is made. A signature checks and
// uses its key in one lock period, the proof again with them, so the other
// user cannot come between its refusal and its proof: a key pair's
// generation, whose steps each take their own lock period, can have it so
// (its container's creation refused).
TEST_F(P11TwoUsers, ProofPastTheOtherUsersHoldFailsTheCallAndKeepsTheLogin) {
  constexpr uint8_t kCreateContainer = 0x40;
  Client signer = Mine();
  ASSERT_NO_FATAL_FAILURE(signer.LogIn());
  ASSERT_EQ(signer.Ask("sign"), "0");
  ASSERT_EQ(signer.Ask("waitlimit 1500"), "0");
  uint32_t generation = 0;
  std::vector<vt::VtCommandRecord> steps;
  ASSERT_NO_FATAL_FAILURE(CallOnce(signer, &generation, &steps, "genkey Measured"));
  const auto creating = std::find_if(steps.begin(), steps.end(), [](const vt::VtCommandRecord& r) {
    return r.ins == kCreateContainer;
  });
  ASSERT_NE(creating, steps.end()) << LogText(steps);
  // The container's creation is refused, and held until the other user is
  // ready to take the interface.
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6982, kCreateContainer), 0);
  ASSERT_NO_FATAL_FAILURE(CallWithCommandHeld(
      signer, static_cast<uint32_t>(creating - steps.begin()), generation, "genkey Refused"));
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kOuterOpener, 0), 0);
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0);
  EXPECT_EQ(signer.Answer(), "30") << "CKR_DEVICE_ERROR";
  EXPECT_EQ(signer.Ask("loggedin"), "1");
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kOuterOpener, 0, 0), 0);
  EXPECT_EQ(signer.Ask("genkey Made"), "0");
  EXPECT_EQ(signer.Ask("sign"), "0");
  EXPECT_EQ(signer.Ask("loggedin"), "1");
  EXPECT_EQ(PinRefusals(bench_.CommandLog(device_)), std::vector<std::string>{});
}

// Starts while the other user holds the token's interface through a lock
// period that never ends by itself: the library starts and lists the token
// without waiting for the other user, ends without waiting for it either,
// and reads the token once it can.
TEST_F(P11TwoUsers, StartWhileTheOtherUserHoldsTheToken) {
  Client other = Others();
  ASSERT_EQ(other.Ask("init"), "0");
  ASSERT_EQ(other.Ask("hold"), "0");
  Client mine = Mine();
  EXPECT_EQ(mine.Ask("init"), "0");
  EXPECT_EQ(mine.Ask("slots"), "0 1");
  EXPECT_EQ(mine.Ask("final"), "0");
  EXPECT_EQ(mine.Ask("init"), "0");
  EXPECT_EQ(other.Ask("release"), "0");
  EXPECT_EQ(mine.Ask("open"), "0");
  EXPECT_EQ(mine.Ask("login " + kUser), "0");
  EXPECT_EQ(mine.Ask("sign"), "0");
}

// A search while the other user holds the token past this process's wait
// limit (shortened here): the search fails with a standard code and never
// answers CKR_OK without the key; once the other user lets go, it finds it.
TEST_F(P11TwoUsers, SearchPastTheWaitFailsInsteadOfMissingTheKey) {
  Client mine = Mine();
  ASSERT_NO_FATAL_FAILURE(mine.LogIn());
  ASSERT_EQ(mine.Ask("find"), "0 1");
  Client other = Others();
  ASSERT_EQ(other.Ask("init"), "0");
  ASSERT_EQ(other.Ask("hold"), "0");
  ASSERT_EQ(mine.Ask("waitlimit 200"), "0");
  EXPECT_EQ(mine.Ask("find"), "30 0") << "CKR_DEVICE_ERROR, and no key";
  EXPECT_EQ(other.Ask("release"), "0");
  EXPECT_EQ(mine.Ask("find"), "0 1");
}

// A client of this user waits in a signature for the interface that the other
// user holds, with the slot's lock of this user held all the while: a new
// client of this user starts and lists the token without waiting behind it,
// while it still waits, and uses the token once the other user lets go.
TEST_F(P11TwoUsers, StartBesideASiblingWaitingForTheOtherUser) {
  Client sibling = Mine();
  ASSERT_NO_FATAL_FAILURE(sibling.LogIn());
  Client other = Others();
  ASSERT_EQ(other.Ask("init"), "0");
  ASSERT_EQ(other.Ask("hold"), "0");
  auto refused = [&] { return bench_.Counters(device_).claimsRefused; };
  const u32 before = refused();
  sibling.Send("sign");
  // The hand-shake: the bus refused the sibling's claim, so it waits.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return refused() > before; }));
  Client newcomer = Mine();
  EXPECT_EQ(newcomer.Ask("init"), "0");
  EXPECT_EQ(newcomer.Ask("slots"), "0 1");
  // The sibling has not answered and its claim is still being refused.
  EXPECT_TRUE(sibling.StillBusy()) << "the sibling stopped waiting before the start ended";
  const u32 after = refused();
  EXPECT_TRUE(kvtest::WaitUntil([&] { return refused() > after; }));
  EXPECT_TRUE(sibling.StillBusy());
  EXPECT_EQ(other.Ask("release"), "0");
  EXPECT_EQ(sibling.Answer(), "0");
  EXPECT_EQ(newcomer.Ask("open"), "0");
  EXPECT_EQ(newcomer.Ask("login " + kUser), "0");
  EXPECT_EQ(newcomer.Ask("sign"), "0");
  EXPECT_EQ(newcomer.Ask("final"), "0");
}

// A call that waits the whole bound (shortened here) for the interface that
// the other user holds fails with CKR_DEVICE_ERROR after one wait, however
// many exchanges it has (the token information of a token listed while the
// other user held it tries the open in the slot's check and again in the
// call), and the calls that end the work after it (logout, C_Finalize) try
// the interface once each instead of waiting again. A signature after the
// other user let go gets the token, and waits anew the next time.
TEST_F(P11TwoUsers, ACallWaitsTheBoundOnceAndTheEndNotAgain) {
  constexpr int kBoundMs = 1500;
  auto refused = [&] { return bench_.Counters(device_).claimsRefused; };
  struct Case {
    const char* call;
    bool startsFirst;  // the client logs in and calls before the other user holds
    int rounds;
  };
  for (const Case& c : {Case{"sign", true, 2}, Case{"tokeninfo", false, 1}}) {
    SCOPED_TRACE(c.call);
    Client other = Others();
    ASSERT_EQ(other.Ask("init"), "0");
    Client mine = Mine();
    if (c.startsFirst) {
      ASSERT_NO_FATAL_FAILURE(mine.LogIn());
      ASSERT_EQ(mine.Ask(c.call), "0");
    }
    for (int round = 0; round < c.rounds; ++round) {
      ASSERT_EQ(other.Ask("hold"), "0");
      if (!c.startsFirst) {
        ASSERT_EQ(mine.Ask("init"), "0");
      }
      ASSERT_EQ(mine.Ask("waitlimit " + std::to_string(kBoundMs)), "0");
      const u32 before = refused();
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(mine.Ask(c.call), "30") << "CKR_DEVICE_ERROR";
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      EXPECT_GT(refused(), before + 1) << "the call did not wait";
      // One wait of the bound, not one per exchange: two waits last at least
      // twice the bound, whatever the machine's load; one leaves the whole
      // bound for the call's own work.
      EXPECT_LT(waited.count(), 2 * kBoundMs);
      if (round + 1 < c.rounds) {
        EXPECT_EQ(other.Ask("release"), "0");
        EXPECT_EQ(mine.Ask(c.call), "0") << "the token after the other user let go";
      }
    }
    const u32 before = refused();
    (void)mine.Ask("logout");
    EXPECT_EQ(mine.Ask("final"), "0");
    EXPECT_LT(refused() - before, 8u) << "the end waited for the interface again";
    EXPECT_EQ(other.Ask("release"), "0");
  }
}

// Three clients of this user sign at once while the other user holds the
// token past the bound (shortened here): one of them waits for the interface
// with the slot's lock held, the others wait for that lock behind it. Each
// call waits the bound at most once in all, whether for the interface or for
// the lock of a sibling that waits for it: all three fail with
// CKR_DEVICE_ERROR within one bound and the call's own work, not one bound
// after another (three bounds for the last). Once the other user lets go,
// every client signs.
TEST_F(P11TwoUsers, SiblingsWaitingBehindOneAnotherWaitTheBoundOnce) {
  constexpr int kBoundMs = 3000;
  constexpr int kSigners = 3;
  std::vector<std::unique_ptr<Client>> signers;
  for (int i = 0; i < kSigners; ++i) {
    signers.push_back(std::make_unique<Client>(MinePeer()));
    ASSERT_NO_FATAL_FAILURE(signers.back()->LogIn());
    ASSERT_EQ(signers.back()->Ask("sign"), "0");
    ASSERT_EQ(signers.back()->Ask("waitlimit " + std::to_string(kBoundMs)), "0");
  }
  Client other = Others();
  ASSERT_EQ(other.Ask("init"), "0");
  ASSERT_EQ(other.Ask("hold"), "0");
  const auto start = std::chrono::steady_clock::now();
  for (auto& signer : signers) signer->Send("sign");
  // Read in turn: each answer is read no earlier than it came, so the last
  // one read tells when the slowest call ended.
  for (auto& signer : signers) EXPECT_EQ(signer->Answer(), "30") << "CKR_DEVICE_ERROR";
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("%d signatures refused within %lld ms\n", kSigners,
              static_cast<long long>(waited.count()));
  // One bound and the calls' work; the waits added up last three bounds.
  EXPECT_LT(waited.count(), kBoundMs + 1000);
  EXPECT_EQ(other.Ask("release"), "0");
  for (auto& signer : signers) EXPECT_EQ(signer->Ask("sign"), "0");
}

// A new client of this user reads the token information (its token object
// put off at the start, so the call opens it under the slot's lock) while a
// sibling waits in a signature for the interface that the other user holds,
// with that lock held: the call waits for the lock until the sibling's wait
// runs out and then tries the interface once, in less than a bound in all,
// instead of the rest of the sibling's bound and then one of its own.
TEST_F(P11TwoUsers, NewcomerBesideASiblingWaitingForTheOtherUserWaitsTheBoundOnce) {
  constexpr int kBoundMs = 3000;
  Client sibling = Mine();
  ASSERT_NO_FATAL_FAILURE(sibling.LogIn());
  ASSERT_EQ(sibling.Ask("waitlimit " + std::to_string(kBoundMs)), "0");
  Client other = Others();
  ASSERT_EQ(other.Ask("init"), "0");
  ASSERT_EQ(other.Ask("hold"), "0");
  auto refused = [&] { return bench_.Counters(device_).claimsRefused; };
  const u32 before = refused();
  sibling.Send("sign");
  // The hand-shake: the bus refused the sibling's claim, so it waits.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return refused() > before; }));
  Client newcomer = Mine();
  ASSERT_EQ(newcomer.Ask("init"), "0");
  ASSERT_EQ(newcomer.Ask("waitlimit " + std::to_string(kBoundMs)), "0");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(newcomer.Ask("tokeninfo"), "30") << "CKR_DEVICE_ERROR";
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("token information refused after %lld ms\n", static_cast<long long>(waited.count()));
  // Less than the bound (the sibling began first) and the call's work; the
  // waits added up last the rest of the sibling's bound and a whole one.
  EXPECT_LT(waited.count(), kBoundMs + 1000);
  EXPECT_EQ(sibling.Answer(), "30");
  EXPECT_EQ(other.Ask("release"), "0");
  EXPECT_EQ(newcomer.Ask("tokeninfo"), "0");
  EXPECT_EQ(sibling.Ask("sign"), "0");
}

// A client of this user signs while a sibling waits for the interface that
// the other user holds, with the slot's lock held, and the sibling's wait ends
// three quarters into its bound (shortened here) without running out: the
// sibling is killed, or its claim succeeds as the other user lets go and
// another user's process (the bus's outer opener) takes the interface the
// moment the sibling lets go. The client, which waited for the lock behind
// the sibling meanwhile, waits only the rest of the bound for the other user
// and fails with CKR_DEVICE_ERROR within one bound and its work, not a whole
// bound of its own after what it waited already. Once the interface is free,
// it signs.
TEST_F(P11TwoUsers, ACallBehindASiblingWhoseWaitEndedShortWaitsTheBoundOnce) {
  constexpr int kBoundMs = 4000;
  const std::string limit = "waitlimit " + std::to_string(kBoundMs);
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "the sibling is killed" : "the sibling's claim succeeds");
    std::unique_ptr<kvtest::Peer> sibling = MinePeer();
    for (const std::string& step :
         std::vector<std::string>{"init", "open", "login " + kUser, limit}) {
      sibling->WriteLine(step);
      ASSERT_EQ(sibling->ReadLine(), "0") << step;
    }
    Client mine = Mine();
    ASSERT_NO_FATAL_FAILURE(mine.LogIn());
    ASSERT_EQ(mine.Ask(limit), "0");
    Client other = Others();
    ASSERT_EQ(other.Ask("init"), "0");
    ASSERT_EQ(other.Ask("hold"), "0");
    auto refused = [&] { return bench_.Counters(device_).claimsRefused; };
    const u32 before = refused();
    // A signature, or a lock period that keeps the interface once it has it.
    sibling->WriteLine(killed ? "sign" : "hold");
    // The hand-shakes: the bus refused the sibling's claim, so it waits; the
    // client waits for a lock that the sibling holds.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return refused() > before; }));
    const auto siblingWaits = std::chrono::steady_clock::now();
    const auto start = std::chrono::steady_clock::now();
    mine.Send("sign");
    ASSERT_TRUE(kvtest::WaitUntil([&] { return kvtest::AwaitsRecordLock(mine.pid()); }));
    std::this_thread::sleep_until(siblingWaits + std::chrono::milliseconds(3 * kBoundMs / 4));
    if (killed) {
      sibling->Kill(SIGKILL);
      (void)sibling->Wait();
    } else {
      EXPECT_EQ(other.Ask("release"), "0");
      EXPECT_EQ(sibling->ReadLine(), "0") << "the sibling's claim";
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kOuterOpener, 0), 0);
      sibling->WriteLine("release");
      EXPECT_EQ(sibling->ReadLine(), "0");
    }
    EXPECT_EQ(mine.Answer(), "30") << "CKR_DEVICE_ERROR";
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("signature refused after %lld ms\n", static_cast<long long>(waited.count()));
    // The bound and the call's work; the waits added up last three quarters
    // of a bound and a whole one.
    EXPECT_LT(waited.count(), kBoundMs + 1000);
    if (killed)
      EXPECT_EQ(other.Ask("release"), "0");
    else
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kOuterOpener, 0, 0), 0);
    EXPECT_EQ(mine.Ask("sign"), "0");
    if (!killed) {
      sibling->WriteLine("quit");
      EXPECT_EQ(sibling->Wait(), 0);
    }
  }
}

// Whole client lives (start, login, signature, logout, end) beside two
// signing clients of the other user.
TEST_F(P11TwoUsers, EveryStartBesideTheOtherUsersSignersInitialises) {
  Client first = Others(), second = Others();
  for (Client* other : {&first, &second}) {
    ASSERT_NO_FATAL_FAILURE(other->Start());
    ASSERT_EQ(other->Ask("rounds " + kUser + " sign 0"), "0");
  }
  Client mine = Mine();
  ASSERT_EQ(mine.Ask("rounds " + kUser + " process 20"), "0");
  const Counts starts = ParseCounts(mine.Ask("stop"));
  const Counts a = ParseCounts(first.Ask("stop")), b = ParseCounts(second.Ask("stop"));
  std::printf("starts: %s; the other's signers: %s | %s\n", starts.text.c_str(), a.text.c_str(),
              b.text.c_str());
  EXPECT_EQ(starts.ok, 20u) << starts.text;
}

// This user's rounds beside a client of the other user that runs lock
// periods without end: every search finds the key (none answers CKR_OK
// without it), and signatures are not starved.
TEST_F(P11TwoUsers, RoundsBesideTheOtherUsersLockPeriodsAllSucceed) {
  struct Case {
    const char* rounds;
    unsigned long count;
    bool loggedIn;  // the rounds' session (the signature rounds log in themselves)
  };
  for (const Case& c : {Case{"find", 100, true}, Case{"sign", 20, false}}) {
    SCOPED_TRACE(c.rounds);
    Client mine = Mine();
    if (c.loggedIn) {
      ASSERT_NO_FATAL_FAILURE(mine.LogIn());
    } else {
      ASSERT_NO_FATAL_FAILURE(mine.Start());
    }
    Client other = Others();
    ASSERT_EQ(other.Ask("init"), "0");
    ASSERT_EQ(other.Ask("periods"), "0");
    ASSERT_EQ(mine.Ask("rounds " + kUser + " " + c.rounds + " " + std::to_string(c.count)), "0");
    const Counts rounds = ParseCounts(mine.Ask("stop"));
    const Counts periods = ParseCounts(other.Ask("stop"));
    std::printf("%s: %s; the other's periods: %s\n", c.rounds, rounds.text.c_str(),
                periods.text.c_str());
    EXPECT_EQ(rounds.ok, c.count) << rounds.text;
    EXPECT_GT(periods.ok, 0u) << periods.text;
  }
}

// The same beside a client of the other user that logs in, signs and logs
// out again and again.
TEST_F(P11TwoUsers, LoggedInSessionSignsThroughResetsBesideTheOtherUser) {
  Client other = Others();
  ASSERT_NO_FATAL_FAILURE(other.Start());
  ASSERT_EQ(other.Ask("rounds " + kUser + " sign 0"), "0");
  Client signer = Mine();
  ASSERT_NO_FATAL_FAILURE(signer.LogIn());
  SignThroughResets(signer, bench_, device_, kResets);
  const Counts others = ParseCounts(other.Ask("stop"));
  std::printf("the other user's rounds: %s\n", others.text.c_str());
}

// A container whose key pair this user's client could not read (its public
// key answers a bit length in no whole bytes): a client of the other user
// makes a new pair in it through SKF, and this user's client's next search
// lists the new pair beside the certificate, as SKF tells its type. The
// call that finds the applications closed answers from the records it holds
// (they are read again at the next take of the slot, never under a command
// in flight): the search after it lists the pair.
TEST_F(P11TwoUsers, AKeyThatCouldNotBeReadIsReadAgainAfterTheOtherUserMadeItAgain) {
  tokenLetGo_ = true;
  ASSERT_NO_FATAL_FAILURE(MakeCertifiedContainers({"Spoilt"}, vt::Fault::kOddPublicKeys, 1));
  Client searcher = Mine();
  ASSERT_NO_FATAL_FAILURE(searcher.LogIn());
  const std::string before = searcher.Ask("objects");
  ASSERT_EQ(before.rfind("0 ", 0), 0u) << before;
  ASSERT_NE(before.find("1:Spoilt"), std::string::npos) << before;
  ASSERT_EQ(before.find("3:Spoilt"), std::string::npos) << before;
  ASSERT_EQ(searcher.Ask("skfopen " + kUser), "0");
  EXPECT_EQ(searcher.Ask("skftype Spoilt"), "a000021 0");
  {
    Client maker = Others();
    ASSERT_NO_FATAL_FAILURE(MakeSm2PairThroughSkf(maker, "Spoilt"));
  }
  const std::string first = searcher.Ask("objects");
  ASSERT_EQ(first.rfind("0 ", 0), 0u) << first;
  const std::string after = searcher.Ask("objects");
  EXPECT_NE(after.find("2:Spoilt"), std::string::npos) << after;
  EXPECT_NE(after.find("3:Spoilt"), std::string::npos) << after;
  EXPECT_EQ(searcher.Ask("skftype Spoilt"), "0 2");
}

// Both users sign at once, two clients each: both make progress, and no
// round answers a vendor code.
TEST_F(P11TwoUsers, BothUsersSigningMakeProgress) {
  std::vector<std::unique_ptr<Client>> mine, others;
  for (int i = 0; i < 2; ++i) {
    mine.push_back(std::make_unique<Client>(MinePeer()));
    others.push_back(std::make_unique<Client>(OthersPeer()));
  }
  for (auto* group : {&mine, &others}) {
    for (auto& client : *group) {
      ASSERT_NO_FATAL_FAILURE(client->Start());
      ASSERT_EQ(client->Ask("rounds " + kUser + " sign 15"), "0");
    }
  }
  for (auto* group : {&mine, &others}) {
    unsigned long ok = 0;
    for (auto& client : *group) {
      const Counts counts = ParseCounts(client->Ask("stop"));
      std::printf("%s: %s\n", group == &mine ? "mine" : "other's", counts.text.c_str());
      ok += counts.ok;
      for (const auto& [code, count] : counts.codes)
        EXPECT_FALSE(Vendor(code)) << std::hex << code << " " << count << " times";
    }
    EXPECT_GT(ok, 0u);
  }
}

}  // namespace

namespace {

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

// A standard SKF code: SAR_OK or one that GM/T 0016 names.
bool StandardSkf(const std::string& code) {
  const unsigned long value = std::stoul(code, nullptr, 16);
  return value == 0 || (value >= 0x0A000001ul && value <= 0x0A000032ul);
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
    EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, cut == CertCut::kResetAfter,
                                 held + 1),
              0);
    if (held > 0) {
      EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, held), 0);
    }
    client.Send(call);
    std::string early;
    bool holding = false;
    EXPECT_TRUE(kvtest::WaitUntil([&] {
      holding = bench_.AwaitsRelease(device_);
      if (!holding) early = client.Answer(20);
      return holding || !early.empty();
    }));
    if (!holding) {
      // The hold left over takes its release, so that it holds nothing.
      EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0);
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
