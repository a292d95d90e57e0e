// X.509 names, ECC/SM2 signatures, BIT STRINGs, key usage and subject public
// keys, checked against OpenSSL (command line and EVP/X509 API).
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KvCore.h"
#include "KvDer.h"
#include "KvEncDec.h"
#include "KvOpensslFiles.h"

using kvtest::Bytes;
using kvtest::Flatten;
using kvtest::HexBytes;
using kvtest::TreeGuard;

namespace {

// Asks for the size with a null buffer, then fetches the text into a string of that size. A
// failure of the first call ends it with "" and the code in *rv; otherwise *rv holds the result of
// the second call, so callers check rv and not only the text.
std::string DnText(const BlkBerTreeTag* name, u32* rv) {
  u32 len = 0;
  *rv = KvDerTreeGetDnFromSubject(name, nullptr, &len);
  if (*rv != KV_OK) return {};
  std::string text(len, '\0');
  *rv = KvDerTreeGetDnFromSubject(name, text.data(), &len);
  EXPECT_EQ(len, text.size());
  // The reported length includes the NUL, so text ends in one. Going through c_str() cuts the
  // result at the first NUL, and callers can compare it with a plain literal.
  return text.c_str();
}

// The builder gets strlen(text), so the length here excludes the NUL, unlike the one DnText
// receives. Empty Bytes mean that no tree was built; a name without attributes still flattens to a
// SEQUENCE header and is not empty.
Bytes NameFromText(const char* text) {
  TreeGuard name;
  EXPECT_EQ(KvDerTreeNewSubjectSequence(text, static_cast<u32>(std::strlen(text)), &name.node), KV_OK);
  return name.node ? Flatten(name.node) : Bytes{};
}

// OpenSSL's one-line form of a DER Name, or "" when it refuses the DER.
std::string OpensslOneline(const Bytes& der) {
  const unsigned char* p = der.data();
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509_NAME moves p past what it consumed, so p must end exactly at the end of the input.
  // DER followed by spare octets counts as refused, and X509_NAME_free accepts the null of a
  // failed parse.
  if (!name || p != der.data() + der.size()) {
    X509_NAME_free(name);
    return {};
  }
  char buf[512];
  X509_NAME_oneline(name, buf, sizeof buf);
  X509_NAME_free(name);
  return buf;
}

TEST(KvDerName, TextOfHandMadeNames) {
  const struct {
    const char* der;
    u32 result;
    const char* text;
  } cases[] = {
      // C=CN, O=Org, CN=Alice in three RDNs.
      {"30 2A 31 0B 30 09 06 03 55 04 06 13 02 43 4E 31 0C 30 0A 06 03 55 04 0A 0C 03 4F 72 67"
       " 31 0D 30 0B 06 03 55 04 03 0C 04 41 6C 69 63",
       KV_OK, "C=CN,O=Org,CN=Alic"},
      // 2.5.4.41 is not in the table; e-mail prints as E.
      {"30 13 31 11 30 0F 06 03 55 04 29 13 08 6E 61 6D 65 54 79 70 65", KV_OK, "OID.2.5.4.41=nameType"},
      {"30 16 31 14 30 12 06 09 2A 86 48 86 F7 0D 01 09 01 16 05 61 40 62 2E 63", KV_OK, "E=a@b.c"},
      // BMPString U+4E2D becomes UTF-8.
      {"30 0D 31 0B 30 09 06 03 55 04 03 1E 02 4E 2D", KV_OK, "CN=\xE4\xB8\xAD"},
      // Two attributes in one RDN.
      {"30 1C 31 1A 30 0B 06 03 55 04 0B 0C 04 55 6E 69 74 30 0B 06 03 55 04 03 0C 04 4E 61 6D 65", KV_OK,
       "OU=Unit,CN=Name"},
      {"30 00", KV_ERR_FAILED, ""},
      {"30 02 31 00", KV_ERR_FAILED, ""},
      {"30 06 30 04 30 02 05 00", KV_ERR_FAILED, ""},
      {"30 09 31 07 30 05 06 03 55 04 03", KV_ERR_FAILED, ""},
      {"30 0F 31 0D 30 0B 06 03 55 04 03 0C 00 0C 00 0C 00", KV_ERR_BUFFER_TOO_SMALL, ""},
      {"30 0C 31 0A 30 08 06 03 55 04 03 04 01 41", KV_ERR_FAILED, ""},  // value not a string
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.der);
    const Bytes der = HexBytes(c.der);
    TreeGuard name;
    // Parsing has to succeed for the failing rows too. They are well-formed BER, so the expected
    // error comes from the walk over the tree and not from the parser.
    ASSERT_EQ(KvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &name.node), KV_OK);
    u32 rv = 0;
    const std::string text = DnText(name.node, &rv);
    ASSERT_EQ(rv, c.result);
    EXPECT_EQ(text, c.text);
  }
  // A missing tree is a bad argument, distinct from the KV_ERR_FAILED that a present but malformed
  // name gives.
  u32 len = 0;
  EXPECT_EQ(KvDerTreeGetDnFromSubject(nullptr, nullptr, &len), KV_ERR_BAD_ARGUMENT);
}

