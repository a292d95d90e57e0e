// OIDs, algorithm maps, algorithm identifiers and node builders, checked
// against OpenSSL's own OID encoder and against keys and certificates that
// the openssl command line made.
#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "KvDer.h"
#include "KvOpensslFiles.h"

using kvtest::Bytes;
using kvtest::Flatten;
using kvtest::HexBytes;
using kvtest::TreeGuard;

namespace {

// Returns the whole element with tag and length, or nothing when the text is refused. The buffer
// relies on KV_DER_OID_MAX being enough for any text that the converter accepts.
Bytes OidDer(const char* text) {
  u8 out[KV_DER_OID_MAX];
  u32 len = 0;
  if (KvDerOidStr2Hex(text, out, &len) != KV_OK) return {};
  return Bytes(out, out + len);
}

// OpenSSL's DER of a dotted OID (numeric form only).
Bytes OpensslOidDer(const char* text) {
  // The 1 makes OpenSSL take dotted numbers and no names, so a name in the table could not slip
  // through as a match.
  ASN1_OBJECT* obj = OBJ_txt2obj(text, 1);
  if (!obj) return {};
  unsigned char* der = nullptr;
  const int len = i2d_ASN1_OBJECT(obj, &der);
  // A negative length from OpenSSL counts as 0 here, so an encoding failure gives an empty result
  // instead of a bad range.
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  ASN1_OBJECT_free(obj);
  return out;
}

// Each row goes from text to DER, is compared with OpenSSL's encoding, and goes back to text, so
// both converters are tested on the same data.
TEST(KvDerOid, EveryTableRowAgreesWithOpenssl) {
  u32 rows = 0;
  // The table ends with a row whose name is empty. That row is not counted, so KV_ALG_OID_ROWS has
  // to be the number of real rows.
  for (const BlkAlgOidTag* row = g_pblkAlgOid; row->name[0]; ++row, ++rows) {
    SCOPED_TRACE(row->name);
    const Bytes ours = OidDer(row->oid);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours, OpensslOidDer(row->oid));
    char text[80];
    ASSERT_EQ(KvDerOidHex2Str(ours.data(), text, sizeof text), KV_OK);
    EXPECT_STREQ(text, row->oid);
  }
  EXPECT_EQ(rows, KV_ALG_OID_ROWS);
  // Both rows carry the same identifier, so a search by identifier cannot tell them apart. These
  // checks also pin the row positions: a row inserted earlier in the table would shift the
  // indexes.
  EXPECT_STREQ(g_pblkAlgOid[33].oid, g_pblkAlgOid[34].oid);  // digested and hashed data
  EXPECT_STREQ(g_pblkAlgOid[149].name, "RSA_SM2");
  EXPECT_STREQ(g_pblkAlgOid[149].oid, "1.2.156.10197.1.504");
}

