// X.509 certificates against the openssl command line: fields as `openssl
// x509` prints them, and certificates made here checked by `openssl verify`.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "HashTestUtil.h"
#include "KvCert.h"
#include "KvCore.h"
#include "KvDer.h"
#include "KvOpensslFiles.h"
#include "KvPkcs12.h"

using kvtest::Bytes;
using kvtest::HexBytes;
using kvtest::OpensslDir;

namespace {

// Runs the body with TZ set to zone, restoring the previous value after.
class ZoneScope {
 public:
  // had_ keeps an unset TZ apart from an empty one, so the destructor can put back exactly what
  // was there. Scopes may nest as long as they end in reverse order, as block scoping ensures.
  explicit ZoneScope(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // The text is copied before setenv runs, since setenv may invalidate the pointer that getenv
    // returned.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // The C library keeps its own parsed copy of the zone, and localtime_r is not required to look
    // at TZ again, so tzset has to follow the change.
    tzset();
  }
  ~ZoneScope() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Turns a DER name into text with two calls: a null buffer asks for the length, then the second
// call fills the string. The length counts the terminating NUL, which the last resize cuts off. A
// name that does not parse gives "?", so the caller's comparison fails and shows it.
std::string Dn(const u8* name, u32 len) {
  u32 n = 0;
  if (KvCertParseDn(name, len, nullptr, &n) != KV_OK) return "?";
  std::string text(n, '\0');
  EXPECT_EQ(KvCertParseDn(name, len, text.data(), &n), KV_OK);
  text.resize(n ? n - 1 : 0);
  return text;
}

// "notBefore=Dec 14 08:51:53 2026 GMT" to 20261214085153.
std::string OpensslDate(const std::string& line) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // With no '=' in the line, find gives npos, and npos + 1 wraps to 0, so the whole line is read.
  std::istringstream in(line.substr(line.find('=') + 1));
  std::string month, clock, zone;
  int day = 0, year = 0;
  in >> month >> day >> clock >> year >> zone;
  // m counts from 0, so "Dec" stops at 11 and prints as 12. An unknown name runs to 12 and prints
  // as month 13.
  int m = 0;
  while (m < 12 && month != kMonths[m]) ++m;
  char out[32];
  // The indices step over the colons of "08:51:53" and give 085153. The clock must therefore have
  // two-digit fields, and the result is 14 digits, the same form the parser under test writes.
  std::snprintf(out, sizeof out, "%04d%02d%02d%c%c%c%c%c%c", year, m + 1, day, clock[0], clock[1], clock[3],
                clock[4], clock[6], clock[7]);
  return out;
}

// Bit n of the X.509 KeyUsage string becomes the value 1 << n, so "Digital Signature, CRL Sign"
// gives 1 + 64 = 65. A plain substring search is enough because no name in the table contains
// another.
u32 UsageFromNames(const std::string& text) {
  static const std::pair<const char*, u32> kNames[] = {
      {"Digital Signature", 1},  {"Non Repudiation", 2}, {"Key Encipherment", 4},
      {"Data Encipherment", 8},  {"Key Agreement", 16},  {"Certificate Sign", 32},
      {"CRL Sign", 64},          {"Encipher Only", 128}, {"Decipher Only", 256}};
  u32 bits = 0;
  for (const auto& [name, bit] : kNames)
    if (text.find(name) != std::string::npos) bits |= bit;
  return bits;
}

// Names as this system writes them: every attribute of a multi-valued RDN
// after a comma, and "S" for stateOrProvinceName.
std::string SystemDn(std::string dn) {
  // Both replacements work on the whole text, attribute values included, so test names must not
  // hold a '+' or "ST=" of their own. "C=CN,ST=Zhe Jiang" becomes "C=CN,S=Zhe Jiang".
  std::replace(dn.begin(), dn.end(), '+', ',');
  for (size_t at = dn.find("ST="); at != std::string::npos; at = dn.find("ST=", at)) dn.erase(at + 1, 1);
  return dn;
}

// Keys are the words openssl prints before the first '=': subject, issuer, notBefore, notAfter and
// serial. The key usage text goes under "usage", a key that is absent when openssl prints no such
// extension. Splitting at the first '=' keeps those inside a name, as in "subject=C=CN,O=Kv Test".
std::map<std::string, std::string> OpensslFields(const OpensslDir& dir, const std::string& file) {
  const std::string out = dir.Run({"x509", "-inform", "DER", "-in", "@" + file, "-noout", "-subject", "-issuer",
                                   "-dates", "-serial", "-ext", "keyUsage", "-nameopt", "sep_comma_plus,sname"});
  std::map<std::string, std::string> fields;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    // The usage names stand on an indented line below their heading, so both lines are gathered
    // before the search for '=' gets a say.
    if (line.rfind("X509v3 Key Usage", 0) == 0 || line.rfind("    ", 0) == 0) {
      fields["usage"] += line;
    } else if (eq != std::string::npos) {
      // The two date keys are the ones starting with "not". The serial also passes through
      // SystemDn, which leaves hex digits unchanged.
      fields[line.substr(0, eq)] = line.substr(0, 3) == "not" ? OpensslDate(line) : SystemDn(line.substr(eq + 1));
    }
  }
  return fields;
}

