// Container keys and certificates as PKCS#11 objects on the virtual token,
// checked with OpenSSL: the attribute lists built from a container (rows in
// order, CKA_ID "Work#1", the modulus, the certificate's DER, its serial as
// the DER INTEGER), the usage of a key spec from its certificates, the
// container chosen by CKA_LABEL and CKA_ID (a foreign ID leaves no
// container), certificates and data objects written, read, rewritten and
// destroyed through the store operations, and private keys made by OpenSSL
// imported in an envelope after the PIN dialog (the headless answerer).
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>
#include <vector>

#include "P11CertTestUtil.h"
#include "P11AppTokenFixture.h"
#include "P11Cnt.h"
#include "P11Store.h"
#include "P11Token.h"
#include "P11Types.h"
#include "VtKeyTestUtil.h"
#include "XSlot.h"

namespace {

using vtcos::Bytes;
using vtcos::Key;
using vtcos::Text;

using p11test::Certificate;

// Parts of a certificate as OpenSSL encodes them.
struct CertParts {
  // Each holds the complete DER element, tag and length included, because i2d writes whole
  // elements. An INTEGER of 0x1234567 is thus 02 04 01 23 45 67, not the four value bytes alone.
  Bytes serial, subject, issuer;
};
// Gives the expected attribute values without going through the token code. The bytes must parse
// as a certificate, since the result of d2i_X509 is used at once.
CertParts PartsOf(const Bytes& der) {
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and not the
  // vector's own pointer.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  CertParts parts;
  // Copies an i2d result and frees OpenSSL's buffer. A zero or negative length, which is how i2d
  // reports failure, becomes an empty value that the comparisons in the test then show up.
  const auto take = [](int n, unsigned char* bytes) {
    Bytes out(bytes, bytes + (n > 0 ? n : 0));
    OPENSSL_free(bytes);
    return out;
  };
  // i2d allocates a buffer only when the pointer is null; otherwise it writes to where the pointer
  // leads.
  unsigned char* b = nullptr;
  int n = i2d_ASN1_INTEGER(X509_get_serialNumber(cert), &b);
  parts.serial = take(n, b);
  // The buffer was freed in take, so the pointer must be null again, or i2d would write the next
  // element into freed memory.
  b = nullptr;
  n = i2d_X509_NAME(X509_get_subject_name(cert), &b);
  parts.subject = take(n, b);
  b = nullptr;
  n = i2d_X509_NAME(X509_get_issuer_name(cert), &b);
  parts.issuer = take(n, b);
  // The serial and the names are internal pointers owned by the certificate, so it is freed only
  // after the last of them has been encoded.
  X509_free(cert);
  return parts;
}

// A blob written by hand, record by record.
struct Blob {
  Bytes bytes;
  // Appends the type and the length as four little-endian bytes each, then the value without
  // padding. A CKA_ID (0x102) of one byte 0x01 becomes 02 01 00 00 01 00 00 00 01. The returned
  // reference allows chaining; a chain started on a temporary Blob must be copied into a variable
  // in the same statement, as the tests do.
  Blob& Add(u32 type, const Bytes& value) {
    for (u32 v : {type, static_cast<u32>(value.size())})
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<u8>(v >> (8 * i)));
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  // Numbers are four little-endian bytes whatever the width of the platform's long, so the value 2
  // becomes 02 00 00 00 and the whole record takes 12 bytes.
  Blob& Ulong(u32 type, u32 value) {
    return Add(type, Bytes{static_cast<u8>(value), static_cast<u8>(value >> 8),
                           static_cast<u8>(value >> 16), static_cast<u8>(value >> 24)});
  }
  Blob& Bool(u32 type, bool value) { return Add(type, Bytes{static_cast<u8>(value ? 1 : 0)}); }
  const u8* data() const { return bytes.data(); }
  u32 size() const { return static_cast<u32>(bytes.size()); }
};

// Two parallel vectors: values[i] belongs to types[i]. Keeping the types apart lets a test compare
// the order of the rows with a single vector comparison.
struct Parsed {
  std::vector<u32> types;
  std::vector<Bytes> values;
  // Returns the first value of the type. A missing type gives the single byte 0xEE, which differs
  // from an empty value, so a test can tell absent from empty and can check absence by comparing
  // with Bytes{0xEE}.
  Bytes Of(u32 type) const {
    for (size_t i = 0; i < types.size(); ++i)
      if (types[i] == type) return values[i];
    return Bytes{0xEE};
  }
};
// Splits a blob with the parser under test. The records only point to their values, so the bytes
// are copied and the result may outlive the blob.
Parsed Parse(const Bytes& blob) {
  std::vector<P11BlobRecord> records;
  Parsed out;
  EXPECT_EQ(P11BlobParse(blob.data(), static_cast<u32>(blob.size()), &records), 0u);
  for (const P11BlobRecord& r : records) {
    out.types.push_back(r.type);
    out.values.emplace_back(r.value, r.value + r.length);
  }
  return out;
}

// What a read function gives, asked for its length first.
template <typename Read>
Bytes ReadAll(Read read) {
  // Runs the length protocol of the read functions in three steps: a null buffer asks for the
  // length, a buffer one byte short must be refused, and a full buffer gets the data. Each object
  // read through here has its length handling checked as well.
  u32 length = 0;
  EXPECT_EQ(read(nullptr, &length), 0u);
  Bytes out(length);
  // With a length of 0 or 1 there is no shorter buffer that still has room for a byte, so the
  // refusal is not tried.
  if (length > 1) {
    // The refusal is 0x150 (CKR_BUFFER_TOO_SMALL) and must put the needed length back into the
    // variable: for 100 bytes, 99 goes in and 100 comes out.
    u32 shortLength = length - 1;
    EXPECT_EQ(read(out.data(), &shortLength), 0x150u);
    EXPECT_EQ(shortLength, length);
  }
  // The length goes in as the capacity and comes back as the count written; the resize then cuts
  // the buffer to what was really delivered.
  EXPECT_EQ(read(out.data(), &length), 0u);
  out.resize(length);
  return out;
}

// The helpers use EXPECT and not ASSERT because they return values, which a fatal assertion does
// not allow. After a failure they carry on and return what they have, such as a zero handle, so
// the first reported failure is the one to look at.
class P11CntOnToken : public p11test::AppTokenTest {
 protected:
  u32 Container(const std::string& name) {
    u32 cnt = 0;
    EXPECT_EQ(XSlotCntCreate(handle_, name.c_str(), &cnt), 0u);
    return cnt;
  }
  // Makes a key pair and reads its public half back through a separate call, so tests compare with
  // what the container holds. The tests pass algorithm 1 for RSA and 2 with 256 bits for SM2.
  BlkAsymKeyTag Generate(u32 cnt, u32 keySpec, u32 algorithm = 1, u32 bits = 1024) {
    EXPECT_EQ(XSlotCntGenKey(cnt, keySpec, algorithm, bits, 7), 0u);
    BlkAsymKeyTag key{};
    EXPECT_EQ(XSlotCntReadPubKey2(cnt, keySpec, &key), 0u);
    return key;
  }
  // Writes a certificate over the container's own public key under the same key spec and returns
  // the DER, so that a test can compare it with what the object functions read back.
  Bytes WriteCert(u32 cnt, u32 keySpec, const BlkAsymKeyTag& key, const std::string& name,
                  const char* usage = nullptr) {
    Key pub = kvtest::PkeyOf(key, false);
    const Bytes der = Certificate(pub.get(), name, usage, 0x1234567);
    EXPECT_EQ(XSlotCntWriteCert(cnt, keySpec, der.data(), static_cast<u32>(der.size())), 0u);
    return der;
  }
  // The count goes in as the capacity of the handle array and comes back as the number of
  // containers, so the loop covers only filled entries.
  std::vector<std::string> ContainerNames() {
    u32 handles[256];
    u32 count = 256;
    EXPECT_EQ(XSlotCntList(handle_, handles, &count), 0u);
    std::vector<std::string> names;
    for (u32 i = 0; i < count; ++i) {
      std::string name;
      EXPECT_EQ(P11CntName(handles[i], &name), 0u);
      names.push_back(name);
    }
    return names;
  }
  // Lists the containers anew on each call, so it shows the state after the last operation. The
  // name must match in full, unlike the prefix match of P11HookFindCntByLabel.
  bool HasContainer(const std::string& name) {
    for (const std::string& n : ContainerNames())
      if (n == name) return true;
    return false;
  }

};

// Only key spec 2 is filled, which lets the end of the test ask for spec 1 as the missing case.
TEST_F(P11CntOnToken, WorkObjectsAreBuiltFromTheContainer) {
  const u32 cnt = Container("Work");
  const BlkAsymKeyTag key = Generate(cnt, 2, 1, 2048);
  const Bytes der = WriteCert(cnt, 2, key, "Work");
  Key certKey = kvtest::PkeyOf(key, false);
  // The expected modulus is taken out through OpenSSL as 256 bytes, the size of a 2048-bit number.
  const Bytes modulus = kvtest::KeyNumber(certKey.get(), OSSL_PKEY_PARAM_RSA_N, 256);

  const Parsed pub = Parse(ReadAll([&](u8* b, u32* l) {
    return P11ReadPubKeyObject(slot_, handle_, cnt, 2, b, l);
  }));
  // Comparing whole vectors fixes the order of the rows as well as their presence; an added,
  // dropped or moved row fails here.
  EXPECT_EQ(pub.types, (std::vector<u32>{CKA_CLASS, CKA_KEY_TYPE, CKA_TOKEN, CKA_PRIVATE,
                                         CKA_VERIFY, CKA_ID, CKA_LABEL, CKA_MODULUS,
                                         CKA_PUBLIC_EXPONENT, CKA_ENCRYPT, CKA_WRAP}));
  EXPECT_EQ(pub.Of(CKA_CLASS), (Bytes{2, 0, 0, 0}));
  // The number in CKA_ID is not the key spec: spec 2 gets the suffix 1 and spec 1 gets the suffix
  // 2.
  EXPECT_EQ(pub.Of(CKA_ID), Text("Work#1"));
  EXPECT_EQ(pub.Of(CKA_LABEL), Text("Work"));
  EXPECT_EQ(pub.Of(CKA_MODULUS), modulus);
  EXPECT_EQ(pub.Of(CKA_VERIFY), Bytes{1});

  const Parsed priv = Parse(ReadAll([&](u8* b, u32* l) {
    return P11ReadPrivKeyObject(slot_, handle_, cnt, 2, b, l);
  }));
  // The list holds the modulus and the public exponent but no private number, so reading the
  // private key object gives out no key material.
  EXPECT_EQ(priv.types, (std::vector<u32>{CKA_CLASS, CKA_KEY_TYPE, CKA_TOKEN, CKA_PRIVATE,
                                          CKA_DECRYPT, CKA_SIGN, CKA_ID, CKA_LABEL, CKA_MODULUS,
                                          CKA_PUBLIC_EXPONENT, CKA_SENSITIVE, CKA_UNWRAP}));
  EXPECT_EQ(priv.Of(CKA_PRIVATE), Bytes{1});

  const Bytes certBlob = ReadAll([&](u8* b, u32* l) {
    return P11ReadCertObject(slot_, handle_, cnt, 2, b, l);
  });
  const Parsed cert = Parse(certBlob);
  EXPECT_EQ(cert.types, (std::vector<u32>{CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_TOKEN, CKA_PRIVATE,
                                          CKA_ID, CKA_LABEL, CKA_SERIAL_NUMBER, CKA_SUBJECT,
                                          CKA_ISSUER, CKA_VALUE}));
  const CertParts parts = PartsOf(der);
  EXPECT_EQ(cert.Of(CKA_VALUE), der);
  EXPECT_EQ(cert.Of(CKA_SERIAL_NUMBER), parts.serial);
  EXPECT_EQ(cert.Of(CKA_SUBJECT), parts.subject);
  EXPECT_EQ(cert.Of(CKA_ISSUER), parts.issuer);
  EXPECT_EQ(cert.Of(CKA_ID), Text("Work#1"));

  // What the container does not hold is no object.
  u32 length = 0;
  // A null buffer is enough here: a missing key half must be reported already when the length is
  // asked, not as a length of zero.
  EXPECT_EQ(P11ReadPubKeyObject(slot_, handle_, cnt, 1, nullptr, &length), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(P11ReadCertObject(slot_, handle_, cnt, 1, nullptr, &length), CKR_OBJECT_HANDLE_INVALID);
}

// The usage flags depend on both key specs together, so the same public key object is read before
// and after the second certificate is written.
TEST_F(P11CntOnToken, UsageFollowsTheCertificatesOfBothKeySpecs) {
  const u32 cnt = Container("Both");
  const BlkAsymKeyTag exchange = Generate(cnt, 1);
  const BlkAsymKeyTag signature = Generate(cnt, 2);
  WriteCert(cnt, 1, exchange, "Both", "digitalSignature");
  // Reads the object afresh on each call. A stored result would still hold the flags from before
  // the second certificate.
  const auto pub = [&](u32 keySpec) {
    return Parse(ReadAll([&](u8* b, u32* l) {
      return P11ReadPubKeyObject(slot_, handle_, cnt, keySpec, b, l);
    }));
  };
  // One certificate alone: every use.
  EXPECT_EQ(pub(1).Of(CKA_ENCRYPT), Bytes{1});
  // Now both specs have a certificate and each key is limited to its own usage: digitalSignature
  // leaves spec 1 with verify 1 and encrypt 0, keyEncipherment leaves spec 2 with verify 0 and
  // encrypt 1.
  WriteCert(cnt, 2, signature, "Both", "keyEncipherment");
  const Parsed one = pub(1);
  const Parsed two = pub(2);
  EXPECT_EQ(one.Of(CKA_ENCRYPT), Bytes{0});
  EXPECT_EQ(one.Of(CKA_VERIFY), Bytes{1});
  EXPECT_EQ(two.Of(CKA_VERIFY), Bytes{0});
  EXPECT_EQ(two.Of(CKA_ENCRYPT), Bytes{1});
  EXPECT_EQ(two.Of(CKA_ID), Text("Both#1"));
  EXPECT_EQ(one.Of(CKA_ID), Text("Both#2"));
}

TEST_F(P11CntOnToken, ForeignIdLeavesNoContainerAndALabelMakesOne) {
  // Taken before the refused templates, so that the comparison after them proves that none of them
  // left a new container behind.
  const std::vector<std::string> before = ContainerNames();
  u32 cnt = 0;
  u32 keySpec = 0;
  // An identifier of another form is a value the template may not hold
  // (CKR_ATTRIBUTE_VALUE_INVALID); none at all leaves it incomplete.
  const Blob foreign = Blob().Add(CKA_LABEL, Text("Other")).Add(CKA_ID, Text("Other#3"));
  // The form is right but the number is not: only the suffixes 1 and 2 lead to a key spec.
  EXPECT_EQ(P11HookCntForNewKey(slot_, handle_, foreign.data(), foreign.size(), &cnt, &keySpec), 0x13u);
  const Blob hex = Blob().Add(CKA_LABEL, Text("Other")).Add(CKA_ID, Bytes{0x01});
  EXPECT_EQ(P11HookCntForNewKey(slot_, handle_, hex.data(), hex.size(), &cnt, &keySpec), 0x13u);
  const Blob nss = Blob().Add(CKA_LABEL, Text("Other")).Add(CKA_ID, Bytes{0xA3, 0, 0, 1});
  EXPECT_EQ(P11HookCntForNewKey(slot_, handle_, nss.data(), nss.size(), &cnt, &keySpec), 0x13u);
  const Blob empty = Blob().Add(CKA_LABEL, Text("Other")).Add(CKA_ID, Bytes{});
  // An ID that is present but empty is answered like a missing one, with 0xD0, and not like a
  // malformed one.
  EXPECT_EQ(P11HookCntForNewKey(slot_, handle_, empty.data(), empty.size(), &cnt, &keySpec), 0xD0u);
  const Blob noId = Blob().Add(CKA_LABEL, Text("Other"));
  EXPECT_EQ(P11HookCntForNewKey(slot_, handle_, noId.data(), noId.size(), &cnt, &keySpec), 0xD0u);
  EXPECT_EQ(ContainerNames(), before);

  const Blob fresh = Blob().Add(CKA_LABEL, Text("New")).Add(CKA_ID, Text("New#2"));
  // The suffix 2 selects key spec 1, and the container is created because no container has the
  // label yet.
  ASSERT_EQ(P11HookCntForNewKey(slot_, handle_, fresh.data(), fresh.size(), &cnt, &keySpec), 0u);
  EXPECT_EQ(keySpec, 1u);
  EXPECT_TRUE(HasContainer("New"));
  u32 again = 0;
  // The same template again must find the container just made and return the same handle, not fail
  // or create a second one.
  ASSERT_EQ(P11HookCntForNewKey(slot_, handle_, fresh.data(), fresh.size(), &again, &keySpec), 0u);
  EXPECT_EQ(again, cnt);
  // The label's prefix names the container for key operations.
  const Blob longer = Blob().Add(CKA_LABEL, Text("New key"));
  // "New key" begins with the container name "New", so the longer label still leads to that
  // container.
  EXPECT_EQ(P11HookFindCntByLabel(slot_, handle_, 0, longer.data(), longer.size(), &again), 0u);
  EXPECT_EQ(again, cnt);
  const Blob none = Blob().Add(CKA_LABEL, Text("Nowhere"));
  EXPECT_EQ(P11HookFindCntByLabel(slot_, handle_, 0, none.data(), none.size(), &again), 0x30u);
}

// The key is made by OpenSSL and never reaches the token, so the certificate is the only thing in
// its container. That is why destroying it must remove the container too.
TEST_F(P11CntOnToken, CertificateObjectIsWrittenReadAndDestroyedWithItsContainer) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  const Bytes der = Certificate(key.get(), "New", nullptr, 99);
  const Blob blob = Blob()
                        .Ulong(CKA_CLASS, CKO_CERTIFICATE)
                        .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                        .Bool(CKA_TOKEN, true)
                        .Add(CKA_LABEL, Text("New"))
                        .Add(CKA_ID, Text("New#2"))
                        .Add(CKA_VALUE, der);
  u32 handle = 0;
  // No container is named by the caller: it comes from the label "New", and the ID "New#2" puts
  // the certificate under key spec 1.
  ASSERT_EQ(P11CreateObjectOnToken(slot_, P11_CLASS_CERTIFICATE, blob.data(), blob.size(), &handle), 0u);
  u32 klass = 0;
  ASSERT_EQ(P11ObjectKind(slot_, P11_SCHEME_2, handle, &klass), 0u);
  EXPECT_EQ(klass, P11_CLASS_CERTIFICATE);
  // A second certificate for the same key spec is refused.
  u32 second = 0;
  // The same blob is sent again, so label and ID lead to the place already taken. The read that
  // follows shows that the first certificate is still there.
  EXPECT_EQ(P11CreateObjectOnToken(slot_, P11_CLASS_CERTIFICATE, blob.data(), blob.size(), &second),
            0x6u);

  const Parsed back = Parse(ReadAll([&](u8* b, u32* l) {
    return P11ReadObjectOnToken(slot_, handle, P11_CLASS_CERTIFICATE, b, l);
  }));
  EXPECT_EQ(back.Of(CKA_VALUE), der);
  EXPECT_EQ(back.Of(CKA_LABEL), Text("New"));
  EXPECT_EQ(back.Of(CKA_ID), Text("New#2"));

  ASSERT_EQ(P11DestroyObjectOnToken(slot_, handle, P11_CLASS_CERTIFICATE), 0u);
  EXPECT_FALSE(HasContainer("New"));
}

// A key attribute object as short as the mark of a destroyed key half is
// never written: the write is refused and the object there stays as it was.
TEST_F(P11CntOnToken, KeyAttributeObjectsAreNeverWrittenAsShortAsAMark) {
  const u32 cnt = Container("Short");
  Generate(cnt, 2);
  u32 ids[3] = {};
  // The first ID is that of the public half and the second that of the private half; the loop
  // below pairs them with the classes by index.
  ASSERT_EQ(XSlotObjectGetKeyPairId(cnt, 2, &ids[0], &ids[1], &ids[2]), 0u);
  const u32 classes[] = {P11_CLASS_PUBLIC_KEY, P11_CLASS_PRIVATE_KEY};
  const Blob blobs[] = {Blob().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Add(CKA_LABEL, Text("Short")),
                        Blob().Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Add(CKA_LABEL, Text("Short"))};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The full write comes first, so that there is a known object which the refused writes could
    // damage.
    ASSERT_EQ(P11WriteAttrFile(handle_, classes[i], ids[i], blobs[i].data(), blobs[i].size()), 0u);
    // Tries both ends of the refused range, one byte and one byte below the minimum. The data
    // pointer stays the same and only the length is cut.
    for (const u32 length : {1u, P11_ATTR_RECORD_MIN - 1})
      EXPECT_EQ(P11WriteAttrFile(handle_, classes[i], ids[i], blobs[i].data(), length),
                P11_CKR_FUNCTION_FAILED);
  }
  P11CntInfo info;
  ASSERT_EQ(P11CntGetInfo(cnt, &info), 0u);
  // These fields hold the size of the attribute object, not just a yes or no. The full blob size
  // shows that no short write got through.
  EXPECT_EQ(info.spec2.pubHasFile, blobs[0].size());
  EXPECT_EQ(info.spec2.privHasFile, blobs[1].size());
}

