// The common init body: usage attributes per kind (encrypt and decrypt
// included, wrapping exempt), the hash-then-sign preparation, banks that run
// side by side, and token key copies freed after each call.
#include <gtest/gtest.h>

#include <cstring>

#include "P11Mech.h"
#include "P11MechTestKeys.h"

namespace {

using p11test::Bool;
using p11test::Ulong;

// The slot has to be nonzero, because P11OpInit answers slot 0 with CKR_ARGUMENTS_BAD, as
// ArgumentsAndKinds checks.
constexpr CK_SLOT_ID kSlot = 1;
// The tests that need a key all put it under this one handle. Calling AddKey again for it changes
// the key's attributes in mid-test, so the later call has to win over the earlier one.
constexpr CK_OBJECT_HANDLE kKey = 0x80000003;

BlkP11SessionTag* Session() { return p11test::FakeSession(); }

// Each operation kind gets a context of its own, and the recover variants are separate from the
// plain sign context, so several operations can be active at once. GoogleTest builds a new fixture
// per test, so the contexts start zeroed, which is the idle state.
struct P11MechInit : ::testing::Test {
  P11CipherCtx enc{};
  P11CipherCtx dec{};
  P11SignCtx sign{};
  P11SignCtx signRecover{};
  P11SignCtx verifyRecover{};
  // Frees all five contexts, including those a test never started, so P11OpCtxFree has to accept
  // an idle context. The kind passed must match the context's type.
  void TearDown() override {
    P11OpCtxFree(&enc, P11_OP_ENCRYPT);
    P11OpCtxFree(&dec, P11_OP_DECRYPT);
    P11OpCtxFree(&sign, P11_OP_SIGN);
    P11OpCtxFree(&signRecover, P11_OP_SIGN);
    P11OpCtxFree(&verifyRecover, P11_OP_VERIFY);
    p11test::ClearKeys();
  }
  // Builds the mechanism on the stack for this one call. The const_cast is needed because the
  // parameter pointer in CK_MECHANISM is not const.
  CK_RV Init(void* ctx, u32 kind, CK_MECHANISM_TYPE type, u8 recover = 0,
             const void* param = nullptr, CK_ULONG paramLen = 0) {
    CK_MECHANISM m{type, const_cast<void*>(param), paramLen};
    return P11OpInit(kSlot, Session(), ctx, kKey, &m, recover, kind);
  }
};

TEST_F(P11MechInit, EncryptAndDecryptNeedTheirUsageAttributes) {
  const u8 iv8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const u8 iv16[16] = {9};
  // CKA_ENCRYPT is present but false and CKA_DECRYPT is missing altogether; both inits must be
  // refused, so a missing attribute counts as no permission. The true wrap attributes do not help
  // an ordinary init.
  p11test::AddKey(kKey, {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_DES3),
                         Bool(CKA_ENCRYPT, false), Bool(CKA_WRAP, true), Bool(CKA_UNWRAP, true)});
  EXPECT_EQ(Init(&enc, P11_OP_ENCRYPT, CKM_DES3_CBC_PAD, 0, iv8, 8), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(Init(&dec, P11_OP_DECRYPT, CKM_DES3_CBC_PAD, 0, iv8, 8), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(enc.active, 0);
  // Wrapping borrows the banks under its own attribute rules.
  CK_MECHANISM m{CKM_DES3_CBC_PAD, const_cast<u8*>(iv8), 8};
  EXPECT_EQ(P11OpInitForWrap(kSlot, Session(), &enc, kKey, &m, P11_OP_ENCRYPT), CKR_OK);
  EXPECT_EQ(P11OpInitForWrap(kSlot, Session(), &dec, kKey, &m, P11_OP_DECRYPT), CKR_OK);
  // The wrap inits left both banks active. Without these frees the next encrypt init would return
  // CKR_OPERATION_ACTIVE.
  P11OpCtxFree(&enc, P11_OP_ENCRYPT);
  P11OpCtxFree(&dec, P11_OP_DECRYPT);

  p11test::AddKey(kKey, {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_DES3),
                         Bool(CKA_ENCRYPT, true), Bool(CKA_DECRYPT, true)});
  ASSERT_EQ(Init(&enc, P11_OP_ENCRYPT, CKM_DES3_CBC_PAD, 0, iv8, 8), CKR_OK);
  EXPECT_EQ(enc.key, kKey);
  ASSERT_NE(enc.pParam, nullptr);
  EXPECT_EQ(enc.paramLen, 8u);
  EXPECT_EQ(std::memcmp(enc.pParam, iv8, 8), 0);
  // A second init leaves the first operation running.
  EXPECT_EQ(Init(&enc, P11_OP_ENCRYPT, CKM_DES3_ECB), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(enc.mech, CKM_DES3_CBC_PAD);
  // The handle now names an AES key while enc still holds its DES3 operation. The decrypt bank was
  // freed, so it can start independently, here with a 16-byte IV.
  p11test::AddKey(kKey, {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES),
                         Bool(CKA_ENCRYPT, true), Bool(CKA_DECRYPT, true)});
  EXPECT_EQ(Init(&dec, P11_OP_DECRYPT, CKM_AES_CBC, 0, iv16, 16), CKR_OK);
  EXPECT_EQ(dec.paramLen, 16u);
  // No family for a digest type in a cipher bank.
  P11OpCtxFree(&dec, P11_OP_DECRYPT);
  // The key still permits decryption, so the refusal comes from the mechanism type alone, and the
  // failed init must leave the bank idle.
  EXPECT_EQ(Init(&dec, P11_OP_DECRYPT, CKM_SHA256), CKR_MECHANISM_INVALID);
  EXPECT_EQ(dec.active, 0);
}

TEST_F(P11MechInit, SignAndVerifyUsageAndRecoverBanks) {
  // CKA_VERIFY_RECOVER does not admit the init by itself: with CKA_VERIFY false the call is
  // refused even though the recover flag is 1.
  p11test::AddKey(kKey, {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA),
                         Bool(CKA_VERIFY_RECOVER, true), Bool(CKA_VERIFY, false)});
  EXPECT_EQ(Init(&verifyRecover, P11_OP_VERIFY, CKM_RSA_PKCS, 1), CKR_KEY_FUNCTION_NOT_PERMITTED);
  p11test::AddKey(kKey, {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA),
                         Bool(CKA_SIGN, true), Bool(CKA_SIGN_RECOVER, true)});
  // A sign and a sign-recover run side by side in their own banks.
  ASSERT_EQ(Init(&sign, P11_OP_SIGN, CKM_SHA256_RSA_PKCS), CKR_OK);
  ASSERT_EQ(Init(&signRecover, P11_OP_SIGN, CKM_RSA_PKCS, 1), CKR_OK);
  EXPECT_EQ(sign.active, 1);
  EXPECT_EQ(signRecover.active, 1);
  EXPECT_EQ(signRecover.mech, CKM_RSA_PKCS);
}