// Adds a self-signed CA for each kind to the shared directory: <kind>-ca.crt in DER for the code
// under test, <kind>-ca.pem for openssl, and <kind>.pk8 with the CA's private key. The tests share
// these files and write their own under other names.
class CertFiles : public kvtest::OpensslMaterial {
 protected:
  static void SetUpTestSuite() {
    // This static method hides the base one, so it has to call it. A fatal failure in there
    // returns from the base method alone, hence the check of made_ before the files are used.
    OpensslMaterial::SetUpTestSuite();
    ASSERT_TRUE(made_);
    int st = 0;
    for (const char* k : kKinds) {
      const std::string n = k;
      // SM2 signatures with Za of the GM/T 0015 default identity, as here.
      std::vector<std::string> args = {"req", "-x509", "-new", "-key", "@" + n + ".pem", n == "sm2" ? "-sm3" : "-sha256",
                                       "-subj", "/C=CN/ST=Zhe Jiang/O=Kv Test/CN=CA " + n, "-days", "400", "-addext",
                                       "keyUsage=critical,keyCertSign,cRLSign,digitalSignature,keyEncipherment",
                                       "-outform", "DER", "-out", "@" + n + "-ca.crt"};
      if (n == "sm2") args.insert(args.end(), {"-sigopt", kSm2Id});
      dir_->Run(args, &st);
      ASSERT_EQ(st, 0);
      // openssl verify reads its -CAfile as PEM, so the DER certificate is kept in that form too.
      dir_->Run({"x509", "-inform", "DER", "-in", "@" + n + "-ca.crt", "-out", "@" + n + "-ca.pem"}, &st);
      ASSERT_EQ(st, 0);
      // The key is written unencrypted, in the form that Key() decodes.
      dir_->Run({"pkcs8", "-topk8", "-nocrypt", "-in", "@" + n + ".pem", "-outform", "DER", "-out",
                 "@" + n + ".pk8"},
                &st);
      ASSERT_EQ(st, 0);
    }
  }
  // `openssl verify` of a DER certificate under the CA of that kind; its output.
  static std::string Verify(const std::string& caKind, const std::string& file) {
    int st = -1;
    dir_->Run({"x509", "-inform", "DER", "-in", "@" + file, "-out", "@" + file + ".pem"}, &st);
    EXPECT_EQ(st, 0);
    std::vector<std::string> args = {"verify", "-CAfile", "@" + caKind + "-ca.pem", "@" + file + ".pem"};
    // The option goes right after "verify", ahead of the file name, because openssl stops reading
    // options at the first operand. Without the identity the SM2 digest would differ from the one
    // that was signed.
    if (caKind == "sm2") args.insert(args.begin() + 1, {"-vfyopt", kSm2Id});
    const std::string out = dir_->Run(args, &st);
    EXPECT_EQ(st, 0) << out;
    return out;
  }

  // The key is returned by value, which rules out ASSERT here. A failed decode is recorded as a
  // test failure and the caller carries on with whatever the key then holds.
  static BlkAsymKeyTag Key(const std::string& kind) {
    BlkAsymKeyTag key{};
    const Bytes der = dir_->Read(kind + ".pk8");
    EXPECT_EQ(KvPkcs8DecodePriKey(der.data(), static_cast<u32>(der.size()), nullptr, &key), KV_OK);
    return key;
  }

  // Signing and verifying must use the same identity, because SM2 hashes it into Za ahead of the
  // message.
  static constexpr const char* kSm2Id = "distid:1234567812345678";
};

