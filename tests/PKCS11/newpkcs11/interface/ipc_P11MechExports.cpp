// The cryptographic exports on the real frame, slot layer and a virtual
// token: the mechanism lists, digests and MACs with their state and end
// rules, the checks in order, C_DigestKey, C_GenerateRandom over the token's
// GET CHALLENGE, and the key-management frames. Keys are session objects of
// the test's own key objects (P11MechTestKeys.h).
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "P11MechTokenFixture.h"

namespace {

using namespace p11mechtest;
using kvtest::FromText;
using kvtest::Hex;

// Calls the PKCS#11 functions on a session and compares their return codes, reported lengths and
// output with reference results or fixed values. The tests share the fixture's session, its secret
// and public keys and the helpers that start a digest, signature or verification with defaults.
// Since a session holds one active operation of a kind, the order of calls matters: a length query
// or a short buffer keeps the operation alive, while success and many errors end it. Several tests
// prove such an end by the next call's code, or by reading the session's active flag directly.
constexpr u8 kInsGetChallenge = 0x50;

TEST_F(P11MechOnToken, MechanismListAndInfo) {
  CK_ULONG count = 0;
  ASSERT_EQ(C_GetMechanismList(slot_, nullptr, &count), CKR_OK);
  ASSERT_EQ(count, 57u);
  // The 57 entries are 42 from the mechanism table followed by 15 more, so a mechanism added to
  // either part changes the count, the split and the index bound below together.
  std::vector<CK_MECHANISM_TYPE> list(57, 0);
  // One entry short of the full list, the nearest size that has to be refused.
  count = 56;
  EXPECT_EQ(C_GetMechanismList(slot_, list.data(), &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 57u) << "a short list reports the tables' count";
  count = 57;
  ASSERT_EQ(C_GetMechanismList(slot_, list.data(), &count), CKR_OK);
  EXPECT_EQ(count, 57u);
  // The table's order is part of what is checked: entry i of the list has to be row i, not merely
  // be present somewhere.
  for (CK_ULONG i = 0; i < 42; ++i) EXPECT_EQ(list[i], P11MechTable.rows[i].type) << i;
  // Comparing the tail as one vector catches a missing, surplus or reordered entry alike.
  const std::vector<CK_MECHANISM_TYPE> vendor(list.begin() + 42, list.end());
  EXPECT_EQ(vendor, (std::vector<CK_MECHANISM_TYPE>{
                        0x80000000, 0x80000001, 0x80000002, 0x8FFFFFFF, 0x80000003, 0x80000010,
                        0x80000011, 0x80000012, 0x80000013, 0x10005, 0x10009, 0x10004, 0x10002,
                        0x10001, 0x10003}));
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(C_GetMechanismInfo(slot_, 0x222, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 0u);
  EXPECT_EQ(info.ulMaxKeySize, 0u);
  EXPECT_EQ(info.flags, 0x2801u);
  ASSERT_EQ(C_GetMechanismInfo(slot_, 0x80000001, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 16u);
  EXPECT_EQ(info.ulMaxKeySize, 16u);
  EXPECT_EQ(info.flags, 0x60301u);
  EXPECT_EQ(C_GetMechanismInfo(slot_, 0x12345, &info), CKR_MECHANISM_INVALID);
}

// What the list offers for a digest or a MAC, an init accepts, and what no
// init accepts (the MD2 family) is neither listed nor described.
TEST_F(P11MechOnToken, EveryListedDigestAndMacInitialises) {
  CK_ULONG count = 0;
  ASSERT_EQ(C_GetMechanismList(slot_, nullptr, &count), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> list(count);
  ASSERT_EQ(C_GetMechanismList(slot_, list.data(), &count), CKR_OK);
  const Bytes data = kvtest::Pattern(64, 5);
  int macs = 0;
  // The list itself drives the loop, so a newly listed digest or HMAC is tried without a change
  // here. A new HMAC also needs its hash in kHashes and a new total below.
  for (CK_MECHANISM_TYPE type : list) {
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(C_GetMechanismInfo(slot_, type, &info), CKR_OK) << std::hex << type;
    if (info.flags & CKF_DIGEST) {
      EXPECT_EQ(DigestInit(type), CKR_OK) << std::hex << type;
      // 64 bytes hold a SHA-512 result, so the buffer does not cause a failure for the hashes
      // named here. The one-shot call must succeed, because a digest left active would make the
      // next DigestInit answer CKR_OPERATION_ACTIVE.
      Bytes out(64);
      CK_ULONG len = out.size();
      EXPECT_EQ(C_Digest(h_, B(data), data.size(), out.data(), &len), CKR_OK) << std::hex << type;
    }
    if (!P11IsHmacMech(type)) continue;
    ++macs;
    // The HMAC mechanisms are numbered hash + 1, their general form + 2.
    const std::map<CK_MECHANISM_TYPE, const char*> kHashes = {
        {CKM_MD5, "MD5"}, {CKM_SHA_1, "SHA1"}, {CKM_SHA256, "SHA256"},
        {CKM_SHA384, "SHA384"}, {CKM_SHA512, "SHA512"}};
    // The low four bits tell the two forms apart and clearing them gives the hash. For 0x222 the
    // low digit is 2, so it is the general form, and the rest is 0x220, which is CKM_SHA_1.
    const bool isGeneral = (type & 0xF) == 2;
    const auto hash = kHashes.find(type & ~CK_MECHANISM_TYPE{0xF});
    ASSERT_NE(hash, kHashes.end()) << std::hex << type;
    // Shorter than the shortest full MAC here, the 16 bytes of MD5, so that every general form
    // really has to truncate.
    const CK_ULONG general = 10;
    // The general form takes the wanted MAC length as its parameter; the plain form takes none.
    // The cast is needed only because the mechanism's parameter pointer is not const.
    CK_MECHANISM m{type, isGeneral ? const_cast<CK_ULONG*>(&general) : nullptr,
                   isGeneral ? sizeof general : 0};
    ASSERT_EQ(C_SignInit(h_, &m, kSecret), CKR_OK) << std::hex << type;
    Bytes out(64);
    CK_ULONG len = out.size();
    ASSERT_EQ(C_Sign(h_, B(data), data.size(), out.data(), &len), CKR_OK) << std::hex << type;
    // Cutting the buffer to the reported length makes the comparison below check the length as
    // well as the bytes.
    out.resize(len);
    Bytes want = kvtest::EvpHmac(hash->second, key_, data);
    // A general MAC is the leading part of the full one: for SHA-1, the first 10 of its 20 bytes.
    if (isGeneral) want.resize(general);
    EXPECT_EQ(out, want) << std::hex << type;
  }
  // Without this count the loop would also pass if the list offered no HMAC at all.
  EXPECT_EQ(macs, 10) << "MD5, SHA-1, SHA-256, SHA-384 and SHA-512, each also general";
  for (CK_MECHANISM_TYPE md2 : {CKM_MD2, CKM_MD2_HMAC, CKM_MD2_HMAC_GENERAL, CKM_MD2_RSA_PKCS}) {
    EXPECT_EQ(std::count(list.begin(), list.end(), md2), 0) << std::hex << md2;
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(C_GetMechanismInfo(slot_, md2, &info), CKR_MECHANISM_INVALID) << std::hex << md2;
  }
}

// Follows one digest through query, short buffer and success, then shows which calls end a digest
// early. An init that succeeds straight after an error is the proof that the error left nothing
// active.
TEST_F(P11MechOnToken, DigestStateAndEndRules) {
  const Bytes abc = FromText("abc");
  ASSERT_EQ(DigestInit(CKM_SHA256), CKR_OK);
  EXPECT_EQ(Session()->au1CtxActive[P11_CTX_DIGEST], 1);
  EXPECT_EQ(DigestInit(CKM_SHA256), CKR_OPERATION_ACTIVE);
  CK_ULONG len = 0;
  // A null output pointer asks only for the length. The digest stays active and the data is not
  // counted, or the result for the same data below would differ.
  ASSERT_EQ(C_Digest(h_, B(abc), 3, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 32u);
  Bytes out(32);
  len = 31;
  // A short buffer is not fatal either: the same call with 32 bytes succeeds next, without a new
  // init.
  EXPECT_EQ(C_Digest(h_, B(abc), 3, out.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 32u) << "the length the digest needs";
  len = 32;
  ASSERT_EQ(C_Digest(h_, B(abc), 3, out.data(), &len), CKR_OK);
  EXPECT_EQ(Hex(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(C_Digest(h_, B(abc), 3, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(Session()->au1CtxActive[P11_CTX_DIGEST], 0);

  // Updates and a final; a one-shot after an update; an empty part ends it.
  ASSERT_EQ(DigestInit(0x10005), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(h_, B(abc), 1), CKR_OK);
  EXPECT_EQ(C_Digest(h_, B(abc), 3, out.data(), &len), CKR_OPERATION_ACTIVE);
  ASSERT_EQ(DigestInit(CKM_SHA_1), CKR_OK) << "the failed one-shot ended the digest";
  // An empty part is an error for a digest and ends it, unlike C_SignUpdate, which accepts a
  // length of 0.
  EXPECT_EQ(C_DigestUpdate(h_, B(abc), 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_DigestFinal(h_, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

  ASSERT_EQ(DigestInit(0x10005), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(h_, B(abc), 1), CKR_OK);
  // The split into 1 and 2 bytes has to give the digest of the whole "abc"; the pointer moves on
  // by the byte already consumed.
  ASSERT_EQ(C_DigestUpdate(h_, B(abc) + 1, 2), CKR_OK);
  len = 32;
  ASSERT_EQ(C_DigestFinal(h_, out.data(), &len), CKR_OK);
  EXPECT_EQ(Hex(out), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  EXPECT_EQ(DigestInit(CKM_MD2), CKR_MECHANISM_INVALID);
  EXPECT_EQ(DigestInit(0x12345), CKR_MECHANISM_INVALID);
}

TEST_F(P11MechOnToken, DigestKey) {
  // A secret key's value digests as an update would.
  ASSERT_EQ(DigestInit(CKM_SHA_1), CKR_OK);
  ASSERT_EQ(C_DigestKey(h_, kSecret), CKR_OK);
  Bytes out(20);
  CK_ULONG len = 20;
  ASSERT_EQ(C_DigestFinal(h_, out.data(), &len), CKR_OK);
  // No data was added besides the key, so the result has to be the plain SHA-1 of the key's bytes.
  EXPECT_EQ(out, kvtest::EvpDigest("SHA1", key_));
  // A public key is indigestible and ends the digest; so does a zero handle.
  ASSERT_EQ(DigestInit(CKM_SHA_1), CKR_OK);
  EXPECT_EQ(C_DigestKey(h_, kPublic), CKR_KEY_INDIGESTIBLE);
  EXPECT_EQ(C_DigestFinal(h_, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(DigestInit(CKM_SHA_1), CKR_OK);
  EXPECT_EQ(C_DigestKey(h_, 0), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(C_DigestFinal(h_, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  // The key is a good one this time, so the missing digest is what decides. It also shows that the
  // zero handle above ended the last digest.
  EXPECT_EQ(C_DigestKey(h_, kSecret), CKR_OPERATION_NOT_INITIALIZED);
  // The key is judged before the digest's state.
  EXPECT_EQ(C_DigestKey(h_, kPublic), CKR_KEY_INDIGESTIBLE);
  // No digest is active here either, yet the unknown handle is reported, so the lookup of the key
  // comes before the state.
  EXPECT_EQ(C_DigestKey(h_, 0x80000077), CKR_KEY_HANDLE_INVALID);
}

// A private key on the token is reached through the object manager: outside
// a user state the init answers CKR_USER_NOT_LOGGED_IN, not a token error.
TEST_F(P11MechOnToken, PrivateTokenKeyOnlyForTheUser) {
  // Kept in a non-const string because C_Login takes a pointer to writable characters.
  std::string pin = kUser;
  ASSERT_EQ(C_Login(h_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()), CKR_OK);
  const Bytes value = kvtest::Pattern(20, 7);
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_GENERIC_SECRET;
  CK_BBOOL yes = CK_TRUE;
  // CKA_TOKEN with CKA_PRIVATE puts the key on the token and ties its use to the user's login,
  // unlike the session keys of the other tests.
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},     {CKA_KEY_TYPE, &type, sizeof type},
                         {CKA_TOKEN, &yes, 1},              {CKA_PRIVATE, &yes, 1},
                         {CKA_SIGN, &yes, 1},               {CKA_VALUE, B(value), value.size()}};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(C_CreateObject(h_, tmpl, 6, &key), CKR_OK);
  // The signature made while logged in is the control: it proves that the key works, so the
  // refusals after the logout can only come from the login state.
  ASSERT_EQ(SignInit(CKM_SHA_1_HMAC, key), CKR_OK);
  const Bytes data = kvtest::Pattern(33, 2);
  Bytes out(20);
  CK_ULONG len = out.size();
  ASSERT_EQ(C_Sign(h_, B(data), data.size(), out.data(), &len), CKR_OK);
  EXPECT_EQ(out, kvtest::EvpHmac("SHA1", value, data));

  ASSERT_EQ(C_Logout(h_), CKR_OK);
  EXPECT_EQ(SignInit(CKM_SHA_1_HMAC, key), CKR_USER_NOT_LOGGED_IN);
  // A refused init must not leave the session marked as signing, or later inits would find it
  // busy.
  EXPECT_EQ(Session()->au1CtxActive[P11_CTX_SIGN], 0);
  ASSERT_EQ(DigestInit(CKM_SHA_1), CKR_OK);
  // The digest was started without any key, so only this call meets the missing login, and its
  // failure ends the digest.
  EXPECT_EQ(C_DigestKey(h_, key), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Session()->au1CtxActive[P11_CTX_DIGEST], 0);

  // A token object outlives the session and a private one can be destroyed only by the user, so
  // the test logs in again to remove it.
  ASSERT_EQ(C_Login(h_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()), CKR_OK);
  EXPECT_EQ(C_DestroyObject(h_, key), CKR_OK);
}

TEST_F(P11MechOnToken, HmacSignVerifyAndEndRules) {
  const Bytes data = kvtest::Pattern(100, 2);
  const Bytes mac = kvtest::EvpHmac("SHA1", key_, data);
  ASSERT_EQ(SignInit(), CKR_OK);
  ASSERT_EQ(C_SignUpdate(h_, B(data), 0), CKR_OK);  // changes nothing: a one-shot still works
  Bytes out(20);
  CK_ULONG len = 0;
  ASSERT_EQ(C_Sign(h_, B(data), data.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 20u);
  len = 19;
  // 19 is one byte less than a SHA-1 MAC. As with digests, the signature survives the query and
  // the short buffer, and the full call then succeeds.
  EXPECT_EQ(C_Sign(h_, B(data), data.size(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
  len = 20;
  ASSERT_EQ(C_Sign(h_, B(data), data.size(), out.data(), &len), CKR_OK);
  EXPECT_EQ(out, mac);
  EXPECT_EQ(Session()->au1CtxActive[P11_CTX_SIGN], 0);

  ASSERT_EQ(SignInit(), CKR_OK);
  ASSERT_EQ(C_SignUpdate(h_, B(data), 40), CKR_OK);
  // A one-shot cannot follow an update, even though the buffer is large enough; the init that
  // follows shows that the signature is gone.
  EXPECT_EQ(C_Sign(h_, B(data), data.size(), out.data(), &len), CKR_OPERATION_ACTIVE);
  ASSERT_EQ(SignInit(), CKR_OK) << "the failed one-shot ended the signature";
  ASSERT_EQ(C_SignUpdate(h_, B(data), 40), CKR_OK);
  ASSERT_EQ(C_SignUpdate(h_, B(data) + 40, 60), CKR_OK);
  len = 0;
  ASSERT_EQ(C_SignFinal(h_, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 20u);
  // Relies on the length query above having set len to 20.
  ASSERT_EQ(C_SignFinal(h_, out.data(), &len), CKR_OK);
  EXPECT_EQ(out, mac);

  // Verify always ends, whatever the result. A second init answers at once
  // (only C_SignInit waits).
  ASSERT_EQ(VerifyInit(), CKR_OK);
  EXPECT_EQ(VerifyInit(), CKR_OPERATION_ACTIVE);
  Bytes wrong = mac;
  // One flipped bit keeps the length at 20, so the answer has to come from comparing the MAC and
  // not from the length check.
  wrong[5] ^= 1;
  EXPECT_EQ(C_Verify(h_, B(data), data.size(), B(wrong), wrong.size()), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(C_Verify(h_, B(data), data.size(), B(mac), mac.size()), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(VerifyInit(), CKR_OK);
  // The bytes given are correct but one is missing, which is reported as a wrong length and not as
  // a wrong signature.
  EXPECT_EQ(C_Verify(h_, B(data), data.size(), B(mac), 19), CKR_SIGNATURE_LEN_RANGE);
  ASSERT_EQ(VerifyInit(), CKR_OK);
  ASSERT_EQ(C_VerifyUpdate(h_, B(data), 50), CKR_OK);
  ASSERT_EQ(C_VerifyUpdate(h_, B(data) + 50, 50), CKR_OK);
  EXPECT_EQ(C_VerifyFinal(h_, B(mac), mac.size()), CKR_OK);
  EXPECT_EQ(C_VerifyFinal(h_, B(mac), mac.size()), CKR_OPERATION_NOT_INITIALIZED);

  EXPECT_EQ(SignInit(CKM_MD2_HMAC), CKR_MECHANISM_INVALID);
  EXPECT_EQ(SignInit(CKM_SHA_1_HMAC, kPublic), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// Each export's checks in their order: the first failing argument decides.
TEST_F(P11MechOnToken, ChecksInOrder) {
  // A known mechanism that is only a digest. Handing it to the encryption inits shows that the
  // key's handle and usage are judged before whether the mechanism can encrypt.
  CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
  CK_BYTE buf[64] = {};
  // The calls capture this and the other locals by reference, so a length written by one call is
  // seen by the later ones.
  CK_ULONG len = sizeof buf;
  CK_OBJECT_HANDLE out = 0;
  CK_ATTRIBUTE attr{CKA_CLASS, nullptr, 0};
  struct Case {
    const char* what;
    std::function<CK_RV()> call;
    CK_RV rv;
  };
  // In the names, h0 is a zero session, len0 a zero length and idle a function with no operation
  // started. Many calls hold two or more bad arguments, and the expected code shows which is
  // judged first: with a zero session and a null mechanism, C_EncryptInit reports the session but
  // C_DigestInit the argument. The idle cases count on no earlier case having started an
  // operation, so an init that succeeds must not be added before them.
  const std::vector<Case> cases = {
      {"EncryptInit h0", [&] { return C_EncryptInit(0, nullptr, 0); }, CKR_SESSION_HANDLE_INVALID},
      {"EncryptInit mech", [&] { return C_EncryptInit(h_, nullptr, 0); }, CKR_ARGUMENTS_BAD},
      {"EncryptInit key", [&] { return C_EncryptInit(h_, &sha1, 0); }, CKR_KEY_HANDLE_INVALID},
      {"EncryptInit usage", [&] { return C_EncryptInit(h_, &sha1, kSecret); }, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"EncryptInit unknown", [&] { CK_MECHANISM m{0x12345, nullptr, 0}; return C_EncryptInit(h_, &m, kSecret); }, CKR_MECHANISM_INVALID},
      {"DecryptInit h0", [&] { return C_DecryptInit(0, &sha1, 1); }, CKR_SESSION_HANDLE_INVALID},
      {"DecryptInit mech", [&] { return C_DecryptInit(h_, nullptr, 1); }, CKR_ARGUMENTS_BAD},
      {"DecryptInit key", [&] { return C_DecryptInit(h_, &sha1, 0); }, CKR_KEY_HANDLE_INVALID},
      {"DigestInit mech", [&] { return C_DigestInit(0, nullptr); }, CKR_ARGUMENTS_BAD},
      {"DigestInit h0", [&] { return C_DigestInit(0, &sha1); }, CKR_SESSION_HANDLE_INVALID},
      {"SignInit h0", [&] { return C_SignInit(0, nullptr, 0); }, CKR_SESSION_HANDLE_INVALID},
      {"SignRecoverInit key", [&] { return C_SignRecoverInit(h_, &sha1, 0); }, CKR_KEY_HANDLE_INVALID},
      {"VerifyRecoverInit mech", [&] { return C_VerifyRecoverInit(h_, nullptr, 0); }, CKR_ARGUMENTS_BAD},
      {"Encrypt h0", [&] { return C_Encrypt(0, nullptr, 0, nullptr, nullptr); }, CKR_SESSION_HANDLE_INVALID},
      {"Encrypt len0", [&] { return C_Encrypt(h_, buf, 0, buf, &len); }, CKR_ARGUMENTS_BAD},
      {"Encrypt idle", [&] { return C_Encrypt(h_, buf, 1, buf, &len); }, CKR_OPERATION_NOT_INITIALIZED},
      {"EncryptUpdate h0", [&] { return C_EncryptUpdate(0, nullptr, 0, nullptr, nullptr); }, CKR_SESSION_HANDLE_INVALID},
      {"EncryptFinal len", [&] { return C_EncryptFinal(h_, buf, nullptr); }, CKR_ARGUMENTS_BAD},
      {"Decrypt args before h0", [&] { return C_Decrypt(0, nullptr, 1, buf, &len); }, CKR_ARGUMENTS_BAD},
      {"Decrypt h0", [&] { return C_Decrypt(0, buf, 1, buf, &len); }, CKR_SESSION_HANDLE_INVALID},
      {"DecryptUpdate args before h0", [&] { return C_DecryptUpdate(0, nullptr, 1, buf, &len); }, CKR_ARGUMENTS_BAD},
      {"DecryptUpdate h0", [&] { return C_DecryptUpdate(0, buf, 1, buf, &len); }, CKR_SESSION_HANDLE_INVALID},
      {"DecryptUpdate len0", [&] { return C_DecryptUpdate(h_, buf, 0, buf, &len); }, CKR_ARGUMENTS_BAD},
      {"DecryptFinal len before h0", [&] { return C_DecryptFinal(0, buf, nullptr); }, CKR_ARGUMENTS_BAD},
      {"DecryptFinal h0", [&] { return C_DecryptFinal(0, buf, &len); }, CKR_SESSION_HANDLE_INVALID},
      {"Digest len0 idle", [&] { return C_Digest(h_, buf, 0, buf, &len); }, CKR_OPERATION_NOT_INITIALIZED},
      {"Digest null data", [&] { return C_Digest(h_, nullptr, 1, buf, &len); }, CKR_ARGUMENTS_BAD},
      {"Digest h0", [&] { return C_Digest(0, buf, 1, buf, &len); }, CKR_SESSION_HANDLE_INVALID},
      {"DigestUpdate null", [&] { return C_DigestUpdate(h_, nullptr, 1); }, CKR_ARGUMENTS_BAD},
      {"DigestFinal len", [&] { return C_DigestFinal(0, buf, nullptr); }, CKR_ARGUMENTS_BAD},
      {"Sign args before h0", [&] { return C_Sign(0, nullptr, 1, buf, &len); }, CKR_ARGUMENTS_BAD},
      {"Sign h0", [&] { return C_Sign(0, buf, 1, buf, &len); }, CKR_SESSION_HANDLE_INVALID},
      {"SignUpdate h0", [&] { return C_SignUpdate(0, nullptr, 0); }, CKR_SESSION_HANDLE_INVALID},
      {"SignUpdate null", [&] { return C_SignUpdate(h_, nullptr, 0); }, CKR_ARGUMENTS_BAD},
      {"SignUpdate empty", [&] { return C_SignUpdate(h_, buf, 0); }, CKR_OK},
      {"SignFinal len", [&] { return C_SignFinal(h_, buf, nullptr); }, CKR_ARGUMENTS_BAD},
      {"SignRecover len0", [&] { return C_SignRecover(h_, buf, 0, buf, &len); }, CKR_ARGUMENTS_BAD},
      {"Verify sig len0", [&] { return C_Verify(0, buf, 1, buf, 0); }, CKR_ARGUMENTS_BAD},
      {"Verify h0", [&] { return C_Verify(0, buf, 1, buf, 1); }, CKR_SESSION_HANDLE_INVALID},
      {"VerifyUpdate len0", [&] { return C_VerifyUpdate(h_, buf, 0); }, CKR_ARGUMENTS_BAD},
      {"VerifyFinal sig", [&] { return C_VerifyFinal(h_, nullptr, 0); }, CKR_ARGUMENTS_BAD},
      {"VerifyFinal idle", [&] { return C_VerifyFinal(h_, buf, 0); }, CKR_OPERATION_NOT_INITIALIZED},
      {"VerifyRecover sig len0", [&] { return C_VerifyRecover(h_, buf, 0, buf, &len); }, CKR_ARGUMENTS_BAD},
      {"DigestKey key0", [&] { return C_DigestKey(0, 0); }, CKR_KEY_HANDLE_INVALID},
      {"GenerateKey args", [&] { return C_GenerateKey(h_, &sha1, &attr, 0, &out); }, CKR_ARGUMENTS_BAD},
      {"GenerateKey mech", [&] { return C_GenerateKey(h_, &sha1, &attr, 1, nullptr); }, CKR_ARGUMENTS_BAD},
      {"GenerateKeyPair args", [&] { return C_GenerateKeyPair(h_, &sha1, &attr, 1, &attr, 0, &out, &out); }, CKR_ARGUMENTS_BAD},
      {"WrapKey mech", [&] { return C_WrapKey(0, nullptr, 0, 0, buf, nullptr); }, CKR_MECHANISM_INVALID},
      {"WrapKey len", [&] { return C_WrapKey(0, &sha1, 0, 0, buf, nullptr); }, CKR_ARGUMENTS_BAD},
      {"UnwrapKey mech", [&] { return C_UnwrapKey(0, nullptr, 0, buf, 1, nullptr, 1, nullptr); }, CKR_MECHANISM_INVALID},
      {"UnwrapKey invalid", [&] { CK_MECHANISM m{0x12345, nullptr, 0}; return C_UnwrapKey(h_, &m, 0, buf, 1, nullptr, 1, nullptr); }, CKR_MECHANISM_INVALID},
      {"UnwrapKey template", [&] { return C_UnwrapKey(h_, &sha1, 0, buf, 1, nullptr, 1, &out); }, CKR_ARGUMENTS_BAD},
      {"DeriveKey h0 first", [&] { return C_DeriveKey(0, nullptr, 0, nullptr, 0, nullptr); }, CKR_SESSION_HANDLE_INVALID},
      {"DeriveKey mech", [&] { return C_DeriveKey(h_, nullptr, 0, nullptr, 0, nullptr); }, CKR_MECHANISM_INVALID},
      {"DeriveKey template", [&] { CK_MECHANISM m{CKM_SSL3_MASTER_KEY_DERIVE, nullptr, 0}; return C_DeriveKey(h_, &m, 1, nullptr, 1, &out); }, CKR_ARGUMENTS_BAD},
      {"DeriveKey", [&] { CK_MECHANISM m{CKM_SSL3_MASTER_KEY_DERIVE, nullptr, 0}; return C_DeriveKey(h_, &m, 1, &attr, 1, &out); }, CKR_FUNCTION_NOT_SUPPORTED},
      {"GenerateRandom h0", [&] { return C_GenerateRandom(0, nullptr, 1); }, CKR_SESSION_HANDLE_INVALID},
      {"GenerateRandom null", [&] { return C_GenerateRandom(h_, nullptr, 1); }, CKR_ARGUMENTS_BAD},
  };
  // The calls run only here, in table order. EXPECT lets the rest run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.rv) << c.what;
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  // Keeps the fixture's record in step with the C_Finalize made here.
  initialised_ = false;
  // Not initialised: first for most, after the argument checks for some.
  EXPECT_EQ(C_Digest(h_, nullptr, 0, nullptr, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // A zero session is found before the library's state is looked at; the next call, with the
  // nonzero handle, gets that far.
  EXPECT_EQ(C_EncryptUpdate(0, buf, 1, buf, &len), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_EncryptUpdate(h_, buf, 1, buf, &len), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_DigestKey(h_, 0), CKR_KEY_HANDLE_INVALID);
  // Any nonzero key handle passes the first check, so the library's state decides and the key is
  // not looked up.
  EXPECT_EQ(C_DigestKey(h_, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_GenerateRandom(h_, buf, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// A null argument costs the caller the running operation, unlike a short buffer. Both halves show
// it by a correct final call that finds nothing to finish.
TEST_F(P11MechOnToken, AFailedCheckBeforeTheLockEndsTheOperation) {
  ASSERT_EQ(DigestInit(CKM_SHA_1), CKR_OK);
  CK_BYTE buf[20];
  CK_ULONG len = sizeof buf;
  EXPECT_EQ(C_Digest(h_, nullptr, 1, buf, &len), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(Session()->au1CtxActive[P11_CTX_DIGEST], 0);
  EXPECT_EQ(C_DigestFinal(h_, buf, &len), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(SignInit(), CKR_OK);
  EXPECT_EQ(C_SignFinal(h_, buf, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SignFinal(h_, buf, &len), CKR_OPERATION_NOT_INITIALIZED);
}

// A C_SignInit on a session whose signature is active, from another thread
// while no call runs, answers CKR_OPERATION_ACTIVE at once without a pause,
// and the running signature is left as it was.
TEST_F(P11MechOnToken, SignInitBehindAnActiveSignatureAnswersAtOnce) {
  const Bytes data = kvtest::Pattern(10, 3);
  ASSERT_EQ(SignInit(), CKR_OK);
  ASSERT_EQ(C_SignUpdate(h_, B(data), data.size()), CKR_OK);
  SignInitPauses pauses;
  // Starts as a code that the test does not expect, so a thread that never stored its result would
  // fail the check.
  CK_RV second = CKR_GENERAL_ERROR;
  std::thread other([&] {
    // Called inside the new thread, just before the init whose pauses are to be counted.
    pauses.Watch();
    // Uses another hash than the running SHA-1 signature, so an init that wrongly replaced it
    // would show in the final MAC.
    second = SignInit(CKM_MD5_HMAC);
  });
  // Joining first makes it safe to read second and the pause count, and keeps the two threads'
  // calls from overlapping.
  other.join();
  EXPECT_EQ(second, CKR_OPERATION_ACTIVE);
  EXPECT_EQ(pauses.Taken(), 0);
  EXPECT_EQ(SignInit(CKM_MD5_HMAC), CKR_OPERATION_ACTIVE) << "the same thread alike";
  Bytes out(20);
  CK_ULONG len = out.size();
  ASSERT_EQ(C_SignFinal(h_, out.data(), &len), CKR_OK);
  EXPECT_EQ(out, kvtest::EvpHmac("SHA1", key_, data));
  // Once it is finished, the next init takes the bank.
  ASSERT_EQ(SignInit(CKM_MD5_HMAC), CKR_OK);
  // Set back to the full 20 bytes before the call; the MD5 MAC then fills only 16, so just len
  // bytes are compared.
  len = out.size();
  ASSERT_EQ(C_Sign(h_, B(data), data.size(), out.data(), &len), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), kvtest::EvpHmac("MD5", key_, data));
}

TEST_F(P11MechOnToken, RandomComesFromTheToken) {
  Bytes a(3000), b(3000);
  ASSERT_EQ(C_GenerateRandom(h_, a.data(), a.size()), CKR_OK);
  const u32 first = Commands(kInsGetChallenge);
  // Only a lower bound, so the test does not depend on how many commands 3000 bytes are split
  // into.
  EXPECT_GE(first, 1u);
  ASSERT_EQ(C_GenerateRandom(h_, b.data(), b.size()), CKR_OK);
  // The second request has to send commands of its own; bytes kept from the first would leave the
  // count unchanged.
  EXPECT_GT(Commands(kInsGetChallenge), first);
  EXPECT_NE(a, b);
  // The comparison with b alone would pass if a had been left as zeros and only b filled.
  EXPECT_NE(a, Bytes(3000, 0));
}

}  // namespace