TEST(KvDerName, LengthCountsTheNul) {
  const Bytes der = HexBytes(
      "30 2B 31 0B 30 09 06 03 55 04 06 13 02 43 4E 31 0C 30 0A 06 03 55 04 0A 0C 03 4F 72 67"
      " 31 0E 30 0C 06 03 55 04 03 0C 05 41 6C 69 63 65");
  TreeGuard name;
  ASSERT_EQ(KvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &name.node), KV_OK);
  u32 len = 0;
  ASSERT_EQ(KvDerTreeGetDnFromSubject(name.node, nullptr, &len), KV_OK);
  EXPECT_EQ(len, 20u);  // C=CN,O=Org,CN=Alice and its NUL
  // Nineteen characters would hold the text but not its NUL. The call must refuse and put the
  // needed 20 in len, so that a caller can allocate and try again.
  char small[19];
  len = sizeof small;
  EXPECT_EQ(KvDerTreeGetDnFromSubject(name.node, small, &len), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 20u);
}

TEST(KvDerName, NamesFromTextAreAcceptedByOpenssl) {
  // Pairs the builder can't use are dropped without an error. In the fourth row the lower-case cn,
  // the arc "x", the empty OID and the text without "=" all vanish, and only 1.2.3=x is left. S
  // and ST both give stateOrProvinceName, which OpenSSL prints as ST.
  const struct {
    const char* text;
    const char* oneline;
  } cases[] = {
      {"CN=Alice,O=Org", "/CN=Alice/O=Org"},
      {"CN=Alice, O=Org", "/CN=Alice"},  // " O" is no type
      {"commonName=A,CN=B,e=x@y,DC=com,ST=Here,S=There", "/CN=A/CN=B/emailAddress=x@y/DC=com/ST=Here/ST=There"},
      {"cn=A,OID.1.2.3=x,OID.1.2.x=y,OID.=z,noequals", "/1.2.3=x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes der = NameFromText(c.text);
    // Holds for the empty text as well: it gives a SEQUENCE with nothing in it, so an empty result
    // could only mean that the builder returned no node.
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(OpensslOneline(der), c.oneline);
  }
  // The two-RDN example, byte for byte.
  EXPECT_EQ(NameFromText("CN=Alice,O=Org"),
            HexBytes("30 1E 31 0E 30 0C 06 03 55 04 03 0C 05 41 6C 69 63 65 31 0C 30 0A 06 03 55 04 0A 0C 03 4F 72 67"));
  // Called directly, the builder of a single RDN reports the types that the sequence builder
  // skips. An unknown or empty type is a bad argument, while an OID whose arc is beyond 32 bits is
  // a failure.
  BlkBerTreeTag* rdn = nullptr;
  EXPECT_EQ(KvDerTreeNewSubject("cn", 1, "x", &rdn), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvDerTreeNewSubject("", 1, "x", &rdn), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvDerTreeNewSubject("OID.1.2.99999999999", 1, "x", &rdn), KV_ERR_FAILED);
  // The output pointer must still be null after the three refusals, which leaves nothing for the
  // caller to free.
  EXPECT_EQ(rdn, nullptr);
}

// A name of 80,000 RDNs (just below the megabyte OpenSSL takes for a name):
// the builder appends each RDN in constant time, and the text walker reads
// them all back. OpenSSL counts the entries.
TEST(KvDerName, ManyRdnsBuiltAndReadBack) {
  const u32 kRdns = 80000;
  std::string text;
  for (u32 i = 0; i < kRdns; ++i) text += i ? ",CN=a" : "CN=a";
  const Bytes der = NameFromText(text.c_str());
  // SET { SEQUENCE { 2.5.4.3, UTF8String "a" } } twelve octets each.
  const Bytes rdn = HexBytes("31 0A 30 08 06 03 55 04 03 0C 01 61");
  // 80,000 RDNs of 12 octets make 960,000 = 0x0EA600 octets of content. That length needs three
  // octets, so the header is 30 83 0E A6 00, five octets long.
  ASSERT_EQ(der.size(), 5 + rdn.size() * kRdns);
  EXPECT_EQ(Bytes(der.begin(), der.begin() + 5), HexBytes("30 83 0E A6 00"));
  // Compares each RDN at its own offset, 5 + 12 * i. The assertion ends the test at the first
  // difference instead of printing up to 80,000 failures.
  for (u32 i = 0; i < kRdns; ++i)
    ASSERT_TRUE(std::equal(rdn.begin(), rdn.end(), der.begin() + 5 + i * rdn.size())) << i;
  const unsigned char* p = der.data();
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(X509_NAME_entry_count(name), static_cast<int>(kRdns));
  X509_NAME_free(name);
  TreeGuard tree;
  ASSERT_EQ(KvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &tree.node), KV_OK);
  u32 rv = 0;
  // The text has 4 + 79,999 * 5 = 399,999 characters, and DnText needs room for one more. rv is
  // set inside this call, so it can only be checked afterwards.
  EXPECT_EQ(DnText(tree.node, &rv), text);
  EXPECT_EQ(rv, KV_OK);
}

