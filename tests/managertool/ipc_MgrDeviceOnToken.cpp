// The manager tool's device model on a virtual token through the staged token
// library: certificates made by openssl on the token read back as openssl
// prints them, the device's application and certificate tables following the
// token while their objects keep their identity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KvMgrDevice.h"
#include "KvMgrInterfaces.h"
#include "MgrCertMaker.h"
#include "MgrOneToken.h"
#include "SlotApi.h"
#include "VtBench.h"

namespace {

using korvane::CRef;
using korvane::IApplication;
using korvane::ICert;
using korvane::ICryptDevice;
using korvane::IManagerFactory;

using mgrtest::kSo;
using mgrtest::kUser;
constexpr u32 kSign = 2;
constexpr u32 kExchange = 1;

const u8* Bytes(const std::string& text) { return reinterpret_cast<const u8*>(text.data()); }

// UTF-8 to wide characters (UTF-32), for the wide forms.
std::wstring Wide(const std::string& text) {
  std::wstring wide;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    wchar_t point = n == 1 ? c : c & (0x3F >> (n - 1));
    for (size_t k = 1; k < n && i + k < text.size(); ++k)
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    wide += point;
    i += n;
  }
  return wide;
}

// One certificate of the suite: its key, subject, end and what the model
// must answer for it.
struct CertCase {
  std::string family;
  std::string subject;  // openssl -subj form
  long endOffset;       // seconds from now
  int daysLeft;
  std::string commonName;  // empty: none
};

const std::vector<CertCase> kCases = {
    {"RSA", "/C=CN/O=Korvane Test/OU=Desk/CN=Alice Example", 36 * 3600, 2, "Alice Example"},
    {"SM2", "/C=CN/O=Org/CN=SM2 User/OU=Unit/L=Town", 12 * 3600, 1, "SM2 User"},
    {"RSA", "/C=CN/O=No Common Name/OU=Ops", -12 * 3600, -1, ""},
    {"SM2", "/O=Korvane/CN=张三", -36 * 3600, -2, "张三"},
};

// A device of the factory; its tables hold references back to it, which
// ClearData drops (as the device manager does on removal) before the last
// release.
class DeviceRef {
 public:
  explicit DeviceRef(u32 slot)
      : device_(IManagerFactory::GetInstance()->CreateDevice(slot, nullptr)) {}
  ~DeviceRef() {
    EXPECT_EQ(device_->ClearData(), 0u);
    EXPECT_EQ(device_->Release(), 0);
  }
  DeviceRef(const DeviceRef&) = delete;
  DeviceRef& operator=(const DeviceRef&) = delete;
  ICryptDevice* get() const { return device_; }
  ICryptDevice* operator->() const { return device_; }

 private:
  ICryptDevice* device_;
};

class MgrDeviceOnToken : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bench_.Start(&error)) << error;
    ASSERT_NO_FATAL_FAILURE(token_.Bind(bench_));
    ASSERT_NO_FATAL_FAILURE(token_.MakeApplication());
    slot_ = token_.slot;
    app_ = token_.app;
    kApp = token_.appName;
    ASSERT_EQ(SlotVerifyPin(app_, 1, Bytes(kUser), 6), 0u);
  }
  void TearDown() override {
    token_.app = app_;
    token_.End();
    EXPECT_TRUE(bench_.Stop());
  }

  // A container with a key pair of the family for each key spec, and the
  // certificates written to it.
  u32 Container(const std::string& name, const std::string& family,
                const std::map<u32, std::vector<unsigned char>>& certs) {
    u32 cnt = 0;
    EXPECT_EQ(SlotCntCreate(app_, name.c_str(), &cnt), 0u);
    for (const auto& [keySpec, der] : certs) {
      const bool sm2 = family == "SM2";
      EXPECT_EQ(SlotCntGenKey(cnt, keySpec, sm2 ? 2 : 1, sm2 ? 256 : 1024, 0), 0u);
      EXPECT_EQ(SlotCntWriteCert(cnt, keySpec, der.data(), static_cast<u32>(der.size())), 0u);
    }
    return cnt;
  }

  // The certificate objects in enumeration order.
  static std::vector<ICert*> Certs(ICryptDevice* device) {
    std::vector<ICert*> certs;
    u32 iterator = 0;
    while (ICert* cert = device->EnumCert(iterator)) {
      certs.push_back(cert);
      cert->Release();  // the table keeps its own reference
    }
    EXPECT_EQ(iterator, 256u);
    return certs;
  }

  mgrtest::FixedZone zone_;
  vt::Bench bench_;
  mgrtest::OneToken token_;
  std::string kApp;
  u32 slot_ = 0;
  u32 app_ = 0;
};