// Compares the parser with openssl field by field; file must name the same bytes that cert holds.
// An ASSERT in here leaves this helper alone, and the calling test goes on.
void ExpectSameFields(const OpensslDir& dir, const std::string& file, const Bytes& cert) {
  // openssl prints GMT while the parser converts to local time, so the two agree only with the
  // zone set to UTC.
  ZoneScope utc("UTC");
  const auto fields = OpensslFields(dir, file);
  // The parser hands out pointers into cert, so info is good only while cert lives. No issuer key
  // is given, which lets this pass for certificates whose signature is checked elsewhere or not at
  // all.
  BlkCertInfoTag info{};
  // Mode 0 would leave the extensions unset, and the key usage comparison below needs them.
  info.mode = 2;
  ASSERT_EQ(KvCertParse(cert.data(), static_cast<u32>(cert.size()), nullptr, 1, &info), KV_OK) << file;
  EXPECT_EQ(Dn(info.pSubject, static_cast<u32>(info.i4SubjectLen)), fields.at("subject")) << file;
  EXPECT_EQ(Dn(info.pIssuer, info.u4IssuerLen), fields.at("issuer")) << file;
  char notBefore[KV_CERT_TIME_TEXT], notAfter[KV_CERT_TIME_TEXT];
  u32 nbLen = sizeof notBefore, naLen = sizeof notAfter;
  ASSERT_EQ(KvCertParseValidity(info.pValidity, static_cast<u32>(info.i4ValidityLen), notBefore, &nbLen, notAfter,
                                &naLen),
            KV_OK);
  EXPECT_EQ(std::string(notBefore), fields.at("notBefore"));
  EXPECT_EQ(std::string(notAfter), fields.at("notAfter"));
  u8 serial[64];
  u32 serialLen = sizeof serial;
  ASSERT_EQ(KvCertParseSn(info.pSerial, info.u4SerialLen, serial, &serialLen), KV_OK);
  // A serial of A3 is encoded as 00 A3 and printed by openssl as A3. A serial of zero is a single
  // 00 octet and must keep it, hence the test for more than one.
  const u32 skip = serialLen > 1 && serial[0] == 0 ? 1 : 0;  // sign octet of a positive INTEGER
  std::string hex = kvtest::Hex(serial + skip, serialLen - skip);
  std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
  EXPECT_EQ(hex, fields.at("serial"));
  // The marker shows whether usage was written. Without a key usage extension openssl gives no
  // "usage" entry and the marker must survive, also when other extensions are present and the call
  // returns KV_OK.
  u32 usage = 0xDEAD;
  if (info.pExtensions) {
    ASSERT_EQ(KvCertParseKeyUsage(info.pExtensions, info.u4ExtensionsLen, &usage), KV_OK);
  }
  const auto usageText = fields.find("usage");
  EXPECT_EQ(usage, usageText == fields.end() ? 0xDEADu : UsageFromNames(usageText->second)) << file;
}

TEST_F(CertFiles, FieldsMatchOpensslX509) {
  for (const char* kind : kKinds) {
    for (const std::string& file : {std::string(kind) + ".crt", std::string(kind) + "-ca.crt"}) {
      const Bytes cert = dir_->Read(file);
      ExpectSameFields(*dir_, file, cert);
      // The issuer's key checks the signature (SM2 with Za of the default
      // identity; OpenSSL signs without one unless told, as for <kind>.crt).
      if (std::string(kind) == "sm2" && file == "sm2.crt") continue;
      BlkCertInfoTag info{};
      BlkAsymKeyTag issuer = Key(kind);
      EXPECT_EQ(KvCertParse(cert.data(), static_cast<u32>(cert.size()), &issuer, 1, &info), KV_OK) << file;
      Bytes forged = cert;
      // The flipped bit may break the DER structure or just the signature, so the test accepts any
      // error code.
      forged[forged.size() / 2] ^= 0x01;  // inside the tbsCertificate
      // Cleared so that nothing from the successful parse is left for this one.
      info = BlkCertInfoTag{};
      EXPECT_NE(KvCertParse(forged.data(), static_cast<u32>(forged.size()), &issuer, 1, &info), KV_OK) << file;
    }
  }
}

