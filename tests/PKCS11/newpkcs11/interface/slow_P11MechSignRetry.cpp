// C_SignInit's wait for a running signature of its session, when nobody
// finishes it (about 15 s), on the real frame and a virtual token.
#include <thread>

#include "P11MechTokenFixture.h"

namespace {

using namespace p11mechtest;

// Nobody finishes the running signature: C_SignInit gives up with
// CKR_OPERATION_ACTIVE after its tries (about 15 s), leaving it running.
TEST_F(P11MechOnToken, SignInitGivesUpBehindAnUnfinishedSignature) {
  const Bytes data = kvtest::Pattern(10, 4);
  ASSERT_EQ(SignInit(), CKR_OK);
  ASSERT_EQ(C_SignUpdate(h_, B(data), data.size()), CKR_OK);
  SignInitPauses pauses;
  CK_RV second = CKR_GENERAL_ERROR;
  std::thread other([&] {
    pauses.Watch();
    second = SignInit(CKM_MD5_HMAC);
  });
  other.join();
  EXPECT_EQ(second, CKR_OPERATION_ACTIVE);
  EXPECT_EQ(pauses.Taken(), 300) << "301 tries, a pause between two";
  Bytes out(20);
  CK_ULONG len = out.size();
  ASSERT_EQ(C_SignFinal(h_, out.data(), &len), CKR_OK);
  EXPECT_EQ(out, kvtest::EvpHmac("SHA1", key_, data));
}

}  // namespace
