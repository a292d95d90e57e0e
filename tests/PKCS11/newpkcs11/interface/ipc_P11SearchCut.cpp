// Searches by class and label through the interface's exports on the
// virtual token, with the user's login held, started warm or right after a
// reset, cut at each of their commands in turn: a card reset while the token
// holds that command, before it ran it or after it ran it (the answer lost),
// or two refusals 6982 of each instruction a warm search sends. The search answers a standard error, or
// CKR_OK with every object of the class and label that is there: never
// CKR_OK with one missing, which a caller takes for an object that went. It
// sends no command that creates, writes or removes anything, the session
// keeps its login (the cached PIN proved again), and afterwards every object
// is there with its value.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "P11ExportsTokenFixture.h"
#include "P11Types.h"

namespace {

using Bytes = std::vector<u8>;

CK_OBJECT_CLASS kData = CKO_DATA;
CK_OBJECT_CLASS kSecret = CKO_SECRET_KEY;
CK_KEY_TYPE kGeneric = CKK_GENERIC_SECRET;
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

// The token's objects of the test, each under a label of its own.
enum Held { kPublicData, kPrivateData, kSecretKey, kKeyPairPublic, kKeyPairPrivate, kHeldCount };
const char* const kLabels[kHeldCount] = {"public data", "private data", "secret key", "key pair",
                                         "key pair"};
const CK_OBJECT_CLASS kClasses[kHeldCount] = {CKO_DATA, CKO_DATA, CKO_SECRET_KEY, CKO_PUBLIC_KEY,
                                              CKO_PRIVATE_KEY};

// A search that starts warm (the application open and the user's login on
// the token, as the last call left them) or cold, right after a reset (the
// search proves the cached PIN again).
struct Case {
  const char* name;
  Held searched;
  bool cold;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Instructions that create, write or remove something on the token: files,
// containers and their certificates, and applications.
const std::set<uint8_t> kChanging = {0x20, 0x24, 0x30, 0x32, 0x3A, 0x40, 0x48, 0x4C};

std::string Instructions(const std::vector<vt::VtCommandRecord>& log) {
  std::ostringstream seen;
  for (const vt::VtCommandRecord& r : log) seen << std::hex << int{r.ins} << "/" << r.sw << " ";
  return seen.str();
}

class P11SearchCut : public p11test::ExportsTokenTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    p11test::ExportsTokenTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Login());
    ASSERT_NO_FATAL_FAILURE(MakeObjects());
  }

  void MakeData(Held which, CK_BBOOL* isPrivate) {
    std::string label = kLabels[which];
    Bytes value(48, static_cast<u8>(0x40 + which));
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &kData, sizeof kData},
                           {CKA_TOKEN, &kTrue, 1},
                           {CKA_PRIVATE, isPrivate, 1},
                           {CKA_LABEL, &label[0], label.size()},
                           {CKA_VALUE, value.data(), value.size()}};
    ASSERT_EQ(C_CreateObject(session_, tmpl, 5, &handles_[which]), CKR_OK);
    values_[which] = value;
  }

  void MakeObjects() {
    ASSERT_NO_FATAL_FAILURE(MakeData(kPublicData, &kFalse));
    ASSERT_NO_FATAL_FAILURE(MakeData(kPrivateData, &kTrue));
    std::string secretLabel = kLabels[kSecretKey];
    Bytes key(16, 0x5A);
    Bytes id(8, 0x33);
    CK_ATTRIBUTE secret[] = {{CKA_CLASS, &kSecret, sizeof kSecret},
                             {CKA_KEY_TYPE, &kGeneric, sizeof kGeneric},
                             {CKA_TOKEN, &kTrue, 1},
                             {CKA_PRIVATE, &kTrue, 1},
                             {CKA_LABEL, &secretLabel[0], secretLabel.size()},
                             {CKA_ID, id.data(), id.size()},
                             {CKA_VALUE, key.data(), key.size()}};
    ASSERT_EQ(C_CreateObject(session_, secret, 7, &handles_[kSecretKey]), CKR_OK);
    values_[kSecretKey] = id;
    std::string pairLabel = kLabels[kKeyPairPublic];
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &kTrue, 1},
                          {CKA_VERIFY, &kTrue, 1},
                          {CKA_LABEL, &pairLabel[0], pairLabel.size()},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &kTrue, 1},
                           {CKA_PRIVATE, &kTrue, 1},
                           {CKA_SIGN, &kTrue, 1},
                           {CKA_LABEL, &pairLabel[0], pairLabel.size()}};
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    ASSERT_EQ(C_GenerateKeyPair(session_, &gen, pub, 5, priv, 4, &handles_[kKeyPairPublic],
                                &handles_[kKeyPairPrivate]),
              CKR_OK);
    values_[kKeyPairPublic] = Read(handles_[kKeyPairPublic], CKA_MODULUS);
    values_[kKeyPairPrivate] = Read(handles_[kKeyPairPrivate], CKA_LABEL);
  }

  // The attribute whose value says the object is the one made.
  static CK_ATTRIBUTE_TYPE Checked(Held which) {
    switch (which) {
      case kSecretKey: return CKA_ID;
      case kKeyPairPublic: return CKA_MODULUS;
      case kKeyPairPrivate: return CKA_LABEL;
      default: return CKA_VALUE;
    }
  }

  // The objects of the class and label that a search of the session finds,
  // and its answer: the first failure of its three steps, or CKR_OK.
  static std::vector<CK_OBJECT_HANDLE> Search(CK_SESSION_HANDLE s, Held which, CK_RV* answer) {
    CK_OBJECT_CLASS objectClass = kClasses[which];
    std::string label = kLabels[which];
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                           {CKA_LABEL, &label[0], label.size()}};
    std::vector<CK_OBJECT_HANDLE> found;
    *answer = C_FindObjectsInit(s, tmpl, 2);
    if (*answer != CKR_OK) return found;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    while ((*answer = C_FindObjects(s, batch, 16, &n)) == CKR_OK && n != 0)
      found.insert(found.end(), batch, batch + n);
    const CK_RV final = C_FindObjectsFinal(s);
    if (*answer == CKR_OK) *answer = final;
    return found;
  }

  // The object is there once, with its value, as a search of a fresh
  // session of the (logged-in) user finds it; the test's session still holds
  // the user's login.
  void CheckThere(Held which) {
    SCOPED_TRACE(kLabels[which]);
    CK_SESSION_INFO info{};
    ASSERT_EQ(C_GetSessionInfo(session_, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS)) << "the login went";
    const CK_SESSION_HANDLE fresh = Open(false);
    CK_RV answer = CKR_GENERAL_ERROR;
    const std::vector<CK_OBJECT_HANDLE> found = Search(fresh, which, &answer);
    EXPECT_EQ(C_CloseSession(fresh), CKR_OK);
    ASSERT_EQ(answer, CKR_OK);
    ASSERT_EQ(found, std::vector<CK_OBJECT_HANDLE>{handles_[which]});
    EXPECT_EQ(Read(found[0], Checked(which)), values_[which]);
  }

  // The answer of a cut search: a standard error, or CKR_OK with the object.
  void CheckAnswer(Held which, CK_RV answer, const std::vector<CK_OBJECT_HANDLE>& found,
                   unsigned* failed) {
    EXPECT_LT(answer, static_cast<CK_RV>(CKR_VENDOR_DEFINED)) << std::hex << answer;
    if (answer == CKR_OK) {
      EXPECT_EQ(found, std::vector<CK_OBJECT_HANDLE>{handles_[which]})
          << "a search answered CKR_OK without the object";
    } else {
      ++*failed;
    }
  }

  // The search's start: a cold one after a reset. The command log starts
  // again.
  void Start(const Case& c) {
    if (c.cold) {
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    }
    (void)bench_.CommandLog(device_, true);
  }

  // Nothing the search sent changed the token.
  static void CheckNothingChanged(const std::vector<vt::VtCommandRecord>& log) {
    for (const vt::VtCommandRecord& r : log)
      EXPECT_EQ(kChanging.count(r.ins), 0u)
          << "the search sent instruction " << std::hex << int{r.ins} << ": " << Instructions(log);
  }

  CK_OBJECT_HANDLE handles_[kHeldCount] = {};
  Bytes values_[kHeldCount];
};

