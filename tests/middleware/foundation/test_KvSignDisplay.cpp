// Sign-data display: the transaction XML becomes "<BR>"-separated lines;
// data of the raw-display digests, and data that is not a well-formed
// transaction, stay raw.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "GuardedBytes.h"
#include "KvHash.h"
#include "KvSignDisplay.h"
#include "XmlHiddenMarkup.h"

namespace {

struct Result {
  BlkSignDisplayTag d;
  u32 rv;
};

Result Parse(const std::string& xml, u32 hash = KV_HASH_SM3,
             decltype(&SlotHookParseSignData) hook = SlotHookParseSignData) {
  Result r;
  std::memset(&r.d, 0x5A, sizeof r.d);
  r.rv = hook(1, hash, reinterpret_cast<const u8*>(xml.data()), static_cast<u32>(xml.size()),
              &r.d);
  return r;
}

std::string Line(const std::string& k, const std::string& v, const char* m = "M",
                 const char* kn = "k", const char* vn = "v") {
  return std::string("<") + m + "><" + kn + ">" + k + "</" + kn + "><" + vn + ">" + v + "</" +
         vn + "></" + m + ">";
}

void ExpectRaw(const Result& r, u32 rawLen) {
  EXPECT_EQ(r.rv, 0u);
  EXPECT_EQ(r.d.u4DisplayKind, 1u);
  EXPECT_STREQ(r.d.szDisplay, "");
  EXPECT_EQ(r.d.u4RawDisplayLen, rawLen);
}

TEST(KvSignDisplay, TransactionBecomesText) {
  const std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><T><D>" +
                          Line("Amount:", "10.00") + "</D></T>";
  const Result r = Parse(xml, KV_HASH_SHA256);
  EXPECT_EQ(r.rv, 0u);
  EXPECT_EQ(r.d.u4DisplayKind, 2u);
  EXPECT_STREQ(r.d.szDisplay, "Amount:10.00<BR>");
  EXPECT_EQ(r.d.u4RawDisplayLen, 0u);
  EXPECT_EQ(r.d.s4Encoding, 0);
  EXPECT_EQ(r.d.u4HashAlgId, KV_HASH_SHA256);
  EXPECT_EQ(r.d.u4DataLen, xml.size());
  EXPECT_EQ(r.d.u4One, 1u);
  EXPECT_EQ(r.d.u4SignerIdLen, 16u);
  EXPECT_EQ(std::memcmp(r.d.au1SignerId, "1234567812345678", 16), 0);
  // Blanks inside the values are kept as written.
  EXPECT_STREQ(Parse("<T><D>" + Line("To:", "A  B") + "</D></T>").d.szDisplay, "To:A  B<BR>");
}

TEST(KvSignDisplay, RawDigestsAndShapes) {
  const std::string good = "<T><D>" + Line("Amount:", "10.00") + "</D></T>";
  for (u32 hash : {KV_HASH_MD5, KV_HASH_SHA1, KV_HASH_SHA384, KV_HASH_SHA512, KV_HASH_MD5_SHA1}) {
    SCOPED_TRACE(hash);
    ExpectRaw(Parse(good, hash), static_cast<u32>(good.size()));
  }
  // Other names in any case; lines of several D in order; other root
  // children and other M children ignored.
  const std::string mixed = "<t><x/><d>" + Line("a:", "1", "m", "K", "V") + Line("b:", "2") +
                            "</d><D>" + "<M><v>3</v><note>n</note><k>c:</k></M>" +
                            "</D></t>";
  const Result r = Parse(mixed);
  EXPECT_EQ(r.d.u4DisplayKind, 2u);
  EXPECT_STREQ(r.d.szDisplay, "a:1<BR>b:2<BR>c:3<BR>");
  // A missing text is empty.
  EXPECT_STREQ(Parse("<T><D><M><k>a:</k><v/></M></D></T>").d.szDisplay, "a:<BR>");

  const std::string thirtyTwo = "<T>" + std::string(31 * 4, ' ') + "</T>";
  std::string children32;
  for (int i = 0; i < 31; ++i) children32 += "<x/>";
  children32 += "<D>" + Line("n:", "1") + "</D>";
  EXPECT_EQ(Parse("<T>" + children32 + "</T>").d.u4DisplayKind, 2u);

  const struct {
    const char* name;
    std::string xml;
  } failures[] = {
      {"M with only k", "<T><D><M><k>a</k><k>b</k></M></D></T>"},
      {"M with one child", "<T><D><M><k>a</k></M></D></T>"},
      {"D child not M", "<T><D><N><k>a</k><v>b</v></N></D></T>"},
      {"empty D", "<T><D/></T>"},
      {"empty root", "<T/>"},
      {"33 root children", "<T>" + children32 + "<x/></T>"},
      {"other root", "<R><D>" + Line("a", "b") + "</D></R>"},
      {"not XML", "Amount: 10.00"},
      {"truncated", "<T><D>" + Line("a", "b")},
      {"empty data", ""},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    // SM3 shows nothing of data that it cannot read; other digests show it raw.
    ExpectRaw(Parse(f.xml, KV_HASH_SM3), 0);
    ExpectRaw(Parse(f.xml, KV_HASH_SHA256), static_cast<u32>(f.xml.size()));
  }
}

TEST(KvSignDisplay, TextBoundedTo2048Bytes) {
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += Line("Key" + std::to_string(i) + ":", "0123456789");
  const Result r = Parse("<T><D>" + lines + "</D></T>");
  EXPECT_EQ(r.d.u4DisplayKind, 2u);
  EXPECT_EQ(std::strlen(r.d.szDisplay), 2047u);
  EXPECT_EQ(std::string(r.d.szDisplay).rfind("Key0:0123456789<BR>Key1:", 0), 0u);
}

TEST(KvSignDisplay, DeeplyNestedDataShowsRaw) {
  std::string xml = "<T><D>";
  for (int i = 0; i < 100000; ++i) xml += "<M>";
  ExpectRaw(Parse(xml), 0);
  ExpectRaw(Parse(xml, KV_HASH_SHA256), static_cast<u32>(xml.size()));
}

// Data handed over with its terminating NUL, the NUL the last readable byte.
Result ParseInPlace(const std::string& xml, u32 hash = KV_HASH_SM3) {
  const kvtest::GuardedBytes data(xml + '\0');
  Result r;
  std::memset(&r.d, 0x5A, sizeof r.d);
  r.rv = SlotHookParseSignData(1, hash, reinterpret_cast<const u8*>(data.data()),
                               static_cast<u32>(xml.size() + 1), &r.d);
  return r;
}

// Text that TinyXML would read as UTF-8 past its end, or whose elements it
// would find where a byte-wise reading sees a quoted value, shows raw.
TEST(KvSignDisplay, MalformedUtf8ShowsRaw) {
  std::string swallowed = "\xEF\xBB\xBF<T b=\"\xE0\" c=\">";
  for (int i = 0; i < 300; ++i) swallowed += "<D>";
  swallowed += "\">";
  for (int i = 0; i < 300; ++i) swallowed += "</D>";
  swallowed += "</T>";
  const std::string inputs[] = {
      "<?xml version=\"1.0\"?><a>AAAAAAAAAAAAAAAA\xEF",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><T><D>" + Line("a:", "\xE4\xB8") + "</D></T>",
      swallowed,
  };
  for (const std::string& xml : inputs) {
    SCOPED_TRACE(xml.substr(0, 60));
    ExpectRaw(Parse(xml), 0);
    ExpectRaw(Parse(xml, KV_HASH_SHA256), static_cast<u32>(xml.size()));
    ExpectRaw(ParseInPlace(xml), 0);
    ExpectRaw(ParseInPlace(xml, KV_HASH_SHA256), static_cast<u32>(xml.size() + 1));
  }
}

TEST(KvSignDisplay, MultiByteTextShown) {
  // "金额:" in UTF-8, then in GBK.
  const std::string utf8 = "\xE9\x87\x91\xE9\xA2\x9D:";
  const Result u = ParseInPlace("<?xml version=\"1.0\" encoding=\"utf-8\"?><T><D>" +
                                Line(utf8, "10.00") + "</D></T>");
  EXPECT_EQ(u.d.u4DisplayKind, 2u);
  EXPECT_EQ(u.d.s4Encoding, 0);
  EXPECT_EQ(std::string(u.d.szDisplay), utf8 + "10.00<BR>");
  const std::string gbk = "\xBD\xF0\xB6\xEE:";
  const Result g = Parse("<?xml version=\"1.0\" encoding=\"GBK\"?><T><D>" + Line(gbk, "10.00") +
                         "</D></T>");
  EXPECT_EQ(g.d.u4DisplayKind, 2u);
  EXPECT_EQ(g.d.s4Encoding, 1);
  EXPECT_EQ(std::string(g.d.szDisplay), gbk + "10.00<BR>");
}

// Sign data that hides deep nesting or an attribute flood behind a character
// reference shows raw, and a display document of a few hundred elements with
// Chinese text shows as text, on a caller's stack of 2 MiB.
TEST(KvSignDisplay, HiddenMarkupShowsRawOnASmallStack) {
  ASSERT_TRUE(kvtest::OnStackOf(size_t{2} << 20, [] {
    for (const std::string& xml :
         {kvtest::HiddenNestingMegabyte(), kvtest::HiddenAttributes(105422),
          kvtest::HiddenNesting(kvtest::kHidingForms[0], 256)}) {
      SCOPED_TRACE(xml.size());
      ExpectRaw(Parse(xml), 0);
      ExpectRaw(Parse(xml, KV_HASH_SHA256), static_cast<u32>(xml.size()));
    }
    // "金额:" and "人民币" in UTF-8; 100 lines of three elements each.
    const std::string key = "\xE9\x87\x91\xE9\xA2\x9D:";
    const std::string value = "\xE4\xBA\xBA\xE6\xB0\x91\xE5\xB8\x81";
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += Line(key + std::to_string(i), value);
    const Result r = Parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?><T><D>" + lines + "</D></T>",
                           KV_HASH_SHA256);
    EXPECT_EQ(r.d.u4DisplayKind, 2u);
    EXPECT_EQ(r.d.u4RawDisplayLen, 0u);
    EXPECT_EQ(std::string(r.d.szDisplay).rfind(key + "0" + value + "<BR>" + key + "1", 0), 0u);
  }));
}