TEST_F(P11CntOnToken, DataObjectsKeepTheirPrivateKindAcrossRewrites) {
  const Blob data = Blob()
                        .Ulong(CKA_CLASS, CKO_DATA)
                        .Bool(CKA_TOKEN, true)
                        .Bool(CKA_PRIVATE, true)
                        .Add(CKA_LABEL, Text("secret note"))
                        .Add(CKA_VALUE, {});
  u32 handle = 0;
  ASSERT_EQ(P11CreateObjectOnToken(slot_, P11_CLASS_DATA, data.data(), data.size(), &handle), 0u);
  u32 kind = 0;
  // The kind is the object class with 0x8000 added for a private object: data (0) gives 0x8000 and
  // a secret key (4) gives 0x8004.
  ASSERT_EQ(XSlotObjectParseHandle(slot_, handle, &kind, nullptr, nullptr), 0u);
  EXPECT_EQ(kind, 0x8000u);
  // The blob ends in an empty value and reads back whole.
  EXPECT_EQ(ReadAll([&](u8* b, u32* l) { return P11ReadObjectOnToken(slot_, handle, 0, b, l); }),
            data.bytes);
  // Appending a record makes the blob longer than the stored one, so the rewrite has to cope with
  // a new size and not only with new content.
  Blob changed = data;
  changed.Add(CKA_APPLICATION, Text("app"));
  // The write returns no new handle; the old one must go on naming the object, and the kind read
  // from it must still be private.
  ASSERT_EQ(P11WriteObjectOnToken(slot_, handle, P11_CLASS_DATA, changed.data(), changed.size()), 0u);
  ASSERT_EQ(XSlotObjectParseHandle(slot_, handle, &kind, nullptr, nullptr), 0u);
  EXPECT_EQ(kind, 0x8000u);
  EXPECT_EQ(ReadAll([&](u8* b, u32* l) { return P11ReadObjectOnToken(slot_, handle, 0, b, l); }),
            changed.bytes);

  // A private secret key lives in a private file, also after a rewrite.
  const Blob secret = Blob()
                          .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                          .Bool(CKA_PRIVATE, true)
                          .Add(CKA_VALUE, Bytes(16, 0x5A));
  u32 keyHandle = 0;
  ASSERT_EQ(P11CreateObjectOnToken(slot_, P11_CLASS_SECRET_KEY, secret.data(), secret.size(), &keyHandle), 0u);
  ASSERT_EQ(XSlotObjectParseHandle(slot_, keyHandle, &kind, nullptr, nullptr), 0u);
  EXPECT_EQ(kind, 0x8004u);
  // The template still says CKA_PRIVATE, and the kind is checked once more because a rewrite must
  // not turn the private file into a public one.
  ASSERT_EQ(P11WriteObjectOnToken(slot_, keyHandle, P11_CLASS_SECRET_KEY, secret.data(), secret.size()), 0u);
  ASSERT_EQ(XSlotObjectParseHandle(slot_, keyHandle, &kind, nullptr, nullptr), 0u);
  EXPECT_EQ(kind, 0x8004u);
  ASSERT_EQ(P11DestroyObjectOnToken(slot_, handle, P11_CLASS_DATA), 0u);
  u32 length = 0;
  // The handle is now stale. The test asks only that the read fails and leaves the exact code
  // open.
  EXPECT_NE(P11ReadObjectOnToken(slot_, handle, P11_CLASS_DATA, nullptr, &length), 0u);
}