// Runs all pairs of CA kind and subject kind, so a key of one algorithm is also certified by a CA
// of another. Each certificate is checked by openssl, compared field by field, and parsed again
// with the CA key.
TEST_F(CertFiles, MadeCertificatesVerifyWithOpenssl) {
  for (const char* caKind : kKinds) {
    const BlkAsymKeyTag caKey = Key(caKind);
    const Bytes caCert = dir_->Read(std::string(caKind) + "-ca.crt");
    for (const char* subjectKind : kKinds) {
      const BlkAsymKeyTag subjectKey = Key(subjectKind);
      u8 name[512];
      u32 nameLen = sizeof name;
      ASSERT_EQ(KvCertEncodeDn("C=CN,O=Kv Test,CN=Subject One", name, &nameLen), KV_OK);
      for (u32 usage : {1u, 2u, 3u, 7u}) {
        // A null buffer makes the first call report the size needed. The too-small attempt has its
        // own length variable, so certLen still holds the full capacity for the real call.
        u32 certLen = 0;
        ASSERT_EQ(KvCertConstructEx(&caKey, caCert.data(), static_cast<u32>(caCert.size()), &subjectKey, name,
                                    nameLen, usage, nullptr, &certLen),
                  KV_OK);
        Bytes cert(certLen);
        u32 shortLen = 100;
        EXPECT_EQ(KvCertConstructEx(&caKey, caCert.data(), static_cast<u32>(caCert.size()), &subjectKey, name,
                                    nameLen, usage, cert.data(), &shortLen),
                  KV_ERR_BUFFER_TOO_SMALL);
        ASSERT_EQ(KvCertConstructEx(&caKey, caCert.data(), static_cast<u32>(caCert.size()), &subjectKey, name,
                                    nameLen, usage, cert.data(), &certLen),
                  KV_OK);
        // ECDSA and SM2 signatures are DER integers whose length can vary from one signing to the
        // next, so the certificate may come out shorter than the size reported before.
        cert.resize(certLen);
        const std::string file = std::string("made-") + caKind + "-" + subjectKind + std::to_string(usage) + ".crt";
        dir_->Write(file, cert);
        const std::string out = Verify(caKind, file);
        EXPECT_NE(out.find(": OK"), std::string::npos) << caKind << " signs " << subjectKind << ": " << out;
        ExpectSameFields(*dir_, file, cert);
        BlkCertInfoTag info{};
        info.mode = 1;
        ASSERT_EQ(KvCertParse(cert.data(), certLen, &caKey, 1, &info), KV_OK);
        u32 bits = 0;
        ASSERT_EQ(KvCertParseKeyUsage(info.pExtensions, info.u4ExtensionsLen, &bits), KV_OK);
        // Indexed by usage: 1 gives the encipherment and agreement bits, 4 + 8 + 16 = 28, 2 gives
        // the signing bits, 1 + 2 = 3, and 3 gives both, 31. Usage 7 lies past the table, so the
        // next line tests for it before indexing and expects 31 as well.
        const u32 expected[] = {0, 4 | 8 | 16, 1 | 2, 1 | 2 | 4 | 8 | 16, 0};
        EXPECT_EQ(bits, usage <= 3 ? expected[usage] : 1u | 2 | 4 | 8 | 16);
        // Made today, notAfter lies after 2049: GeneralizedTime (tag 24) in both.
        EXPECT_EQ(info.pValidity[2], 24);
      }
    }
  }
}

// KvCertConstruct takes no CA arguments and signs with what KvCaSetParam installed last, so the
// order of the calls matters throughout this test.
TEST_F(CertFiles, ConstructUnderInstalledAuthority) {
  const BlkAsymKeyTag caKey = Key("p256"), subjectKey = Key("sm2");
  u32 len = 4096;
  Bytes cert(len);
  // A bound shorter than the name installs parameters that nothing can use.
  ASSERT_EQ(KvCaSetParam(&caKey, "CN=A", 3), KV_OK);
  // "CN=A" has four characters and the bound was 3. Installing still reports KV_OK; the failure
  // shows up here, when a certificate is to be made. A bound of 0 behaves the same way below.
  EXPECT_EQ(KvCertConstruct(&subjectKey, "CN=Bob", nullptr, 2, cert.data(), &len), 0xE060000Fu);
  EXPECT_EQ(KvCaSetParam(&caKey, "CN=A", 0), KV_OK);
  EXPECT_EQ(KvCertConstruct(&subjectKey, "CN=Bob", nullptr, 2, cert.data(), &len), 0xE060000Fu);
  EXPECT_EQ(KvCaSetParam(nullptr, "CN=A", 9), KV_ERR_BAD_ARGUMENT);
  // The CA name as the CA certificate's subject lets openssl chain them.
  ASSERT_EQ(KvCaSetParam(&caKey, "C=CN,ST=Zhe Jiang,O=Kv Test,CN=CA p256", 255), KV_OK);
  ASSERT_EQ(KvCertConstruct(&subjectKey, "CN=Bob,O=Kv Test", nullptr, 2, cert.data(), &len), KV_OK);
  cert.resize(len);
  dir_->Write("bob.crt", cert);
  const std::string out = Verify("p256", "bob.crt");
  EXPECT_NE(out.find(": OK"), std::string::npos) << out;
  // A usable authority is installed by now, so the refusal is due to the missing subject name.
  EXPECT_EQ(KvCertConstruct(&subjectKey, nullptr, nullptr, 2, cert.data(), &len), KV_ERR_BAD_ARGUMENT);
}