TEST_F(P11MechInit, HashThenSignParameterAndKeyClass) {
  // The key carries no CKA_KEY_TYPE, so the successful init below shows that class and CKA_SIGN
  // are enough for that mechanism.
  p11test::AddKey(kKey, {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Bool(CKA_SIGN, true)});
  const u8 param[4] = {1, 2, 3, 4};
  EXPECT_EQ(Init(&sign, P11_OP_SIGN, CKM_SHA1_RSA_PKCS, 0, param, sizeof param),
            CKR_MECHANISM_PARAM_INVALID);
  // The same four bytes that CKM_SHA1_RSA_PKCS refused are accepted and stored for this vendor
  // type.
  ASSERT_EQ(Init(&sign, P11_OP_SIGN, 0x10004, 0, param, sizeof param), CKR_OK);
  EXPECT_EQ(sign.paramLen, 4u);
  P11OpCtxFree(&sign, P11_OP_SIGN);
  // The SM2 family's own init takes no parameter for CKM_SM2_SIGN.
  EXPECT_EQ(Init(&sign, P11_OP_SIGN, 0x10002, 0, param, sizeof param),
            CKR_MECHANISM_PARAM_INVALID);
  // The refusal came from the family's init, and even then the context must end up idle.
  EXPECT_EQ(sign.active, 0);
  // CKA_SIGN is true, so the usage check passes and it is the secret-key class that fails for an
  // RSA signature.
  p11test::AddKey(kKey, {Ulong(CKA_CLASS, CKO_SECRET_KEY), Bool(CKA_SIGN, true)});
  EXPECT_EQ(Init(&sign, P11_OP_SIGN, CKM_SHA512_RSA_PKCS), CKR_KEY_TYPE_INCONSISTENT);
  // The key is still the secret one, yet the answer is about the mechanism, not the key type.
  EXPECT_EQ(Init(&sign, P11_OP_SIGN, CKM_SHA256), CKR_MECHANISM_INVALID);
  EXPECT_EQ(sign.active, 0);
}

// The first three calls each break one argument and keep the others valid. No key is added in this
// test, so none of these refusals may depend on finding one.
TEST_F(P11MechInit, ArgumentsAndKinds) {
  CK_MECHANISM m{CKM_SHA_1, nullptr, 0};
  P11DigestCtx digest{};
  EXPECT_EQ(P11OpInit(0, Session(), &digest, 0, &m, 0, P11_OP_DIGEST), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(P11OpInit(kSlot, nullptr, &digest, 0, &m, 0, P11_OP_DIGEST), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(P11OpInit(kSlot, Session(), &digest, 0, nullptr, 0, P11_OP_DIGEST), CKR_ARGUMENTS_BAD);
  // An unknown kind is reported as CKR_MECHANISM_INVALID here, while the two narrower init
  // functions below answer a kind outside their group with CKR_FUNCTION_FAILED.
  EXPECT_EQ(P11OpInit(kSlot, Session(), &digest, 0, &m, 0, 7), CKR_MECHANISM_INVALID);
  EXPECT_EQ(P11OpInitWithKey(kSlot, Session(), &enc, kKey, &m, P11_OP_SIGN), CKR_FUNCTION_FAILED);
  EXPECT_EQ(P11OpInitSignVerify(kSlot, Session(), &sign, kKey, &m, 0, P11_OP_ENCRYPT),
            CKR_FUNCTION_FAILED);
}

}  // namespace
