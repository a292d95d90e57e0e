// Token-object writes through the interface's exports on the virtual token,
// and the logged-in session's search for a private data object, cut at each
// of their commands in turn: a card reset while the token works on that
// command (it forgets it unanswered) or after it ran it (its answer lost),
// or two refusals 6982 of each instruction the call sends. The call answers
// CKR_OK or a standard code, and a search that answers CKR_OK found the
// object; a fresh session's search by label then finds the object once,
// with the new value after CKR_OK and the old or the new one after a
// failure (a search leaves it as it was), and a create that failed left
// nothing behind (a search reads every object, so a file left empty or half
// written fails it).
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "P11ExportsTokenFixture.h"
#include "P11Obj.h"
#include "P11Types.h"

namespace {

using Bytes = std::vector<u8>;

CK_OBJECT_CLASS kData = CKO_DATA;
CK_OBJECT_CLASS kSecret = CKO_SECRET_KEY;
CK_KEY_TYPE kGeneric = CKK_GENERIC_SECRET;
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

enum class Call { kSetDataPublic, kSetDataPrivate, kSetSecret, kCreateData, kSearchData };

struct Case {
  const char* name;
  Call call;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The old and the new value differ in length, so that the rewrite cannot
// write the object's file over and removes and makes it again.
const Bytes kOld(40, 0x11);
const Bytes kNew(72, 0x22);

class P11WritesCut : public p11test::ExportsTokenTest,
                     public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    p11test::ExportsTokenTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Login());
  }

  // The handles a search by label finds (with a session of its own), and
  // whether the search itself answered CKR_OK.
  std::vector<CK_OBJECT_HANDLE> FindLabelled(const std::string& label, CK_RV* searched) {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    std::string text = label;
    CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, &text[0], text.size()}};
    std::vector<CK_OBJECT_HANDLE> all;
    *searched = C_FindObjectsInit(s, tmpl, 1);
    if (*searched == CKR_OK) {
      CK_OBJECT_HANDLE batch[16];
      CK_ULONG n = 0;
      while ((*searched = C_FindObjects(s, batch, 16, &n)) == CKR_OK && n != 0)
        all.insert(all.end(), batch, batch + n);
      EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
    }
    EXPECT_EQ(C_CloseSession(s), CKR_OK);
    return all;
  }

  // The attribute the case changes: CKA_VALUE of a data object, CKA_ID of a
  // secret key (whose value the interface does not change).
  static CK_ATTRIBUTE_TYPE Changed(Call call) {
    return call == Call::kSetSecret ? CKA_ID : CKA_VALUE;
  }

  CK_RV Create(Call call, const std::string& label, const Bytes& value, CK_OBJECT_HANDLE* handle) {
    std::string text = label;
    Bytes bytes = value;
    CK_BBOOL* isPrivate = call == Call::kSetDataPublic ? &kFalse : &kTrue;
    if (call == Call::kSetSecret) {
      Bytes key(16, 0x5A);
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &kSecret, sizeof kSecret},
                             {CKA_KEY_TYPE, &kGeneric, sizeof kGeneric},
                             {CKA_TOKEN, &kTrue, 1},
                             {CKA_PRIVATE, &kTrue, 1},
                             {CKA_LABEL, &text[0], text.size()},
                             {CKA_ID, bytes.data(), bytes.size()},
                             {CKA_VALUE, key.data(), key.size()}};
      return C_CreateObject(session_, tmpl, 7, handle);
    }
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &kData, sizeof kData},
                           {CKA_TOKEN, &kTrue, 1},
                           {CKA_PRIVATE, isPrivate, 1},
                           {CKA_LABEL, &text[0], text.size()},
                           {CKA_VALUE, bytes.data(), bytes.size()}};
    return C_CreateObject(session_, tmpl, 5, handle);
  }

  // Every object of the label destroyed, then the case's object with the
  // old value (none for a create).
  void Prepare(const Case& c, const std::string& label, CK_OBJECT_HANDLE* handle) {
    CK_RV searched = 0;
    for (CK_OBJECT_HANDLE h : FindLabelled(label, &searched))
      ASSERT_EQ(C_DestroyObject(session_, h), CKR_OK);
    ASSERT_EQ(searched, CKR_OK);
    *handle = 0;
    if (c.call != Call::kCreateData) {
      ASSERT_EQ(Create(c.call, label, kOld, handle), CKR_OK);
    }
  }

  CK_RV Run(const Case& c, const std::string& label, CK_OBJECT_HANDLE handle) {
    if (c.call == Call::kSearchData) {
      // The logged-in session's own search: one that answers CKR_OK found
      // the object.
      std::string text = label;
      CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, &text[0], text.size()}};
      CK_RV rv = C_FindObjectsInit(session_, tmpl, 1);
      if (rv != CKR_OK) return rv;
      CK_OBJECT_HANDLE batch[4];
      CK_ULONG n = 0;
      rv = C_FindObjects(session_, batch, 4, &n);
      EXPECT_EQ(C_FindObjectsFinal(session_), CKR_OK);
      if (rv == CKR_OK) {
        EXPECT_EQ(n, 1u) << "a search that answered CKR_OK missed the object";
      }
      return rv;
    }
    if (c.call == Call::kCreateData) {
      CK_OBJECT_HANDLE made = 0;
      return Create(Call::kSetDataPrivate, label, kNew, &made);
    }
    Bytes value = kNew;
    CK_ATTRIBUTE change = {Changed(c.call), value.data(), value.size()};
    return C_SetAttributeValue(session_, handle, &change, 1);
  }

  // What the token holds after a call that answered rv. Failures prefer the
  // old value: the count of those that kept it is kept.
  void Check(const Case& c, const std::string& label, CK_RV rv, unsigned* keptOld) {
    EXPECT_LT(rv, static_cast<CK_RV>(CKR_VENDOR_DEFINED)) << std::hex << rv;
    CK_RV searched = 0;
    const std::vector<CK_OBJECT_HANDLE> found = FindLabelled(label, &searched);
    ASSERT_EQ(searched, CKR_OK) << "an object of the token cannot be read";
    if (c.call == Call::kCreateData) {
      EXPECT_EQ(found.size(), rv == CKR_OK ? 1u : 0u) << std::hex << rv;
      if (found.size() == 1) {
        EXPECT_EQ(Read(found[0], CKA_VALUE), kNew);
      }
      return;
    }
    ASSERT_EQ(found.size(), 1u) << std::hex << rv;
    const Bytes now = Read(found[0], Changed(c.call));
    if (c.call == Call::kSearchData) {
      EXPECT_EQ(now, kOld) << std::hex << rv;
    } else if (rv == CKR_OK) {
      EXPECT_EQ(now, kNew);
    } else {
      // A failed call leaves the object as it was.
      EXPECT_EQ(now, kOld) << std::hex << rv;
      if (now == kOld) ++*keptOld;
    }
  }

};

