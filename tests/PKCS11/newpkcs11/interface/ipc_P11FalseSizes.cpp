// A token whose file attributes report a size that the file does not have
// (kFalseFileSize), on the virtual token: the read of a certificate kept in
// the files beside its container, its change through the exports, and its
// rewrite by the store (which reads the old files first) fail with
// CKR_DEVICE_ERROR, nothing of the reported size is allocated, and the
// certificate stays as it was. The program's operator new notes the largest
// request of the call and refuses those above 64 MiB, so that a call that
// asks for the reported size fails here at once rather than taking
// gigabytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "KvTestAllocator.h"
#include "P11Blob.h"
#include "P11CertTestUtil.h"
#include "P11ExportsTokenFixture.h"
#include "P11Frame.h"
#include "P11Store.h"
#include "P11Token.h"

namespace {

std::atomic<size_t> g_largest{0};
constexpr size_t kRefusedAbove = size_t{64} << 20;

}  // namespace

void* kvtest::TestAllocate(size_t n) {
  size_t seen = g_largest.load();
  while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
  }
  return n > kRefusedAbove ? nullptr : std::malloc(n == 0 ? 1 : n);
}

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint8_t kInsFileInfo = 0x36;
// Half the file commands' reach: a call that allocated by either false size
// asked for more.
constexpr size_t kLargestExpected = size_t{8} << 20;

enum class Call { kRead, kSetLabel, kStoreRewrite };

struct Case {
  const char* name;
  uint8_t top;  // the false size is top << 24 | 0xFFFF00
  Call call;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class P11FalseSizes : public p11test::ExportsTokenTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    p11test::ExportsTokenTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Login());
  }

  // A certificate kept beside its container in two files, as another
  // program writes it: "<container>Cert0" holds its DER, "<container>CertA0"
  // its other attributes. The files are made through the slot layer's own
  // handle of the application, and the library starts afresh, so that the
  // call under test looks the files up on the token.
  CK_OBJECT_HANDLE MakeCertificate(const std::string& label) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    value_ = p11test::Certificate(key, label, nullptr, 77);
    EVP_PKEY_free(key);
    EXPECT_FALSE(value_.empty());
    const CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
    const CK_CERTIFICATE_TYPE type = CKC_X_509;
    const CK_BBOOL yes = CK_TRUE;
    P11Bytes attrs;
    EXPECT_EQ(P11BlobAppend(&attrs, CKA_CLASS, &klass, sizeof klass), 0u);
    EXPECT_EQ(P11BlobAppend(&attrs, CKA_CERTIFICATE_TYPE, &type, sizeof type), 0u);
    EXPECT_EQ(P11BlobAppend(&attrs, CKA_TOKEN, &yes, 1), 0u);
    EXPECT_EQ(P11BlobAppend(&attrs, CKA_LABEL, label.data(), label.size()), 0u);
    u32 cnt = 0;
    EXPECT_EQ(SlotCntCreate(handle_, label.c_str(), &cnt), 0u);
    WriteFile(label + "Cert0", value_.data(), static_cast<u32>(value_.size()));
    WriteFile(label + "CertA0", attrs.data(), attrs.size());
    Restart();
    return Handle(label);
  }

  // The certificate's handle as the library makes it for its container,
  // without reading the files.
  CK_OBJECT_HANDLE Handle(const std::string& label) {
    u32 app = 0;
    EXPECT_EQ(P11ResolveApplication(static_cast<u32>(slot_), slotui::kApp.c_str(), &app), 0u);
    u32 cnt = 0;
    EXPECT_EQ(SlotCntFind(app, label.c_str(), &cnt), 0u);
    u32 handle = 0;
    EXPECT_EQ(P11CntObjectHandle(P11_SCHEME_2, cnt, 0, P11_CLASS_CERTIFICATE, &handle), 0u);
    return handle;
  }

  void WriteFile(const std::string& name, const u8* data, u32 length) {
    u32 file = 0;
    ASSERT_EQ(SlotFileCreateViaNameEx(handle_, name.c_str(), length, 0xFF, 0xFF, &file), 0u);
    ASSERT_EQ(SlotFileWrite(handle_, file, data, 0, length), 0u);
  }

  // The library started afresh: this process's list of the files it opened
  // goes with the application's last close (the slot layer's own handle
  // closed once).
  void Restart() {
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    initialised_ = false;
    if (handle_ != 0) {
      ASSERT_EQ(SlotAppClose(handle_), 0u);
      handle_ = 0;
    }
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    initialised_ = true;
    session_ = Open();
    ASSERT_NO_FATAL_FAILURE(Login());
  }

  CK_RV ReadValue(CK_OBJECT_HANDLE handle, Bytes* value) {
    value->assign(4096, 0);
    CK_ATTRIBUTE attr = {CKA_VALUE, value->data(), value->size()};
    const CK_RV rv = C_GetAttributeValue(session_, handle, &attr, 1);
    value->resize(rv == CKR_OK ? attr.ulValueLen : 0);
    return rv;
  }

  CK_RV SetLabel(CK_OBJECT_HANDLE handle) {
    std::string label = "Renamed";
    CK_ATTRIBUTE change = {CKA_LABEL, &label[0], label.size()};
    return C_SetAttributeValue(session_, handle, &change, 1);
  }

  // The store's rewrite of the certificate with a blob of its own.
  CK_RV StoreRewrite(CK_OBJECT_HANDLE handle) {
    const CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
    const CK_CERTIFICATE_TYPE type = CKC_X_509;
    const CK_BBOOL yes = CK_TRUE;
    const std::string label = "Renamed";
    P11Bytes blob;
    EXPECT_EQ(P11BlobAppend(&blob, CKA_CLASS, &klass, sizeof klass), 0u);
    EXPECT_EQ(P11BlobAppend(&blob, CKA_CERTIFICATE_TYPE, &type, sizeof type), 0u);
    EXPECT_EQ(P11BlobAppend(&blob, CKA_TOKEN, &yes, 1), 0u);
    EXPECT_EQ(P11BlobAppend(&blob, CKA_LABEL, label.data(), label.size()), 0u);
    EXPECT_EQ(P11BlobAppend(&blob, CKA_VALUE, value_.data(), value_.size()), 0u);
    return P11WriteObjectOnToken(static_cast<u32>(slot_), static_cast<u32>(handle),
                                 P11_CLASS_CERTIFICATE, blob.data(), blob.size());
  }

  CK_RV Run(Call call, CK_OBJECT_HANDLE handle) {
    Bytes value;
    switch (call) {
      case Call::kRead: return ReadValue(handle, &value);
      case Call::kSetLabel: return SetLabel(handle);
      default: return StoreRewrite(handle);
    }
  }

  Bytes value_;
};