// Builds a full PKCS#11 private key template from an OpenSSL key, which stays with the caller.
Blob RsaPrivateBlob(EVP_PKEY* key, const std::string& label, const std::string& id) {
  // The size in bytes sets the widths: for 2048 bits the modulus and the private exponent take 256
  // bytes, and the primes, the CRT exponents and the coefficient 128 each. The public exponent
  // gets three bytes, enough for 65537 (01 00 01).
  const size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
  const auto number = [&](const char* name, size_t width) { return kvtest::KeyNumber(key, name, width); };
  return Blob()
      .Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
      .Ulong(CKA_KEY_TYPE, CKK_RSA)
      .Bool(CKA_TOKEN, true)
      .Bool(CKA_PRIVATE, true)
      .Add(CKA_LABEL, Text(label))
      .Add(CKA_ID, Text(id))
      .Add(CKA_MODULUS, number(OSSL_PKEY_PARAM_RSA_N, n))
      .Add(CKA_PUBLIC_EXPONENT, number(OSSL_PKEY_PARAM_RSA_E, 3))
      .Add(CKA_PRIVATE_EXPONENT, number(OSSL_PKEY_PARAM_RSA_D, n))
      .Add(CKA_PRIME_1, number(OSSL_PKEY_PARAM_RSA_FACTOR1, n / 2))
      .Add(CKA_PRIME_2, number(OSSL_PKEY_PARAM_RSA_FACTOR2, n / 2))
      .Add(CKA_EXPONENT_1, number(OSSL_PKEY_PARAM_RSA_EXPONENT1, n / 2))
      .Add(CKA_EXPONENT_2, number(OSSL_PKEY_PARAM_RSA_EXPONENT2, n / 2))
      .Add(CKA_COEFFICIENT, number(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, n / 2));
}

