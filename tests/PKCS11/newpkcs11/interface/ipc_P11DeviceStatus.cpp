// A token that refuses a command with a status packet (as one reset in the
// middle of a multi-packet command refuses its next packet) on the virtual
// token: a search and a signature answer CKR_DEVICE_ERROR whatever code the
// packet carries, never a code of the vendor range, and the token serves the
// next call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "P11Types.h"
#include "SlotUiTokenFixture.h"

namespace {

using Bytes = std::vector<u8>;

const CK_OBJECT_CLASS kData = CKO_DATA;
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

class P11DeviceStatus : public slotui::SlotUiTokenTest {
 protected:
  void SetUp() override {
    slotui::SlotUiTokenTest::SetUp();
    if (HasFatalFailure()) return;
    std::snprintf(profile_->szDefaultAppName, sizeof profile_->szDefaultAppName, "%s",
                  slotui::kApp.c_str());
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    initialised_ = true;
    CK_SLOT_ID slots[32];
    CK_ULONG count = 32;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                            &session_),
              CKR_OK);
    std::string pin = slotui::kUser;
    ASSERT_EQ(C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()),
              CKR_OK);
  }
  void TearDown() override {
    if (initialised_) C_Finalize(nullptr);
    slotui::SlotUiTokenTest::TearDown();
  }

  // A search for the data objects: the first failure of its three steps, or
  // CKR_OK with what it found.
  CK_RV Search(std::vector<CK_OBJECT_HANDLE>* found) {
    found->clear();
    CK_ATTRIBUTE dataOnly[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kData), sizeof kData}};
    CK_RV rv = C_FindObjectsInit(session_, dataOnly, 1);
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    do {
      rv = C_FindObjects(session_, batch, 16, &n);
      if (rv == CKR_OK) found->insert(found->end(), batch, batch + n);
    } while (rv == CKR_OK && n != 0);
    const CK_RV final = C_FindObjectsFinal(session_);
    return rv != CKR_OK ? rv : final;
  }

  // A signature with the token's private key: the first failure of its two
  // steps.
  CK_RV Sign(CK_OBJECT_HANDLE key) {
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_SignInit(session_, &m, key);
    if (rv != CKR_OK) return rv;
    CK_BYTE data[] = "signed beside a refused packet";
    Bytes sig(512);
    CK_ULONG length = sig.size();
    return C_Sign(session_, data, sizeof data - 1, sig.data(), &length);
  }

  CK_SESSION_HANDLE session_ = 0;
  bool initialised_ = false;
};

TEST_F(P11DeviceStatus, StatusPacketsReachSearchesAndSignaturesAsDeviceErrors) {
  std::string label = "found";
  CK_ATTRIBUTE object[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kData), sizeof kData},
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
  ASSERT_EQ(Sign(privateKey), CKR_OK);

  // The codes of the field reports (2 and 16), the ends of the byte and a
  // few between.
  const uint8_t kCodes[] = {0x00, 0x01, 0x02, 0x10, 0x7F, 0x90, 0xF0, 0xFF};
  for (const uint8_t code : kCodes) {
    SCOPED_TRACE(static_cast<int>(code));
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kErrorStatus, code), 0);
    EXPECT_EQ(Search(&found), CKR_DEVICE_ERROR);
    ASSERT_EQ(Search(&found), CKR_OK) << "the token serves the next search";
    EXPECT_EQ(found, std::vector<CK_OBJECT_HANDLE>{made});

    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kErrorStatus, code), 0);
    EXPECT_EQ(Sign(privateKey), CKR_DEVICE_ERROR);
    EXPECT_EQ(Sign(privateKey), CKR_OK) << "the token serves the next signature";
  }
}

}  // namespace