TEST(KvDerName, ParseNameCutsPairs) {
  // ParseName takes a pointer to a non-const char*, so the text has to sit in a writable array and
  // can't be a literal.
  char text[] = "CN=A,O=B";
  char* cursor = text;
  char *type = nullptr, *value = nullptr;
  u32 len = 0;
  ASSERT_EQ(ParseName(&cursor, &type, &value, &len), KV_OK);
  EXPECT_STREQ(type, "CN");
  EXPECT_STREQ(value, "A");
  ASSERT_EQ(ParseName(&cursor, &type, &value, &len), KV_OK);
  EXPECT_STREQ(value, "B");
  // A null cursor is the end mark: it is set once the last pair has been taken, and a further call
  // then fails instead of reading on. A loop over the pairs can therefore stop on either sign.
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(ParseName(&cursor, &type, &value, &len), KV_ERR_FAILED);
  char bare[] = "abc";
  cursor = bare;
  EXPECT_EQ(ParseName(&cursor, &type, &value, &len), KV_ERR_FAILED);
  // value pointed at "B" before the two failing calls. Null here shows that a refusal doesn't
  // leave the pointer from an earlier pair behind.
  EXPECT_EQ(value, nullptr);
}

TEST(KvDerSignature, EdgeCases) {
  // r starts with 0x80, so its INTEGER needs a 00 in front to stay positive and takes 33 octets,
  // while s takes 32. The content is 2 + 33 + 2 + 32 = 69 = 0x45 octets, and with the outer header
  // the signature has 71.
  Bytes rs(64, 0x11);
  rs[0] = 0x80;
  u8 der[80];
  u32 len = sizeof der;
  ASSERT_EQ(KvDerEncodeEccSignature(rs.data(), 64, der, &len), KV_OK);
  EXPECT_EQ(len, 71u);
  EXPECT_EQ(Bytes(der, der + 5), HexBytes("30 45 02 21 00"));
  // r||s is split in the middle, so an odd length has no valid reading.
  EXPECT_EQ(KvDerEncodeSm2Signature(rs.data(), 63, der, &len), KV_ERR_FAILED);
  EXPECT_EQ(KvDerEncodeEccSignature(nullptr, 64, der, &len), KV_ERR_FAILED);

  // r of 31 octets and s of 32.
  Bytes short31 = HexBytes("30 43 02 1F");
  short31.resize(4 + 31, 0x22);
  Bytes tail = HexBytes("02 20");
  tail.resize(2 + 32, 0x33);
  short31.insert(short31.end(), tail.begin(), tail.end());
  u8 out[64];
  len = sizeof out;
  // No width is passed here, so the longer number sets it. r is one octet shorter than s and gets
  // a 00 on the left; without it s would start at 31 and the two halves could not be told apart.
  ASSERT_EQ(KvDerDecodeEccSignature(short31.data(), static_cast<u32>(short31.size()), out, &len), KV_OK);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0x22);
  EXPECT_EQ(out[32], 0x33);

  // SM2 signature with 20-octet numbers widens to 64 octets.
  Bytes twenty = HexBytes("30 2C 02 14");
  twenty.resize(4 + 20, 0x44);
  Bytes s20 = HexBytes("02 14");
  s20.resize(22, 0x55);
  twenty.insert(twenty.end(), s20.begin(), s20.end());
  len = sizeof out;
  // The SM2 decoder fills each half to 32 octets even when both numbers are shorter. Twenty octets
  // leave 12 zeros in front, so r starts at 12 and s at 32 + 12 = 44.
  ASSERT_EQ(KvDerDecodeSm2Signature(twenty.data(), static_cast<u32>(twenty.size()), out, &len), KV_OK);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(Bytes(out, out + 12), Bytes(12, 0));
  EXPECT_EQ(Bytes(out + 32, out + 44), Bytes(12, 0));
  EXPECT_EQ(out[44], 0x55);

  // 66 octets are two halves of 33, one more than the width of 32. Numbers are widened but never
  // cut, so this is refused, and so is a width of zero.
  Bytes rs66(66, 1);
  len = sizeof out;
  EXPECT_EQ(innerPaddingEccSignature(32, rs66.data(), 66, out, &len), KV_ERR_FAILED);
  EXPECT_EQ(innerPaddingEccSignature(0, rs66.data(), 2, out, &len), KV_ERR_BAD_ARGUMENT);
  // A width from the caller whose doubled size passes 32 bits is refused; a
  // large one only asks for the size (nothing is allocated or written).
  len = sizeof out;
  // Twice 0x80000000 is 2^32, which would wrap to 0 in a u32. The refusal comes without touching
  // len, whereas 0x7FFFFFFF doubles to 0xFFFFFFFE, still fits, and is reported as the size needed.
  EXPECT_EQ(innerPaddingEccSignature(0x80000000u, rs66.data(), 2, out, &len), KV_ERR_FAILED);
  EXPECT_EQ(len, sizeof out);
  EXPECT_EQ(innerPaddingEccSignature(0x7FFFFFFFu, rs66.data(), 2, nullptr, &len), KV_OK);
  EXPECT_EQ(len, 0xFFFFFFFEu);
  len = sizeof out;
  EXPECT_EQ(innerPaddingEccSignature(0x7FFFFFFFu, rs66.data(), 2, out, &len), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 0xFFFFFFFEu);
  // Widening in place: r||s given inside the output buffer.
  u8 inPlace[8] = {0x01, 0x02, 0x03, 0x04};
  len = sizeof inPlace;
  ASSERT_EQ(innerPaddingEccSignature(4, inPlace, 4, inPlace, &len), KV_OK);
  EXPECT_EQ(Bytes(inPlace, inPlace + 8), HexBytes("00 00 01 02 00 00 03 04"));

  // In order: a SET in place of the SEQUENCE, an OCTET STRING in place of s, an INTEGER without
  // content, and an s that claims five octets where one is left.
  for (const char* bad : {"31 06 02 01 01 02 01 01", "30 06 02 01 01 04 01 01", "30 05 02 00 02 01 01",
                          "30 06 02 01 01 02 05 01"}) {
    const Bytes d = HexBytes(bad);
    len = sizeof out;
    EXPECT_EQ(KvDerDecodeEccSignature(d.data(), static_cast<u32>(d.size()), out, &len), KV_ERR_FAILED) << bad;
  }
  // r = s = 0 gives an empty r||s (found by fuzzing: a copy from no buffer).
  const Bytes zeros = HexBytes("30 06 02 01 00 02 01 00");
  len = sizeof out;
  ASSERT_EQ(KvDerDecodeEccSignature(zeros.data(), 8, out, &len), KV_OK);
  EXPECT_EQ(len, 0u);
  // A SEQUENCE that ends after r must not decode. The test leaves open which error it gives.
  const Bytes onlyR = HexBytes("30 03 02 01 01");
  EXPECT_NE(KvDerDecodeEccSignature(onlyR.data(), 5, out, &len), KV_OK);
}