TEST_F(P11CntOnToken, RsaPrivateKeyIsImportedAfterThePinDialog) {
  EVP_PKEY* key = kvtest::GenRsa(2048);
  ASSERT_NE(key, nullptr);
  const Blob blob = RsaPrivateBlob(key, "Imp", "Imp#1");
  // The key-use policy of imports (operation 8) asks for the PIN in the
  // dialog each time.
  profile_->astConfirmPolicy[6].u4Mode = 2;
  // The answer must be in place before the import starts, because the dialog is asked and answered
  // inside P11CreateObjectOnToken.
  Script("pin " + slotui::kUser + "\n");
  u32 handle = 0;
  ASSERT_EQ(P11CreateObjectOnToken(slot_, P11_CLASS_PRIVATE_KEY, blob.data(), blob.size(), &handle), 0u);
  // One PIN entry dialog (command 0x10001) was asked.
  EXPECT_EQ(Log("req cmd=65537 ").size(), 1u);
  u32 app = 0, cnt = 0, keySpec = 0;
  // Creation returns only an object handle, so the container and the key spec are worked out from
  // it. The ID "Imp#1" must have led to spec 2.
  ASSERT_EQ(P11ObjectContainer(slot_, P11_SCHEME_2, handle, &app, &cnt, &keySpec, nullptr), 0u);
  EXPECT_EQ(keySpec, 2u);
  BlkAsymKeyTag pub{};
  ASSERT_EQ(XSlotCntReadPubKey2(cnt, 2, &pub), 0u);
  // u4KeyLen counts bytes, 256 for this key. Equal moduli show that the pair in the container is
  // the imported one.
  EXPECT_EQ(Bytes(pub.key.rsa.n, pub.key.rsa.n + pub.u4KeyLen),
            kvtest::KeyNumber(key, OSSL_PKEY_PARAM_RSA_N, 256));
  // The attribute file keeps the template without private parts.
  const Parsed back = Parse(ReadAll([&](u8* b, u32* l) {
    return P11ReadObjectOnToken(slot_, handle, P11_CLASS_PRIVATE_KEY, b, l);
  }));
  EXPECT_EQ(back.Of(CKA_LABEL), Text("Imp"));
  // 0xEE is what Of returns for a missing row, so these two lines check that the prime and the
  // private exponent are absent from the stored attributes.
  EXPECT_EQ(back.Of(CKA_PRIME_1), Bytes{0xEE});
  EXPECT_EQ(back.Of(CKA_PRIVATE_EXPONENT), Bytes{0xEE});
}

