// Searches by class and label through the interface's exports on the
// virtual token, with the user's login held, started warm, right after a
// reset, or as the first of a process (which reads the containers), cut at
// each of their commands in turn: a card reset while the token holds that
// command, before it ran it or after it ran it (the answer lost), one or
// two refusals 6982 of each instruction a warm or first search sends, and
// one refusal 6A80 of each instruction.
// The search answers a standard error, or CKR_OK with every object of the
// class and label that is there: never CKR_OK with one missing, which a
// caller takes for an object that went. It sends no command that creates,
// writes or removes anything, the session keeps its login (the cached PIN
// proved again), and afterwards every object is there with its value.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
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
// the token, as the last call left them), cold, right after a reset (the
// search proves the cached PIN again), or fresh: the first of a process that
// has not read the containers (the library initialised again and the
// records every process shares forgotten at a reset), which loads them.
enum Start { kWarm, kCold, kFresh };
struct Case {
  const char* name;
  Held searched;
  Start start;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Instructions that create, write or remove something on the token: files,
// containers and their certificates, applications, and key pairs generated
// or imported.
const std::set<uint8_t> kChanging = {0x20, 0x24, 0x30, 0x32, 0x3A, 0x40, 0x48,
                                     0x4C, 0x54, 0x56, 0x70, 0x72};
// The tags of the extended commands (80 33) that do so: the creation,
// writing and removal of container objects, an application's creation, a
// key pair generated or imported.
const std::set<uint8_t> kChangingTags = {0xE4, 0xE5, 0xE8, 0xE9, 0xEA, 0xEF};

// The instruction that reads a file's information.
constexpr uint8_t kFileInfo = 0x36;

bool Changes(const vt::VtCommandRecord& r) {
  if (r.cla != 0x80) return false;
  if (kChanging.count(r.ins) != 0) return true;
  if (r.ins != 0x33 || r.data.size() < 2) return false;
  // The removal of a container's item: tag 00, eight bytes.
  return kChangingTags.count(r.data[0]) != 0 || (r.data[0] == 0x00 && r.data[1] == 0x08);
}

// The standard answers of a search that could not be carried out: the token
// cut or failing, or the login it could not prove again.
const std::set<CK_RV> kFailures = {CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT,
                                   CKR_USER_NOT_LOGGED_IN};

std::string Instructions(const std::vector<vt::VtCommandRecord>& log) {
  std::ostringstream seen;
  for (const vt::VtCommandRecord& r : log) {
    seen << std::hex << int{r.ins};
    if (r.ins == 0x33 && !r.data.empty()) seen << ":" << int{r.data[0]};
    seen << "/" << r.sw << " ";
  }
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
    // An id of the test's own, which only the private key's attribute file
    // holds.
    Bytes pairId(8, 0x77);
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
    CK_ATTRIBUTE idAttr = {CKA_ID, pairId.data(), pairId.size()};
    ASSERT_EQ(C_SetAttributeValue(session_, handles_[kKeyPairPrivate], &idAttr, 1), CKR_OK);
    values_[kKeyPairPrivate] = pairId;
  }

