// The mechanism tables as the lists report them, the vendor rows written from
// the vendor numbers, the family selection, and the context state machine
// with its default chaining values.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "P11Mech.h"
#include "P11MechTestKeys.h"

namespace {

// The 42 standard types in the order the list reports them (no MD2: the
// library has no MD2 hash, so none of its mechanisms is offered).
const std::vector<CK_MECHANISM_TYPE> kStdOrder = {
    0x0,   0x350, 0x120, 0x131, 0x130, 0x1,   0x3,   0x5,   0x6,   0x40,  0x41,  0x42,
    0x121, 0x122, 0x125, 0x132, 0x133, 0x136, 0x220, 0x221, 0x222, 0x250, 0x251, 0x252,
    0x260, 0x261, 0x262, 0x270, 0x271, 0x272, 0x210, 0x211, 0x212, 0x370, 0x371, 0x372,
    0x380, 0x381, 0x1080, 0x1081, 0x1082, 0x1085};
// The position matters as well as the content: kVendorInfo is matched against this list index by
// index, and the zero-row test erases index 2, which is 0x80000002.
const std::vector<CK_MECHANISM_TYPE> kVendorOrder = {
    0x80000000, 0x80000001, 0x80000002, 0x8FFFFFFF, 0x80000003, 0x80000010, 0x80000011, 0x80000012,
    0x80000013, 0x10005,    0x10009,    0x10004,    0x10002,    0x10001,    0x10003};

TEST(P11MechTable, StandardRowsInListOrderWithCountAndHwFlag) {
  ASSERT_EQ(P11MechTable.count, 42u);
  ASSERT_EQ(kStdOrder.size(), 42u);
  for (size_t i = 0; i < kStdOrder.size(); ++i) {
    EXPECT_EQ(P11MechTable.rows[i].type, kStdOrder[i]) << i;
    EXPECT_TRUE(P11MechTable.rows[i].flags & CKF_HW) << i;
  }
}

// Every reported row: type, key sizes and flags, as clients read them.
struct InfoRow {
  CK_MECHANISM_TYPE type;
  // The flags are the PKCS#11 CKF_ bits added together. For example, 0x60301 is CKF_HW (0x1),
  // encrypt (0x100), decrypt (0x200), wrap (0x20000) and unwrap (0x40000), while 0x2801 is CKF_HW,
  // sign (0x800) and verify (0x2000).
  CK_ULONG min, max, flags;
};
// The rows must stay in the order of kStdOrder, since the test compares both at the same index
// before it looks the type up.
const InfoRow kStdInfo[] = {
    {0x0, 1024, 4096, 0x10001}, {0x350, 0, 256, 0x8001},    {0x120, 0, 0, 0x8001},
    {0x131, 0, 0, 0x8001},      {0x130, 0, 0, 0x8001},      {0x1, 1024, 4096, 0x67B01},
    {0x3, 1024, 4096, 0x67B01}, {0x5, 1024, 4096, 0x2801},
    {0x6, 1024, 4096, 0x2801},  {0x40, 1024, 4096, 0x2801}, {0x41, 1024, 4096, 0x2801},
    {0x42, 1024, 4096, 0x2801}, {0x121, 0, 0, 0x60301},     {0x122, 0, 0, 0x60301},
    {0x125, 0, 0, 0x60301},     {0x132, 0, 0, 0x60301},     {0x133, 0, 0, 0x60301},
    {0x136, 0, 0, 0x60301},     {0x220, 0, 0, 0x401},       {0x221, 0, 0, 0x2801},
    {0x222, 0, 0, 0x2801},      {0x250, 0, 0, 0x401},       {0x251, 0, 0, 0x2801},
    {0x252, 0, 0, 0x2801},      {0x260, 0, 0, 0x401},       {0x261, 0, 0, 0x2801},
    {0x262, 0, 0, 0x2801},      {0x270, 0, 0, 0x401},       {0x271, 0, 0, 0x2801},
    {0x272, 0, 0, 0x2801},      {0x210, 0, 0, 0x401},       {0x211, 0, 0, 0x2801},
    {0x212, 0, 0, 0x2801},      {0x370, 48, 48, 0x8001},    {0x371, 48, 48, 0x80001},
    {0x372, 48, 48, 0x80001},   {0x380, 384, 384, 0x2801},  {0x381, 384, 384, 0x2801},
    {0x1080, 0, 0, 0x8001},     {0x1081, 0, 0, 0x60301},    {0x1082, 0, 0, 0x60301},
    {0x1085, 0, 0, 0x60301}};
const InfoRow kVendorInfo[] = {
    {0x80000000, 0, 0, 0x8001},     {0x80000001, 16, 16, 0x60301},  {0x80000002, 16, 16, 0x60301},
    {0x8FFFFFFF, 16, 16, 0x60301},  {0x80000003, 16, 16, 0x60301},  {0x80000010, 32, 32, 0x8001},
    {0x80000011, 32, 32, 0x60301},  {0x80000012, 32, 32, 0x60301},  {0x80000013, 32, 32, 0x60301},
    {0x10005, 0, 0, 0x401},         {0x10009, 0, 0, 0x10001},       {0x10004, 256, 256, 0x2801},
    {0x10002, 256, 256, 0x2801},    {0x10001, 256, 256, 0x60301},   {0x10003, 256, 256, 0x60301}};

TEST(P11MechTable, EveryRowsSizesAndFlags) {
  // The loops below use the literal bounds 42 and 15, so these checks stop the build if a row is
  // added or removed without adjusting them.
  static_assert(sizeof kStdInfo / sizeof kStdInfo[0] == 42, "standard rows");
  static_assert(sizeof kVendorInfo / sizeof kVendorInfo[0] == 15, "vendor rows");
  for (size_t i = 0; i < 42; ++i) {
    const InfoRow& want = kStdInfo[i];
    EXPECT_EQ(kStdOrder[i], want.type) << i;
    CK_MECHANISM_INFO info{};
    // The lookup goes by type, not by row number, so this covers the content of the rows
    // independently of their order in the table.
    ASSERT_EQ(P11MechTableInfo(want.type, &info), CKR_OK) << std::hex << want.type;
    EXPECT_EQ(info.ulMinKeySize, want.min) << std::hex << want.type;
    EXPECT_EQ(info.ulMaxKeySize, want.max) << std::hex << want.type;
    EXPECT_EQ(info.flags, want.flags) << std::hex << want.type;
  }
  for (size_t i = 0; i < 15; ++i) {
    const InfoRow& want = kVendorInfo[i];
    EXPECT_EQ(kVendorOrder[i], want.type) << i;
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(P11VendorMechInfo(want.type, &info), CKR_OK) << std::hex << want.type;
    EXPECT_EQ(info.ulMinKeySize, want.min) << std::hex << want.type;
    EXPECT_EQ(info.ulMaxKeySize, want.max) << std::hex << want.type;
    EXPECT_EQ(info.flags, want.flags) << std::hex << want.type;
  }
}

TEST(P11MechTable, VendorRowsFollowTheVendorNumbers) {
  // P11VendorMechList receives only a pointer and no length, so the caller must size the buffer
  // from the count. The ASSERT ends the test before the call if there are not exactly 15 rows.
  ASSERT_EQ(P11VendorMechCount(), 15u);
  // The filler is not a vendor number, so an entry the list call fails to write shows up as a
  // mismatch.
  std::vector<CK_MECHANISM_TYPE> list(15, 0xEEEE);
  P11VendorMechList(list.data());
  EXPECT_EQ(list, kVendorOrder);
  ASSERT_EQ(P11MechTableCount(), 42u);
  for (CK_ULONG row = 0; row < 42; ++row) EXPECT_EQ(P11MechTableType(row), kStdOrder[row]);

  CK_MECHANISM_INFO info{};
  ASSERT_EQ(P11VendorMechInfo(0x80000001, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 16u);
  EXPECT_EQ(info.ulMaxKeySize, 16u);
  EXPECT_EQ(info.flags, 0x60301u);
  ASSERT_EQ(P11VendorMechInfo(0x10004, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 256u);
  EXPECT_EQ(info.flags, 0x2801u);
  EXPECT_EQ(P11VendorMechInfo(0x12345, &info), CKR_MECHANISM_INVALID);
  // 0x222 is a standard type and 0x80000001 a vendor type. Each lookup searches its own table and
  // does not fall back to the other, which the last check of this test confirms in the opposite
  // direction.
  EXPECT_EQ(P11VendorMechInfo(0x222, &info), CKR_MECHANISM_INVALID);
  ASSERT_EQ(P11MechTableInfo(0x222, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 0u);
  EXPECT_EQ(info.flags, 0x2801u);
  EXPECT_EQ(P11MechTableInfo(0x80000001, &info), CKR_MECHANISM_INVALID);
}

// P11MechAllowed accepts a type found in either table and also has to cope with a null mechanism.
// The second half changes the global vendor numbers, so it must put them back before the test
// ends.
TEST(P11MechTable, AllowedIsEitherTableAndAZeroVendorRowIsAbsent) {
  for (CK_MECHANISM_TYPE t : kStdOrder) {
    CK_MECHANISM m{t, nullptr, 0};
    EXPECT_EQ(P11MechAllowed(&m), CKR_OK) << std::hex << t;
  }
  for (CK_MECHANISM_TYPE t : kVendorOrder) {
    CK_MECHANISM m{t, nullptr, 0};
    EXPECT_EQ(P11MechAllowed(&m), CKR_OK) << std::hex << t;
  }
  CK_MECHANISM other{0x12345, nullptr, 0};
  EXPECT_EQ(P11MechAllowed(&other), CKR_MECHANISM_INVALID);
  EXPECT_EQ(P11MechAllowed(nullptr), CKR_MECHANISM_INVALID);

  // A vendor number of 0 written at load leaves its row out of the list
  // without a hole, and 0 is no mechanism.
  const u64 saved = P11VendorNumbers[P11_VENDOR_INDEX(P11VW_CKM_VENDOR16_CBC)];
  P11VendorNumbers[P11_VENDOR_INDEX(P11VW_CKM_VENDOR16_CBC)] = 0;
  // The table is built from P11VendorNumbers, so it has to be rebuilt after the number changes.
  P11VendorMechTableInit();
  EXPECT_EQ(P11VendorMechCount(), 14u);
  std::vector<CK_MECHANISM_TYPE> list(14, 0);
  P11VendorMechList(list.data());
  std::vector<CK_MECHANISM_TYPE> expected = kVendorOrder;
  // Index 2 holds 0x80000002, the number just zeroed. The later entries must move up by one,
  // giving 14 entries with no gap.
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(list, expected);
  // Type 0 stays allowed through the standard table, where it is the first row.
  // P11VendorMechFind(0) must still return 0, or the blanked vendor row would match it.
  CK_MECHANISM zero{0, nullptr, 0};
  EXPECT_EQ(P11MechAllowed(&zero), CKR_OK);  // CKM_RSA_PKCS_KEY_PAIR_GEN is 0
  EXPECT_EQ(P11VendorMechFind(0), 0);
  EXPECT_EQ(P11VendorMechFind(0x80000002), 0);
  // The numbers and the table are shared by the whole process, and other tests expect 15 rows.
  // Only EXPECT checks stand between the change and this restore, so a failed check does not skip
  // it.
  P11VendorNumbers[P11_VENDOR_INDEX(P11VW_CKM_VENDOR16_CBC)] = saved;
  P11VendorMechTableInit();
  EXPECT_EQ(P11VendorMechFind(0x80000002), 1);
}

// Selection fills a table of function pointers, and the tests recognise the family by its init
// pointer. A null entry means the family does not offer that call: HMAC has no encrypt and no
// sign-recover, but it does have a verify final.
TEST(P11MechTable, FamilySelection) {
  P11MechOps ops{};
  ASSERT_EQ(P11GetMechOps(CKM_SHA_1_HMAC, &ops), CKR_OK);
  EXPECT_EQ(ops.init, &P11HmacInit);
  EXPECT_EQ(ops.encrypt, nullptr);
  EXPECT_NE(ops.verifyFinal, nullptr);
  EXPECT_EQ(ops.signRecover, nullptr);
  ASSERT_EQ(P11GetMechOps(CKM_SHA512_HMAC_GENERAL, &ops), CKR_OK);
  EXPECT_EQ(ops.init, &P11HmacInit);
  ASSERT_EQ(P11GetMechOps(CKM_SSL3_SHA1_MAC, &ops), CKR_OK);
  EXPECT_EQ(ops.init, &P11Ssl3MacInit);
  // Verification shares the update function of signing in this family.
  EXPECT_EQ(ops.verifyUpdate, &P11Ssl3MacSignUpdate);
  ASSERT_EQ(P11GetMechOps(CKM_SHA256_RSA_PKCS, &ops), CKR_OK);
  EXPECT_EQ(ops.init, &P11RsaInit);
  ASSERT_EQ(P11GetMechOps(0x10002, &ops), CKR_OK);
  EXPECT_EQ(ops.init, &P11Sm2Init);
  ASSERT_EQ(P11GetMechOps(CKM_AES_CBC_PAD, &ops), CKR_OK);
  EXPECT_EQ(ops.init, &P11SymmInit);
  EXPECT_EQ(P11GetMechOps(CKM_SHA256, &ops), CKR_MECHANISM_INVALID);
  // This type is in the standard table and so passes P11MechAllowed, yet it has no family. Being
  // listed does not imply that operations can be selected for it.
  EXPECT_EQ(P11GetMechOps(CKM_SSL3_MASTER_KEY_DERIVE, &ops), CKR_MECHANISM_INVALID);

  // P11MacDigestMech maps a MAC or hash-then-sign type to the digest it needs: 0x10004 gives
  // 0x10005, the vendor row whose only operation flag is digest. A bare digest such as CKM_SHA_1
  // is refused.
  CK_MECHANISM digest{};
  ASSERT_EQ(P11MacDigestMech(CKM_SSL3_MD5_MAC, nullptr, 0, &digest), CKR_OK);
  EXPECT_EQ(digest.mechanism, CKM_MD5);
  ASSERT_EQ(P11MacDigestMech(0x10004, nullptr, 0, &digest), CKR_OK);
  EXPECT_EQ(digest.mechanism, 0x10005u);
  EXPECT_EQ(P11MacDigestMech(CKM_SHA_1, nullptr, 0, &digest), CKR_MECHANISM_INVALID);
}

TEST(P11OpState, CheckStateTable) {
  P11CipherCtx ctx{};
  // The three results belong to the states the loop sets: idle is active 0, single is active 1
  // with updated 0, and multi has both at 1.
  struct Row {
    u32 call;
    CK_RV idle, single, multi;
  };
  // Only the one-shot call tells single from multi: it is allowed right after init, but once an
  // update has run it returns CKR_OPERATION_ACTIVE. Update and final are accepted in both active
  // states.
  const Row rows[] = {
      {P11_CALL_INIT, CKR_OK, CKR_OPERATION_ACTIVE, CKR_OPERATION_ACTIVE},
      {P11_CALL_ONESHOT, CKR_OPERATION_NOT_INITIALIZED, CKR_OK, CKR_OPERATION_ACTIVE},
      {P11_CALL_UPDATE, CKR_OPERATION_NOT_INITIALIZED, CKR_OK, CKR_OK},
      {P11_CALL_FINAL, CKR_OPERATION_NOT_INITIALIZED, CKR_OK, CKR_OK},
      {P11_CALL_RECOVER, CKR_OPERATION_NOT_INITIALIZED, CKR_OK, CKR_OK}};
  for (const Row& r : rows) {
    ctx.active = 0;
    ctx.updated = 0;
    EXPECT_EQ(P11OpCheckState(&ctx, r.call, P11_OP_ENCRYPT), r.idle) << r.call;
    ctx.active = 1;
    EXPECT_EQ(P11OpCheckState(&ctx, r.call, P11_OP_ENCRYPT), r.single) << r.call;
    ctx.updated = 1;
    EXPECT_EQ(P11OpCheckState(&ctx, r.call, P11_OP_ENCRYPT), r.multi) << r.call;
  }
  // The loop above left active and updated at 1, where an init call on a valid kind gives
  // CKR_OPERATION_ACTIVE. Getting CKR_MECHANISM_INVALID instead shows that the kind is judged
  // before the state.
  for (u32 kind : {0u, 3u, 4u, 7u, 12u, 14u})
    EXPECT_EQ(P11OpCheckState(&ctx, P11_CALL_INIT, kind), CKR_MECHANISM_INVALID) << kind;
}

TEST(P11OpState, CreateStoresDefaultChainingValuesAndFreeEnds) {
  // The buffer field says whether the context must hold a parameter buffer although the caller
  // gave none, and stored is the length it must record.
  struct Case {
    CK_MECHANISM_TYPE type;
    bool buffer;
    CK_ULONG stored;
  };
  // Plain CBC records its block size, 8 for DES and DES3 and 16 for AES. The padded types also get
  // a buffer but keep length 0, so a null check on pParam and a check on paramLen can give
  // different answers.
  const Case cases[] = {{CKM_DES_CBC, true, 8},      {CKM_DES3_CBC, true, 8},
                        {CKM_AES_CBC, true, 16},     {CKM_DES_CBC_PAD, true, 0},
                        {CKM_DES3_CBC_PAD, true, 0}, {CKM_AES_CBC_PAD, true, 0},
                        {CKM_DES3_ECB, false, 0},    {CKM_RSA_PKCS, false, 0}};
  for (const Case& c : cases) {
    // A new context per case keeps one mechanism's buffer and length from leaking into the next
    // check.
    P11CipherCtx ctx{};
    CK_MECHANISM m{c.type, nullptr, 0};
    ASSERT_EQ(P11OpCtxCreate(&ctx, 0x1234, &m, 0, P11_OP_ENCRYPT), CKR_OK);
    EXPECT_EQ(ctx.active, 1);
    EXPECT_EQ(ctx.updated, 0);
    EXPECT_EQ(ctx.key, 0x1234u);
    EXPECT_EQ(ctx.mech, c.type);
    EXPECT_EQ(ctx.pParam != nullptr, c.buffer) << std::hex << c.type;
    EXPECT_EQ(ctx.paramLen, c.stored) << std::hex << c.type;
    if (ctx.pParam) {
      // All 16 bytes are compared even where the recorded length is 8 or 0, so the default buffer
      // must be at least 16 zero bytes for each of these CBC types.
      const u8 zeros[16] = {};
      EXPECT_EQ(std::memcmp(ctx.pParam, zeros, 16), 0);
    }
    // Freeing must also clear the pointer and the mechanism, so that the context looks unused and
    // a later free or init does not meet a stale buffer.
    ASSERT_EQ(P11OpCtxFree(&ctx, P11_OP_ENCRYPT), CKR_OK);
    EXPECT_EQ(ctx.active, 0);
    EXPECT_EQ(ctx.pParam, nullptr);
    EXPECT_EQ(ctx.mech, 0u);
  }
  // A parameter is copied as given; a sign context keeps the caller's length.
  const u8 iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  P11SignCtx sign{};
  CK_MECHANISM withParam{CKM_DES3_CBC, const_cast<u8*>(iv), sizeof iv};
  ASSERT_EQ(P11OpCtxCreate(&sign, 7, &withParam, 1, P11_OP_SIGN), CKR_OK);
  ASSERT_NE(sign.pParam, nullptr);
  // The context must hold its own copy, because the caller's parameter need not outlive the init
  // call.
  EXPECT_NE(sign.pParam, iv);
  EXPECT_EQ(std::memcmp(sign.pParam, iv, 8), 0);
  EXPECT_EQ(sign.paramLen, 8u);
  EXPECT_EQ(P11OpCtxFree(&sign, P11_OP_SIGN), CKR_OK);
  EXPECT_EQ(sign.active, 0);
  // The context is idle again after the free, so this refusal is due to kind 7 and not to a
  // running operation. Free rejects an unknown kind in the same way.
  EXPECT_EQ(P11OpCtxCreate(&sign, 7, &withParam, 0, 7), CKR_MECHANISM_INVALID);
  EXPECT_EQ(P11OpCtxFree(&sign, 9), CKR_MECHANISM_INVALID);
}

}  // namespace