TEST(KvDerBitString, ContentsAndKeyUsage) {
  u8 out[4];
  u32 len = sizeof out;
  // These are BIT STRING contents without tag and length: the first octet counts the unused bits
  // of the last one. 05 A0 gives A0, and a lone 00 is a valid empty string. A count of 3 with no
  // data octet, or a count above 7, is an error.
  const Bytes a = HexBytes("05 A0"), b = HexBytes("00"), c = HexBytes("03"), d = HexBytes("08 FF");
  ASSERT_EQ(DerBitStringRemovePadding(a.data(), 2, out, &len), KV_OK);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(out[0], 0xA0);
  ASSERT_EQ(DerBitStringRemovePadding(b.data(), 1, out, &len), KV_OK);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(DerBitStringRemovePadding(c.data(), 1, out, &len), KV_ERR_FAILED);
  EXPECT_EQ(DerBitStringRemovePadding(d.data(), 2, out, &len), KV_ERR_FAILED);
  // This function takes the whole element, tag and length included, and also clears the unused
  // bits. Three of them turn the last FF into F8.
  const Bytes cleared = HexBytes("03 03 03 FF FF");
  len = sizeof out;
  ASSERT_EQ(KvDerGetBitString2(cleared.data(), 5, out, &len), KV_OK);
  EXPECT_EQ(Bytes(out, out + 2), HexBytes("FF F8"));

  // [3] { SEQUENCE { extension, ... } } with the key usage BIT STRING.
  const struct {
    const char* der;
    u32 result, usage;
  } cases[] = {
      {"A3 12 30 10 30 0E 06 03 55 1D 0F 01 01 FF 04 04 03 02 05 A0", KV_OK, 0x05},
      {"A3 10 30 0E 30 0C 06 03 55 1D 0F 04 05 03 03 07 80 80", KV_OK, 0x101},
      {"A3 0D 30 0B 30 09 06 03 55 1D 13 04 02 30 00", KV_OK, 0xEEEE},  // no key usage: untouched
      {"A3 00", KV_OK, 0xEEEE},
      {"A3 11 30 0F 30 0D 06 03 55 1D 0F 04 06 03 04 00 80 80 80", KV_ERR_BUFFER_TOO_SMALL, 0xEEEE},
      {"A0 02 30 00", KV_ERR_FAILED, 0xEEEE},
      {"A3 02 30 00", KV_ERR_FAILED, 0xEEEE},
      {"A3 0B 30 09 30 07 06 03 55 1D 0F 05 00", KV_ERR_FAILED, 0xEEEE},
  };
  // Bit n of the BIT STRING, counted from the top of its first octet, becomes 1 << n in the
  // result. A0 has bits 0 and 2 set and gives 1 + 4 = 0x05; 80 80 has bits 0 and 8 and gives
  // 0x101. Three data octets are more than the function accepts. An empty [3] is fine, but a [3]
  // around an empty list is not.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.der);
    const Bytes der = HexBytes(k.der);
    TreeGuard t;
    ASSERT_EQ(KvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &t.node), KV_OK);
    // A start value that none of the rows yields as a usage, so it shows whether the function
    // wrote anything. It must survive both the failures and the successes without a key usage.
    u32 usage = 0xEEEE;
    EXPECT_EQ(KvDerTreeGetKeyUsage(t.node, &usage), k.result);
    EXPECT_EQ(usage, k.usage);
  }
}

