// The object functions through the interface's exports on the virtual
// token: session-object handles and the gap rule, sizes, the order of a
// search, a hidden value (-1 and CKR_ATTRIBUTE_SENSITIVE) beside readable
// ones, 0xCE534352, copy, change and destruction from another session;
// private token objects seen only while the user is logged in; a token's
// status packets in a search and a signature; zero session and object
// handles; a token with 300 data objects searched whole.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "P11ExportsTokenFixture.h"
#include "P11Obj.h"
#include "P11Types.h"

namespace {

using Bytes = std::vector<u8>;

class P11ObjOnToken : public p11test::ExportsTokenTest {
 protected:
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl = nullptr,
                                     CK_ULONG count = 0) {
    EXPECT_EQ(C_FindObjectsInit(s, tmpl, count), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> all;
    CK_OBJECT_HANDLE batch[64];
    for (;;) {
      CK_ULONG n = 0;
      EXPECT_EQ(C_FindObjects(s, batch, 64, &n), CKR_OK);
      if (n == 0) break;
      all.insert(all.end(), batch, batch + n);
    }
    EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
    return all;
  }
};

CK_OBJECT_CLASS kData = CKO_DATA;
CK_OBJECT_CLASS kSecret = CKO_SECRET_KEY;
CK_KEY_TYPE kGeneric = CKK_GENERIC_SECRET;
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

TEST_F(P11ObjOnToken, SessionObjectsHandlesSizesOrderAndHiddenValues) {
  Login();
  char label1[] = "one";
  char label2[] = "two";
  CK_BYTE value[] = {1, 2, 3};
  CK_ATTRIBUTE first[] = {{CKA_CLASS, &kData, sizeof kData},
                          {CKA_LABEL, label1, 3},
                          {CKA_VALUE, value, sizeof value}};
  CK_OBJECT_HANDLE h1 = 0, h2 = 0, h3 = 0;
  ASSERT_EQ(C_CreateObject(session_, first, 3, &h1), CKR_OK);
  EXPECT_EQ(h1, 0x80000001u);
  CK_ATTRIBUTE second[] = {{CKA_CLASS, &kData, sizeof kData}, {CKA_LABEL, label2, 3}};
  ASSERT_EQ(C_CreateObject(session_, second, 2, &h2), CKR_OK);
  EXPECT_EQ(h2, 0x80000002u);
  CK_BYTE key[16] = {9};
  CK_ATTRIBUTE secret[] = {{CKA_CLASS, &kSecret, sizeof kSecret},
                           {CKA_KEY_TYPE, &kGeneric, sizeof kGeneric},
                           {CKA_SENSITIVE, &kTrue, 1},
                           {CKA_VALUE, key, sizeof key}};
  ASSERT_EQ(C_CreateObject(session_, secret, 4, &h3), CKR_OK);
  EXPECT_EQ(h3, 0x80000003u);

  // The size: every attribute's length + 24.
  CK_ULONG size = 0;
  ASSERT_EQ(C_GetObjectSize(session_, h2, &size), CKR_OK);
  {
    CK_ATTRIBUTE probe[] = {{CKA_CLASS, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
    ASSERT_EQ(C_GetAttributeValue(session_, h2, probe, 2), CKR_OK);
    EXPECT_EQ(probe[0].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(probe[1].ulValueLen, 3u);
  }
  EXPECT_GE(size, 2 * 24 + sizeof(CK_ULONG) + 3);

  // A hidden value beside readable ones: every entry is processed.
  char got[16] = {};
  CK_BYTE keyOut[16] = {};
  CK_ATTRIBUTE read[] = {{CKA_VALUE, keyOut, sizeof keyOut},
                         {CKA_LABEL, got, sizeof got},
                         {0xCE534352UL, nullptr, 77}};
  EXPECT_EQ(C_GetAttributeValue(session_, h3, read, 3), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(read[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(read[2].ulValueLen, 0u);
  EXPECT_EQ(keyOut[0], 0);
  CK_ATTRIBUTE vendor[] = {{0xCE534352UL, nullptr, 5}};
  EXPECT_EQ(C_GetAttributeValue(session_, h1, vendor, 1), CKR_OK);
  EXPECT_EQ(vendor[0].ulValueLen, 0u);
  // Two absent types and a short buffer: the last failing entry's code.
  char tiny[1];
  CK_ATTRIBUTE mixed[] = {{CKA_SUBJECT, nullptr, 0}, {CKA_LABEL, tiny, 1}, {CKA_ISSUER, nullptr, 0}};
  EXPECT_EQ(C_GetAttributeValue(session_, h1, mixed, 3), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(mixed[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

  // Search order: by number; a maximum of 0 returns nothing and keeps place.
  ASSERT_EQ(C_FindObjectsInit(session_, nullptr, 0), CKR_OK);
  EXPECT_EQ(C_FindObjectsInit(session_, nullptr, 0), CKR_OPERATION_ACTIVE);
  CK_OBJECT_HANDLE out[8];
  CK_ULONG n = 9;
  EXPECT_EQ(C_FindObjects(session_, out, 0, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(C_FindObjects(session_, out, 8, &n), CKR_OK);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(out, out + 3), (std::vector<CK_OBJECT_HANDLE>{h1, h2, h3}));
  EXPECT_EQ(C_FindObjectsFinal(session_), CKR_OK);
  EXPECT_EQ(C_FindObjectsFinal(session_), CKR_OPERATION_NOT_INITIALIZED);
  CK_ULONG one = 1;
  EXPECT_EQ(C_FindObjectsInit(session_, nullptr, one), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_FindObjects(session_, out, 8, &n), CKR_OPERATION_NOT_INITIALIZED);

  // Copy with a new label, change it again, destroy from another session.
  char copyLabel[] = "copy";
  CK_ATTRIBUTE relabel[] = {{CKA_LABEL, copyLabel, 4}};
  CK_OBJECT_HANDLE h4 = 0;
  ASSERT_EQ(C_CopyObject(session_, h1, relabel, 1, &h4), CKR_OK);
  EXPECT_EQ(h4, 0x80000004u);
  CK_OBJECT_CLASS other = CKO_CERTIFICATE;
  CK_ATTRIBUTE reclass[] = {{CKA_CLASS, &other, sizeof other}};
  CK_OBJECT_HANDLE bad = 0;
  EXPECT_EQ(C_CopyObject(session_, h1, reclass, 1, &bad), CKR_ATTRIBUTE_READ_ONLY);
  char changed[] = "changed";
  CK_ATTRIBUTE change[] = {{CKA_LABEL, changed, 7}};
  ASSERT_EQ(C_SetAttributeValue(session_, h4, change, 1), CKR_OK);
  char back[16] = {};
  CK_ATTRIBUTE readBack[] = {{CKA_LABEL, back, sizeof back}};
  ASSERT_EQ(C_GetAttributeValue(session_, h4, readBack, 1), CKR_OK);
  EXPECT_EQ(std::string(back, readBack[0].ulValueLen), "changed");
  const CK_SESSION_HANDLE otherSession = Open();
  ASSERT_EQ(C_DestroyObject(otherSession, h2), CKR_OK);
  EXPECT_EQ(C_GetObjectSize(session_, h2, &size), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(Find(session_), (std::vector<CK_OBJECT_HANDLE>{h1, h3, h4}));
  // The gap rule leaves 2 unused below the highest number.
  CK_OBJECT_HANDLE h5 = 0;
  ASSERT_EQ(C_CreateObject(session_, second, 2, &h5), CKR_OK);
  EXPECT_EQ(h5, 0x80000005u);
}

TEST_F(P11ObjOnToken, PrivateTokenDataObjectOnlyForTheUser) {
  Login();
  char label[] = "private note";
  CK_BYTE value[] = {'s', 'e', 'c'};
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &kData, sizeof kData},
                         {CKA_TOKEN, &kTrue, 1},
                         {CKA_PRIVATE, &kTrue, 1},
                         {CKA_LABEL, label, sizeof label - 1},
                         {CKA_VALUE, value, sizeof value}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(C_CreateObject(session_, tmpl, 5, &h), CKR_OK);
  EXPECT_FALSE(P11IsSessionObjectHandle(h));
  CK_ATTRIBUTE byLabel[] = {{CKA_LABEL, label, sizeof label - 1}};
  EXPECT_EQ(Find(session_, byLabel, 1), (std::vector<CK_OBJECT_HANDLE>{h}));
  CK_BYTE got[8] = {};
  CK_ATTRIBUTE read[] = {{CKA_VALUE, got, sizeof got}};
  ASSERT_EQ(C_GetAttributeValue(session_, h, read, 1), CKR_OK);
  EXPECT_EQ(Bytes(got, got + read[0].ulValueLen), Bytes(value, value + 3));

  ASSERT_EQ(C_Logout(session_), CKR_OK);
  EXPECT_TRUE(Find(session_, byLabel, 1).empty());
  EXPECT_EQ(C_GetAttributeValue(session_, h, read, 1), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(C_DestroyObject(session_, h), CKR_USER_NOT_LOGGED_IN);
  Login();
  EXPECT_EQ(C_DestroyObject(session_, h), CKR_OK);
  EXPECT_TRUE(Find(session_, byLabel, 1).empty());
}

// Zero is never a handle: a zero session answers as a session that was never
// opened does (CKR_SESSION_HANDLE_INVALID), a zero object as an object that
// is not there (CKR_OBJECT_HANDLE_INVALID); only a missing pointer or count
// is a bad argument. Nothing is changed by any of them.
// A token that refuses a command with a status packet (as one reset in the
// middle of a multi-packet command refuses its next packet so): a search and
// a signature answer CKR_DEVICE_ERROR whatever code the packet carries,
// never a code of the vendor range, and the token serves the next call.
TEST_F(P11ObjOnToken, StatusPacketsReachSearchesAndSignaturesAsDeviceErrors) {
  Login();
  std::string label = "found";
  CK_ATTRIBUTE object[] = {{CKA_CLASS, &kData, sizeof kData},
                           {CKA_TOKEN, &kTrue, 1},
                           {CKA_PRIVATE, &kFalse, 1},
                           {CKA_LABEL, &label[0], label.size()}};
  CK_OBJECT_HANDLE made = 0;
  ASSERT_EQ(C_CreateObject(session_, object, 4, &made), CKR_OK);
  CK_ULONG bits = 1024;
  CK_BYTE exponent[] = {1, 0, 1};
  CK_ATTRIBUTE pub[] = {{CKA_VERIFY, &kTrue, 1},
                        {CKA_MODULUS_BITS, &bits, sizeof bits},
                        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
  CK_ATTRIBUTE priv[] = {{CKA_SIGN, &kTrue, 1}, {CKA_TOKEN, &kTrue, 1}};
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(C_GenerateKeyPair(session_, &gen, pub, 3, priv, 2, &publicKey, &privateKey), CKR_OK);
  // The first failure of a search's three steps, or CKR_OK with what it
  // found.
  std::vector<CK_OBJECT_HANDLE> found;
  const auto search = [&]() -> CK_RV {
    found.clear();
    CK_ATTRIBUTE dataOnly[] = {{CKA_CLASS, &kData, sizeof kData}};
    CK_RV rv = C_FindObjectsInit(session_, dataOnly, 1);
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    do {
      rv = C_FindObjects(session_, batch, 16, &n);
      if (rv == CKR_OK) found.insert(found.end(), batch, batch + n);
    } while (rv == CKR_OK && n != 0);
    const CK_RV final = C_FindObjectsFinal(session_);
    return rv != CKR_OK ? rv : final;
  };
  // The first failure of a signature's two steps.
  const auto sign = [&]() -> CK_RV {
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_SignInit(session_, &m, privateKey);
    if (rv != CKR_OK) return rv;
    CK_BYTE data[] = "signed beside a refused packet";
    Bytes sig(512);
    CK_ULONG length = sig.size();
    return C_Sign(session_, data, sizeof data - 1, sig.data(), &length);
  };
  ASSERT_EQ(sign(), CKR_OK);

  // The codes of the field reports (2 and 16), the ends of the byte and a
  // few between.
  const uint8_t kCodes[] = {0x00, 0x01, 0x02, 0x10, 0x7F, 0x90, 0xF0, 0xFF};
  for (const uint8_t code : kCodes) {
    SCOPED_TRACE(static_cast<int>(code));
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kErrorStatus, code), 0);
    EXPECT_EQ(search(), CKR_DEVICE_ERROR);
    ASSERT_EQ(search(), CKR_OK) << "the token serves the next search";
    EXPECT_EQ(found, std::vector<CK_OBJECT_HANDLE>{made});

    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kErrorStatus, code), 0);
    EXPECT_EQ(sign(), CKR_DEVICE_ERROR);
    EXPECT_EQ(sign(), CKR_OK) << "the token serves the next signature";
  }
}

TEST_F(P11ObjOnToken, ZeroHandlesAnswerAsInvalidHandles) {
  char label[] = "kept";
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &kData, sizeof kData}, {CKA_LABEL, label, 4}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(C_CreateObject(session_, tmpl, 2, &h), CKR_OK);
  CK_ULONG size = 0;
  ASSERT_EQ(C_GetObjectSize(session_, h, &size), CKR_OK);
  char newLabel[] = "gone";
  CK_ATTRIBUTE relabel[] = {{CKA_LABEL, newLabel, 4}};
  CK_ATTRIBUTE read[] = {{CKA_LABEL, nullptr, 0}};
  CK_OBJECT_HANDLE out = 0, found[4];
  CK_ULONG n = 0;
  const CK_SESSION_HANDLE neverOpened = 0x777;
  const struct {
    const char* name;
    std::function<CK_RV(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)> call;
  } calls[] = {
      {"C_DestroyObject", [&](auto s, auto o) { return C_DestroyObject(s, o); }},
      {"C_GetAttributeValue", [&](auto s, auto o) { return C_GetAttributeValue(s, o, read, 1); }},
      {"C_GetObjectSize", [&](auto s, auto o) { return C_GetObjectSize(s, o, &size); }},
      {"C_SetAttributeValue",
       [&](auto s, auto o) { return C_SetAttributeValue(s, o, relabel, 1); }},
      {"C_CopyObject", [&](auto s, auto o) { return C_CopyObject(s, o, relabel, 1, &out); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(session_, 0), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(c.call(0, h), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(c.call(0, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(c.call(neverOpened, h), CKR_SESSION_HANDLE_INVALID);
  }
  const struct {
    const char* name;
    std::function<CK_RV(CK_SESSION_HANDLE)> call;
  } sessionCalls[] = {
      {"C_CreateObject", [&](auto s) { return C_CreateObject(s, tmpl, 2, &out); }},
      {"C_FindObjectsInit", [&](auto s) { return C_FindObjectsInit(s, nullptr, 0); }},
      {"C_FindObjects", [&](auto s) { return C_FindObjects(s, found, 4, &n); }},
      {"C_FindObjectsFinal", [&](auto s) { return C_FindObjectsFinal(s); }},
  };
  for (const auto& c : sessionCalls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(c.call(neverOpened), CKR_SESSION_HANDLE_INVALID);
  }
  // Missing pointers and counts stay bad arguments.
  EXPECT_EQ(C_GetObjectSize(session_, h, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetAttributeValue(session_, h, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SetAttributeValue(session_, h, relabel, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_CopyObject(session_, h, relabel, 1, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_FindObjects(session_, nullptr, 4, &n), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(Find(session_), (std::vector<CK_OBJECT_HANDLE>{h}));
  char got[8] = {};
  CK_ATTRIBUTE back[] = {{CKA_LABEL, got, sizeof got}};
  ASSERT_EQ(C_GetAttributeValue(session_, h, back, 1), CKR_OK);
  EXPECT_EQ(std::string(got, back[0].ulValueLen), "kept");
}

// 300 token objects: beyond the 64 of one find batch, the 256 handles of one
// listing of container objects and the names one token answer carries.
TEST_F(P11ObjOnToken, ASearchFindsAllOfThreeHundredTokenObjects) {
  Login();
  std::vector<CK_OBJECT_HANDLE> made;
  for (int i = 0; i < 300; ++i) {
    std::string label = "d" + std::to_string(i);
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &kData, sizeof kData},
                           {CKA_TOKEN, &kTrue, 1},
                           {CKA_PRIVATE, &kFalse, 1},
                           {CKA_LABEL, &label[0], label.size()},
                           {CKA_VALUE, nullptr, 0}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(C_CreateObject(session_, tmpl, 5, &h), CKR_OK) << i;
    made.push_back(h);
  }
  CK_ATTRIBUTE dataOnly[] = {{CKA_CLASS, &kData, sizeof kData}};
  std::vector<CK_OBJECT_HANDLE> found = Find(session_, dataOnly, 1);
  std::sort(found.begin(), found.end());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(found, made);
  // A blob ending in an empty value reads back.
  CK_ATTRIBUTE empty[] = {{CKA_VALUE, nullptr, 7}};
  ASSERT_EQ(C_GetAttributeValue(session_, made[0], empty, 1), CKR_OK);
  EXPECT_EQ(empty[0].ulValueLen, 0u);
}

}  // namespace

namespace {

// A token object that the token fails to read in a search (an error of the
// token's, not an object that is not there): the search fails with it and
// never answers CKR_OK without the object.
TEST_F(P11ObjOnToken, SearchThatCannotReadAnObjectFailsInsteadOfMissingIt) {
  std::string label = "kept";
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &kData, sizeof kData},
                         {CKA_TOKEN, &kTrue, 1},
                         {CKA_PRIVATE, &kFalse, 1},
                         {CKA_LABEL, &label[0], label.size()}};
  CK_OBJECT_HANDLE made = 0;
  ASSERT_EQ(C_CreateObject(session_, tmpl, 4, &made), CKR_OK);
  CK_ATTRIBUTE dataOnly[] = {{CKA_CLASS, &kData, sizeof kData}};
  ASSERT_EQ(Find(session_, dataOnly, 1), std::vector<CK_OBJECT_HANDLE>{made});
  // The listing goes through; the object's reads (READ FILE) fail, the
  // search's reads again of the object that stays listed too.
  constexpr u8 kInsReadFile = 0x38;
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6F00, kInsReadFile, 64), 0);
  const CK_RV rv = C_FindObjectsInit(session_, dataOnly, 1);
  EXPECT_NE(rv, CKR_OK) << "a search without the object it could not read";
  if (rv == CKR_OK) C_FindObjectsFinal(session_);
  EXPECT_EQ(C_FindObjectsFinal(session_), CKR_OPERATION_NOT_INITIALIZED);
  // What is left of the forced answers goes: a forced answer of an
  // instruction no call here sends takes their place.
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6F00, 0xEE), 0);
  EXPECT_EQ(Find(session_, dataOnly, 1), std::vector<CK_OBJECT_HANDLE>{made});
}

}  // namespace
