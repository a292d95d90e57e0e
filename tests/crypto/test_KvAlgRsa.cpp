// The RSA facade against independent references: key generation checked by
// `openssl rsa -check`, PKCS#1 v1.5 signatures compared with `openssl pkeyutl`
// and the NIST CAVP SigGen15/SigVer15 vectors (FIPS 186-3), encryption with
// OpenSSL's EVP both ways, and signatures forged for the tail-only check.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "KvAlgAsym.h"
#include "KvAlgRsa.h"
#include "KvHash.h"
#include "KvPadding.h"
#include "RsaTestUtil.h"
#include "tinyRsa.h"

namespace {

using kvtest::Bytes;
using kvtest::EvpOp;

// Checks the RSA facade from key generation to signature verification against references that
// share no code with it: the openssl command line, OpenSSL's EVP functions and published CAVP
// vectors. Keys are either generated into a record and exported, or made by OpenSSL and imported
// with RecordOf. The vector tests read response files case by case through ForEachCavpCase and pin
// the number of cases used. The verification tests build deliberately malformed blocks or an
// exponent-3 forgery and send each through the three entries gathered in VerifyAll.
struct HashName {
  u32 id;
  const char* name;
};

// The names serve both EVP_MD_fetch style lookups and the command line's digest option, so each
// must be spelled as OpenSSL knows it.
constexpr HashName kHashes[] = {{KV_HASH_MD5, "md5"},
                                {KV_HASH_SHA1, "sha1"},
                                {KV_HASH_SHA256, "sha256"},
                                {KV_HASH_SHA384, "sha384"},
                                {KV_HASH_SHA512, "sha512"}};

// The n and e of a record as a public-only record.
BlkAsymKeyTag PublicOnly(const BlkAsymKeyTag& rec) {
  // The private parts stay zero, so a verification that passes with this record cannot have used
  // them.
  BlkAsymKeyTag pub = {};
  pub.u4AlgId = rec.u4AlgId;
  pub.u4KeyLen = rec.u4KeyLen;
  pub.key.rsa.u4ExpLen = rec.key.rsa.u4ExpLen;
  std::memcpy(pub.key.rsa.e, rec.key.rsa.e, sizeof pub.key.rsa.e);
  std::memcpy(pub.key.rsa.n, rec.key.rsa.n, sizeof pub.key.rsa.n);
  return pub;
}

// Generates straight into the fields of a record and then fills in its header, since KvRsaGen
// knows only separate buffers. The header is set even when generation fails, so rv must be checked
// before rec is used.
struct GenRecord {
  BlkAsymKeyTag rec = {};
  u32 rv;
  explicit GenRecord(u32 bits) {
    BlkRsaKeyTag& k = rec.key.rsa;
    rv = KvRsaGen(bits, k.n, k.e, k.d, k.p, k.q, k.dp, k.dq, k.qinv);
    rec.u4AlgId = KV_ASYM_RSA;
    // Records count the modulus in bytes: 2048 bits become 256.
    rec.u4KeyLen = bits / 8;
    // The exponent is written as four bytes, 00 01 00 01, and the length must agree or readers of
    // e would take another number.
    k.u4ExpLen = 4;
  }
};

TEST(KvRsaGen, AdmitsOnly1024_2048And4096Bits) {
  // The list holds neighbours of the admitted sizes (1023, 1025), whole-byte sizes just outside
  // (1016, 4104) and usual sizes in between (1536, 3072).
  for (u32 bits : {0u, 512u, 1016u, 1023u, 1025u, 1536u, 3072u, 4104u, 8192u}) {
    // One buffer stands for eight outputs, and 8192 bits would need 1024 bytes for the modulus
    // alone. That works only because the size is refused before anything is written.
    u8 scratch[512];
    EXPECT_EQ(KvRsaGen(bits, scratch, scratch, scratch, scratch, scratch, scratch, scratch,
                       scratch),
              KV_ERR_BAD_ARGUMENT)
        << bits;
  }
  u8 b[512];
  // The size is valid here, so the null pointer alone, last or first in the list, must cause the
  // refusal.
  EXPECT_EQ(KvRsaGen(1024, b, b, b, b, b, b, b, nullptr), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvRsaGen(1024, nullptr, b, b, b, b, b, b, b), KV_ERR_BAD_ARGUMENT);
}

// Generated keys have exactly the asked length and exponent 65537, and
// `openssl rsa -check` finds them sound.
TEST(KvRsaGen, KeysPassOpensslRsaCheck) {
  // Lives outside the loop, so the key files stay until the test ends and are then deleted with
  // the directory.
  kvtest::TempDir dir;
  for (u32 bits : {1024u, 2048u, 4096u}) {
    const GenRecord g(bits);
    ASSERT_EQ(g.rv, 0u) << bits;
    const BlkRsaKeyTag& k = g.rec.key.rsa;
    EXPECT_EQ(kvtest::Hex(k.e, 4), "00010001");
    // The modulus is big-endian, so its first byte carries the top bit. Two primes of half the
    // length can multiply to a number one bit short, which this would catch.
    EXPECT_GE(k.n[0], 0x80) << "top bit of an exact " << bits << "-bit modulus";
    kvtest::PkeyPtr key = kvtest::PkeyOf(g.rec);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), static_cast<int>(bits));
    const std::string file = dir.File("gen" + std::to_string(bits) + ".pem");
    const std::string pem = kvtest::PemOf(key.get());
    kvtest::WriteFile(file, Bytes(pem.begin(), pem.end()));
    std::string out;
    EXPECT_TRUE(kvtest::Openssl({"rsa", "-check", "-noout", "-in", file}, &out)) << out;
    // The verdict is also looked for in the text, beside the exit status checked above.
    EXPECT_NE(out.find("RSA key ok"), std::string::npos) << out;
  }
}