TEST_F(MgrDeviceOnToken, CertificateFieldsAreWhatOpensslPrints) {
  mgrtest::CertMaker maker;
  std::map<u32, std::pair<CertCase, mgrtest::MadeCert>> byContainer;
  for (size_t i = 0; i < kCases.size(); ++i) {
    const CertCase& c = kCases[i];
    mgrtest::MadeCert made = maker.Make(c.family, c.subject, c.endOffset);
    ASSERT_TRUE(maker.ok()) << c.subject;
    const u32 cnt = Container("cnt" + std::to_string(i), c.family, {{kSign, made.der}});
    byContainer[cnt] = {c, made};
  }
  DeviceRef device(slot_);
  ASSERT_EQ(device->RefreshData(), 0u);
  const std::vector<ICert*> certs = Certs(device.get());
  ASSERT_EQ(certs.size(), kCases.size());
  for (ICert* cert : certs) {
    ASSERT_EQ(byContainer.count(cert->GetCntHandle()), 1u);
    const auto& [c, made] = byContainer[cert->GetCntHandle()];
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(cert->GetKeySpec(), kSign);
    EXPECT_EQ(cert->IsSm2(), c.family == "SM2");
    std::vector<u8> der(8192);
    u32 length = static_cast<u32>(der.size());
    ASSERT_EQ(cert->GetCertData(der.data(), &length), 0u);
    der.resize(length);
    EXPECT_EQ(der, made.der);

    char text[1024] = {};
    ASSERT_EQ(cert->GetDn(text, sizeof text), 0u);
    EXPECT_EQ(std::string(text), made.subject);
    wchar_t wide[1024] = {};
    ASSERT_EQ(cert->GetDn(wide, 1024), 0u);
    EXPECT_EQ(std::wstring(wide), Wide(made.subject));
    if (c.commonName.empty()) {
      EXPECT_EQ(cert->GetCn(text, sizeof text), 0xE0600008u);
      EXPECT_EQ(cert->GetCn(wide, 1024), 0xE0600008u);
    } else {
      ASSERT_EQ(cert->GetCn(text, sizeof text), 0u);
      EXPECT_EQ(std::string(text), c.commonName);
      ASSERT_EQ(cert->GetCn(wide, 1024), 0u);
      EXPECT_EQ(std::wstring(wide), Wide(c.commonName));
    }
    EXPECT_EQ(cert->GetDn(text, 4), 0xE0600005u) << "the text does not fit";

    int days = 0;
    char notBefore[15] = {};
    char notAfter[15] = {};
    ASSERT_EQ(cert->GetDateInfo(&days, notBefore, sizeof notBefore, notAfter, sizeof notAfter), 0u);
    EXPECT_EQ(std::string(notBefore), made.notBefore);
    EXPECT_EQ(std::string(notAfter), made.notAfter);
    EXPECT_EQ(days, c.daysLeft);
    char onlyBefore[15] = {};
    char onlyAfter[15] = {};
    EXPECT_EQ(cert->GetDateInfo(nullptr, onlyBefore, 15, onlyAfter, 15), 0u);
    EXPECT_EQ(std::string(onlyAfter), made.notAfter);
    wchar_t wideBefore[15] = {};
    wchar_t wideAfter[15] = {};
    int wideDays = 0;
    ASSERT_EQ(cert->GetDateInfo(&wideDays, wideBefore, 15, wideAfter, 15), 0u);
    EXPECT_EQ(std::wstring(wideBefore), Wide(made.notBefore));
    EXPECT_EQ(std::wstring(wideAfter), Wide(made.notAfter));
    EXPECT_EQ(wideDays, c.daysLeft);

    char name[65] = {};
    ASSERT_EQ(cert->GetCntName(name, sizeof name), 0u);
    EXPECT_EQ(std::string(name).rfind("cnt", 0), 0u) << name;
    wchar_t wideName[65] = {};
    ASSERT_EQ(cert->GetCntName(wideName, 65), 0u);
    EXPECT_EQ(std::wstring(wideName), Wide(name));
    EXPECT_EQ(cert->GetCntName(name, 3), 0xE0600005u);
    CRef<ICryptDevice> owner(cert->GetDevice());
    EXPECT_EQ(owner.get(), device.get());
  }
}