TEST_F(CertFiles, VersionOneAndGetParam) {
  int st = -1;
  dir_->Run({"req", "-new", "-key", "@rsa.pem", "-subj", "/CN=v1", "-out", "@v1.csr"}, &st);
  ASSERT_EQ(st, 0);
  dir_->Run({"x509", "-req", "-in", "@v1.csr", "-signkey", "@rsa.pem", "-days", "3", "-outform", "DER", "-out",
             "@v1.crt"},
            &st);
  ASSERT_EQ(st, 0);
  const Bytes cert = dir_->Read("v1.crt");
  BlkCertInfoTag info{};
  info.mode = 1;
  ASSERT_EQ(KvCertParse(cert.data(), static_cast<u32>(cert.size()), nullptr, 1, &info), KV_OK);
  // The serial is the first element of the tbsCertificate.
  BlkBerItemTag outer{}, tbs{};
  ASSERT_EQ(KvBerParse(cert.data(), static_cast<u32>(cert.size()), &outer), KV_OK);
  ASSERT_EQ(KvBerParse(cert.data() + outer.headerLen, outer.length, &tbs), KV_OK);
  // DER leaves out the version field when it has its default, version 1, so the serial comes
  // first. Skipping the two SEQUENCE headers must land on the very address in pSerial, which also
  // shows that the parser points into the caller's buffer and that pSerial includes the INTEGER's
  // own header.
  EXPECT_EQ(info.pSerial, cert.data() + outer.headerLen + tbs.headerLen);
  EXPECT_EQ(info.pExtensions, nullptr);
  EXPECT_EQ(info.u4SignatureLen, 0u);  // mode 1 leaves the signature fields alone
  ExpectSameFields(*dir_, "v1.crt", cert);
  // sha256WithRSAEncryption: algorithm 1 as four native bytes.
  u8 alg[4];
  u32 algLen = sizeof alg;
  // KvCertGetParam is given no certificate length, so the buffer has to hold a complete
  // certificate.
  ASSERT_EQ(KvCertGetParam(cert.data(), KV_CERT_PARAM_SIGN_ALG, alg, &algLen), KV_OK);
  // The byte order expected here is that of a little-endian machine.
  EXPECT_EQ(Bytes(alg, alg + 4), Bytes({1, 0, 0, 0}));
  char text[KV_CERT_TIME_TEXT];
  u32 textLen = sizeof text;
  EXPECT_EQ(KvCertGetParam(cert.data(), KV_CERT_PARAM_NOT_AFTER, reinterpret_cast<u8*>(text), &textLen), KV_OK);
  // Fourteen digits and the terminating NUL.
  EXPECT_EQ(textLen, 15u);
  EXPECT_EQ(KvCertGetParam(cert.data(), 3, alg, &algLen), KV_ERR_BAD_ARGUMENT);
  // Mode 0 leaves the extensions as the caller cleared them.
  const Bytes withExt = dir_->Read("rsa-ca.crt");
  // This also puts mode back to 0, which is the case under test.
  info = BlkCertInfoTag{};
  ASSERT_EQ(KvCertParse(withExt.data(), static_cast<u32>(withExt.size()), nullptr, 1, &info), KV_OK);
  EXPECT_EQ(info.pExtensions, nullptr);
}