TEST_P(P11SearchCut, EachCommandCutAnswersAnErrorOrFindsTheObjectAndLeavesAllThere) {
  const Case& c = GetParam();
  // The search once without a fault: its commands.
  ASSERT_NO_FATAL_FAILURE(Start(c));
  CK_RV answer = CKR_GENERAL_ERROR;
  ASSERT_EQ(Search(session_, c.searched, &answer),
            std::vector<CK_OBJECT_HANDLE>{handles_[c.searched]});
  ASSERT_EQ(answer, CKR_OK);
  const std::vector<vt::VtCommandRecord> commands = bench_.CommandLog(device_, true);
  ASSERT_FALSE(commands.empty());

  unsigned failed = 0;
  for (const bool ran : {false, true}) {
    for (uint32_t held = 0; held < commands.size(); ++held) {
      SCOPED_TRACE(std::string("reset ") + (ran ? "after" : "before") + " command " +
                   std::to_string(held) + " of " + std::to_string(commands.size()) + " ran");
      ASSERT_NO_FATAL_FAILURE(Start(c));
      std::vector<CK_OBJECT_HANDLE> found;
      answer = CKR_GENERAL_ERROR;
      ASSERT_TRUE(CutByReset(held, ran, [&] { found = Search(session_, c.searched, &answer); }))
          << "the search never reached the command";
      const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
      ASSERT_NO_FATAL_FAILURE(CheckAnswer(c.searched, answer, found, &failed));
      ASSERT_NO_FATAL_FAILURE(CheckNothingChanged(log));
      ASSERT_NO_FATAL_FAILURE(CheckThere(c.searched));
    }
  }

  // The refusals of a warm search's reads, as when the token lost the login
  // (a cold one opens the application, which needs none).
  std::set<uint8_t> instructions;
  if (!c.cold) {
    for (const vt::VtCommandRecord& r : commands) instructions.insert(r.ins);
  }
  for (uint8_t ins : instructions) {
    SCOPED_TRACE(::testing::Message() << "two refusals 6982 of instruction " << std::hex
                                      << int{ins});
    ASSERT_NO_FATAL_FAILURE(Start(c));
    ASSERT_EQ(bench_.ForceStatus(device_, 0x6982, ins, 2), 0);
    answer = CKR_GENERAL_ERROR;
    const std::vector<CK_OBJECT_HANDLE> found = Search(session_, c.searched, &answer);
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, ins, 0), 0);
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
    ASSERT_NO_FATAL_FAILURE(CheckAnswer(c.searched, answer, found, &failed));
    ASSERT_NO_FATAL_FAILURE(CheckNothingChanged(log));
    ASSERT_NO_FATAL_FAILURE(CheckThere(c.searched));
  }
  // No search changed anything (the logs say so): every object of the test
  // is there as it was made.
  for (int which = 0; which < kHeldCount; ++which)
    ASSERT_NO_FATAL_FAILURE(CheckThere(static_cast<Held>(which)));
  std::printf("%s: %zu commands, %u cut searches answered an error\n", c.name, commands.size(),
              failed);
}

const Case kCases[] = {
    {"PublicDataObject", kPublicData, false},   {"PublicDataObjectCold", kPublicData, true},
    {"PrivateDataObject", kPrivateData, false}, {"PrivateDataObjectCold", kPrivateData, true},
    {"SecretKey", kSecretKey, false},           {"SecretKeyCold", kSecretKey, true},
    {"PublicKey", kKeyPairPublic, false},       {"PublicKeyCold", kKeyPairPublic, true},
    {"PrivateKey", kKeyPairPrivate, false},     {"PrivateKeyCold", kKeyPairPrivate, true},
};

INSTANTIATE_TEST_SUITE_P(Searches, P11SearchCut, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