// v1.5 signatures of a digest are byte-identical to `openssl pkeyutl -sign`
// with the same key and digest, and of a message to EVP_DigestSign.
TEST(KvRsaSign, MatchesOpensslPkeyutl) {
  kvtest::TempDir dir;
  EVP_PKEY* key = kvtest::GenRsa(2048);
  const BlkAsymKeyTag rec = kvtest::RecordOf(key);
  const std::string keyFile = dir.File("key.pem");
  const std::string pem = kvtest::PemOf(key);
  kvtest::WriteFile(keyFile, Bytes(pem.begin(), pem.end()));
  const Bytes msg = kvtest::FromText("message signed by both sides");
  for (const HashName& h : kHashes) {
    const Bytes digest = kvtest::EvpDigest(h.name, msg);
    const std::string in = dir.File(std::string(h.name) + ".dgst");
    // The command creates this file, but naming it through File puts it on the list that the
    // directory's destructor deletes.
    const std::string out = dir.File(std::string(h.name) + ".sig");
    kvtest::WriteFile(in, digest);
    // With the digest option pkeyutl takes the input as a finished digest, puts the DigestInfo in
    // front and applies v1.5 padding. It does not hash the file again.
    ASSERT_TRUE(kvtest::Openssl({"pkeyutl", "-sign", "-inkey", keyFile, "-in", in, "-out", out,
                                 "-pkeyopt", std::string("digest:") + h.name}))
        << h.name;
    const Bytes theirs = kvtest::ReadFile(out);
    Bytes ours(256);
    // KvRsaSign succeeds with len at 0, so here len is an output only and the caller must provide
    // a full modulus of room. KvAsymSignMsg below reads it as the capacity and needs it set.
    u32 len = 0;
    ASSERT_EQ(KvRsaSign(&rec, h.id, digest.data(), ours.data(), &len), 0u) << h.name;
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(ours, theirs) << h.name;

    Bytes fromMsg(256);
    len = static_cast<u32>(fromMsg.size());
    ASSERT_EQ(KvAsymSignMsg(&rec, h.id, msg.data(), msg.size(), fromMsg.data(), &len), 0u);
    EXPECT_EQ(fromMsg, theirs) << h.name;
    const BlkRsaKeyTag& k = rec.key.rsa;
    // KvRsaVerify gets no hash number, only the digest and its length, from 16 bytes for MD5 to 64
    // for SHA-512.
    EXPECT_EQ(KvRsaVerify(256, k.n, k.e, k.u4ExpLen, digest.data(), digest.size(), theirs.data(),
                          256),
              0u)
        << h.name;
  }
}