  // The attribute whose value says the object is the one made.
  static CK_ATTRIBUTE_TYPE Checked(Held which) {
    switch (which) {
      case kSecretKey: return CKA_ID;
      case kKeyPairPublic: return CKA_MODULUS;
      case kKeyPairPrivate: return CKA_ID;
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

  // The answer of a cut search: one of the failures, or CKR_OK with the
  // object.
  void CheckAnswer(Held which, CK_RV answer, const std::vector<CK_OBJECT_HANDLE>& found,
                   unsigned* failed) {
    if (answer == CKR_OK) {
      ASSERT_EQ(found, std::vector<CK_OBJECT_HANDLE>{handles_[which]})
          << "a search answered CKR_OK without the object";
      EXPECT_EQ(Read(found[0], Checked(which)), values_[which]) << "the object lost attributes";
    } else {
      EXPECT_EQ(kFailures.count(answer), 1u) << "answer 0x" << std::hex << answer;
      ++*failed;
    }
  }

  // The search's start: a cold one after a reset, a fresh one in a library
  // initialised again after a reset, with the user's login. The command log
  // starts again.
  void Start(const Case& c) {
    if (c.start == kFresh) {
      ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
      ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    if (c.start != kWarm) {
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    }
    if (c.start == kFresh) {
      session_ = Open();
      ASSERT_NO_FATAL_FAILURE(Login());
    }
    (void)bench_.CommandLog(device_, true);
  }

  // Nothing the search sent changed the token.
  static void CheckNothingChanged(const std::vector<vt::VtCommandRecord>& log) {
    for (const vt::VtCommandRecord& r : log)
      EXPECT_FALSE(Changes(r)) << "the search sent instruction " << std::hex << int{r.ins} << ": "
                               << Instructions(log);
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
      const std::vector<vt::VtCommandRecord> log = bench_.CommandLogWithData(device_, true);
      ASSERT_NO_FATAL_FAILURE(CheckAnswer(c.searched, answer, found, &failed));
      ASSERT_NO_FATAL_FAILURE(CheckNothingChanged(log));
      ASSERT_NO_FATAL_FAILURE(CheckThere(c.searched));
    }
  }

  // The refusals of each instruction: as when the token lost the login (a
  // warm or fresh search's reads; a cold one opens the application, which
  // needs none), and as data the token takes for wrong. A token refuses the
  // information of a file for want of the PIN only when the file is not
  // public: the search of a public object takes a file so refused for
  // another's.
  std::set<uint8_t> instructions;
  for (const vt::VtCommandRecord& r : commands) instructions.insert(r.ins);
  const struct {
    uint16_t status, times;
  } refusals[] = {{0x6982, 1}, {0x6982, 2}, {0x6A80, 1}};
  for (const auto& refusal : refusals) {
    for (uint8_t ins : instructions) {
      if (refusal.status == 0x6982 &&
          (c.start == kCold || (c.searched == kPublicData && ins == kFileInfo)))
        continue;
      const uint16_t times = refusal.times;
      SCOPED_TRACE(::testing::Message() << times << " refusals " << std::hex << refusal.status
                                        << " of instruction " << int{ins});
      ASSERT_NO_FATAL_FAILURE(Start(c));
      ASSERT_EQ(bench_.ForceStatus(device_, refusal.status, ins, times), 0);
      answer = CKR_GENERAL_ERROR;
      const std::vector<CK_OBJECT_HANDLE> found = Search(session_, c.searched, &answer);
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, ins, 0), 0);
      const std::vector<vt::VtCommandRecord> log = bench_.CommandLogWithData(device_, true);
      ASSERT_NO_FATAL_FAILURE(CheckAnswer(c.searched, answer, found, &failed));
      ASSERT_NO_FATAL_FAILURE(CheckNothingChanged(log));
      ASSERT_NO_FATAL_FAILURE(CheckThere(c.searched));
    }
  }
  // No search changed anything (the logs say so): every object of the test
  // is there as it was made.
  for (int which = 0; which < kHeldCount; ++which)
    ASSERT_NO_FATAL_FAILURE(CheckThere(static_cast<Held>(which)));
  std::printf("%s: %zu commands, %u cut searches answered an error\n", c.name, commands.size(),
              failed);
}