TEST_F(P11CntOnToken, Sm2PrivateKeyIsImportedUnderTheContainersSignaturePair) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  // The public point as X followed by Y, 32 bytes each. The template below carries the halves as
  // attributes 0x10002 and 0x10003, and the private number as 0x10004.
  const Bytes xy = vtcos::PublicPoint(key.get());
  const Blob blob = Blob()
                        .Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
                        .Ulong(CKA_KEY_TYPE, 0x10001)
                        .Bool(CKA_PRIVATE, true)
                        .Add(CKA_LABEL, Text("Imp2"))
                        .Add(CKA_ID, Text("Imp2#2"))
                        .Add(0x10002, vtcos::Slice(xy, 0, 32))
                        .Add(0x10003, vtcos::Slice(xy, 32, 32))
                        .Add(0x10004, kvtest::KeyNumber(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32));
  Script("pin " + slotui::kUser + "\n");
  u32 handle = 0;
  ASSERT_EQ(P11CreateObjectOnToken(slot_, P11_CLASS_PRIVATE_KEY, blob.data(), blob.size(), &handle), 0u);
  u32 app = 0, cnt = 0, keySpec = 0;
  ASSERT_EQ(P11ObjectContainer(slot_, P11_SCHEME_2, handle, &app, &cnt, &keySpec, nullptr), 0u);
  // The ID "Imp2#2" selects key spec 1, so the public key is read back from there.
  EXPECT_EQ(keySpec, 1u);
  BlkAsymKeyTag pub{};
  ASSERT_EQ(XSlotCntReadPubKey2(cnt, 1, &pub), 0u);
  EXPECT_EQ(vtcos::Cat(Bytes(pub.key.sm2.x, pub.key.sm2.x + 32), Bytes(pub.key.sm2.y, pub.key.sm2.y + 32)), xy);
}