// A CAVP response file: "key = value" lines, each case closed by its `last`
// key; values of earlier lines (n, p, q, SHAAlg, e) carry over.
std::vector<std::map<std::string, std::string>> ReadRsp(const std::string& name,
                                                        const std::string& last) {
  // If the file cannot be opened the loop never runs and the result is empty; the callers notice
  // by their exact case counts.
  std::ifstream in("/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/RSA/"
                   "FIPS_186-2/" +
                   name);
  std::vector<std::map<std::string, std::string>> cases;
  // Not cleared between cases, which is how a modulus given once serves the cases after it.
  std::map<std::string, std::string> current;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // For "[mod = 2048]", 12 characters long, this takes 4 characters from position 7: "2048". It
    // stands before the filter because the bracketed line needs its own parsing.
    if (line.rfind("[mod = ", 0) == 0) current["mod"] = line.substr(7, line.size() - 8);
    const size_t eq = line.find(" = ");
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    // "SHAAlg = SHA256" has its separator at 6, so the key is the first 6 characters and the value
    // starts at 9.
    current[line.substr(0, eq)] = line.substr(eq + 3);
    if (line.substr(0, eq) == last) cases.push_back(current);
  }
  return cases;
}

// Maps the vectors' digest names to the facade's number and OpenSSL's name. Cases with a digest
// not listed here are skipped.
const std::map<std::string, std::pair<u32, const char*>> kCavpHashes = {
    {"SHA1", {KV_HASH_SHA1, "sha1"}},
    {"SHA256", {KV_HASH_SHA256, "sha256"}},
    {"SHA384", {KV_HASH_SHA384, "sha384"}},
    {"SHA512", {KV_HASH_SHA512, "sha512"}}};

// Fixed-width big-endian bytes of a hexadecimal number.
Bytes Fixed(const std::string& hex, size_t width) {
  // An odd number of digits gets a leading zero so that the digits pair up into bytes: "10001"
  // becomes "010001".
  return kvtest::FixedWidth(kvtest::FromHex(hex.size() % 2 ? "0" + hex : hex), width);
}

// Cases of the admitted key lengths and of the digests the facade has.
template <typename Fn>
size_t ForEachCavpCase(const std::string& file, const std::string& last, Fn fn) {
  // The count lets a test state exactly how many cases it ran, so that a missing file or a changed
  // filter cannot pass as success.
  size_t used = 0;
  for (const auto& c : ReadRsp(file, last)) {
    // A case without one of these keys makes at() throw, which fails the test.
    const auto hash = kCavpHashes.find(c.at("SHAAlg"));
    const u32 bits = static_cast<u32>(std::stoul(c.at("mod")));
    if (hash == kCavpHashes.end() || (bits != 1024 && bits != 2048 && bits != 4096)) continue;
    // An ASSERT inside fn leaves only that call: the loop goes on and the case is still counted.
    fn(c, bits / 8, hash->second.first, hash->second.second);
    ++used;
  }
  return used;
}

// SigGen15: our encoded block is exactly the one the published signature
// opens to, and the signature verifies.
TEST(KvRsaCavp, SigGen15Vectors) {
  const size_t used = ForEachCavpCase(
      "SigGen15_186-3.rsp", "S",
      [](const std::map<std::string, std::string>& c, u32 len, u32 id, const char*) {
        // n and S are brought to the modulus width the functions expect; e keeps its own length,
        // which is passed along.
        const Bytes n = Fixed(c.at("n"), len), e = kvtest::FromHex(c.at("e")),
                    msg = kvtest::FromHex(c.at("Msg")), s = Fixed(c.at("S"), len);
        // 64 bytes hold the longest digest used, SHA-512; the buffer is cut to the real length
        // further down.
        Bytes block(len), digest(64), opened(len);
        ASSERT_EQ(KvRsaGenSignData(len, id, msg.data(), msg.size(), block.data(), digest.data()),
                  0u);
        // Raising the published signature to e gives back the block that was signed, without a
        // private key. If that equals our block, signing ours with the matching key would give the
        // published signature.
        ASSERT_EQ(KvRsaPubKeyDec(len, n.data(), e.data(), e.size(), s.data(), opened.data()), 0u);
        EXPECT_EQ(kvtest::Hex(block), kvtest::Hex(opened)) << c.at("Msg");
        digest.resize(KvHashData(id, msg.data(), msg.size(), digest.data()));
        EXPECT_EQ(KvRsaVerify(len, n.data(), e.data(), e.size(), digest.data(), digest.size(),
                              s.data(), len),
                  0u);
      });
  EXPECT_EQ(used, 120u);
}

