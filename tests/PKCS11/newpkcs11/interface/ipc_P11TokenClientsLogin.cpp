// Logged-in clients of one user while the token resets under them, its
// commands are refused for want of the PIN, or other clients replace the
// keys they use: signatures, PIN changes and proofs of the cached PIN.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CosApdu.h"
#include "CosContext.h"
#include "P11TokenClients.h"
#include "RsaTestUtil.h"
#include "VtKeyTestUtil.h"

namespace p11clients {
namespace {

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
  const vtcos::Key key = vtcos::RsaKeyFrom(kvtest::FromHex(modulus), kvtest::FromHex(exponent));
  ASSERT_NE(key, nullptr) << answer;
  const std::string data = "signed by a client of one of two users";
  const bool verified = vtcos::RsaVerifiesSha256(key.get(), kvtest::Bytes(data.begin(), data.end()),
                                                 kvtest::FromHex(signature));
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

}  // namespace
}  // namespace p11clients
