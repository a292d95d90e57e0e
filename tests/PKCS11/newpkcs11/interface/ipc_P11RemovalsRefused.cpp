// Removals that the token refuses outright, through the interface's exports
// on the virtual token: C_DestroyObject of a key pair's half or of a data
// object whose removal the token answers with a status word (once, or every
// time). A refusal is no cut, whose repair would send the removal again: it
// is sent once (a refusal for want of the login once more after the PIN is
// proved again from the cache), the call fails (CKR_DEVICE_ERROR for a
// refusal the standard has no code for; a refusal again after a proof that
// the token took, CKR_USER_NOT_LOGGED_IN, as any logged-in step's) and the object is still there; the session stays
// logged in, no PIN try is spent, and the removal is made once the token
// takes it. A step after the object went (the emptied container's removal,
// the container information read after a key half's removal) that the
// token refuses leaves the destroy answered CKR_OK and the object gone. A
// removal cut by a card reset, whose repair's first command is cut by
// another, is repaired all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KvTestSupport.h"
#include "P11ExportsTokenFixture.h"
#include "P11Types.h"

namespace {

constexpr uint8_t kInsTagCommand = 0x33, kInsDeleteFile = 0x32, kInsVerify = 0x18;
constexpr uint8_t kInsDeleteContainer = 0x48, kInsContainerInfo = 0x4A;
// The tag command's first data byte for the removal of a key's half, and
// for the create of an object.
constexpr uint8_t kTagDeleteObject = 0xE9, kTagCreateObject = 0xE5;
// The forced status's count of commands: every one from then on.
constexpr uint16_t kEveryTime = 0xFFFF;

CK_OBJECT_CLASS kData = CKO_DATA;
CK_BBOOL kTrue = CK_TRUE;

struct Case {
  const char* name;
  CK_OBJECT_CLASS destroyed;
  uint16_t sw;
  uint16_t times;
  CK_RV answer;
  int sent;    // the refused commands sent (-1: not counted)
  int proved;  // the VERIFY commands sent
  // The instruction refused: 0 for the object's removal itself, else a
  // step after it, which leaves the object gone.
  uint8_t ins = 0;
  // The key half destroyed before, so that the case's half empties the
  // container (0: none).
  CK_OBJECT_CLASS before = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A refusal without a code of the standard for it is the device's error,
// never a vendor code.
constexpr CK_RV kWrongData = CKR_DEVICE_ERROR;
constexpr CK_RV kNotAllowed = CKR_DEVICE_ERROR;

class P11RemovalsRefused : public p11test::ExportsTokenTest,
                           public ::testing::WithParamInterface<Case> {
 protected:
  // The objects of the class (any with 0) and label that a fresh session
  // finds.
  std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS cls, const std::string& label) {
    const CK_SESSION_HANDLE s = Open();
    std::string text = label;
    CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, &text[0], text.size()}, {CKA_CLASS, &cls, sizeof cls}};
    std::vector<CK_OBJECT_HANDLE> all;
    EXPECT_EQ(C_FindObjectsInit(s, tmpl, cls != 0 ? 2 : 1), CKR_OK);
    CK_OBJECT_HANDLE batch[8];
    CK_ULONG n = 0;
    while (C_FindObjects(s, batch, 8, &n) == CKR_OK && n != 0)
      all.insert(all.end(), batch, batch + n);
    EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
    EXPECT_EQ(C_CloseSession(s), CKR_OK);
    return all;
  }

  // The case's object made under the label: a key pair on the token, or a
  // private data object.
  void Make(const Case& c, const std::string& label, CK_OBJECT_HANDLE* object) {
    std::string text = label;
    if (c.destroyed == CKO_DATA) {
      CK_BYTE value[] = {1, 2, 3, 4};
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &kData, sizeof kData},
                             {CKA_TOKEN, &kTrue, 1},
                             {CKA_PRIVATE, &kTrue, 1},
                             {CKA_LABEL, &text[0], text.size()},
                             {CKA_VALUE, value, sizeof value}};
      ASSERT_EQ(C_CreateObject(session_, tmpl, 5, object), CKR_OK);
      return;
    }
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &kTrue, 1},
                          {CKA_VERIFY, &kTrue, 1},
                          {CKA_LABEL, &text[0], text.size()},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE priv[] = {
        {CKA_TOKEN, &kTrue, 1}, {CKA_SIGN, &kTrue, 1}, {CKA_LABEL, &text[0], text.size()}};
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(C_GenerateKeyPair(session_, &gen, pub, 5, priv, 3, &publicKey, &privateKey), CKR_OK);
    *object = c.destroyed == CKO_PUBLIC_KEY ? publicKey : privateKey;
  }

  // Whether a command of the log is the removal the case refuses.
  static bool Removal(const Case& c, const vt::VtCommandRecord& r) {
    if (c.ins != 0) return r.ins == c.ins;
    if (c.destroyed == CKO_DATA) return r.ins == kInsDeleteFile;
    // A half whose other half stays: the private half's removal, or the
    // public half's attribute object made over as the mark of a destroyed
    // half (the key pair stays for the private half).
    const uint8_t tag = c.destroyed == CKO_PUBLIC_KEY && c.before == 0 ? kTagCreateObject
                                                                        : kTagDeleteObject;
    return r.ins == kInsTagCommand && !r.data.empty() && r.data[0] == tag;
  }
  static uint8_t RemovalIns(const Case& c) {
    if (c.ins != 0) return c.ins;
    return c.destroyed == CKO_DATA ? kInsDeleteFile : kInsTagCommand;
  }
};

