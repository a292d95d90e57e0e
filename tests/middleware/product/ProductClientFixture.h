// The fixtures of the suites whose C client programs log in to the installed
// token library and sign: the signers' key that the programs find, made on
// the virtual token by pkcs11-tool, an outside client of the library.
#ifndef KV_PRODUCT_CLIENT_FIXTURE_H
#define KV_PRODUCT_CLIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "P11ClientFixture.h"

namespace producttest {

class ProductClientTest : public p11clients::P11ClientTest {
 protected:
  // Makes the signers' key, an RSA key pair of the given type in container
  // "X" as key spec 1 (the id "X#1"), logged in as the user.
  void MakeSignersKey(const char* keyType = "rsa:1024") {
    int status = -1;
    const std::string out = UserTool(
        {"--keypairgen", "--key-type", keyType, "--label", "X", "--id", "582331", "--usage-sign"},
        &status);
    ASSERT_EQ(status, 0) << out;
  }
};

// The signers' key made at SetUp; then, where `letGo`, the test's own slot
// layer lets go of the token: it holds no share of the application, and the
// client programs are the token's only users, as with applications on a
// desktop.
class ProductSignersTest : public ProductClientTest {
 protected:
  explicit ProductSignersTest(const char* keyType = "rsa:1024", bool letGo = true)
      : keyType_(keyType), letGo_(letGo) {}
  void SetUp() override {
    ProductClientTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(MakeSignersKey(keyType_));
    if (letGo_) {
      ASSERT_EQ(Finish(), 0u);
    }
  }

 private:
  const char* const keyType_;
  const bool letGo_;
};

}  // namespace producttest

#endif
