// The mechanisms through the token library as outside clients load it, in
// processes of their own on the virtual token: pkcs11-tool's mechanism list
// and digests beside the coreutils sums, a Python client's lists, MACs
// (RFC 2202, hashlib's SSL3 construction) and check table, and SM3 through
// PyKCS11 beside the openssl command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "P11ClientFixture.h"

namespace {

using namespace p11clients;

// Starts outside programs on the built module and judges them by exit status and output. Run
// executes a command line, and Script puts the interpreter, the client script and the module path
// in front of its arguments. Files passed between the programs lie in the runtime's object
// directory. Expected values come from coreutils or openssl on the same data or from fixed text,
// while the Python client does its own checking and prints ok.
class P11MechClients : public P11ClientTest {
 protected:
  std::string Run(std::vector<std::string> argv, int* status) {
    return kvtest::RunCapture(argv, status);
  }
  std::string Script(const std::vector<std::string>& args, int* status) {
    std::vector<std::string> argv = {kPython, KV_P11_MECH_CLIENT_SCRIPT, KV_P11_MODULE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, status);
  }
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = std::string(runtime_.ObjectDir()) + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // another process opens the path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // A file that cannot be opened reads as an empty string, so a digest that was never written
  // fails the comparison.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: with a signed char a byte such as 0x9A would shift to a negative
    // index, where it should give 9 and a.
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
};

TEST_F(P11MechClients, ToolListsTheMechanismsWithTheTablesSizesAndFlags) {
  int status = -1;
  const std::string out =
      Run({"/usr/bin/pkcs11-tool", "--module", KV_P11_MODULE_PATH, "-M"}, &status);
  ASSERT_EQ(status, 0) << out;
  // Mechanism rows are the lines indented by two spaces; the tool's heading is not counted. The
  // total has to be changed whenever the mechanism table gains or loses an entry.
  size_t lines = 0;
  for (size_t at = out.find("\n  "); at != std::string::npos; at = out.find("\n  ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 57u) << out;
  EXPECT_EQ(out.find("MD2"), std::string::npos) << "no init takes an MD2 mechanism\n" << out;
  // The rows are looked for as substrings, in no particular order. Mechanisms that the tool has no
  // name for appear as mechtype with their number.
  for (const char* row :
       {"SHA256-RSA-PKCS, keySize={1024,4096}, hw, sign, verify",
        "RSA-PKCS, keySize={1024,4096}, hw, encrypt, decrypt, sign, sign_recover, verify, "
        "verify_recover, wrap, unwrap",
        "SHA-1-HMAC-GENERAL, hw, sign, verify", "SHA256, hw, digest",
        "SHA512-HMAC, hw, sign, verify",
        "GENERIC-SECRET-KEY-GEN, keySize={,256}, hw, generate",  // the tool prints no 0 minimum
        "SSL3-MASTER-KEY-DERIVE, keySize={48,48}, hw, derive",
        "SSL3-MD5-MAC, keySize={384,384}, hw, sign, verify",
        "mechtype-0x80000001, keySize={16,16}, hw, encrypt, decrypt, wrap, unwrap",
        "mechtype-0x8FFFFFFF, keySize={16,16}, hw, encrypt, decrypt, wrap, unwrap",
        "mechtype-0x10004, keySize={256,256}, hw, sign, verify",
        "mechtype-0x10009, hw, generate_key_pair"})
    EXPECT_NE(out.find(row), std::string::npos) << row << "\n" << out;
}

TEST_F(P11MechClients, ToolDigestsEqualTheCoreutilsSums) {
  const std::vector<std::pair<std::string, std::string>> mechs = {
      {"SHA256", "sha256sum"}, {"SHA-1", "sha1sum"}, {"SHA384", "sha384sum"},
      {"SHA512", "sha512sum"}, {"MD5", "md5sum"}};
  // The lengths run from a single byte to one byte more than 64 KiB, so that long input is covered
  // as well.
  for (size_t size : {1u, 3u, 1000u, 65537u}) {
    std::string data(size, '\0');
    // The size enters the pattern, so the inputs differ in content too: for size 3 the bytes are
    // 3, 134 and 9, the last being 265 cut to eight bits.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + size) & 0xFF);
    const std::string in = File("data.bin", data);
    const std::string outPath = std::string(runtime_.ObjectDir()) + "/digest.bin";
    for (const auto& [mech, sum] : mechs) {
      int status = -1;
      const std::string log = Run({"/usr/bin/pkcs11-tool", "--module", KV_P11_MODULE_PATH, "--hash", "-m",
                                   mech, "-i", in, "-o", outPath},
                                  &status);
      ASSERT_EQ(status, 0) << mech << " " << size << "\n" << log;
      const std::string want = Run({"/usr/bin/" + sum, in}, &status);
      // The sum tools print the digest, spaces and the file name, so the text up to the first
      // space is the digest.
      EXPECT_EQ(Hex(Read(outPath)), want.substr(0, want.find(' '))) << mech << " " << size;
    }
  }
}

TEST_F(P11MechClients, PythonMechanismListAndInfo) {
  int status = -1;
  const std::string out = Script({"mechs"}, &status);
  EXPECT_EQ(status, 0) << out;
  // The comparison is exact, so any further line from the script fails the test and is shown in
  // the message.
  EXPECT_EQ(out, "ok\n");
}

TEST_F(P11MechClients, PythonHmacAndSsl3MacsEqualTheReferences) {
  int status = -1;
  const std::string out = Script({"macs"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

TEST_F(P11MechClients, PythonTableOfChecksAndEndRules) {
  int status = -1;
  const std::string out = Script({"table"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

TEST_F(P11MechClients, Sm3ThroughPyKcs11EqualsOpenssl) {
  int status = -1;
  // The script takes its data in hexadecimal; 616263 is "abc", the sample message of the SM3
  // standard.
  std::string out = Script({"sm3", "616263"}, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0\n");
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::string in = File("sm3.bin", data);
  // The data contains zero bytes, which a command-line argument cannot carry, so it is passed as
  // 10000 hexadecimal digits.
  out = Script({"sm3", Hex(data)}, &status);
  ASSERT_EQ(status, 0) << out;
  // With -r openssl prints the digest first, as coreutils does, so the same cut at the first space
  // works.
  const std::string want = Run({"/usr/bin/openssl", "dgst", "-sm3", "-r", in}, &status);
  ASSERT_EQ(status, 0) << want;
  EXPECT_EQ(out, want.substr(0, want.find(' ')) + "\n");
}

}  // namespace