// notAfter 99991231235959Z, RFC 5280's "no well-defined expiration date":
// east of UTC the local year would be 10000, so the digits go out as read,
// which is also what `openssl x509 -enddate` prints in every zone.
TEST_F(CertFiles, NoWellDefinedExpirationReadsAsOpensslPrintsIt) {
  int st = -1;
  dir_->Run({"req", "-x509", "-new", "-key", "@rsa.pem", "-subj", "/CN=Forever", "-days", "36500", "-outform",
             "DER", "-out", "@forever0.crt"},
            &st);
  ASSERT_EQ(st, 0);
  // A hundred years ahead is a GeneralizedTime of the 22nd century: set it
  // to 9999, then let openssl sign the certificate again with those dates.
  Bytes cert = dir_->Read("forever0.crt");
  // Tag 0x18, length 15 and the century "21". notBefore lies before 2050 and is a UTCTime with tag
  // 0x17, so the pattern picks out notAfter.
  const Bytes head = {0x18, 0x0F, '2', '1'};
  auto at = std::search(cert.begin(), cert.end(), head.begin(), head.end());
  ASSERT_NE(at, cert.end());
  const char kForever[] = "99991231235959Z";
  // Exactly 15 characters are copied, without the NUL, over contents of the same length. No DER
  // length changes, so the certificate still parses and openssl can read it for signing.
  std::copy(kForever, kForever + 15, at + 2);
  dir_->Write("forever1.crt", cert);
  // Without -preserve_dates openssl would set a fresh validity period and lose the 9999 date.
  dir_->Run({"x509", "-inform", "DER", "-in", "@forever1.crt", "-signkey", "@rsa.pem", "-preserve_dates",
             "-outform", "DER", "-out", "@forever.crt"},
            &st);
  ASSERT_EQ(st, 0);
  cert = dir_->Read("forever.crt");
  // The first and last zones are 8 and 14 hours ahead of UTC and would push the date into the year
  // 10000; UTC is the control.
  for (const char* zone : {"Asia/Shanghai", "UTC", "Pacific/Kiritimati"}) {
    SCOPED_TRACE(zone);
    ZoneScope scope(zone);
    const std::string line = dir_->Run({"x509", "-inform", "DER", "-in", "@forever.crt", "-noout", "-enddate"}, &st);
    ASSERT_EQ(st, 0);
    char text[KV_CERT_TIME_TEXT] = {};
    u32 len = sizeof text;
    ASSERT_EQ(KvCertGetParam(cert.data(), KV_CERT_PARAM_NOT_AFTER, reinterpret_cast<u8*>(text), &len), KV_OK);
    EXPECT_EQ(len, 15u);
    EXPECT_EQ(std::string(text), OpensslDate(line));
    EXPECT_EQ(std::string(text), "99991231235959");
  }
}

// Wraps the contents in a single BER node, so a time string can be tried without building a
// certificate, malformed ones included. The result code goes out through rv. The text is copied
// into the returned string, so freeing the node does not affect it.
std::string Time(u16 tag, const std::string& contents, u32* rv) {
  BlkBerTreeTag* node = nullptr;
  EXPECT_EQ(KvBerTreeNew(tag, static_cast<u32>(contents.size()), reinterpret_cast<const u8*>(contents.data()),
                         &node),
            KV_OK);
  char text[KV_CERT_TIME_TEXT] = {};
  u32 len = sizeof text;
  *rv = X509ParseTime(node, text, &len);
  KvBerTreeFree(node);
  return text;
}