// SigVer15: every case decides as published, through KvRsaVerify and the
// key-record check; the passing cases are also re-signed byte for byte with
// the key rebuilt from p, q and e (exponents 3, 17 and 65537).
TEST(KvRsaCavp, SigVer15Vectors) {
  size_t resigned = 0;
  const size_t used = ForEachCavpCase(
      "SigVer15_186-3.rsp", "Result",
      [&](const std::map<std::string, std::string>& c, u32 len, u32 id, const char* name) {
        const Bytes n = Fixed(c.at("n"), len), e = kvtest::FromHex(c.at("e")),
                    msg = kvtest::FromHex(c.at("Msg")), s = Fixed(c.at("S"), len);
        const Bytes digest = kvtest::EvpDigest(name, msg);
        // Results are compared by their first letter only, because the text may go on after it.
        const bool pass = c.at("Result")[0] == 'P';
        const u32 rv = KvRsaVerify(len, n.data(), e.data(), e.size(), digest.data(),
                                   digest.size(), s.data(), len);
        // A rejected signature may fail with different codes depending on what is wrong with it,
        // so only zero or nonzero counts.
        EXPECT_EQ(rv == 0, pass) << c.at("Result") << " " << c.at("Msg");
        if (!pass) return;
        BlkAsymKeyTag rec;
        const u32 exponent = tinyRsaConvertE(e.data(), e.size());
        const Bytes p = Fixed(c.at("p"), len / 2), q = Fixed(c.at("q"), len / 2);
        // rec is uninitialised until this call fills it, so a failure must end the case here.
        ASSERT_EQ(KvRsaPQGetKey(exponent, p.data(), q.data(), len, &rec), 0u);
        // n must come back as p times q before the signature is compared; otherwise a difference
        // there would say nothing about signing.
        ASSERT_EQ(kvtest::Hex(rec.key.rsa.n, len), kvtest::Hex(n));
        Bytes sig(len);
        u32 sigLen = len;
        ASSERT_EQ(KvAsymSignMsg(&rec, id, msg.data(), msg.size(), sig.data(), &sigLen), 0u);
        // v1.5 signing has no random part, so the right key can give only the published bytes.
        EXPECT_EQ(kvtest::Hex(sig), kvtest::Hex(s)) << "e = " << exponent;
        EXPECT_EQ(KvAsymVerifySignatureMsg(&rec, 0, id, msg.data(), msg.size(), s.data(), len),
                  0u);
        ++resigned;
      });
  EXPECT_EQ(used, 216u);
  // Counted separately, because the re-signing runs in the passing cases alone and would otherwise
  // be able to vanish unnoticed.
  EXPECT_EQ(resigned, 36u);
}

TEST(KvRsaGenSignData, Sha256BlockOfA1024BitKey) {
  const Bytes msg = kvtest::FromText("abc");
  Bytes block(128), digest(32);
  ASSERT_EQ(KvRsaGenSignData(128, KV_HASH_SHA256, msg.data(), msg.size(), block.data(),
                             digest.data()),
            0u);
  // FIPS 180-2 appendix B.1: SHA-256("abc"); RFC 8017 9.2 note 1: its prefix.
  const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(kvtest::Hex(digest), sha);
  // The parts fill the 128 bytes exactly: 2 for the header, 74 of FF, 1 separator, 19 of
  // DigestInfo prefix and 32 of digest.
  EXPECT_EQ(kvtest::Hex(block), "0001" + std::string(74 * 2, 'f') + "00" +
                                    "3031300d060960864801650304020105000420" + sha);
  struct Refusal {
    u32 keyLen, hashId;
    const u8* msg;
    u32 len;
  };
  // Each row spoils one value: hash numbers this encoding does not take, a null or empty message,
  // then key lengths. keyLen counts bytes, so 1024 would mean 8192 bits, far more than block can
  // hold.
  const Refusal refusals[] = {{128, KV_HASH_RIPEMD160, msg.data(), 3},
                              {128, KV_HASH_MD5_SHA1, msg.data(), 3},
                              {128, KV_HASH_KECCAK_256, msg.data(), 3},
                              {128, KV_HASH_RAW_DATA, msg.data(), 3},
                              {128, KV_HASH_SHA256, nullptr, 3},
                              {128, KV_HASH_SHA256, msg.data(), 0},
                              {127, KV_HASH_SHA256, msg.data(), 3},
                              {1024, KV_HASH_SHA256, msg.data(), 3}};
  for (const Refusal& r : refusals)
    EXPECT_EQ(KvRsaGenSignData(r.keyLen, r.hashId, r.msg, r.len, block.data(), nullptr),
              KV_ERR_BAD_ARGUMENT)
        << std::hex << r.hashId << " " << r.keyLen;
}