// The import is meant for key spec 1, but it is the SM2 pair in spec 2 that makes the RSA import
// fail with 0xD1. Both the refusal and the unchanged pair are checked.
TEST_F(P11CntOnToken, ImportNeverReplacesATransportPairOfTheOtherAlgorithm) {
  const u32 cnt = Container("Mixed");
  const BlkAsymKeyTag sm2 = Generate(cnt, 2, 2, 256);
  const Blob blob = RsaPrivateBlob(kvtest::GenRsa(1024), "Mixed", "Mixed#2");
  EXPECT_EQ(P11ImportPrivateKey(slot_, handle_, cnt, 1, blob.data(), blob.size(), 0), 0xD1u);
  BlkAsymKeyTag after{};
  ASSERT_EQ(XSlotCntReadPubKey2(cnt, 2, &after), 0u);
  EXPECT_EQ(after.u4AlgId, sm2.u4AlgId);
  // The algorithm alone would not reveal a newly generated SM2 pair; the same X coordinate shows
  // that the old pair is still there.
  EXPECT_EQ(0, std::memcmp(after.key.sm2.x, sm2.key.sm2.x, 32));
  // A key size without a key block (3072 bits) answers 0x70.
  const Blob odd = RsaPrivateBlob(kvtest::GenRsa(3072), "Mixed", "Mixed#2");
  // The SM2 pair is still in spec 2, so the answer 0x70 and not 0xD1 shows that the key size is
  // checked before the algorithms are compared.
  EXPECT_EQ(P11ImportPrivateKey(slot_, handle_, cnt, 1, odd.data(), odd.size(), 0), 0x70u);
}