using KvDerX509Openssl = kvtest::OpensslMaterial;

// Subject of a parsed certificate: tbsCertificate's sixth element.
const BlkBerTreeTag* Subject(const BlkBerTreeTag* cert) {
  // The first child of the certificate is tbsCertificate, and its first child is the [0] version.
  // The five steps pass version, serial number, signature algorithm, issuer and validity. A
  // version 1 certificate leaves out the version field, and the count would end one element too
  // far. cert must have a first child; a list that is too short gives null.
  const BlkBerTreeTag* e = cert->children->children;
  for (int i = 0; i < 5 && e; ++i) e = e->next;
  return e;
}

TEST_F(KvDerX509Openssl, SubjectsMatchOpensslInDerOrder) {
  ASSERT_TRUE(made_);
  int st = 0;
  // DER sorts the members of a SET OF by their encoding. In O=Org A+OU=Unit the OU attribute is
  // one octet shorter (length 0B against 0C) and comes first in the certificate, whatever the
  // order in -subj. Both sides read the same file, so they have to agree on that order.
  dir_->Run({"req", "-x509", "-new", "-key", "@p256.pem", "-utf8", "-multivalue-rdn", "-subj",
             "/C=CN/O=Org A+OU=Unit/OU=Dev+CN=\xE5\xBC\xA0\xE4\xB8\x89/L=Town", "-days", "1", "-outform", "DER",
             "-out", "@multi.crt"},
            &st);
  ASSERT_EQ(st, 0);
  for (const char* name : {"rsa.crt", "p256.crt", "sm2.crt", "multi.crt"}) {
    SCOPED_TRACE(name);
    const Bytes der = dir_->Read(name);
    TreeGuard cert;
    ASSERT_EQ(KvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &cert.node), KV_OK);
    u32 rv = 0;
    const std::string ours = DnText(Subject(cert.node), &rv);
    ASSERT_EQ(rv, KV_OK);
    std::string theirs = dir_->Run({"x509", "-inform", "DER", "-in", std::string("@") + name, "-noout", "-subject",
                                    "-nameopt", "sep_comma_plus,sname,utf8"},
                                   &st);
    ASSERT_EQ(st, 0);
    // Drops the "subject=" label: only the first "=" is looked for, so those inside the attributes
    // stay. The next statement removes the newline at the end.
    theirs = theirs.substr(theirs.find('=') + 1);
    theirs.erase(theirs.find_last_not_of("\n") + 1);
    // The replacement can't tell a separator from a plus sign in a value, so subjects added to
    // this test should not contain one.
    std::replace(theirs.begin(), theirs.end(), '+', ',');  // we join every attribute with a comma
    EXPECT_EQ(ours, theirs);
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// EVP_PKEY_sign takes the digest as given and hashes nothing. The first call reports the largest
// possible size and the second the real one, which varies for ECDSA because its INTEGERs vary in
// length; hence the second resize. An empty result stands for a failure at any step.
Bytes OpensslSign(EVP_PKEY* key, const Bytes& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = 0;
  Bytes sig;
  if (ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) == 1) {
    sig.resize(len);
    if (EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) == 1) sig.resize(len);
    else sig.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

// EVP_PKEY_verify returns 1 for a good signature, 0 for a mismatch and a negative value for an
// error, so only 1 may count as true.
bool OpensslVerify(EVP_PKEY* key, const Bytes& digest, const Bytes& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

TEST_F(KvDerX509Openssl, EcdsaSignaturesRoundTripAndVerify) {
  const struct {
    const char* curve;
    // Octets in one number modulo the order of the curve: 521 bits round up to 66 octets.
    u32 width;
  } curves[] = {{"P-256", 32}, {"P-384", 48}, {"P-521", 66}};
  for (const auto& c : curves) {
    SCOPED_TRACE(c.curve);
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.curve));
    ASSERT_TRUE(key);
    Bytes digest(c.width > 64 ? 64 : c.width, 0x5A);
    // r and s differ on every pass. Forty signatures per curve give numbers with the top bit set,
    // which need a 00 in front, and now and then shorter ones, which must be padded back to the
    // width.
    for (int i = 0; i < 40; ++i) {
      digest[0] = static_cast<u8>(i);
      const Bytes der = OpensslSign(key.get(), digest);
      ASSERT_FALSE(der.empty());
      u8 rs[2 * 66];
      u32 rsLen = sizeof rs;
      // The width is passed in because a short r and s would not reveal it. With it, rs always has
      // 2 * width octets.
      ASSERT_EQ(KvDerDecodeEccSignatureEx(der.data(), static_cast<u32>(der.size()), c.width, rs, &rsLen), KV_OK);
      ASSERT_EQ(rsLen, 2 * c.width);
      u32 len = 0;
      // For P-521 the content can reach 2 * (2 + 66) = 136 octets. Above 127 the outer length
      // takes the long form, which the size query has to allow for as well.
      ASSERT_EQ(KvDerEncodeEccSignature(rs, rsLen, nullptr, &len), KV_OK);
      Bytes back(len);
      ASSERT_EQ(KvDerEncodeEccSignature(rs, rsLen, back.data(), &len), KV_OK);
      // DER has a single encoding for each pair of numbers, so encoding again must restore
      // OpenSSL's octets exactly, not merely an equivalent signature.
      EXPECT_EQ(back, der);
      EXPECT_TRUE(OpensslVerify(key.get(), digest, back));
    }
  }
}