TEST_P(P11FalseSizes, CallFailsAsADeviceErrorWithoutAllocatingTheSize) {
  const Case& c = GetParam();
  const CK_OBJECT_HANDLE handle = MakeCertificate("Falsely");
  ASSERT_NE(handle, 0u);
  const uint32_t asked = bench_.CommandCount(device_, kInsFileInfo);
  // The first answer of the file attributes that the call asks for is false.
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kFalseFileSize, c.top, 1), 0);
  g_largest = 0;
  CK_RV rv = Run(c.call, handle);
  const size_t largest = g_largest.load();
  // The store answers the layers' own code; the exports' frame maps it.
  if (c.call == Call::kStoreRewrite) rv = P11MapResult("C_SetAttributeValue", rv);
  EXPECT_EQ(rv, static_cast<CK_RV>(CKR_DEVICE_ERROR)) << std::hex << rv;
  EXPECT_LT(largest, kLargestExpected) << largest << " bytes asked for";
  EXPECT_GT(bench_.CommandCount(device_, kInsFileInfo), asked) << "the token was not asked";

  // The token's true answers find the certificate as it was.
  ASSERT_NO_FATAL_FAILURE(Restart());
  Bytes value;
  ASSERT_EQ(ReadValue(Handle("Falsely"), &value), CKR_OK);
  EXPECT_EQ(value, value_);
  std::string label(32, '\0');
  CK_ATTRIBUTE attr = {CKA_LABEL, &label[0], label.size()};
  ASSERT_EQ(C_GetAttributeValue(session_, Handle("Falsely"), &attr, 1), CKR_OK);
  EXPECT_EQ(label.substr(0, attr.ulValueLen), "Falsely");
}

// Huge: 0xFFFFFF00 bytes; WithinReach: 16 MiB less 256 bytes, a size that
// the file commands' 24-bit offsets still reach.
INSTANTIATE_TEST_SUITE_P(
    Sizes, P11FalseSizes,
    ::testing::Values(Case{"HugeRead", 0xFF, Call::kRead},
                      Case{"HugeSetLabel", 0xFF, Call::kSetLabel},
                      Case{"HugeStoreRewrite", 0xFF, Call::kStoreRewrite},
                      Case{"WithinReachRead", 0x00, Call::kRead},
                      Case{"WithinReachSetLabel", 0x00, Call::kSetLabel},
                      Case{"WithinReachStoreRewrite", 0x00, Call::kStoreRewrite}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
