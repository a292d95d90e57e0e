// Debug print helpers: the captured standard output against text formatted
// here with the standard streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <iomanip>
#include <sstream>
#include <vector>

#include "KvDbgPrint.h"

namespace {

// Runs print while gtest redirects standard output and returns the text it wrote. The parameter is
// a plain function pointer, so a lambda passed here must capture nothing; the bytes reach it as an
// argument instead.
std::string Captured(void (*print)(const std::vector<u8>&), const std::vector<u8>& data) {
  testing::internal::CaptureStdout();
  print(data);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Empty data yields the title line alone, because the loop that adds digits and line ends never
// runs.
std::string ExpectedDump(const std::string& title, const std::vector<u8>& data) {
  std::ostringstream out;
  out << title << "\n" << std::uppercase << std::hex << std::setfill('0');
  for (size_t i = 0; i < data.size(); ++i) {
    // The width applies to one insertion only, so it is set for each byte, while hex, uppercase
    // and the zero fill persist. Without the cast the byte would print as a character.
    out << std::setw(2) << static_cast<unsigned>(data[i]);
    // At 32 bytes both conditions meet at i = 31 and still give one line end, so no blank line
    // follows.
    if (i % 32 == 31 || i + 1 == data.size()) out << "\n";
  }
  return out.str();
}

std::vector<u8> Bytes(size_t n) {
  std::vector<u8> data(n);
  // The cast wraps modulo 256: i = 7 gives 264, stored as 8, which needs a padding zero in the
  // dump.
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<u8>(i * 37 + 5);
  return data;
}

TEST(KvDbgPrint, DumpLinesOf32Bytes) {
  for (size_t n : {0u, 1u, 31u, 32u, 33u, 64u, 100u}) {
    SCOPED_TRACE(n);
    const std::vector<u8> data = Bytes(n);
    const std::string out = Captured(
        [](const std::vector<u8>& d) { KvDbgDump("title", d.data(), static_cast<u32>(d.size())); },
        data);
    EXPECT_EQ(out, ExpectedDump("title", data));
  }
}

TEST(KvDbgPrint, DumpOf33And32BytesLineCounts) {
  auto lines = [](size_t n) {
    const std::vector<u8> data = Bytes(n);
    std::string out = Captured(
        [](const std::vector<u8>& d) { KvDbgDump("t", d.data(), static_cast<u32>(d.size())); },
        data);
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  };
  const auto three = lines(33);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[1].size(), 64u);
  EXPECT_EQ(three[2].size(), 2u);
  EXPECT_EQ(lines(32).size(), 2u);
}

TEST(KvDbgPrint, TextAndHex32) {
  testing::internal::CaptureStdout();
  KvDbgPrintHex32("sw=", 0x9000);
  KvDbgPrint("|plain %s text|");
  KvDbgPrintf("never %d printed", 1);
  KvTraceEnter();
  KvTraceLeave();
  std::fflush(stdout);
  // The value is padded to eight digits with no line end, and the %s stays literal. The
  // KvDbgPrintf and trace calls must add nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "sw=00009000|plain %s text|");
}

}  // namespace