TEST_F(KvDerX509Openssl, SubjectPublicKeysAndSignatureValues) {
  ASSERT_TRUE(made_);
  const struct {
    const char* kind;
    u32 alg;
  } cases[] = {{"rsa", KV_ASYM_RSA}, {"p256", 259}, {"sm2", KV_ASYM_SM2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const Bytes spki = dir_->Read(std::string(c.kind) + ".spki");
    TreeGuard tree;
    ASSERT_EQ(KvBerTreeDeflat(spki.data(), static_cast<u32>(spki.size()), &tree.node), KV_OK);
    // Both structs start zeroed because memcmp below covers them whole, including the members that
    // a given key type leaves unset.
    BlkAsymKeyTag key{}, viaBytes{};
    ASSERT_EQ(KvDerTreeGetPublicKey(tree.node, &key), KV_OK);
    EXPECT_EQ(key.u4AlgId, c.alg);
    ASSERT_EQ(KvDerGetPubKeyViaSequence(spki.data(), static_cast<u32>(spki.size()), &viaBytes), KV_OK);
    EXPECT_EQ(std::memcmp(&key, &viaBytes, sizeof key), 0);

    // Rebuild the SubjectPublicKeyInfo: identical to OpenSSL's.
    TreeGuard alg, pub;
    ASSERT_EQ(KvDerTreeNewSignOid(c.alg, 0, &alg.node), KV_OK);
    ASSERT_EQ(KvDerTreeNewPubKey(&key, &pub.node), KV_OK);
    // For RSA the builder returns the bare key structure, which still has to be wrapped in a BIT
    // STRING; the other key types go into the SEQUENCE as they come. The old node is freed and the
    // pointer cleared before it is used for the wrapped one, as nothing else would still refer to
    // it.
    if (c.alg == KV_ASYM_RSA) {
      const Bytes inner = Flatten(pub.node);
      KvBerTreeFree(pub.node);
      pub.node = nullptr;
      ASSERT_EQ(KvDerTreeNewBitString(inner.data(), static_cast<u32>(inner.size()), &pub.node), KV_OK);
    }
    // The new SEQUENCE comes back in alg.node, with the algorithm first and the key second.
    ASSERT_EQ(KvDerTreeNewParent2(0x30, &pub.node, &alg.node), KV_OK);
    EXPECT_EQ(Flatten(alg.node), spki);

    // The certificate's signature value verifies in OpenSSL after a round trip
    // through r||s (ECC) or as it stands (RSA).
    const Bytes crt = dir_->Read(std::string(c.kind) + ".crt");
    TreeGuard cert;
    ASSERT_EQ(KvBerTreeDeflat(crt.data(), static_cast<u32>(crt.size()), &cert.node), KV_OK);
    // A certificate has three parts: tbsCertificate, the signature algorithm and the signature BIT
    // STRING, so two steps lead to the last.
    const BlkBerTreeTag* sigBits = cert.node->children->next->next;
    u8 sig[600];
    u32 sigLen = sizeof sig;
    // The algorithm decides the form: an RSA signature comes out as the plain contents of the BIT
    // STRING, while for P-256 and SM2 the DER inside is turned into r||s of 64 octets. Encoding
    // that again must give back the raw contents read below.
    ASSERT_EQ(KvDerTreeGetSignature(sigBits, c.alg, sig, &sigLen), KV_OK);
    u8 raw[600];
    u32 rawLen = sizeof raw;
    ASSERT_EQ(KvDerGetBitString(sigBits, raw, &rawLen), KV_OK);
    if (c.alg == KV_ASYM_RSA) {
      EXPECT_EQ(Bytes(sig, sig + sigLen), Bytes(raw, raw + rawLen));
    } else {
      EXPECT_EQ(sigLen, 64u);
      u8 der[80];
      u32 derLen = sizeof der;
      ASSERT_EQ(KvDerEncodeEccSignature(sig, sigLen, der, &derLen), KV_OK);
      EXPECT_EQ(Bytes(der, der + derLen), Bytes(raw, raw + rawLen));
    }
  }
}

TEST_F(KvDerX509Openssl, KeyUsageOfRealCertificates) {
  ASSERT_TRUE(made_);
  const struct {
    const char* ext;
    // Expected values add up 1 << n over the key usage bits: keyAgreement is bit 4 and
    // decipherOnly bit 8, so 0x10 + 0x100 = 0x110. The last row has bits 1, 5 and 6, giving 0x62.
    u32 usage;
  } cases[] = {{"keyUsage=critical,digitalSignature,keyEncipherment", 0x05},
               {"keyUsage=keyAgreement,decipherOnly", 0x110},
               {"keyUsage=nonRepudiation,keyCertSign,cRLSign", 0x62}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    int st = 0;
    dir_->Run({"req", "-x509", "-new", "-key", "@p256.pem", "-subj", "/CN=ku", "-addext", c.ext, "-days", "1",
               "-outform", "DER", "-out", "@ku.crt"},
              &st);
    // Each pass writes ku.crt again. Without this check a failed run could leave the previous
    // certificate in place to be read.
    ASSERT_EQ(st, 0);
    const Bytes crt = dir_->Read("ku.crt");
    TreeGuard cert;
    ASSERT_EQ(KvBerTreeDeflat(crt.data(), static_cast<u32>(crt.size()), &cert.node), KV_OK);
    // The extensions are found by their tag [3] and not by position, because optional fields may
    // stand before them.
    const BlkBerTreeTag* ext = cert.node->children->children;
    while (ext && ext->tag != 0xA3) ext = ext->next;
    ASSERT_NE(ext, nullptr);
    u32 usage = 0;
    ASSERT_EQ(KvDerTreeGetKeyUsage(ext, &usage), KV_OK);
    EXPECT_EQ(usage, c.usage);
  }
}

}  // namespace