TEST_P(P11WritesCut, EachCommandCutByAResetOrRefusedTwiceLeavesOneWholeObject) {
  const Case& c = GetParam();
  const std::string label = std::string("cut ") + c.name;
  // The call once without a fault: its commands.
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_NO_FATAL_FAILURE(Prepare(c, label, &handle));
  (void)bench_.CommandLog(device_, true);
  ASSERT_EQ(Run(c, label, handle), CKR_OK);
  const std::vector<vt::VtCommandRecord> commands = bench_.CommandLog(device_, true);
  ASSERT_FALSE(commands.empty());
  ASSERT_NO_FATAL_FAILURE(Check(c, label, CKR_OK, nullptr));

  unsigned failed = 0, keptOld = 0;
  for (const bool ran : {false, true}) {
    for (uint32_t held = 0; held < commands.size(); ++held) {
      SCOPED_TRACE("reset " + std::string(ran ? "after" : "before") + " the token ran command " +
                   std::to_string(held) + " of " + std::to_string(commands.size()));
      ASSERT_NO_FATAL_FAILURE(Prepare(c, label, &handle));
      CK_RV rv = CKR_GENERAL_ERROR;
      ASSERT_TRUE(CutByReset(held, ran, [&] { rv = Run(c, label, handle); }))
          << "the call never reached the command";
      if (rv != CKR_OK) ++failed;
      ASSERT_NO_FATAL_FAILURE(Check(c, label, rv, &keptOld));
    }
  }

  std::set<uint8_t> instructions;
  for (const vt::VtCommandRecord& r : commands) instructions.insert(r.ins);
  for (uint8_t ins : instructions) {
    SCOPED_TRACE("two refusals 6982 of instruction " + std::to_string(ins));
    ASSERT_NO_FATAL_FAILURE(Prepare(c, label, &handle));
    ASSERT_EQ(bench_.ForceStatus(device_, 0x6982, ins, 2), 0);
    const CK_RV rv = Run(c, label, handle);
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, ins, 0), 0);
    if (rv != CKR_OK) ++failed;
    ASSERT_NO_FATAL_FAILURE(Check(c, label, rv, &keptOld));
  }
  std::printf("%s: %zu commands, %u calls failed, %u of them kept the old value\n", c.name,
              commands.size(), failed, keptOld);
}

const Case kCases[] = {
    {"PublicDataObjectChanged", Call::kSetDataPublic},
    {"PrivateDataObjectChanged", Call::kSetDataPrivate},
    {"SecretKeyChanged", Call::kSetSecret},
    {"PrivateDataObjectCreated", Call::kCreateData},
    {"PrivateDataObjectSearched", Call::kSearchData},
};

INSTANTIATE_TEST_SUITE_P(Writes, P11WritesCut, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