// The smallest integer whose cube is at least x.
kvtest::BnPtrT CubeRootCeil(const BIGNUM* x, BN_CTX* ctx) {
  // Binary search between lo and hi. For x = 27 (5 bits) hi starts at 8, then 4 is large enough, 2
  // is too small and 3 fits, so 3 is returned.
  kvtest::BnPtrT lo(BN_new()), hi(BN_new()), mid(BN_new()), cube(BN_new());
  BN_zero(lo.get());
  // With b bits in x, hi is 2^(b/3 + 2), whose cube is above 2^b and so above x; the invariant
  // holds from the start.
  BN_set_bit(hi.get(), BN_num_bits(x) / 3 + 2);
  while (BN_cmp(lo.get(), hi.get()) < 0) {  // invariant: hi^3 >= x
    BN_add(mid.get(), lo.get(), hi.get());
    BN_rshift1(mid.get(), mid.get());
    BN_sqr(cube.get(), mid.get(), ctx);
    BN_mul(cube.get(), cube.get(), mid.get(), ctx);
    if (BN_cmp(cube.get(), x) >= 0) {
      BN_copy(hi.get(), mid.get());
    } else {
      BN_copy(lo.get(), mid.get());
      // mid is known to be too small and can be left out. Without the added one, lo = 2 and hi = 3
      // would give mid = 2 for ever.
      BN_add_word(lo.get(), 1);
    }
  }
  return hi;
}

// Bleichenbacher's e = 3 forgery against a check that compares only the tail
// of the block: s^3 starts with 00 01 FF x 8 00, ends with t (odd), and has
// garbage in between; no private key is needed.
Bytes ForgeTail(size_t len, const Bytes& t) {
  BN_CTX* ctx = BN_CTX_new();
  // The zeros after the eight FF bytes provide the separator at index 10.
  Bytes head(len, 0);
  head[1] = 0x01;
  std::memset(&head[2], 0xFF, 8);
  kvtest::BnPtrT target(BN_bin2bn(head.data(), static_cast<int>(len), nullptr));
  kvtest::BnPtrT margin(BN_new());
  BN_set_bit(margin.get(), static_cast<int>(8 * len / 2 + 8 * t.size()));
  BN_add(target.get(), target.get(), margin.get());
  kvtest::BnPtrT s = CubeRootCeil(target.get(), ctx);
  // Hensel lifting: x^3 = t mod 2^m, one bit at a time.
  const int m = static_cast<int>(8 * t.size());
  kvtest::BnPtrT tail(BN_bin2bn(t.data(), static_cast<int>(t.size()), nullptr));
  kvtest::BnPtrT x(BN_new()), cube(BN_new());
  // 1 is right modulo 2 because t is odd; an even t has no start here, hence OddDigest.
  BN_one(x.get());
  for (int i = 1; i < m; ++i) {
    BN_sqr(cube.get(), x.get(), ctx);
    BN_mul(cube.get(), cube.get(), x.get(), ctx);
    // x is odd, so setting its bit i flips bit i of the cube and leaves the lower bits alone. For
    // a tail of 3 modulo 8, x goes from 1 to 3, and 27 is 3 modulo 8.
    if (BN_is_bit_set(cube.get(), i) != BN_is_bit_set(tail.get(), i)) BN_set_bit(x.get(), i);
  }
  // The low m bits are cleared and replaced by x. The low m bits of a cube depend only on the low
  // m bits of its root, so s^3 ends with t.
  BN_rshift(s.get(), s.get(), m);
  BN_lshift(s.get(), s.get(), m);
  BN_add(s.get(), s.get(), x.get());
  Bytes out(len);
  BN_bn2binpad(s.get(), out.data(), static_cast<int>(len));
  BN_CTX_free(ctx);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) { return kvtest::Concat(parts); }

// Ends with 04 20, the header of a 32-byte octet string; with the digest behind it t is 19 + 32 =
// 51 bytes.
const Bytes kSha256Prefix = kvtest::FromHex("3031300d060960864801650304020105000420");

