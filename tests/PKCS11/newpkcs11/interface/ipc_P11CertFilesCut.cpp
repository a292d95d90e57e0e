// C_CreateObject of a certificate kept in the two files beside its
// container ("<container>Cert0" its DER, "<container>CertA0" its other
// attributes), as a profile whose container choice names no key spec makes
// it, through the interface's exports on the virtual token: each command of
// the create in turn cut by a card reset before or after the token ran it,
// or refused with 6A80. The call answers CKR_OK or a code of the standard,
// never a vendor code; the library started afresh then finds the
// certificate once with its value after CKR_OK and none after a failure,
// and the same create made again succeeds. A certificate there already
// refuses another, and stays.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "KvTestSupport.h"
#include "P11CertTestUtil.h"
#include "P11Cnt.h"
#include "P11ExportsTokenFixture.h"
#include "P11Types.h"

// The profile's container choice as such a profile makes it (the test's
// executable wraps the built-in one): the container of the template's label,
// made when there is none, and no key spec.
extern "C" u32 __wrap_P11HookCntForNewKeyFwd(u32, u32 appHandle, const void* pTemplate,
                                            u32 templateLen, u32* pContainer, u32* pKeySpec) {
  *pKeySpec = 0;
  return P11FindOrCreateCntByLabel(appHandle, static_cast<const u8*>(pTemplate), templateLen,
                                   pContainer);
}

namespace {

using Bytes = std::vector<unsigned char>;

enum class Cut { kResetBefore, kResetAfter, kRefused };

void PrintTo(Cut cut, std::ostream* os) {
  *os << (cut == Cut::kResetBefore   ? "reset before it ran"
          : cut == Cut::kResetAfter ? "reset after it ran"
                                    : "refused with 6A80");
}

class P11CertFilesCut : public p11test::ExportsTokenTest,
                        public ::testing::WithParamInterface<Cut> {
 protected:
  void SetUp() override {
    p11test::ExportsTokenTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Login());
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(key, nullptr);
    der_ = p11test::Certificate(key, kLabel, nullptr, 21);
    other_ = p11test::Certificate(key, kLabel, nullptr, 22);
    EVP_PKEY_free(key);
  }

  CK_RV Create(const Bytes& der) {
    CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::string label = kLabel;
    std::string id = label + "#1";
    Bytes subject = p11test::CertificateSubject(der);
    Bytes value = der;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &klass, sizeof klass},
                           {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_LABEL, &label[0], label.size()},
                           {CKA_ID, &id[0], id.size()},
                           {CKA_SUBJECT, subject.data(), subject.size()},
                           {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE handle = 0;
    return C_CreateObject(session_, tmpl, 7, &handle);
  }

  // The library started afresh, as a new process finds the token, and its
  // certificates of the label.
  std::vector<CK_OBJECT_HANDLE> Found() {
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
    session_ = Open();
    EXPECT_NO_FATAL_FAILURE(Login());
    CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
    std::string label = kLabel;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &klass, sizeof klass}, {CKA_LABEL, &label[0], label.size()}};
    std::vector<CK_OBJECT_HANDLE> found(8);
    CK_ULONG n = 0;
    EXPECT_EQ(C_FindObjectsInit(session_, tmpl, 2), CKR_OK);
    EXPECT_EQ(C_FindObjects(session_, found.data(), found.size(), &n), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session_), CKR_OK);
    found.resize(n);
    return found;
  }

  // The certificate there once with that value, or none.
  void ExpectMade(bool there, const Bytes& der) {
    const std::vector<CK_OBJECT_HANDLE> found = Found();
    ASSERT_EQ(found.size(), there ? 1u : 0u);
    if (there) {
      std::vector<u8> value(4096);
      CK_ATTRIBUTE attr = {CKA_VALUE, value.data(), value.size()};
      ASSERT_EQ(C_GetAttributeValue(session_, found[0], &attr, 1), CKR_OK);
      value.resize(attr.ulValueLen);
      EXPECT_EQ(Bytes(value.begin(), value.end()), der);
    }
  }

  // The library started afresh and the certificate gone, as each round
  // starts.
  void Clear() {
    for (CK_OBJECT_HANDLE h : Found()) ASSERT_EQ(C_DestroyObject(session_, h), CKR_OK);
  }

  // The create with its command number held refused with 6A80 (set while
  // the token holds the command, before it ran): false when the call never
  // reached it.
  bool Refused(uint32_t held, CK_RV* rv) {
    EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, 0, held + 1), 0);
    if (held > 0) {
      EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, held), 0);
    }
    std::thread caller([&] { *rv = Create(der_); });
    const bool holding = kvtest::WaitUntil([&] { return bench_.AwaitsRelease(device_); });
    EXPECT_EQ(bench_.ForceStatus(device_, 0x6A80, vt::kAnyEndpoint, 1), 0);
    EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0);
    caller.join();
    EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, vt::kAnyEndpoint, 0), 0);
    return holding;
  }

  static constexpr const char* kLabel = "Filed";
  Bytes der_, other_;
};

TEST_P(P11CertFilesCut, CreateIsAllOrNothing) {
  const Cut cut = GetParam();
  // The container the first create makes stays after its certificate went:
  // every round's create finds it.
  ASSERT_EQ(Create(der_), CKR_OK);
  ASSERT_NO_FATAL_FAILURE(ExpectMade(true, der_));
  const CK_RV again = Create(other_);
  EXPECT_NE(again, static_cast<CK_RV>(CKR_OK));
  EXPECT_LT(again, static_cast<CK_RV>(CKR_VENDOR_DEFINED)) << std::hex << again;
  ASSERT_NO_FATAL_FAILURE(ExpectMade(true, der_));
  ASSERT_NO_FATAL_FAILURE(Clear());
  // The commands of a create, from the state each round starts in.
  (void)bench_.CommandLog(device_, true);
  ASSERT_EQ(Create(der_), CKR_OK);
  const std::vector<vt::VtCommandRecord> commands = bench_.CommandLog(device_, true);
  ASSERT_FALSE(commands.empty());

  std::string answers;
  for (uint32_t held = 0; held < commands.size(); ++held) {
    SCOPED_TRACE("command " + std::to_string(held) + " of " + std::to_string(commands.size()));
    ASSERT_NO_FATAL_FAILURE(Clear());
    CK_RV rv = CKR_GENERAL_ERROR;
    const bool reached =
        cut == Cut::kRefused
            ? Refused(held, &rv)
            : CutByReset(held, cut == Cut::kResetAfter, [&] { rv = Create(der_); });
    ASSERT_TRUE(reached) << "the call never reached the command";
    char code[16];
    std::snprintf(code, sizeof code, "%lx", rv);
    answers += (answers.empty() ? "" : ",") + std::string(code);
    EXPECT_LT(rv, static_cast<CK_RV>(CKR_VENDOR_DEFINED)) << std::hex << rv;
    ASSERT_NO_FATAL_FAILURE(ExpectMade(rv == CKR_OK, der_));
    if (rv != CKR_OK) {
      EXPECT_EQ(Create(der_), CKR_OK) << "the create made again";
      ASSERT_NO_FATAL_FAILURE(ExpectMade(true, der_));
    }
  }
  std::printf("%zu commands: answers %s\n", commands.size(), answers.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cuts, P11CertFilesCut,
                         ::testing::Values(Cut::kResetBefore, Cut::kResetAfter, Cut::kRefused),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                           return std::string(info.param == Cut::kResetBefore  ? "ResetBefore"
                                              : info.param == Cut::kResetAfter ? "ResetAfter"
                                                                               : "Refused6A80");
                         });

}  // namespace