TEST(KvDerOid, TextToDerCases) {
  // The first two arcs a.b share one octet, 40 * a + b. So 1.2 gives 2A and 2.47 gives 127, or 7F,
  // while 2.48 would give 128 and need a second octet. Later arcs are split into groups of seven
  // bits: 4294967295 takes the five octets 8F FF FF FF 7F.
  const struct {
    const char* text;
    u32 result;
    const char* der;
  } cases[] = {
      {"1.2.840.113549", KV_OK, "06 06 2A 86 48 86 F7 0D"},
      {"1.2", KV_OK, "06 01 2A"},
      {"2.5.4.3", KV_OK, "06 03 55 04 03"},
      {"1..2...3", KV_OK, "06 02 2A 03"},  // runs of full stops separate arcs
      {"2.47.4294967295", KV_OK, "06 06 7F 8F FF FF FF 7F"},
      {"1", KV_ERR_FAILED, ""},
      {"", KV_ERR_FAILED, ""},
      {"3.1", KV_ERR_FAILED, ""},                // no such top arc
      {"1.40", KV_ERR_FAILED, ""},               // would read back as 2.0
      {"2.48", KV_ERR_FAILED, ""},               // pair no longer fits one octet
      {"1.2.4294967296", KV_ERR_FAILED, ""},     // arc beyond 32 bits unsigned
      {"1.2.-5", KV_ERR_FAILED, ""},             // arcs are unsigned decimals
      {"1.2.x", KV_ERR_FAILED, ""},
      {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25.26.2", KV_ERR_FAILED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    u8 out[KV_DER_OID_MAX];
    u32 len = 0;
    ASSERT_EQ(KvDerOidStr2Hex(c.text, out, &len), c.result);
    // On failure the output is not looked at, which is why the refused rows have an empty der.
    if (c.result == KV_OK) {
      EXPECT_EQ(Bytes(out, out + len), HexBytes(c.der));
    }
  }
  // The longest accepted text fits the documented maximum.
  std::string longest = "2.47";
  while (longest.size() + 11 <= KV_DER_OID_TEXT_MAX) longest += ".4294967295";
  // Each further arc adds eleven characters and five octets, and the loop stops before the text
  // would pass KV_DER_OID_TEXT_MAX.
  EXPECT_LE(OidDer(longest.c_str()).size(), KV_DER_OID_MAX);
  EXPECT_EQ(OidDer(longest.c_str()), OpensslOidDer(longest.c_str()));
}

TEST(KvDerOid, DerToTextCases) {
  // The reader takes more than the writer produces. 88 37 is 8 * 128 + 55 = 1079, which is 2 * 40
  // + 999 and so reads as 2.999. The single octet 78 is 120, and 120 / 40 gives the arc 3,
  // although the writer refuses 3.1.
  const struct {
    const char* content;
    u32 result;
    const char* text;
  } cases[] = {
      {"2A 86 48 86 F7 0D", KV_OK, "1.2.840.113549"},
      {"78", KV_OK, "3.0"},                        // first arc = octet / 40
      {"88 37 03", KV_OK, "2.999.3"},              // X.690 multi-octet first subidentifier
      {"80 2A 03", KV_OK, "1.2.3"},                // padded small first subidentifier, no wrap
      {"80 80 01", KV_OK, "0.1"},
      {"2A 8F FF FF FF 7F", KV_OK, "1.2.4294967295"},
      {"2A 03 86", KV_OK, "1.2.3"},                // unfinished trailing arc dropped
      {"2A 82 FF FF FF FF FF FF FF FF 7F", KV_ERR_FAILED, ""},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const Bytes content = HexBytes(c.content);
    char text[64] = {};
    // This variant takes the content octets and their count. KvDerOidHex2Str below takes the whole
    // element and finds the length in it.
    ASSERT_EQ(KvDerOidHexValue2Str(content.data(), static_cast<u32>(content.size()), text, sizeof text), c.result);
    if (c.result == KV_OK) {
      EXPECT_STREQ(text, c.text);
    }
  }
  const Bytes der = HexBytes("06 06 2A 86 48 86 F7 0D");
  char small[6];
  // Six bytes hold five characters and the NUL. The text is cut to fit and the call still
  // succeeds, so the result code does not tell a caller that the buffer was too small.
  ASSERT_EQ(KvDerOidHex2Str(der.data(), small, sizeof small), KV_OK);
  EXPECT_STREQ(small, "1.2.8");
  const Bytes notOid = HexBytes("04 01 2A");
  EXPECT_EQ(KvDerOidHex2Str(notOid.data(), small, sizeof small), KV_ERR_FAILED);
}

TEST(KvDerOid, AlgorithmMaps) {
  // Hash 0 means that the identifier names no hash, as with a curve or a cipher. In the last row
  // the 77s are the starting values, which a refused identifier must leave in place.
  const struct {
    const char* oid;
    u32 result, asym, hash;
  } cases[] = {
      {"1.2.840.113549.1.1.11", KV_OK, 1, 0x80000003},
      {"1.3.14.3.2.29", KV_OK, 1, 0x80000002},
      {"1.2.156.10197.1.301.3", KV_OK, 2, 0},
      {"1.2.156.10197.1.501", KV_OK, 2, 0x80000006},
      {"1.3.132.0.32", KV_OK, 274, 0},
      {"1.2.840.10045.4.3.4", KV_OK, 3, 0x80000005},
      {"1.3.6.1.4.1.4929.1.7", KV_OK, 4, 0},
      {"1.2.840.113549.1.1.10", KV_ERR_FAILED, 77, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    TreeGuard oid;
    ASSERT_EQ(KvDerTreeNewOid(c.oid, &oid.node), KV_OK);
    u32 asym = 77, hash = 77;
    ASSERT_EQ(KvDerOid2KvAlgId(oid.node, &asym, &hash), c.result);
    EXPECT_EQ(asym, c.asym);
    EXPECT_EQ(hash, c.hash);
  }
  // Here cbc is 0 for the two ECB identifiers and 1 elsewhere. A hash of 0 marks identifiers that
  // name a cipher without a key derivation.
  const struct {
    const char* oid;
    u32 result, hash, symm, cbc;
  } pbe[] = {
      {"1.2.840.113549.1.12.1.3", KV_OK, 0x80000002, 4, 1},
      {"1.2.840.113549.1.5.11", KV_OK, 0x80000002, 8192, 1},
      {"2.16.840.1.101.3.4.1.41", KV_OK, 0, 32, 0},
      {"1.3.14.3.2.6", KV_OK, 0, 1, 0},
      {"1.2.840.113549.1.5.12", KV_ERR_FAILED, 77, 77, 1},  // CBC flag already set
  };
  for (const auto& c : pbe) {
    SCOPED_TRACE(c.oid);
    TreeGuard oid;
    ASSERT_EQ(KvDerTreeNewOid(c.oid, &oid.node), KV_OK);
    u32 hash = 77, symm = 77, cbc = 77;
    ASSERT_EQ(KvDerOid2PBEKvAlgId(oid.node, &hash, &symm, &cbc), c.result);
    EXPECT_EQ(hash, c.hash);
    EXPECT_EQ(symm, c.symm);
    EXPECT_EQ(cbc, c.cbc);
  }
  TreeGuard notOid;
  ASSERT_EQ(KvDerTreeNewNull(&notOid.node), KV_OK);
  u32 a = 0, h = 0;
  // A node of another type and a missing node give the same error, so a caller can pass on an
  // optional child without testing it first.
  EXPECT_EQ(KvDerOid2KvAlgId(notOid.node, &a, &h), KV_ERR_FAILED);
  EXPECT_EQ(KvDerOid2KvAlgId(nullptr, &a, &h), KV_ERR_FAILED);
}

TEST(KvDerOid, AlgorithmSequences) {
  // The two results differ for ecPublicKey without parameters. KvDerGetAlgIdFromAlgSequence
  // accepts it and reports 3, the number for a curve that is not named, while the other two
  // functions refuse it.
  const struct {
    const char* der;
    u32 result, asym;
    u32 result2;  // of the variant that needs a curve
  } cases[] = {
      // { ecPublicKey, SM2 curve }
      {"30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 81 1C CF 55 01 82 2D", KV_OK, 2, KV_OK},
      // { ecPublicKey, NULL }
      {"30 0B 06 07 2A 86 48 CE 3D 02 01 05 00", KV_OK, 3, KV_OK},
      // { ecPublicKey } alone
      {"30 09 06 07 2A 86 48 CE 3D 02 01", KV_OK, 3, KV_ERR_FAILED},
      // { ecPublicKey, unknown curve 1.3.132.0.1 }
      {"30 10 06 07 2A 86 48 CE 3D 02 01 06 05 2B 81 04 00 01", KV_ERR_FAILED, 0, KV_ERR_FAILED},
      // { ecPublicKey, rsaEncryption }: not a curve
      {"30 14 06 07 2A 86 48 CE 3D 02 01 06 09 2A 86 48 86 F7 0D 01 01 01", KV_ERR_FAILED, 0, KV_ERR_FAILED},
      {"31 0B 06 07 2A 86 48 CE 3D 02 01 05 00", KV_ERR_FAILED, 0, KV_ERR_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.der);
    const Bytes der = HexBytes(c.der);
    TreeGuard t;
    ASSERT_EQ(KvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &t.node), KV_OK);
    // hash starts at 1, so the 0 expected on success must have been written by the call.
    u32 asym = 0, hash = 1;
    ASSERT_EQ(KvDerGetAlgIdFromAlgSequence(t.node, &asym, &hash), c.result);
    if (c.result == KV_OK) {
      EXPECT_EQ(asym, c.asym);
      EXPECT_EQ(hash, 0u);
    }
    u32 asym2 = 0;
    EXPECT_EQ(KvDerGetAsymAlgIdFromSequence2(t.node, &asym2), c.result2);
    // On bytes, with trailing data behind the SEQUENCE.
    Bytes more = der;
    more.push_back(0x00);
    // The byte variant goes by the length of the SEQUENCE itself, so the extra octet must not
    // change the result.
    EXPECT_EQ(KvDerGetAsymAlgIdFromSequence(more.data(), static_cast<u32>(more.size()), &asym2), c.result2);
  }
  const Bytes cut = HexBytes("30 0B 06 07 2A 86 48 CE 3D 02 01 05");
  u32 asym = 0;
  // The SEQUENCE announces 11 content octets and 10 are there: the NULL has lost its length octet.
  EXPECT_EQ(KvDerGetAsymAlgIdFromSequence(cut.data(), static_cast<u32>(cut.size()), &asym), KV_ERR_FAILED);
  EXPECT_EQ(KvDerGetAsymAlgIdFromSequence2(nullptr, nullptr), KV_ERR_BAD_ARGUMENT);
}

TEST(KvDerOid, SignOidAndEncodeAlg) {
  TreeGuard t;
  // Algorithm 3 names no curve, 4 is the number of a symmetric cipher, and the hash 0x80000007 has
  // no RSA signature identifier here. The node stays null each time, so t can be used again
  // without losing anything.
  EXPECT_EQ(KvDerTreeNewSignOid(3, 0, &t.node), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(t.node, nullptr);
  EXPECT_EQ(KvDerTreeNewSignOid(4, 0, &t.node), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvDerTreeNewSignOid(1, 0x80000007, &t.node), KV_ERR_BAD_ARGUMENT);
  ASSERT_EQ(KvDerTreeNewSignOid(259, 0, &t.node), KV_OK);
  // With hash 0 the result is the identifier of a key, not of a signature: ecPublicKey with its
  // curve, 9 + 10 = 19 octets, or 0x13.
  EXPECT_EQ(Flatten(t.node), HexBytes("30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07"));

  u8 out[32];
  u32 len = 0;
  ASSERT_EQ(KvDerEncodeAlg("1.3.14.3.2.26", nullptr, 0, nullptr, &len), KV_OK);
  // Two octets of SEQUENCE header, seven for the identifier and two for the NULL that is added
  // when no parameters are given.
  EXPECT_EQ(len, 11u);
  len = 10;
  EXPECT_EQ(KvDerEncodeAlg("1.3.14.3.2.26", nullptr, 0, out, &len), KV_ERR_BUFFER_TOO_SMALL);
  // The refused call has replaced the 10 by the size needed, and the next call uses that value as
  // its capacity.
  EXPECT_EQ(len, 11u);
  ASSERT_EQ(KvDerEncodeAlg("1.3.14.3.2.26", nullptr, 0, out, &len), KV_OK);
  EXPECT_EQ(Bytes(out, out + len), HexBytes("30 09 06 05 2B 0E 03 02 1A 05 00"));
}

TEST(KvDerOid, Builders) {
  const struct {
    // The content is the shortest form that stays positive. 128 needs a 00 in front, 0 keeps one
    // octet, and 0xFFFFFFFF grows to five octets, more than the four bytes of the number itself.
    u32 value;
    const char* content;
  } ints[] = {{0, "00"}, {128, "00 80"}, {0x01000000, "01 00 00 00"}, {0xFFFFFFFF, "00 FF FF FF FF"}};
  for (const auto& c : ints) {
    TreeGuard t;
    ASSERT_EQ(KvDerTreeNewInteger(c.value, &t.node), KV_OK);
    EXPECT_EQ(Bytes(t.node->value, t.node->value + t.node->length), HexBytes(c.content)) << c.value;
  }
  const Bytes mag = HexBytes("00 00 FF");
  TreeGuard big;
  ASSERT_EQ(KvDerTreeNewBigInt(mag.data(), 3, &big.node), KV_OK);
  EXPECT_EQ(Flatten(big.node), HexBytes("02 02 00 FF"));

  TreeGuard bits, utc, gen, ps, utf, oct, plain;
  const u8 ab = 0xAB;
  ASSERT_EQ(KvDerTreeNewBitString(&ab, 1, &bits.node), KV_OK);
  EXPECT_EQ(Flatten(bits.node), HexBytes("03 02 00 AB"));
  ASSERT_EQ(KvDerTreeNewUtc("250101000000Z", &utc.node), KV_OK);
  EXPECT_EQ(utc.node->tag, 0x17);
  EXPECT_EQ(utc.node->length, 13u);
  ASSERT_EQ(KvDerTreeNewGeneralizedTime("20500101000000Z", &gen.node), KV_OK);
  EXPECT_EQ(gen.node->tag, 0x18);
  ASSERT_EQ(KvDerTreeNewPrintableString("AB", &ps.node), KV_OK);
  EXPECT_EQ(Flatten(ps.node), HexBytes("13 02 41 42"));
  // The length argument counts, not the end of the text: two of the three characters are taken.
  ASSERT_EQ(KvDerTreeNewUtf8("ABC", 2, &utf.node), KV_OK);
  EXPECT_EQ(Flatten(utf.node), HexBytes("0C 02 41 42"));
  ASSERT_EQ(KvDerTreeNewOctString(&ab, 1, &oct.node), KV_OK);
  ASSERT_EQ(DerTreeNew(0xA0, &plain.node), KV_OK);
  // A new node without content already has its header size, one octet for the tag and one for the
  // length.
  EXPECT_EQ(plain.node->headerLen, 2);

  // Wrappers: [0] { OCTET STRING } then SEQUENCE { [0] {...}, BIT STRING }.
  ASSERT_EQ(KvDerTreeNewParent(0xA0, &oct.node), KV_OK);
  // The call replaces the pointer. oct.node is now the [0] wrapper, and the OCTET STRING hangs
  // below it.
  EXPECT_EQ(Flatten(oct.node), HexBytes("A0 03 04 01 AB"));
  // 04 is a primitive tag and cannot have children. The refusal must leave both nodes as they
  // were, because the next call uses them.
  EXPECT_EQ(KvDerTreeNewParent2(0x04, &bits.node, &oct.node), KV_ERR_BAD_ARGUMENT);
  ASSERT_EQ(KvDerTreeNewParent2(0x30, &bits.node, &oct.node), KV_OK);
  // The new parent has taken over the BIT STRING. Its old pointer is cleared so that the node does
  // not have two owners and get freed twice.
  EXPECT_EQ(bits.node, nullptr);
  EXPECT_EQ(Flatten(oct.node), HexBytes("30 09 A0 03 04 01 AB 03 02 00 AB"));
  KvDerTreeFree(&oct.node);
  EXPECT_EQ(oct.node, nullptr);
  // Freeing sets the pointer to null, and a second call on that null pointer must do nothing.
  KvDerTreeFree(&oct.node);
}

TEST(KvDerOid, BuildAlgOidListLines) {
  kvtest::OpensslDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Path("oids.txt");
  ASSERT_EQ(KvBuildAlgOidList(path.c_str()), KV_OK);
  std::ifstream in(path, std::ios::binary);
  std::string line;
  u32 lines = 0;
  std::string first;
  while (std::getline(in, line)) {
    if (lines++ == 0) first = line;
    ASSERT_FALSE(line.empty());
    // The file is read in binary mode and getline removes just the line feed, so a carriage return
    // at the end proves the CR LF line ending.
    EXPECT_EQ(line.back(), '\r');
  }
  EXPECT_EQ(lines, KV_ALG_OID_ROWS);
  // This has to be fatal, because substr throws when its start lies beyond the end of the string.
  ASSERT_GT(first.size(), 96u);
  EXPECT_EQ(first.substr(0, 7), "{\"RSA\",");
  // The columns start at fixed positions: seven characters of name and 41 blanks reach 48, where
  // the dotted text starts, and the escaped DER follows at 96.
  EXPECT_EQ(first.substr(7, 41), std::string(41, ' '));
  EXPECT_EQ(first.substr(48, 17), "\"1.2.840.113549\",");
  EXPECT_EQ(first.substr(96), "\"\\x06\\x06\\x2A\\x86\\x48\\x86\\xF7\\x0D\"},\r");
  // The directories on this path were not created, so the file cannot be opened and the failure
  // has to come back.
  EXPECT_NE(KvBuildAlgOidList(dir.Path("missing/dir/file").c_str()), KV_OK);
}

using KvDerOidOpenssl = kvtest::OpensslMaterial;

// The algorithm identifiers of OpenSSL's keys and certificates read to the
// expected numbers, and the ones we build are byte-identical to OpenSSL's.
TEST_F(KvDerOidOpenssl, IdentifiersOfRealKeysAndCertificates) {
  ASSERT_TRUE(made_);
  // The two P-256 numbers differ because the key's identifier carries the curve and gives 259,
  // while the signature identifier names just ECDSA with its hash and gives 3.
  const struct {
    const char* kind;
    u32 keyAsym, sigAsym, sigHash;
  } cases[] = {{"rsa", 1, 1, 0x80000003}, {"p256", 259, 3, 0x80000003}, {"sm2", 2, 2, 0x80000006}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const Bytes spki = dir_->Read(std::string(c.kind) + ".spki");
    const Bytes crt = dir_->Read(std::string(c.kind) + ".crt");
    TreeGuard key, cert;
    ASSERT_EQ(KvBerTreeDeflat(spki.data(), static_cast<u32>(spki.size()), &key.node), KV_OK);
    ASSERT_EQ(KvBerTreeDeflat(crt.data(), static_cast<u32>(crt.size()), &cert.node), KV_OK);
    u32 asym = 0, hash = 0;
    ASSERT_EQ(KvDerGetAlgIdFromAlgSequence(key.node->children, &asym, &hash), KV_OK);
    EXPECT_EQ(asym, c.keyAsym);
    const u32 head = key.node->headerLen;
    // Behind the outer header the algorithm identifier comes first and the BIT STRING with the key
    // follows. The call therefore runs with real trailing data.
    EXPECT_EQ(KvDerGetAsymAlgIdFromSequence(spki.data() + head, static_cast<u32>(spki.size() - head), &asym),
              KV_OK);
    EXPECT_EQ(asym, c.keyAsym);
    // A certificate is a SEQUENCE of the signed part, the signature algorithm and the signature,
    // so the second child is the identifier wanted.
    const BlkBerTreeTag* sigAlg = cert.node->children->next;
    ASSERT_EQ(KvDerGetAlgIdFromAlgSequence(sigAlg, &asym, &hash), KV_OK);
    EXPECT_EQ(asym, c.sigAsym);
    EXPECT_EQ(hash, c.sigHash);

    TreeGuard built;
    ASSERT_EQ(KvDerTreeNewSignOid(c.keyAsym, 0, &built.node), KV_OK);
    // KvBerTreeCompare gives 1 for equal trees, unlike memcmp, where 0 means equal.
    EXPECT_EQ(KvBerTreeCompare(built.node, key.node->children), 1u);
  }
  // SHA-256 with RSA, with its NULL parameters, as OpenSSL signs.
  const Bytes crt = dir_->Read("rsa.crt");
  TreeGuard cert, built;
  ASSERT_EQ(KvBerTreeDeflat(crt.data(), static_cast<u32>(crt.size()), &cert.node), KV_OK);
  ASSERT_EQ(KvDerTreeNewSignOid(1, 0x80000003, &built.node), KV_OK);
  EXPECT_EQ(KvBerTreeCompare(built.node, cert.node->children->next), 1u);
}

}  // namespace
