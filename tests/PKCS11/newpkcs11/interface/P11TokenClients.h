// The fixture of the PKCS#11 client processes on one virtual token
// (kvp11peer, the library linked in, one command per line): a token with the
// interface's application, clients of this user, and the helpers that make,
// hold and cut their calls at the token and read what the token holds after.
#ifndef KV_TESTS_P11_TOKEN_CLIENTS_H
#define KV_TESTS_P11_TOKEN_CLIENTS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "KvTestSupport.h"
#include "P11CertTestUtil.h"
#include "P11Types.h"
#include "SlotLayerFixture.h"
#include "VtBench.h"

namespace p11clients {

const std::string kSo = "87654321", kUser = "123456";
constexpr u32 kUserTries = 6;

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

inline Counts ParseCounts(const std::string& line) {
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

inline std::ostream& operator<<(std::ostream& out, const Holdings& held) {
  return out << held.keys << " keys, " << held.containers << " containers, " << held.files
             << " files";
}

// A code no PKCS#11 caller should meet: a vendor code, or one of the peer's
// marks (a search that found nothing although the key is there, a session
// that answered CKR_USER_NOT_LOGGED_IN while its state said logged in).
inline bool Vendor(unsigned long code) { return code >= CKR_VENDOR_DEFINED; }

// The token's log as text, for the messages of failed expectations.
inline std::string LogText(const std::vector<vt::VtCommandRecord>& log) {
  std::ostringstream seen;
  for (const vt::VtCommandRecord& r : log) seen << std::hex << int{r.ins} << ":" << r.sw << " ";
  return seen.str();
}

// The length in whole seconds of a test that runs for a while: 3, or what
// the environment variable gives for the long runs made by hand (0 when it
// is no number above 0).
inline int RunSeconds(const char* variable) {
  const char* given = std::getenv(variable);
  return given != nullptr ? std::max(std::atoi(given), 0) : 3;
}

// The wait bound of a client whose held answer the host gives up on.
constexpr u32 kWaitBoundMs = 300;

// A client logged in that makes an SM2 signature key pair in the container
// through SKF (SKF_GenECCKeyPair), its SKF application opened and the user
// PIN proved first.
inline void MakeSm2PairThroughSkf(Client& maker, const std::string& container) {
  ASSERT_NO_FATAL_FAILURE(maker.LogIn());
  ASSERT_EQ(maker.Ask("skfopen " + kUser), "0");
  ASSERT_EQ(maker.Ask("cgen " + container), "0");
}

// A token with the interface's application and the user's key pair, and its
// clients.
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

constexpr uint8_t kOpenApplication = 0x26, kVerify = 0x18, kRsaSign = 0x58,
                  kGetChallenge = 0x50;

// A logged-in session signs again and again while the token resets under it
// at whatever point of its work it is: a signature that a reset cut may
// fail, but none answers CKR_USER_NOT_LOGGED_IN, and the session stays
// logged in. (Which code a cut call answers is the concern of
// CallsCutByAResetAnswerWhatHappened.)
inline void SignThroughResets(Client& signer, vt::Bench& bench, uint32_t device, int resets) {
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

// The answers of the token's log that refused a PIN: a wrong one (63Cx,
// a try spent) or one without tries (6983).
inline std::vector<std::string> PinRefusals(const std::vector<vt::VtCommandRecord>& log) {
  std::vector<std::string> refused;
  char text[32];
  for (const vt::VtCommandRecord& r : log) {
    if ((r.sw & 0xFFF0) != 0x63C0 && r.sw != 0x6983) continue;
    std::snprintf(text, sizeof text, "%02x:%04x", r.ins, r.sw);
    refused.emplace_back(text);
  }
  return refused;
}

// The trail of one instruction in the token's log, with the proofs between:
// "r" where the token refused it for want of the PIN (6982), "p" for a
// VERIFY the token took, "k" where it carried the instruction out.
inline std::string ProofTrail(const std::vector<vt::VtCommandRecord>& log, uint8_t ins) {
  std::string trail;
  for (const vt::VtCommandRecord& r : log) {
    if (r.ins == kVerify && r.sw == 0x9000) trail += 'p';
    if (r.ins != ins) continue;
    trail += r.sw == 0x6982 ? 'r' : r.sw == 0x9000 ? 'k' : '?';
  }
  return trail;
}

// A trail from its first refusal on (empty without one).
inline std::string FromRefusal(const std::string& trail) {
  const size_t at = trail.find('r');
  return at == std::string::npos ? std::string() : trail.substr(at);
}

// The codes that the PKCS#11 standard (2.20) names; every other code is one
// no caller can read.
inline bool StandardCode(unsigned long code) {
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

// A standard SKF code: SAR_OK or one that GM/T 0016 names.
inline bool StandardSkf(const std::string& code) {
  const unsigned long value = std::stoul(code, nullptr, 16);
  return value == 0 || (value >= 0x0A000001ul && value <= 0x0A000032ul);
}

}  // namespace p11clients

#endif
