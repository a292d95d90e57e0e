// Removals that the token refuses outright, through the interface's exports
// on the virtual token: C_DestroyObject of a key pair's half or of a data
// object whose removal the token answers with a status word (once, or every
// time). A refusal is no cut, whose repair would send the removal again: it
// is sent once (a refusal for want of the login once more after the PIN is
// proved again from the cache), the call fails with the refusal's code (a
// refusal again after a proof that the token took, CKR_DEVICE_ERROR, as any
// logged-in step's) and the object is still there; the session stays
// logged in, no PIN try is spent, and the removal is made once the token
// takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "P11ExportsTokenFixture.h"
#include "P11Types.h"

namespace {

constexpr uint8_t kInsTagCommand = 0x33, kInsDeleteFile = 0x32, kInsVerify = 0x18;
// The tag command's first data byte for the removal of a key's half.
constexpr uint8_t kTagDeleteObject = 0xE9;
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
  int sent;    // the removals sent
  int proved;  // the VERIFY commands sent
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The card status of a refusal without a code of the standard for it is
// answered in the vendor range with its status word.
constexpr CK_RV kWrongData = CKR_VENDOR_DEFINED | 0x6A80;
constexpr CK_RV kNotAllowed = CKR_VENDOR_DEFINED | 0x6985;

class P11RemovalsRefused : public p11test::ExportsTokenTest,
                           public ::testing::WithParamInterface<Case> {
 protected:
  // The objects of the class and label that a fresh session finds.
  std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS cls, const std::string& label) {
    const CK_SESSION_HANDLE s = Open();
    std::string text = label;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, &text[0], text.size()}};
    std::vector<CK_OBJECT_HANDLE> all;
    EXPECT_EQ(C_FindObjectsInit(s, tmpl, 2), CKR_OK);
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
    if (c.destroyed == CKO_DATA) return r.ins == kInsDeleteFile;
    return r.ins == kInsTagCommand && !r.data.empty() && r.data[0] == kTagDeleteObject;
  }
  static uint8_t RemovalIns(const Case& c) {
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
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](const vt::VtCommandRecord& r) { return Removal(c, r); }),
            c.sent)
      << LogText(log);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const vt::VtCommandRecord& r) { return r.ins == kInsVerify; }),
            c.proved)
      << LogText(log);
  // No PIN refused: no try spent.
  EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const vt::VtCommandRecord& r) {
    return (r.sw & 0xFFF0) == 0x63C0 || r.sw == 0x6983;
  })) << LogText(log);
  EXPECT_EQ(Find(c.destroyed, label).size(), 1u) << "the object is still there";
  // The session stays logged in, and the token takes the removal now.
  CK_SESSION_INFO info{};
  ASSERT_EQ(C_GetSessionInfo(session_, &info), CKR_OK);
  EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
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
    {"PrivateKeyNotLoggedInAlways", CKO_PRIVATE_KEY, 0x6982, kEveryTime, CKR_DEVICE_ERROR, 2, 1},
    {"PublicKeyNotLoggedInAlways", CKO_PUBLIC_KEY, 0x6982, kEveryTime, CKR_DEVICE_ERROR, 2, 1},
};

INSTANTIATE_TEST_SUITE_P(Destroy, P11RemovalsRefused, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