TEST(X509ParseTime, FormsAndZones) {
  struct Case {
    u16 tag;
    // Two-digit years turn at 50: 49 is read as 2049 and 50 as 1950. A UTCTime may leave out its
    // seconds, which then read as 00, as in 0001011200Z.
    const char* contents;
    // POSIX zone strings count westward, so "CST-8" is eight hours east of UTC and 20:00 on 31
    // December becomes 04:00 on 1 January.
    const char* zone;
    u32 rv;
    const char* text;
  };
  // The Shanghai rows sit on both sides of the limit: 15:59:59Z is 23:59:59 local time and still
  // converts, while one second later the local year would be 10000 and the digits stay as read.
  const Case cases[] = {
      {23, "491231235959Z", "UTC", KV_OK, "20491231235959"},
      {23, "500101000000Z", "UTC", KV_OK, "19500101000000"},
      {23, "0001011200Z", "UTC", KV_OK, "20000101120000"},
      {23, "201231200000Z", "CST-8", KV_OK, "20210101040000"},
      {24, "20201231200000Z", "CST-8", KV_OK, "20210101040000"},
      {24, "20201231200000Z", "Asia/Shanghai", KV_OK, "20210101040000"},
      // A local year past 9999 has no four-digit form: the digits as read.
      {24, "99991231235959Z", "Asia/Shanghai", KV_OK, "99991231235959"},
      {24, "99991231155959Z", "Asia/Shanghai", KV_OK, "99991231235959"},
      {24, "99991231160000Z", "Asia/Shanghai", KV_OK, "99991231160000"},
      {24, "99991231235959Z", "UTC", KV_OK, "99991231235959"},
      {24, "99991231235959Z", "America/New_York", KV_OK, "99991231185959"},
      // Month 13 passes the digits and is handed out unconverted.
      {24, "20201331200000Z", "CST-8", KV_OK, "20201331200000"},
      {23, "20201231200000Z", "UTC", KV_ERR_FAILED, ""},
      {23, "201231200000+0800", "UTC", KV_ERR_FAILED, ""},
      {24, "20201231200000.5Z", "UTC", KV_ERR_FAILED, ""},
      {23, "2012312000a0Z", "UTC", KV_ERR_FAILED, ""},
      {4, "201231200000Z", "UTC", KV_ERR_FAILED, ""},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so the former zone is back before the next case sets its own.
    ZoneScope zone(c.zone);
    u32 rv = 0;
    const std::string text = Time(c.tag, c.contents, &rv);
    EXPECT_EQ(rv, c.rv) << c.contents;
    // After a failure the text is not compared; the contract tested here covers just the return
    // code.
    if (c.rv == KV_OK) {
      EXPECT_EQ(text, c.text) << c.contents;
    }
  }
  u32 len = 0;
  EXPECT_EQ(X509ParseTime(nullptr, nullptr, &len), KV_ERR_BAD_ARGUMENT);
}

TEST(KvAlgId2StrOid, Table) {
  struct Case {
    // With both set, the result is the OID of the signature algorithm. A hash of 0 asks for the
    // key algorithm and an asym of 0 for the hash itself. A pair without an OID, such as 2 with
    // 0x80000003, is a bad argument, while an unknown hash alone is reported as not found.
    u32 asym, hash, rv;
    const char* oid;
  };
  const Case cases[] = {
      {1, 0, KV_OK, "1.2.840.113549.1.1.1"},
      {1, 0x80000003, KV_OK, "1.2.840.113549.1.1.11"},
      {1, 0x80000006, KV_OK, "1.2.156.10197.1.504"},
      {2, 0, KV_OK, "1.2.156.10197.1.301.1"},
      {2, 0x80000006, KV_OK, "1.2.156.10197.1.501"},
      {259, 0x80000004, KV_OK, "1.2.840.10045.4.3.3"},
      {2, 0x80000003, KV_ERR_BAD_ARGUMENT, ""},
      {0, 0x80000003, KV_OK, "2.16.840.1.101.3.4.2.1"},
      {0, 0x80000002, KV_OK, "1.3.14.3.2.26"},
      {0, 0x800000FF, KV_ERR_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    char text[64] = {};
    EXPECT_EQ(KvAlgId2StrOid(c.asym, c.hash, text, sizeof text), c.rv) << c.asym << " " << c.hash;
    // Checked for the refused cases too: the buffer starts zeroed and must still read as an empty
    // string.
    EXPECT_STREQ(text, c.oid);
  }
}

TEST(KvCertParse, RefusesBadInput) {
  BlkCertInfoTag info{};
  // A well-formed SEQUENCE holding the INTEGER 1. The encoding is valid, so the refusal has to
  // come from the missing certificate structure, and it is KV_ERR_FAILED, not the code for bad
  // arguments.
  const Bytes notCert = HexBytes("30 03 02 01 01");
  EXPECT_EQ(KvCertParse(nullptr, 5, nullptr, 1, &info), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCertParse(notCert.data(), 0, nullptr, 1, &info), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCertParse(notCert.data(), 5, nullptr, 1, &info), KV_ERR_FAILED);
  u8 out[4];
  u32 outLen = sizeof out;
  // An INTEGER with no content octets, which BER does not allow. Given its true length of 2 it
  // fails as bad data; given a length of 0 it is refused as an argument.
  const Bytes empty = HexBytes("02 00");
  EXPECT_EQ(KvCertParseSn(empty.data(), 2, out, &outLen), KV_ERR_FAILED);
  EXPECT_EQ(KvCertParseSn(empty.data(), 0, out, &outLen), KV_ERR_BAD_ARGUMENT);
}

}  // namespace