// A message whose SHA-256 ends in an odd byte, as the forgery needs.
Bytes OddDigest() {
  // Counts up from 0, so each run finds the same message; about half of the digests are odd, so a
  // few tries are enough.
  for (u32 i = 0;; ++i) {
    const Bytes d = kvtest::EvpDigest("sha256", kvtest::FromText("pay " + std::to_string(i)));
    if (d.back() & 1) return d;
  }
}

// Sends one signature down three roads: the bare digest (the return value), DigestInfo and digest
// together (viaT), and the record function (viaRecord). A caller must check all three results.
u32 VerifyAll(const BlkAsymKeyTag& pub, const Bytes& digest, const Bytes& sig, u32* viaT,
              u32* viaRecord) {
  const BlkRsaKeyTag& k = pub.key.rsa;
  const u32 len = pub.u4KeyLen;
  const Bytes t = Cat({kSha256Prefix, digest});
  *viaT = KvRsaVerify(len, k.n, k.e, k.u4ExpLen, t.data(), t.size(), sig.data(), sig.size());
  *viaRecord = KvAsymVerifySignature(&pub, KV_HASH_SHA256, digest.data(), sig.data(), sig.size());
  return KvRsaVerify(len, k.n, k.e, k.u4ExpLen, digest.data(), digest.size(), sig.data(),
                     sig.size());
}

TEST(KvRsaVerify, KeylessExponentThreeForgeryIsRejected) {
  EVP_PKEY* key = kvtest::GenRsa(2048, true);
  const BlkAsymKeyTag pub = PublicOnly(kvtest::RecordOf(key));
  const Bytes digest = OddDigest();
  const Bytes t = Cat({kSha256Prefix, digest});
  const Bytes sig = ForgeTail(256, t);
  // What the forgery opens to under OpenSSL: a type 1 block with the right
  // tail, so a tail-only check would take it.
  const Bytes block = kvtest::Evp(key, EvpOp::VerifyRecover, RSA_NO_PADDING, sig);
  // The block's shape is asserted first, so that the rejection below cannot come from a forgery
  // that was merely malformed.
  ASSERT_EQ(block.size(), 256u);
  ASSERT_EQ(kvtest::Hex(block).substr(0, 22), "0001ffffffffffffffff00");
  ASSERT_EQ(Bytes(block.end() - t.size(), block.end()), t);
  ASSERT_NE(Bytes(block.end() - t.size() - 8, block.end() - t.size()), Bytes(8, 0xFF));
  u32 viaT = 0, viaRecord = 0;
  // KV_ERR_VERIFY, not KV_ERR_FAILED: the padding parses, with its eight FF bytes and separator,
  // and it is the content after it that does not match.
  EXPECT_EQ(VerifyAll(pub, digest, sig, &viaT, &viaRecord), KV_ERR_VERIFY);
  EXPECT_EQ(viaT, KV_ERR_VERIFY);
  EXPECT_EQ(viaRecord, KV_ERR_VERIFY);
}

// expected tells two refusals apart: KV_ERR_FAILED when the padding itself cannot be parsed,
// KV_ERR_VERIFY when it parses but holds something else.
struct BlockCase {
  const char* what;
  Bytes block;
  u32 expected;
};

// 00 type FF.. 00 payload, exactly len bytes (separator left out on request).
Bytes TypeBlock(size_t len, u8 type, const Bytes& payload, bool separator = true) {
  // The payload must leave room for the header and separator, as the unsigned subtraction would
  // wrap. A 51-byte payload in 128 bytes gets 74 bytes of filler, or 75 without the separator.
  const size_t filler = len - 2 - payload.size() - (separator ? 1 : 0);
  Bytes b = Cat({{0x00, type}, Bytes(filler, 0xFF)});
  if (separator) b.push_back(0x00);
  return Cat({b, payload});
}

