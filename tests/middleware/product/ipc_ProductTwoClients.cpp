// A PKCS#11 client (PyKCS11) and the SKF client (kvskfclient) on one virtual
// token at the same time, each in a process of its own with the installed
// token library loaded: both stay logged in while the other works, and each
// sees what the other changed on the token. Every step waits for the other
// process's answer line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KvTestSupport.h"
#include "P11ClientFixture.h"
#include "SkfClientPeer.h"

namespace {

class ProductTwoClients : public p11clients::P11ClientTest {};

TEST_F(ProductTwoClients, Pkcs11AndSkfClientsShareOneTokenAtOnce) {
  p11clients::PyClient p11;
  skftest::ClientBase skf;
  ASSERT_EQ(p11.Ask("open"), "0");
  ASSERT_EQ(p11.Ask("login user " + p11clients::kUser), "0");

  const std::vector<std::string> devices = skftest::Words(skf.Ask("enum 1"));
  ASSERT_EQ(devices.size(), 3u);
  ASSERT_EQ(devices[0], "0");
  ASSERT_EQ(devices[2].rfind("VERARAD", 0), 0u) << devices[2];
  const std::string dev = skf.Connect(devices[2]);
  const std::string app =
      skf.NewHandle(std::string("appopen ") + dev + " " + slottest::Profile().szDefaultAppName);
  EXPECT_EQ(skf.Rv("verify " + app + " 1 " + p11clients::kUser), 0u);

  // Both logged in: the PKCS#11 session keeps its user state while the SKF
  // client draws random bytes, and the other way round.
  EXPECT_EQ(skftest::Words(skf.Ask("rand " + dev + " 32")).at(0), "0");
  EXPECT_EQ(p11.Ask("state").substr(0, 3), "0 3");
  EXPECT_EQ(skftest::Words(skf.Ask("pininfo " + app + " 1")).at(0), "0");

  // A label written through either interface is read back through the other.
  EXPECT_EQ(skf.Rv("label " + dev + " FromSkf"), 0u);
  EXPECT_EQ(p11.Ask("token"), "FromSkf");
  EXPECT_EQ(p11.Ask("label FromP11"), "0");
  const std::vector<std::string> info = skftest::Words(skf.Ask("info " + dev));
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "0");
  EXPECT_NE(info[1].find(skftest::ToHex({'F', 'r', 'o', 'm', 'P', '1', '1'})), std::string::npos)
      << info[1];

  // Wrong PINs given through either interface count on the one token: the
  // second wrong try, through PKCS#11, reports the tries left after both,
  // which SKF reads back; the right PIN logs in again.
  EXPECT_EQ(p11.Ask("logout"), "0");
  EXPECT_EQ(skf.Rv("verify " + app + " 1 000000"), 0x0A000024u);
  EXPECT_EQ(p11.Ask("login user 000000"), "a0");
  char expected[32];
  std::snprintf(expected, sizeof expected, "0 2 e06163c%x", p11clients::kUserTries - 2);
  EXPECT_EQ(p11.Ask("state"), expected) << "the wrong-PIN status as ulDeviceError";
  const std::vector<std::string> pinInfo = skftest::Words(skf.Ask("pininfo " + app + " 1"));
  ASSERT_EQ(pinInfo.size(), 4u);
  EXPECT_EQ(pinInfo[2], std::to_string(p11clients::kUserTries - 2));
  EXPECT_EQ(p11.Ask("login user " + p11clients::kUser), "0");
  EXPECT_EQ(p11.Ask("state").substr(0, 3), "0 3");
  EXPECT_EQ(skf.Rv("verify " + app + " 1 " + p11clients::kUser), 0u);

  EXPECT_EQ(skf.Rv("appclose " + app), 0u);
  EXPECT_EQ(skf.Rv("disconnect " + dev), 0u);
  EXPECT_EQ(p11.Ask("logout"), "0");
}

}  // namespace