// The alternative callbacks: the identifier is the SHA-1 of the DER public
// key (PKCS#1 RSAPublicKey as OpenSSL writes it).
TEST_F(P11CntOnToken, AlternativeCallbacksFindTheContainerByKeyHash) {
  const u32 cnt = Container("Alt");
  const BlkAsymKeyTag key = Generate(cnt, 2);
  Key pub = kvtest::PkeyOf(key, false);
  unsigned char* der = nullptr;
  // i2d_PublicKey writes only the modulus and the exponent for RSA. The SubjectPublicKeyInfo form
  // adds an algorithm header and would give another hash.
  const int derLength = i2d_PublicKey(pub.get(), &der);
  ASSERT_GT(derLength, 0);
  Bytes id(20);
  unsigned int idLength = 0;
  ASSERT_EQ(EVP_Digest(der, static_cast<size_t>(derLength), id.data(), &idLength, EVP_sha1(), nullptr), 1);
  OPENSSL_free(der);

  char text[32];
  u32 textLength = sizeof text;
  // Despite the char buffer the result is 20 raw hash bytes, which may include zeros, so it must
  // be handled with its length and not as a C string.
  ASSERT_EQ(P11HookKeyIdHash(&key, "Alt", 2, text, &textLength), 0u);
  EXPECT_EQ(Bytes(text, text + textLength), id);

  const Blob byId = Blob().Add(CKA_ID, id);
  u32 found = 0, keySpec = 0;
  ASSERT_EQ(P11HookCntById(slot_, handle_, byId.data(), byId.size(), &found, &keySpec), 0u);
  EXPECT_EQ(found, cnt);
  EXPECT_EQ(keySpec, 2u);
  // With a zero object handle the container is found through the CKA_ID in the template; further
  // down a real handle is given without a template.
  ASSERT_EQ(P11HookCntOfHandle(slot_, handle_, 0, byId.data(), byId.size(), &found), 0u);
  EXPECT_EQ(found, cnt);
  u32 handle = 0;
  ASSERT_EQ(P11CntObjectHandle(P11_SCHEME_2, cnt, 2, P11_CLASS_PUBLIC_KEY, &handle), 0u);
  // Cleared so that the result of the lookup before cannot pass for the result of the next one.
  found = 0;
  ASSERT_EQ(P11HookCntOfHandle(slot_, handle_, handle, nullptr, 0, &found), 0u);
  EXPECT_EQ(found, cnt);

  // An identifier no key has: a new container of a generated name.
  const size_t before = ContainerNames().size();
  const Blob unknown = Blob().Add(CKA_ID, Bytes(20, 0));
  // P11HookCntOfHandle only looks up and reports the unknown ID, while P11HookCntById creates a
  // container for it. The final count of exactly one more shows that just one of the two calls
  // added anything.
  EXPECT_EQ(P11HookCntOfHandle(slot_, handle_, 0, unknown.data(), unknown.size(), &found), 0x30u);
  ASSERT_EQ(P11HookCntById(slot_, handle_, unknown.data(), unknown.size(), &found, &keySpec), 0u);
  EXPECT_NE(found, cnt);
  EXPECT_EQ(ContainerNames().size(), before + 1);
}

}  // namespace