// The read of the object's value (C_GetAttributeValue) and a change of its
// label to the one it has (C_SetAttributeValue), each started as the search
// is, with each instruction they send refused once with 6A80: CKR_OK (the
// read with the object's value), or one of the failures, never a vendor
// code; the object stays as it was.
TEST_P(P11SearchCut, AReadOrChangeRefusedAnswersAStandardCode) {
  const Case& c = GetParam();
  const CK_OBJECT_HANDLE h = handles_[c.searched];
  std::string label = kLabels[c.searched];
  const auto read = [&](Bytes* value) {
    value->assign(512, 0);
    CK_ATTRIBUTE a{Checked(c.searched), value->data(), value->size()};
    const CK_RV rv = C_GetAttributeValue(session_, h, &a, 1);
    value->resize(rv == CKR_OK ? a.ulValueLen : 0);
    return rv;
  };
  const auto change = [&](Bytes* value) {
    value->clear();
    CK_ATTRIBUTE a{CKA_LABEL, &label[0], label.size()};
    return C_SetAttributeValue(session_, h, &a, 1);
  };
  const std::function<CK_RV(Bytes*)> calls[] = {read, change};
  unsigned failed = 0;
  for (size_t which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "read" : "change");
    Bytes value;
    ASSERT_NO_FATAL_FAILURE(Start(c));
    ASSERT_EQ(calls[which](&value), CKR_OK);
    std::set<uint8_t> instructions;
    for (const vt::VtCommandRecord& r : bench_.CommandLog(device_, true))
      instructions.insert(r.ins);
    for (const uint8_t ins : instructions) {
      SCOPED_TRACE(::testing::Message() << "instruction " << std::hex << int{ins}
                                        << " refused 6A80");
      ASSERT_NO_FATAL_FAILURE(Start(c));
      ASSERT_EQ(bench_.ForceStatus(device_, 0x6A80, ins, 1), 0);
      const CK_RV answer = calls[which](&value);
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, ins, 0), 0);
      if (answer != CKR_OK) {
        EXPECT_EQ(kFailures.count(answer), 1u) << "answer 0x" << std::hex << answer;
        ++failed;
      } else if (which == 0) {
        EXPECT_EQ(value, values_[c.searched]);
      }
      // A refusal of a step of the application's opening again after the
      // reset leaves it to the next call to open it.
      ASSERT_NO_FATAL_FAILURE(CheckThere(c.searched));
    }
  }
  std::printf("%s: %u refused reads or changes answered an error\n", c.name, failed);
}

// Reads and changes, each started as the search is, one after another with
// nothing between them: each answers CKR_OK (a read with the object's
// value), also one after a reset that follows a start whose opening again
// learnt of its reset late, and the object is there afterwards.
TEST_P(P11SearchCut, ReadsAndChangesInARowSucceed) {
  const Case& c = GetParam();
  const CK_OBJECT_HANDLE h = handles_[c.searched];
  std::string label = kLabels[c.searched];
  for (const bool change : {false, false, false, true, true, false, true}) {
    SCOPED_TRACE(change ? "change" : "read");
    ASSERT_NO_FATAL_FAILURE(Start(c));
    Bytes value(512, 0);
    CK_ATTRIBUTE a{Checked(c.searched), value.data(), value.size()};
    CK_ATTRIBUTE l{CKA_LABEL, &label[0], label.size()};
    const CK_RV answer =
        change ? C_SetAttributeValue(session_, h, &l, 1) : C_GetAttributeValue(session_, h, &a, 1);
    ASSERT_EQ(answer, CKR_OK) << Instructions(bench_.CommandLog(device_, true));
    if (!change) {
      value.resize(a.ulValueLen);
      EXPECT_EQ(value, values_[c.searched]);
    }
  }
  ASSERT_NO_FATAL_FAILURE(CheckThere(c.searched));
}

const Case kCases[] = {
    {"PublicDataObject", kPublicData, kWarm},   {"PublicDataObjectCold", kPublicData, kCold},
    {"PrivateDataObject", kPrivateData, kWarm}, {"PrivateDataObjectCold", kPrivateData, kCold},
    {"SecretKey", kSecretKey, kWarm},           {"SecretKeyCold", kSecretKey, kCold},
    {"PublicKey", kKeyPairPublic, kWarm},       {"PublicKeyCold", kKeyPairPublic, kCold},
    {"PublicKeyFresh", kKeyPairPublic, kFresh}, {"PrivateKey", kKeyPairPrivate, kWarm},
    {"PrivateKeyCold", kKeyPairPrivate, kCold}, {"PrivateKeyFresh", kKeyPairPrivate, kFresh},
    {"PublicDataObjectFresh", kPublicData, kFresh}, {"PrivateDataObjectFresh", kPrivateData, kFresh},
    {"SecretKeyFresh", kSecretKey, kFresh},
};

INSTANTIATE_TEST_SUITE_P(Searches, P11SearchCut, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