std::string LogText(const std::vector<vt::VtCommandRecord>& log) {
  std::ostringstream seen;
  for (const vt::VtCommandRecord& r : log) seen << std::hex << int{r.ins} << ":" << r.sw << " ";
  return seen.str();
}

TEST_P(P11RemovalsRefused, DestroyRefusedByTheTokenSendsTheRemovalOnce) {
  const Case& c = GetParam();
  const std::string label = std::string("refused ") + c.name;
  ASSERT_NO_FATAL_FAILURE(Login());
  CK_OBJECT_HANDLE object = 0;
  ASSERT_NO_FATAL_FAILURE(Make(c, label, &object));
  if (c.before != 0) {
    const std::vector<CK_OBJECT_HANDLE> other = Find(c.before, label);
    ASSERT_EQ(other.size(), 1u);
    ASSERT_EQ(C_DestroyObject(session_, other[0]), CKR_OK);
  }
  ASSERT_EQ(Find(c.destroyed, label).size(), 1u);
  (void)bench_.CommandLog(device_, true);
  ASSERT_EQ(bench_.ForceStatus(device_, c.sw, RemovalIns(c), c.times), 0);
  EXPECT_EQ(C_DestroyObject(session_, object), c.answer) << std::hex << "answered";
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, RemovalIns(c), 0), 0);
  const std::vector<vt::VtCommandRecord> log = bench_.CommandLogWithData(device_, true);
  // The forced status goes to the first command of the instruction: the
  // removal itself.
  const auto first = std::find_if(log.begin(), log.end(), [&](const vt::VtCommandRecord& r) {
    return r.ins == RemovalIns(c);
  });
  ASSERT_NE(first, log.end()) << LogText(log);
  EXPECT_TRUE(Removal(c, *first)) << LogText(log);
  if (c.sent >= 0) {
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const vt::VtCommandRecord& r) { return Removal(c, r); }),
              c.sent)
        << LogText(log);
  }
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const vt::VtCommandRecord& r) { return r.ins == kInsVerify; }),
            c.proved)
      << LogText(log);
  // No PIN refused: no try spent.
  EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const vt::VtCommandRecord& r) {
    return (r.sw & 0xFFF0) == 0x63C0 || r.sw == 0x6983;
  })) << LogText(log);
  CK_SESSION_INFO info{};
  ASSERT_EQ(C_GetSessionInfo(session_, &info), CKR_OK);
  EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
  if (c.ins != 0) {
    // The object went; what the refused step left is no object.
    EXPECT_EQ(Find(c.destroyed, label).size(), 0u) << "the object is gone";
    EXPECT_EQ(Find(0, label).size(), c.before != 0 ? 0u : 1u) << "the other half stays";
    return;
  }
  EXPECT_EQ(Find(c.destroyed, label).size(), 1u) << "the object is still there";
  // The session stays logged in, and the token takes the removal now.
  EXPECT_EQ(C_DestroyObject(session_, object), CKR_OK);
  EXPECT_EQ(Find(c.destroyed, label).size(), 0u);
}

