// The exit translation of internal results and the wrong-PIN rule, checked
// against the table of CKR values written here.
#include <gtest/gtest.h>

#include "P11Frame.h"
#include "P11Session.h"

namespace {

struct Row {
  CK_RV internal;
  CK_RV expected;
};

const Row kRows[] = {
    {0x60606001, 0x00080000},  // user PIN still the initial one
    {0xE0600002, 0x2},        {0xE0600005, 0x150},      {0xE0600010, 0xE0},
    {0xE0601002, 0x3},        {0xE0601003, 0x2},        {0xE0602002, 0x150},
    {0xE0603000, 0x3},        {0xE0603007, 0x1},        {0xE060300D, 0x101},
    {0xE060300E, 0xC0},       {0xE060300F, 0xA4},       {0xE0603108, 0x31},
    {0xE0616982, 0x101},      {0xE0616983, 0xA4},       {0xE0616A84, 0x31},
    // No dialog shown: the call failed, nobody refused it.
    {0xE060300A, 0x6},
    // Codes of the device layer (status packets and frames, transfers, the
    // secure session) are device errors, at both ends of their ranges.
    {0xE0619000, 0x30},       {0xE0619002, 0x30},       {0xE0619010, 0x30},
    {0xE06190F0, 0x30},       {0xE0619FFB, 0x30},       {0xE0619FFF, 0x30},
    {0xE0601000, 0x30},       {0xE0601001, 0x30},       {0xE060100A, 0x30},
    {0xE060100E, 0x30},       {0xE0601FFF, 0x30},       {0xE0616FF2, 0x30},
    {0xE0616FFA, 0x30},       {0xE0616FFB, 0x30},       {0xE0616FFF, 0x30},
    {0xE061FFFE, 0x30},       {0xE061FFFF, 0x30},
    // A token answer that no token gives (a false size among them).
    {0xE0602001, 0x30},
    // Other codes of the layers below go to the vendor range, card status
    // words beside the device layer's codes among them.
    {0xE0603001, 0x80003001}, {0x60606002, 0x80006002}, {0xE06163C3, 0x800063C3},
    {0xE0600003, 0x80000003}, {0xE0616FF9, 0x80006FF9}, {0xE061FFFD, 0x8000FFFD},
    {0xE0618FFF, 0x80008FFF}, {0xE0602000, 0x80002000},
    // Standard values pass unchanged.
    {0x0, 0x0},               {0x150, 0x150},           {0xB3, 0xB3},
    {0xE0620001, 0xE0620001}, {0x80000001, 0x80000001},
};

TEST(P11MapResult, TableOfResults) {
  for (const Row& row : kRows)
    EXPECT_EQ(P11MapResult("C_Test", row.internal), row.expected) << std::hex << row.internal;
}

TEST(P11MapPinRetry, WrongPinIsRememberedInTheSession) {
  BlkP11SessionTag session{};
  EXPECT_EQ(P11MapPinRetry(&session, 0xE06163C4), CKR_PIN_INCORRECT);
  EXPECT_EQ(session.u8DeviceError, 0xE06163C4u);
  EXPECT_EQ(P11MapPinRetry(&session, 0xE060300F), 0xE060300Fu);
  EXPECT_EQ(P11MapPinRetry(&session, CKR_OK), CKR_OK);
  EXPECT_EQ(session.u8DeviceError, 0xE06163C4u) << "kept until the next wrong PIN";
  EXPECT_EQ(P11MapPinRetry(&session, 0xE06163D0), 0xE06163D0u) << "outside the wrong-PIN codes";
}

TEST(P11VendorNumbers, LoadTimeTypesOfTheVendorTable) {
  const u64 expected[P11_VENDOR_MECH_ROWS] = {0x80000000, 0x80000001, 0x80000002, 0x8FFFFFFF,
                                              0x80000003, 0x80000010, 0x80000011, 0x80000012,
                                              0x80000013, 0x10005,    0x10009,    0x10004,
                                              0x10002,    0x10001,    0x10003};
  for (u32 row = 0; row < P11_VENDOR_MECH_ROWS; ++row)
    EXPECT_EQ(P11VendorMechTypes[row], expected[row]) << row;
  EXPECT_EQ(P11VendorNumber(7), 0x10001u) << "CKK_SM2";
}

TEST(P11FunctionList, OrderOfTheStandard) {
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
  EXPECT_EQ(list->version.major, 2);
  EXPECT_EQ(list->version.minor, 20);
  EXPECT_EQ(list->C_Initialize, &C_Initialize);
  EXPECT_EQ(list->C_Login, &C_Login);
  EXPECT_EQ(list->C_WaitForSlotEvent, &C_WaitForSlotEvent);
  EXPECT_EQ(reinterpret_cast<void* const*>(&list->C_WaitForSlotEvent) -
                reinterpret_cast<void* const*>(&list->C_Initialize),
            67);
  EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

}  // namespace