TEST(KvSignDisplay, AlternativeBodies) {
  const std::string tx = "<T><D>" + Line("Amount:", "10.00") + "</D></T>";
  ExpectRaw(Parse(tx, KV_HASH_SM3, SlotHookParseSignDataRawOnly), static_cast<u32>(tx.size()));
  EXPECT_EQ(std::memcmp(Parse(tx, KV_HASH_SM3, SlotHookParseSignDataRawOnly).d.au1SignerId,
                        "1234567812345678\0", 17),
            0);

  const Result r = Parse("<R><S><V><a>Payee:</a><b>Bob</b></V><W>x</W><V><c>Sum:</c></V></S></R>",
                         KV_HASH_SM3, SlotHookParseSignDataRecord);
  EXPECT_EQ(r.d.u4DisplayKind, 2u);
  EXPECT_STREQ(r.d.szDisplay, "Payee:Bob<BR>Sum:<BR>");
  EXPECT_STREQ(Parse("<R><E><V><a>x</a></V></E></R>", KV_HASH_SM3, SlotHookParseSignDataRecord)
                   .d.szDisplay,
               "x<BR>");
  // A line is at most 1024 bytes.
  const std::string longText(1500, 'z');
  const Result big = Parse("<R><S><V><a>" + longText + "</a></V></S></R>", KV_HASH_SM3,
                           SlotHookParseSignDataRecord);
  EXPECT_EQ(std::string(big.d.szDisplay), std::string(1024, 'z') + "<BR>");
  ExpectRaw(Parse("<R><X/></R>", KV_HASH_SM3, SlotHookParseSignDataRecord), 0);
  ExpectRaw(Parse(tx, KV_HASH_SM3, SlotHookParseSignDataRecord), 0);
  ExpectRaw(Parse("<R><S><V><a>x</a></V></S></R>", KV_HASH_SHA1, SlotHookParseSignDataRecord),
            29);
}

TEST(KvSignDisplay, NullDescriptorRefused) {
  EXPECT_EQ(SlotHookParseSignData(1, KV_HASH_SM3, nullptr, 0, nullptr), KV_ERR_BAD_ARGUMENT);
}

}  // namespace