TEST_F(MgrDeviceOnToken, TablesFollowTheTokenAndKeepTheirObjects) {
  mgrtest::CertMaker maker;
  const mgrtest::MadeCert sign = maker.Make("RSA", "/CN=Both Sign", 86400 * 30);
  const mgrtest::MadeCert exchange = maker.Make("RSA", "/CN=Both Exchange", 86400 * 30);
  const mgrtest::MadeCert single = maker.Make("SM2", "/CN=Single", 86400 * 30);
  ASSERT_TRUE(maker.ok());
  const u32 both = Container("both", "RSA", {{kSign, sign.der}, {kExchange, exchange.der}});
  const u32 alone = Container("alone", "SM2", {{kSign, single.der}});
  u32 bare = 0;
  ASSERT_EQ(SlotCntCreate(app_, "bare", &bare), 0u);
  ASSERT_EQ(SlotCntGenKey(bare, kSign, 2, 256, 0), 0u) << "a key pair without a certificate";

  DeviceRef device(slot_);
  ASSERT_EQ(device->RefreshData(), 0u);
  std::vector<ICert*> certs = Certs(device.get());
  ASSERT_EQ(certs.size(), 3u);
  // Newest first: the exchange certificate of "both" was inserted after its
  // signature certificate, so it comes before it.
  const auto position = [&certs](u32 cnt, u32 keySpec) {
    for (size_t i = 0; i < certs.size(); ++i)
      if (certs[i]->GetCntHandle() == cnt && certs[i]->GetKeySpec() == keySpec) return i;
    return certs.size();
  };
  EXPECT_LT(position(alone, kSign), certs.size());
  ASSERT_LT(position(both, kSign), certs.size());
  EXPECT_EQ(position(both, kExchange) + 1, position(both, kSign));
  EXPECT_EQ(device->GetCertCount(), 3u);
  EXPECT_EQ(device->GetCertCount(app_), 3u);

  // Applications: the token holds several, and only the default one is kept.
  if (device->IsSupportMultiApp()) {
    EXPECT_EQ(device->GetAppCount(), 1u);
    CRef<IApplication> app(device->GetDefaultApp());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->GetAppHandle(), app_);
    u8 name[64] = {};
    u32 length = sizeof name;
    ASSERT_EQ(app->GetAppName(name, &length), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), length), kApp);
    u32 iterator = 0;
    CRef<IApplication> first(device->EnumApp(iterator));
    EXPECT_EQ(first.get(), app.get());
    EXPECT_EQ(device->EnumApp(iterator), nullptr);
    EXPECT_EQ(iterator, 255u);
    // A second opening of the same application is closed again.
    u32 again = 0;
    ASSERT_EQ(SlotAppOpen(slot_, kApp.c_str(), &again), 0u);
    ASSERT_EQ(again, app_);
    EXPECT_EQ(device->InsertApp(again), 0u);
    EXPECT_EQ(device->GetAppCount(), 1u);
  } else {
    EXPECT_EQ(device->GetAppCount(), 0u);
  }

  // Only the application's certificates count for its handle.
  u32 iterator = 0;
  std::set<ICert*> ofApp;
  while (ICert* cert = device->EnumCert(app_ & 0xFFFF, iterator)) {
    ofApp.insert(cert);
    cert->Release();
  }
  EXPECT_EQ(ofApp.size(), 3u);
  iterator = 0;
  EXPECT_EQ(device->EnumCert((app_ & 0xFFFF) + 1, iterator), nullptr);
  EXPECT_EQ(iterator, 256u);
  EXPECT_EQ(device->EnumCert(iterator), nullptr);

  // A refresh keeps every object; the same certificate is inserted once.
  EXPECT_EQ(device->InsertCert(both, kSign), 0u);
  ASSERT_EQ(device->RefreshData(), 0u);
  EXPECT_EQ(Certs(device.get()), certs);

  // The exchange certificate of "both" deleted: exactly its object goes, the
  // others stay the same objects, and a held reference stays usable.
  CRef<ICert> gone(device->GetCert(both, kExchange));
  ASSERT_EQ(gone.get(), certs[position(both, kExchange)]);
  ASSERT_EQ(SlotCntDelete(both, kExchange | 0x30), 0u);
  ASSERT_EQ(device->RefreshData(), 0u);
  std::vector<ICert*> kept = certs;
  kept.erase(kept.begin() + static_cast<long>(position(both, kExchange)));
  EXPECT_EQ(Certs(device.get()), kept);
  EXPECT_EQ(device->GetCert(both, kExchange), nullptr);
  EXPECT_EQ(gone->GetKeySpec(), kExchange);
  u32 length = 0;
  EXPECT_NE(gone->GetCertData(nullptr, &length), 0u) << "the certificate is gone from the token";
  EXPECT_EQ(device->GetCertCount(), 2u);

  // A certificate whose container is gone answers for itself: not SM2, and
  // the token's failure for its data.
  CRef<ICert> orphan(device->GetCert(alone, kSign));
  ASSERT_TRUE(orphan);
  EXPECT_TRUE(orphan->IsSm2());
  ASSERT_EQ(SlotCntDelete(alone, 0x33), 0u);
  EXPECT_FALSE(orphan->IsSm2()) << "its container cannot be read";
  char name[65] = {};
  EXPECT_NE(orphan->GetCntName(name, sizeof name), 0u);
  ASSERT_EQ(device->RefreshData(), 0u);
  EXPECT_EQ(device->GetCertCount(), 1u);
  EXPECT_EQ(Certs(device.get()), (std::vector<ICert*>{certs[position(both, kSign)]}));

  // The table holds 256 certificates.
  u32 added = 0;
  u32 rv = 0;
  while ((rv = device->InsertCert(0x7F000000u + added, kSign)) == 0) ++added;
  EXPECT_EQ(rv, 0xE0600005u);
  EXPECT_EQ(added, 255u) << "beside the one certificate left";
  EXPECT_EQ(device->InsertCert(0x7F000000u + added, kSign), 0xE0600005u);
  EXPECT_EQ(device->ClearData(), 0u);
  iterator = 0;
  EXPECT_EQ(device->EnumCert(iterator), nullptr);
}

}  // namespace
