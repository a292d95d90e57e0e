// The table generator run as a program on small tables: what it refuses, and
// that what it writes is read back by the configuration reader.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KvCfgUse.h"
#include "KvTestSupport.h"

namespace {

// Runs the table generator as a separate program and judges it by its exit status and the source
// it writes. One valid table serves both tests: the first generates from it, extracts the byte
// array and opens it with the configuration reader, and the second breaks one spot at a time and
// expects a failing status. The table's declared counts and length limits must match its items, so
// adding or changing an item means updating them too.
const char kGoodTable[] =
    "# small table\n"
    "%expect-group 0 3\n"
    "%expect-group 2 1\n"
    "%expect-type str 2\n"
    "%expect-type u8 1\n"
    "%expect-type u16 0\n"
    "%expect-type u32 0\n"
    "%expect-type raw 1\n"
    "%length-within 0x00000003 0x00020001 0x00020001\n"
    "0x00010002 str \"设备 %d\" \"Device %d $(0x00020001) \\\"$(0x00210004)\\\" .\\\\Res\" \"裝置 %d\"\n"
    "0x00020001 u8 7\n"
    "0x00000003 raw 0x01 @PIN\n"
    "0x00210004 str \"确定\" \"OK\" \"確定\"\n";

class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    Write(dir_ + "/pw.txt", "PIN=123456\n");
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Runs the generator on a table; its exit status.
  int Run(const std::string& table) {
    Write(dir_ + "/table.txt", table);
    // Starts as a failure, so a status that was not filled in cannot pass for success.
    int status = -1;
    kvtest::RunCapture({KV_CFG_GEN_PATH, dir_ + "/table.txt", dir_ + "/pw.txt", dir_ + "/out.cpp"}, &status);
    return status;
  }
  // The byte array of the generated source.
  std::vector<u8> Blob() {
    std::ifstream in(dir_ + "/out.cpp");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    std::vector<u8> out;
    // Walks the two-digit hex numbers between the first pair of braces. Without any output both
    // searches find nothing, and the result is empty.
    for (size_t p = s.find("0x", s.find('{')); p < s.find('}'); p = s.find("0x", p + 2))
      out.push_back(static_cast<u8>(std::stoul(s.substr(p, 4), nullptr, 16)));
    return out;
  }
  kvtest::TempDir temp_{"kvcfggen"};
  // Must stay declared after temp_, since members are initialised in that order and this one reads
  // its path.
  const std::string dir_{temp_.path()};
};

TEST_F(Generator, WritesWhatTheReaderReads) {
  ASSERT_EQ(Run(kGoodTable), 0);
  const std::vector<u8> blob = Blob();
  ASSERT_GT(blob.size(), 4u);
  // The length header is big-endian and is not part of what the reader gets, hence the offset of 4
  // below.
  const u32 len = static_cast<u32>(blob[0]) << 24 | blob[1] << 16 | blob[2] << 8 | blob[3];
  EXPECT_EQ(len, blob.size() - 4);  // length header from the real size
  KvCfgHandle h = nullptr;
  ASSERT_EQ(KvCfgInit(blob.data() + 4, len, &h), 0u);
  char text[128];
  u32 n = sizeof text;
  ASSERT_EQ(KvCfgSetLangId(h, 1), 0u);
  ASSERT_EQ(KvCfgGetString(h, 0x00010002, text, &n), 0u);
  EXPECT_STREQ(text, "Device %d 7 \"OK\" .\\Res");
  // The getter overwrites n with the text's length, so the buffer's size is set again before each
  // call.
  n = sizeof text;
  ASSERT_EQ(KvCfgSetLangId(h, 2), 0u);
  ASSERT_EQ(KvCfgGetString(h, 0x00010002, text, &n), 0u);
  EXPECT_STREQ(text, "裝置 %d");
  u8 raw[16];
  n = sizeof raw;
  ASSERT_EQ(KvCfgGetValue(h, 0x00000003, raw, &n), 0u);
  // One byte from the table and six from the password file give 7, which meets the limits read
  // from item 0x00020001. The literal is split because "\x01" would otherwise take the following
  // digits into its escape.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), n), std::string("\x01") + "123456");
  KvCfgRelease(h);
}

TEST_F(Generator, RefusesFaultyTables) {
  // Each case swaps one piece of the valid table. For example, u8 8 raises both length limits to 8
  // while the raw item still has 7 bytes, and 0x00211004 sets a bit above the 12-bit item number.
  const struct {
    const char* what;
    const char* from;
    const char* to;
  } cases[] = {
      {"group count", "%expect-group 0 3", "%expect-group 0 4"},
      {"type count", "%expect-type u8 1", "%expect-type u8 2"},
      {"missing reference", "$(0x00020001)", "$(0x00020009)"},
      {"reference with other type bits", "$(0x00020001)", "$(0x00040001)"},
      {"reference to a raw item", "$(0x00020001)", "$(0x00000003)"},
      {"malformed reference", "$(0x00020001)", "$(0x0002000"},
      {"nested reference", "\"OK\"", "\"OK$(0x00020001)\""},
      {"printf conversions differ", "\"设备 %d\"", "\"设备\""},
      {"unknown escape", ".\\\\Res", ".\\Res"},
      {"type bits differ from type", "0x00020001 u8 7", "0x00020001 u16 7"},
      {"duplicate item", "0x00210004 str", "0x00010002 str"},
      {"two texts", " \"確定\"\n", "\n"},
      {"number out of range", "u8 7", "u8 256"},
      {"unknown password setting", "@PIN", "@NOPE"},
      {"password length outside its limits", "0x00020001 u8 7", "0x00020001 u8 8"},
      {"bad id bits", "0x00210004 str", "0x00211004 str"},
  };
  for (const auto& c : cases) {
    std::string table = kGoodTable;
    // Only the first match changes, so a pattern carries enough context to hit its item:
    // "0x00210004 str" skips the earlier reference to the same id.
    const size_t at = table.find(c.from);
    // A pattern that no longer matches stops the test, as the table would otherwise run unchanged.
    ASSERT_NE(at, std::string::npos) << c.what;
    table.replace(at, std::string(c.from).size(), c.to);
    EXPECT_NE(Run(table), 0) << c.what;
  }
}

}  // namespace
