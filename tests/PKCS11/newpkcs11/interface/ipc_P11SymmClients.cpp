// The block-cipher mechanisms through the token library as outside clients
// load it, in processes of their own on the virtual token: keys written by
// pkcs11-tool (and made by PyKCS11 where the tool has no key type), run by a
// PyKCS11 client single-part and multi-part, beside `openssl enc` with the
// same key and IV.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "P11ClientFixture.h"
#include "P11SymmTestUtil.h"

namespace {

using namespace p11clients;

struct Case {
  std::string label;    // key label
  std::string keyType;  // for a key made by the client
  std::string key;      // hex; "-" for a key written by pkcs11-tool
  std::string mech;
  std::string iv;  // hex; "-" for none
  std::string data;
  std::string parts;
  std::string openssl;  // openssl enc cipher name (empty: no reference)
  bool pad;
};

std::string HexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 37 + seed * 11 + 5) & 0xFF);
  return out;
}

class P11SymmClients : public P11ClientTest {
 protected:
  std::string Dir() const { return runtime_.ObjectDir(); }
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = Dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // A secret key on the token, written by pkcs11-tool from the bytes.
  void WriteKey(const std::string& label, const std::string& keyType, const std::string& value) {
    int status = -1;
    const std::string out = kvtest::RunCapture(
        {"/usr/bin/pkcs11-tool", "--module", KV_P11_MODULE_PATH, "--login", "--pin", kUser, "-w",
         File(label + ".key", value), "--type", "secrkey", "--key-type", keyType, "--label",
         label, "--usage-decrypt"},
        &status);
    ASSERT_EQ(status, 0) << out;
  }
  // One output line per case.
  std::vector<std::string> RunCases(const std::vector<Case>& cases) {
    std::string lines;
    for (const Case& c : cases)
      lines += c.label + " " + c.keyType + " " + c.key + " " + c.mech + " " + c.iv + " " +
               (c.data.empty() ? "-" : HexOf(c.data)) + " " + (c.parts.empty() ? "," : c.parts) +
               "\n";
    int status = -1;
    const std::string out =
        kvtest::RunCapture({"/usr/bin/python3", KV_P11_SYMM_CLIENT_SCRIPT, KV_P11_MODULE_PATH,
                            kUser, File("cases.txt", lines)},
                           &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    EXPECT_EQ(result.size(), cases.size()) << out;
    result.resize(cases.size());
    return result;
  }
  // openssl enc of the case's data with its key and IV.
  std::string Openssl(const Case& c, const std::string& keyHex) {
    std::vector<std::string> argv = {"/usr/bin/openssl", "enc", "-" + c.openssl, "-K", keyHex};
    if (c.iv != "-") argv.insert(argv.end(), {"-iv", c.iv});
    if (!c.pad) argv.push_back("-nopad");
    if (c.openssl.rfind("des", 0) == 0 || c.openssl.rfind("sm4", 0) == 0)
      argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
    const std::string out = Dir() + "/openssl.out";
    argv.insert(argv.end(), {"-in", File("openssl.in", c.data), "-out", out});
    int status = -1;
    const std::string log = kvtest::RunCapture(argv, &status);
    EXPECT_EQ(status, 0) << log;
    return HexOf(Read(out));
  }
  std::string Log() { return p11symmtest::InsLog(bench_.CommandLog(device_)); }
};

const std::string kIv8 = "0102030405060708";
const std::string kIv16 = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

TEST_F(P11SymmClients, ToolKeysRunByPyKcs11EqualOpensslEnc) {
  struct Key {
    std::string label, toolType, keyType, openssl;
    size_t length;
    std::string ecb, cbc, pad;  // mechanism numbers
    size_t block;
  };
  const std::vector<Key> keys = {
      {"aes128", "AES:16", "0x1f", "aes-128", 16, "0x1081", "0x1082", "0x1085", 16},
      {"aes192", "AES:24", "0x1f", "aes-192", 24, "0x1081", "0x1082", "0x1085", 16},
      {"aes256", "AES:32", "0x1f", "aes-256", 32, "0x1081", "0x1082", "0x1085", 16},
      {"des", "", "0x13", "des", 8, "0x121", "0x122", "0x125", 8},
      {"des2", "", "0x14", "des-ede", 16, "0x132", "0x133", "0x136", 8},
      {"des3", "", "0x15", "des-ede3", 24, "0x132", "0x133", "0x136", 8},
  };
  std::vector<Case> cases;
  std::vector<std::string> keyHex;
  for (const Key& k : keys) {
    const std::string value = Pattern(k.length, static_cast<unsigned>(k.length + k.label.size()));
    // pkcs11-tool writes the AES keys; the DES family is made by the client.
    std::string clientKey = "-";
    if (!k.toolType.empty()) {
      ASSERT_NO_FATAL_FAILURE(WriteKey(k.label, k.toolType, value));
    } else {
      clientKey = HexOf(value);
    }
    const std::string iv = k.block == 8 ? kIv8 : kIv16;
    const size_t whole = 3 * k.block;
    const std::string data = Pattern(whole, 3);
    const std::string odd = Pattern(whole - 5, 4);
    const std::string ecbName = k.openssl == "des-ede" || k.openssl == "des-ede3"
                                    ? k.openssl
                                    : k.openssl + "-ecb";
    cases.push_back({k.label, k.keyType, clientKey, k.ecb, "-", data, "5," + std::to_string(whole - 5),
                     ecbName, false});
    cases.push_back({k.label, k.keyType, clientKey, k.cbc, iv, data,
                     "1," + std::to_string(k.block) + "," + std::to_string(whole - k.block - 1),
                     k.openssl + "-cbc", false});
    cases.push_back({k.label, k.keyType, clientKey, k.pad, iv, odd,
                     "3," + std::to_string(odd.size() - 3), k.openssl + "-cbc", true});
    cases.push_back({k.label, k.keyType, clientKey, k.pad, iv, data, std::to_string(whole),
                     k.openssl + "-cbc", true});
    for (int i = 0; i < 4; ++i) keyHex.push_back(HexOf(value));
  }
  const std::vector<std::string> got = RunCases(cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string want = Openssl(c, keyHex[i]);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got[i], want) << c.label << " " << c.mech << " " << c.data.size();
  }
}