const Case kCases[] = {
    {"PrivateKeyWrongDataOnce", CKO_PRIVATE_KEY, 0x6A80, 1, kWrongData, 1, 0},
    {"PublicKeyWrongDataOnce", CKO_PUBLIC_KEY, 0x6A80, 1, kWrongData, 1, 0},
    {"PrivateKeyWrongDataAlways", CKO_PRIVATE_KEY, 0x6A80, kEveryTime, kWrongData, 1, 0},
    {"PublicKeyNotAllowedAlways", CKO_PUBLIC_KEY, 0x6985, kEveryTime, kNotAllowed, 1, 0},
    {"DataObjectWrongDataOnce", CKO_DATA, 0x6A80, 1, kWrongData, 1, 0},
    // Refused for want of the login: the PIN is proved again once, the
    // removal sent once more and refused again.
    {"PrivateKeyNotLoggedInAlways", CKO_PRIVATE_KEY, 0x6982, kEveryTime, CKR_USER_NOT_LOGGED_IN, 2,
     1},
    {"PublicKeyNotLoggedInAlways", CKO_PUBLIC_KEY, 0x6982, kEveryTime, CKR_USER_NOT_LOGGED_IN, 2,
     1},
    // Steps after the object went, refused: the destroy is done.
    {"EmptiedContainerRemovalRefusedOnce", CKO_PRIVATE_KEY, 0x6A80, 1, CKR_OK, 1, 0,
     kInsDeleteContainer, CKO_PUBLIC_KEY},
    {"EmptiedContainerRemovalNotAllowedAlways", CKO_PUBLIC_KEY, 0x6985, kEveryTime, CKR_OK, 1, 0,
     kInsDeleteContainer, CKO_PRIVATE_KEY},
    {"ContainerReadAfterTheHalfRefused", CKO_PRIVATE_KEY, 0x6A80, kEveryTime, CKR_OK, -1, 0,
     kInsContainerInfo},
};

class P11RemovalCut : public P11RemovalsRefused {};

// A data object's removal cut by a card reset, and the first command of its
// repair (the first after the reset) cut by another: a failure on the way,
// which the next round repairs.
TEST_F(P11RemovalCut, RemovalAndItsRepairsFirstCommandCutIsRepaired) {
  const Case c = {"DataObject", CKO_DATA, 0, 0, CKR_OK, 1, 0};
  const std::string label = "cut data object";
  ASSERT_NO_FATAL_FAILURE(Login());
  const auto traffic = [&] {
    const vt::VtCounters counters = bench_.Counters(device_);
    return counters.controls + counters.transfers;
  };
  // The destroy once without a fault: the commands before the removal.
  CK_OBJECT_HANDLE object = 0;
  ASSERT_NO_FATAL_FAILURE(Make(c, label + " dry", &object));
  (void)bench_.CommandLog(device_, true);
  const uint32_t dryStart = traffic();
  ASSERT_EQ(C_DestroyObject(session_, object), CKR_OK);
  const uint32_t exchanges = traffic() - dryStart;
  const std::vector<vt::VtCommandRecord> dry = bench_.CommandLogWithData(device_, true);
  const auto removal =
      std::find_if(dry.begin(), dry.end(), [&](const vt::VtCommandRecord& r) { return Removal(c, r); });
  ASSERT_NE(removal, dry.end()) << LogText(dry);
  const uint32_t before = static_cast<uint32_t>(removal - dry.begin());

  ASSERT_NO_FATAL_FAILURE(Make(c, label, &object));
  (void)bench_.CommandLog(device_, true);
  // The commands before the removal run; the removal and the command after
  // it wait for a release that never comes.
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, 0, before + 2), 0);
  if (before > 0) {
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, before), 0);
  }
  const uint32_t start = traffic();
  CK_RV rv = CKR_GENERAL_ERROR;
  std::thread caller([&] { rv = C_DestroyObject(session_, object); });
  // The host polls a held command: more exchanges than the whole destroy
  // takes.
  bool held = kvtest::WaitUntil([&] { return traffic() >= start + exchanges + 12; });
  EXPECT_TRUE(held) << "the destroy never reached the removal";
  EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
  const uint32_t cut = traffic();
  held = kvtest::WaitUntil([&] { return traffic() >= cut + 24; });
  EXPECT_TRUE(held) << "the repair never sent its first command";
  EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
  caller.join();
  const std::vector<vt::VtCommandRecord> log = bench_.CommandLogWithData(device_, true);
  EXPECT_EQ(rv, CKR_OK) << std::hex << rv << " " << LogText(log);
  EXPECT_EQ(Find(c.destroyed, label).size(), 0u) << LogText(log);
}

INSTANTIATE_TEST_SUITE_P(Destroy, P11RemovalsRefused, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