// Blocks signed with the private key: only the exact RFC 8017 encoding of
// SHA-256 DigestInfo and digest passes, by every road.
TEST(KvRsaVerify, OnlyTheExactEncodingPasses) {
  EVP_PKEY* key = kvtest::GenRsa(1024, true);
  const BlkAsymKeyTag pub = PublicOnly(kvtest::RecordOf(key));
  const Bytes msg = kvtest::FromText("the signed message");
  const Bytes digest = kvtest::EvpDigest("sha256", msg);
  const Bytes t = Cat({kSha256Prefix, digest});
  const Bytes sha512 = Cat({kvtest::FromHex("3051300d060960864801650304020305000440"),
                            kvtest::EvpDigest("sha512", msg)});
  // Same algorithm and digest, but without the 05 00 of the NULL parameter, so the two inner
  // lengths are each 2 smaller.
  const Bytes noNull = Cat({kvtest::FromHex("302f300b06096086480165030402010420"), digest});
  const BlockCase cases[] = {
      {"valid", TypeBlock(128, 1, t), KV_OK},
      {"garbage before the DigestInfo", TypeBlock(128, 1, Cat({Bytes(20, 0x42), t})),
       KV_ERR_VERIFY},
      {"garbage after the digest", TypeBlock(128, 1, Cat({t, Bytes(4, 0x42)})), KV_ERR_VERIFY},
      {"SHA-512 DigestInfo", TypeBlock(128, 1, sha512), KV_ERR_VERIFY},
      {"DigestInfo without NULL", TypeBlock(128, 1, noNull), KV_ERR_VERIFY},
      {"7-byte filler", Cat({{0x00, 0x01}, Bytes(7, 0xFF), {0x00}, Bytes(67, 0x42), t}),
       KV_ERR_FAILED},
      {"block type 2", TypeBlock(128, 2, t), KV_ERR_FAILED},
      {"no separator", TypeBlock(128, 1, t, false), KV_ERR_FAILED},
  };
  for (const BlockCase& c : cases) {
    // The unpadded signing below needs exactly one modulus of input; a miscounted row would
    // otherwise give an empty signature.
    ASSERT_EQ(c.block.size(), 128u) << c.what;
    const Bytes sig = kvtest::Evp(key, EvpOp::Sign, RSA_NO_PADDING, c.block);
    u32 viaT = 0, viaRecord = 0;
    EXPECT_EQ(VerifyAll(pub, digest, sig, &viaT, &viaRecord), c.expected) << c.what;
    EXPECT_EQ(viaT, c.expected) << c.what;
    EXPECT_EQ(viaRecord, c.expected) << c.what;
  }
}

TEST(KvRsaVerify, RefusesBadArguments) {
  const BlkAsymKeyTag pub = PublicOnly(kvtest::RecordOf(kvtest::GenRsa(2048)));
  const BlkRsaKeyTag& k = pub.key.rsa;
  const Bytes data(32, 1), sig(256, 1), zero(4, 0);
  struct Case {
    u32 keyLen;
    const u8* e;
    u32 eLen, dataLen, sigLen;
  };
  // The rows with key lengths 255 and 100 give a signature of the same length, so that the key
  // length alone is at fault.
  const Case cases[] = {{256, k.e, 4, 32, 255},  {256, k.e, 4, 257, 256}, {256, k.e, 0, 32, 256},
                        {256, zero.data(), 4, 32, 256}, {256, k.e, 4, 0, 256},
                        {255, k.e, 4, 32, 255},  {100, k.e, 4, 32, 100}};
  // Longer than the 257 bytes one row announces, so that even a reader of the full length would
  // stay inside the buffer.
  const Bytes longData(300, 1);
  for (const Case& c : cases)
    EXPECT_EQ(KvRsaVerify(c.keyLen, k.n, c.e, c.eLen, longData.data(), c.dataLen, sig.data(),
                          c.sigLen),
              KV_ERR_BAD_ARGUMENT)
        << c.keyLen << " " << c.eLen << " " << c.dataLen << " " << c.sigLen;
}