// pkcs11-tool's own --encrypt and --decrypt with an AES key it wrote, from
// and to files: the cipher text is openssl enc's with the same key, and the
// decryption gives the plain text back.
TEST_F(P11SymmClients, ToolEncryptsAndDecryptsFilesAsOpensslEnc) {
  const std::string value = Pattern(16, 21);
  ASSERT_NO_FATAL_FAILURE(WriteKey("toolaes", "AES:16", value));
  const std::string data = Pattern(64, 8);
  const std::vector<Case> cases = {
      {"toolaes", "", "-", "AES-ECB", "-", data, "", "aes-128-ecb", false},
      {"toolaes", "", "-", "AES-CBC", kIv16, data, "", "aes-128-cbc", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/pkcs11-tool", "--module", KV_P11_MODULE_PATH,
                                     "--login", "--pin", kUser, "--label", c.label,
                                     "-m", c.mech};
    if (c.iv != "-") argv.insert(argv.end(), {"--iv", c.iv});
    std::vector<std::string> enc = argv;
    enc.insert(enc.end(), {"--encrypt", "-i", File("plain.bin", c.data), "-o",
                           Dir() + "/cipher.bin"});
    int status = -1;
    std::string out = kvtest::RunCapture(enc, &status);
    EXPECT_EQ(status, 0) << c.mech << "\n" << out;
    const std::string cipher = Read(Dir() + "/cipher.bin");
    EXPECT_EQ(HexOf(cipher), Openssl(c, HexOf(value))) << c.mech;

    std::vector<std::string> dec = argv;
    dec.insert(dec.end(), {"--decrypt", "-i", File("cipher2.bin", cipher), "-o",
                           Dir() + "/back.bin"});
    out = kvtest::RunCapture(dec, &status);
    EXPECT_EQ(status, 0) << c.mech << "\n" << out;
    EXPECT_EQ(HexOf(Read(Dir() + "/back.bin")), HexOf(c.data)) << c.mech;
  }
}

TEST_F(P11SymmClients, Vendor16ThroughPyKcs11RunsOnTheTokensSessionKeys) {
  const std::string key = HexOf(Pattern(16, 9));
  const std::string data = Pattern(40, 5);
  const std::string whole = Pattern(32, 6);
  const std::string v16 = "0x80000001";
  std::vector<Case> cases = {
      {"v1", v16, key, "0x80000001", "-", whole, "7,25", "sm4-ecb", false},
      {"v2", v16, key, "0x80000002", kIv16, whole, "16,1,15", "sm4-cbc", false},
      {"v3", v16, key, "0x8fffffff", kIv16, data, "17,23", "sm4-cbc", true},
      {"v4", v16, key, "0x80000003", kIv16, whole, "31,1", "sm4-cbc", false},
  };
  // The virtual token runs SM4 under the vendor cipher's code: OpenSSL's SM4
  // is the reference for the road, the buffering and the chaining.
  const std::vector<std::string> got = RunCases(cases);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(got[i], Openssl(cases[i], key)) << cases[i].mech;

  // One single-part encryption and decryption: for each, the key installed
  // plain, the operation started, its blocks, its end and the key closed.
  bench_.CommandLog(device_, true);
  ASSERT_EQ(RunCases({{"v5", v16, key, "0x80000001", "-", whole, "", "", false}})[0].empty(),
            false);
  const std::string log = Log();
  EXPECT_NE(log.find("33 a4 a8 aa c4 33 ac b0 b2 c4 "), std::string::npos) << log;

  const std::vector<std::string> refused = RunCases({
      {"short", v16, HexOf(Pattern(15, 1)), "0x80000001", "-", whole, "", "", false},
      {"aeskey", "0x1f", key, "0x80000001", "-", whole, "", "", false},
      {"v32", "0x80000002", HexOf(Pattern(32, 1)), "0x80000011", "-", whole, "", "", false},
      {"v32cbc", "0x80000002", HexOf(Pattern(32, 1)), "0x80000012", kIv16, whole, "", "", false},
      {"v32pad", "0x80000002", HexOf(Pattern(32, 1)), "0x80000013", kIv16, whole, "", "", false},
  });
  // The object rules refuse a 15-byte vendor value at C_CreateObject
  // (CKR_ATTRIBUTE_VALUE_INVALID); a key that has one anyway answers
  // CKR_KEY_SIZE_RANGE at its first data call (ipc_P11SymmOnToken).
  EXPECT_EQ(refused[0], "error 0x13");
  EXPECT_EQ(refused[1], "error 0x63");  // CKR_KEY_TYPE_INCONSISTENT
  for (size_t i = 2; i < refused.size(); ++i) EXPECT_EQ(refused[i], "error 0x70") << i;
}

}  // namespace