// PKCS#1 v1.5 and unpadded encryption interoperate with OpenSSL both ways;
// KvRsaDecD, which assumes exponent 65537, refuses an exponent-3 key rather
// than hand out a wrong plaintext, and the CRT form decrypts it.
TEST(KvRsaEncDec, InteroperateWithOpenSsl) {
  for (bool e3 : {false, true}) {
    EVP_PKEY* key = kvtest::GenRsa(2048, e3);
    const BlkAsymKeyTag rec = kvtest::RecordOf(key);
    const BlkRsaKeyTag& k = rec.key.rsa;
    const Bytes msg = kvtest::FromText(e3 ? "session key, e = 3" : "session key");
    Bytes block(256), cipher(256), plain(256);
    // Type 2 padding is random, so the ciphertext cannot be compared with OpenSSL's; decrypting it
    // is the test.
    ASSERT_EQ(KvPadding(msg.data(), msg.size(), KV_PAD_PKCS1_TYPE2, 256, block.data(), nullptr),
              0u);
    ASSERT_EQ(KvRsaEnc(256, k.n, k.e, k.u4ExpLen, block.data(), cipher.data()), 0u);
    EXPECT_EQ(kvtest::Evp(key, EvpOp::Decrypt, RSA_PKCS1_PADDING, cipher), msg);

    const Bytes theirs = kvtest::Evp(key, EvpOp::Encrypt, RSA_PKCS1_PADDING, msg);
    ASSERT_EQ(KvRsaDec(256, k.p, k.q, k.dp, k.dq, k.qinv, theirs.data(), plain.data()), 0u);
    u32 len = 0;
    Bytes unpadded(256);
    // The message length comes back in len; the rest of unpadded is not part of the message.
    ASSERT_EQ(KvPaddingRemove(plain.data(), 256, KV_PAD_PKCS1_TYPE2, 256, unpadded.data(), &len),
              0u);
    EXPECT_EQ(Bytes(unpadded.begin(), unpadded.begin() + len), msg);

    Bytes m = kvtest::Pattern(256, 77);
    // Keeps the number below the modulus, which the unpadded operation requires.
    m[0] = 0;
    const Bytes raw = kvtest::Evp(key, EvpOp::Encrypt, RSA_NO_PADDING, m);
    ASSERT_EQ(KvRsaEnc(256, k.n, k.e, k.u4ExpLen, m.data(), cipher.data()), 0u);
    EXPECT_EQ(cipher, raw);
    // The same public operation under another name: equal input must give the same bytes as
    // KvRsaEnc.
    ASSERT_EQ(KvRsaPubKeyDec(256, k.n, k.e, k.u4ExpLen, m.data(), cipher.data()), 0u);
    EXPECT_EQ(cipher, raw);
    ASSERT_EQ(KvRsaDec(256, k.p, k.q, k.dp, k.dq, k.qinv, raw.data(), plain.data()), 0u);
    EXPECT_EQ(plain, m);
    // A known pattern, so that the last check can tell whether a refused KvRsaDecD wrote to its
    // output.
    std::fill(plain.begin(), plain.end(), 0xEE);
    // Only n and d are passed, so the function cannot learn the exponent from its caller.
    EXPECT_EQ(KvRsaDecD(256, k.n, k.d, raw.data(), plain.data()), e3 ? KV_ERR_FAILED : KV_OK);
    EXPECT_EQ(plain, e3 ? Bytes(256, 0xEE) : m);
  }
}

TEST(KvRsaEncDec, RefuseBadArguments) {
  const BlkAsymKeyTag rec = kvtest::RecordOf(kvtest::GenRsa(1024));
  const BlkRsaKeyTag& k = rec.key.rsa;
  // A zero input is below any modulus, so the refusals that follow come from the arguments being
  // spoiled.
  Bytes in(128, 0), out(128);
  const u8 zero[4] = {};
  EXPECT_EQ(KvRsaEnc(128, nullptr, k.e, 4, in.data(), out.data()), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvRsaEnc(128, k.n, k.e, 0, in.data(), out.data()), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvRsaEnc(128, k.n, zero, 4, in.data(), out.data()), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvRsaEnc(100, k.n, k.e, 4, in.data(), out.data()), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvRsaEnc(128, k.n, k.e, 4, in.data(), nullptr), KV_ERR_BAD_ARGUMENT);
  // Only the low 16 bits of the key length count.
  EXPECT_EQ(KvRsaEnc(0x10080, k.n, k.e, 4, in.data(), out.data()), KV_OK);
  EXPECT_EQ(KvRsaDec(100, k.p, k.q, k.dp, k.dq, k.qinv, in.data(), out.data()),
            KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvRsaDec(128, k.p, nullptr, k.dp, k.dq, k.qinv, in.data(), out.data()),
            KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvRsaDecD(128, k.n, nullptr, in.data(), out.data()), KV_ERR_BAD_ARGUMENT);
  // An input not below the modulus.
  Bytes big(128, 0xFF);
  // 128 bytes of FF are 2^1024 - 1, which no 1024-bit modulus exceeds. The arguments are well
  // formed, so the code is KV_ERR_FAILED rather than KV_ERR_BAD_ARGUMENT.
  EXPECT_EQ(KvRsaEnc(128, k.n, k.e, 4, big.data(), out.data()), KV_ERR_FAILED);
}

}  // namespace
