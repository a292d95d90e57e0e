// Configuration reader over record streams built byte by byte in the test:
// parse failures, lookups, typed getters and the expansion of references.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "KvCfgUse.h"

namespace {

using Bytes = std::vector<u8>;

void PutLe32(Bytes& out, u32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

// Record stream: {u32 id, u32 length, data} little-endian; a string's data is
// a run of {u8 language, u32 length, text with NUL}.
class Stream {
 public:
  Stream& Record(u32 id, const Bytes& data) {
    PutLe32(bytes_, id);
    PutLe32(bytes_, static_cast<u32>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  Stream& Number(u32 id, u32 value, int width) {
    Bytes data;
    for (int i = 0; i < width; ++i) data.push_back(static_cast<u8>(value >> (8 * i)));
    return Record(id, data);
  }
  Stream& Text(u32 id, const std::vector<std::pair<u8, std::string>>& texts) {
    Bytes data;
    for (const auto& [language, text] : texts) {
      data.push_back(language);
      PutLe32(data, static_cast<u32>(text.size() + 1));
      data.insert(data.end(), text.begin(), text.end());
      data.push_back(0);
    }
    return Record(id, data);
  }
  // A string in English only.
  Stream& En(u32 id, const std::string& text) { return Text(id, {{KV_CFG_LANG_EN, text}}); }
  Stream& Raw(const Bytes& tail) {
    bytes_.insert(bytes_.end(), tail.begin(), tail.end());
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// An open handle over a stream, released at the end of the test.
class Cfg {
 public:
  explicit Cfg(const Stream& s, u32 osLanguage = 1) : bytes_(s.bytes()) {
    result_ = KvCfgInit(bytes_.data(), static_cast<u32>(bytes_.size()), &h_);
    if (h_) KvCfgSetLangId(h_, osLanguage);
  }
  ~Cfg() { KvCfgRelease(h_); }
  KvCfgHandle get() const { return h_; }
  u32 result() const { return result_; }

  // The expanded string, or the failure code as text.
  std::string String(u32 id) const {
    char out[4096];
    u32 len = sizeof out;
    const u32 rv = KvCfgGetString(h_, id, out, &len);
    if (rv != 0) return "error " + std::to_string(rv);
    EXPECT_EQ(len, std::string(out).size() + 1);
    return out;
  }

 private:
  Bytes bytes_;
  KvCfgHandle h_ = nullptr;
  u32 result_ = 0;
};

TEST(KvCfgUse, MalformedStreamsFailWithoutHandle) {
  struct Case {
    const char* what;
    Bytes stream;
  } cases[] = {
      {"5 bytes", Bytes(5, 0)},
      {"3 stray bytes behind the last record", Stream().Number(0x00040001, 1, 4).Raw({1, 2, 3}).bytes()},
      {"8 stray bytes behind the last record", Stream().Number(0x00040001, 1, 4).Raw(Bytes(8, 0)).bytes()},
      {"data longer than the stream", [] {
         Bytes b = Stream().Number(0x00040001, 1, 4).bytes();
         b[4] = 5;  // claims 5 data bytes where 4 follow
         return b;
       }()},
      {"same item as one- and four-byte number",
       Stream().Number(0x00020003, 1, 1).Number(0x00040003, 2, 4).bytes()},
      {"same language twice in one string",
       Stream().Text(0x00010001, {{0, "a"}, {0, "b"}}).bytes()},
      {"group 8", Stream().Number(0x00840001, 1, 4).bytes()},
      {"item beyond 4095", Stream().Number(0x00041001, 1, 4).bytes()},
      {"language 64", Stream().Text(0x00010001, {{64, "x"}}).bytes()},
      {"string data of 3 bytes", Stream().Record(0x00010001, {0, 1, 0}).bytes()},
      {"string with 2 stray bytes", [] {
         Bytes data = {0, 2, 0, 0, 0, 'a', 0, 9, 9};
         return Stream().Record(0x00010001, data).bytes();
       }()},
      {"sub-record longer than its record", Stream().Record(0x00010001, {0, 9, 0, 0, 0, 'a', 0}).bytes()},
  };
  for (const Case& c : cases) {
    int marker = 0;
    KvCfgHandle h = reinterpret_cast<KvCfgHandle>(&marker);  // must be overwritten
    EXPECT_EQ(KvCfgInit(c.stream.data(), static_cast<u32>(c.stream.size()), &h), KV_ERR_FAILED)
        << c.what;
    EXPECT_EQ(h, nullptr) << c.what;
  }
  // The well-formed neighbour of the cases above parses.
  Cfg good(Stream().Number(0x00020001, 5, 1).Number(0x00040002, 7, 4));
  EXPECT_EQ(good.result(), 0u);
}

TEST(KvCfgUse, ArgumentsAndEmptyStream) {
  KvCfgHandle h = nullptr;
  const u8 byte = 0;
  EXPECT_EQ(KvCfgInit(&byte, 0, nullptr), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCfgInit(nullptr, 0, &h), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(KvCfgInit(&byte, 0, &h), 0u);  // an empty stream is an empty table
  u32 len = 0;
  EXPECT_EQ(KvCfgGetValue(h, 0x00040001, nullptr, &len), KV_ERR_NOT_FOUND);
  EXPECT_EQ(KvCfgGetValue(h, 0x00040001, nullptr, nullptr), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCfgGetValue(nullptr, 0x00040001, nullptr, &len), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCfgSetLangId(nullptr, 1), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCfgRelease(h), 0u);
  EXPECT_EQ(KvCfgRelease(nullptr), 0u);
}

TEST(KvCfgUse, LanguageMapping) {
  const std::pair<u32, u8> cases[] = {{0, 1}, {1, 0}, {2, 2}, {3, 0}, {0xFFFFFFFF, 0}};
  for (const auto& [os, table] : cases) {
    u8 out = 77;
    EXPECT_EQ(KvLang2CfgLang(os, &out), 0u);
    EXPECT_EQ(out, table) << os;
  }
  // This platform reports simplified Chinese, so a new handle reads language 1.
  const Bytes s = Stream().Text(0x00010001, {{1, "zh"}, {0, "en"}, {2, "tw"}}).bytes();
  KvCfgHandle h = nullptr;
  ASSERT_EQ(KvCfgInit(s.data(), static_cast<u32>(s.size()), &h), 0u);
  char out[16];
  u32 len = sizeof out;
  ASSERT_EQ(KvCfgGetString(h, 0x00010001, out, &len), 0u);
  EXPECT_STREQ(out, "zh");
  const std::pair<u32, const char*> chosen[] = {{1, "en"}, {2, "tw"}, {0, "zh"}, {9, "en"}};
  for (const auto& [os, text] : chosen) {
    ASSERT_EQ(KvCfgSetLangId(h, os), 0u);
    len = sizeof out;
    ASSERT_EQ(KvCfgGetString(h, 0x00010001, out, &len), 0u);
    EXPECT_STREQ(out, text) << os;
  }
  KvCfgRelease(h);
}

TEST(KvCfgUse, MissingItemsAndLanguages) {
  Cfg cfg(Stream().En(0x00010001, "only English").Record(0x00010002, {}).Number(0x00040003, 1, 4),
          0);  // simplified Chinese
  ASSERT_EQ(cfg.result(), 0u);
  u32 len = 0;
  // No fall-back to another language; an empty string record stores nothing.
  EXPECT_EQ(KvCfgGetValue(cfg.get(), 0x00010001, nullptr, &len), KV_ERR_NOT_FOUND);
  EXPECT_EQ(cfg.String(0x00010001), "error " + std::to_string(KV_ERR_NOT_FOUND));
  EXPECT_EQ(KvCfgGetValue(cfg.get(), 0x00010002, nullptr, &len), KV_ERR_NOT_FOUND);
  const u32 missing[] = {0x00040004, 0x00240003, 0x00740003, 0x00041003};
  for (u32 id : missing) EXPECT_EQ(KvCfgGetValue(cfg.get(), id, nullptr, &len), KV_ERR_NOT_FOUND);
  KvCfgSetLangId(cfg.get(), 1);
  EXPECT_EQ(cfg.String(0x00010001), "only English");
}

TEST(KvCfgUse, OutputBufferRuleAndTypeMismatch) {
  Cfg cfg(Stream().En(0x00010001, "hello").Number(0x00040002, 0x11223344, 4));
  u32 len = 0;
  EXPECT_EQ(KvCfgGetValue(cfg.get(), 0x00010001, nullptr, &len), 0u);
  EXPECT_EQ(len, 6u);  // the NUL counts
  char text[8] = {0};
  len = 3;
  EXPECT_EQ(KvCfgGetValue(cfg.get(), 0x00010001, text, &len), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 6u);
  len = 3;
  EXPECT_EQ(KvCfgGetString(cfg.get(), 0x00010001, text, &len), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 6u);
  len = 0;
  EXPECT_EQ(KvCfgGetString(cfg.get(), 0x00010001, nullptr, &len), 0u);
  EXPECT_EQ(len, 6u);
  // Same item asked as raw: the bytes go out, then the mismatch is reported.
  u8 raw[4] = {0};
  len = sizeof raw;
  EXPECT_EQ(KvCfgGetValue(cfg.get(), 0x00000002, raw, &len), KV_ERR_FAILED);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(raw[0], 0x44);
  EXPECT_EQ(KvCfgGetString(cfg.get(), 0x00040002, text, &len), KV_ERR_BAD_ARGUMENT);
}

TEST(KvCfgUse, TypedGetters) {
  Cfg cfg(Stream().Number(0x00020001, 16, 1).Number(0x00030002, 0xBEEF, 2).Number(0x00040003,
                                                                                     0xAFC6524E, 4));
  u32 u4 = 0xFFFFFFFF;
  EXPECT_EQ(KvCfgGetU4(cfg.get(), 0x00020001, &u4), 0u);
  EXPECT_EQ(u4, 16u);  // upper bytes cleared
  u4 = 0xFFFFFFFF;
  EXPECT_EQ(KvCfgGetU4(cfg.get(), 0x00030002, &u4), 0u);
  EXPECT_EQ(u4, 0xBEEFu);
  EXPECT_EQ(KvCfgGetU4(cfg.get(), 0x00040003, &u4), 0u);
  EXPECT_EQ(u4, 0xAFC6524Eu);
  u8 u1 = 0;
  EXPECT_EQ(KvCfgGetU1(cfg.get(), 0x00020001, &u1), 0u);
  EXPECT_EQ(u1, 16);
  u16 u2 = 0;
  EXPECT_EQ(KvCfgGetU2(cfg.get(), 0x00030002, &u2), 0u);
  EXPECT_EQ(u2, 0xBEEF);
  // Wrong id types fail before any lookup, even for items that do not exist.
  EXPECT_EQ(KvCfgGetU1(cfg.get(), 0x00040077, &u1), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCfgGetU2(cfg.get(), 0x00020077, &u2), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCfgGetU4(cfg.get(), 0x00010077, &u4), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCfgGetU4(cfg.get(), 0x00000077, &u4), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCfgGetU1(cfg.get(), 0x00020001, nullptr), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCfgGetU4(cfg.get(), 0x00040077, &u4), KV_ERR_NOT_FOUND);
  // A four-byte value asked as one byte does not fit.
  EXPECT_EQ(KvCfgGetU1(cfg.get(), 0x00020003, &u1), KV_ERR_BUFFER_TOO_SMALL);
}

// Items that the expansion cases refer to.
Stream Vocabulary() {
  return Stream()
      .En(0x00010003, "PIN")
      .En(0x00010002, "QKey")
      .En(0x0001000B, "lc")
      .Number(0x00020010, 6, 1)
      .Number(0x00020011, 16, 1)
      .Number(0x00030012, 0xFFFF, 2)
      .Number(0x00040013, 0xFFFFFFFF, 4)
      .Number(0x00040014, 0x7FFFFFFF, 4)
      .Record(0x00000015, {'5', '2', '7', '1', '4', '9'});
}

TEST(KvCfgUse, ReferencesExpand) {
  const std::pair<const char*, const char*> cases[] = {
      {"Change $(0x00010003) successfully!", "Change PIN successfully!"},
      {"($(0x00020010)-$(0x00020011))", "(6-16)"},
      {"$(0x00030012) $(0x00040013) $(0x00040014)", "65535 -1 2147483647"},
      {"$(0x0001000b) $(0X00010002)", "lc $(0X00010002)"},  // digits of either case; "0X" is no reference
      {"$(0x1200010002)", "QKey"},  // more than eight digits keep the last eight
      // Left as they stand: bad digits, unknown items, no ")", no digits, a raw item.
      {"a $(0xZZ) b", "a $(0xZZ) b"},
      {"$(0x0001000G)$(0x00010003)", "$(0x0001000G)PIN"},
      {"$(0x00010099) and $(0x00310003)", "$(0x00010099) and $(0x00310003)"},
      {"open $(0x00010003", "open $(0x00010003"},
      {"$(0x)", "$(0x)"},
      {"$(0x00000015)", "$(0x00000015)"},
      {"$(0x$(0x00010002))", "$(0xQKey)"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    Cfg cfg(Vocabulary().En(0x0001000A, text));
    ASSERT_EQ(cfg.result(), 0u);
    EXPECT_EQ(cfg.String(0x0001000A), want) << text;
  }
}

TEST(KvCfgUse, ChainOfFiveExpandsAndSixthStaysLiteral) {
  // Item n refers to item n+1; item 0x10006 holds a reference to 0x10007.
  Stream s;
  for (u32 n = 1; n <= 6; ++n) {
    char text[64];
    std::snprintf(text, sizeof text, "%u>$(0x%08X)", n, 0x00010000 + n + 1);
    s.En(0x00010000 + n, text);
  }
  s.En(0x00010007, "end");
  Cfg cfg(s);
  EXPECT_EQ(cfg.String(0x00010002), "2>3>4>5>6>end");  // five levels
  EXPECT_EQ(cfg.String(0x00010001), "1>2>3>4>5>6>$(0x00010007)");
}

TEST(KvCfgUse, CyclesStop) {
  // A self-reference is replaced on each of the five passes and then left.
  Cfg loop(Stream().En(0x00010001, "<$(0x00010001)>"));
  EXPECT_EQ(loop.String(0x00010001), "<<<<<<$(0x00010001)>>>>>>");
  // A reference that doubles each pass outgrows the work buffers.
  const std::string grow = std::string(60, 'x') + "$(0x00010001)$(0x00010001)";
  Cfg growing(Stream().En(0x00010001, grow));
  EXPECT_EQ(growing.String(0x00010001), "error " + std::to_string(KV_ERR_BUFFER_TOO_SMALL));
  // Two texts referring to each other.
  Cfg pair(Stream().En(0x00010001, "a$(0x00010002)").En(0x00010002, "b$(0x00010001)"));
  EXPECT_EQ(pair.String(0x00010001), "ababab$(0x00010001)");
}

TEST(KvCfgUse, LengthLimitsOfExpansion) {
  // A stored text of 2047 bytes with its NUL is read; one more byte is not.
  Cfg fits(Stream().En(0x00010001, std::string(2046, 'a')).En(0x00010002, std::string(2047, 'a')));
  EXPECT_EQ(fits.String(0x00010001), std::string(2046, 'a'));
  EXPECT_EQ(fits.String(0x00010002), "error " + std::to_string(KV_ERR_BUFFER_TOO_SMALL));
  // A referenced text is looked up with 1024 bytes, its NUL included.
  Cfg big(Stream().En(0x00010001, "$(0x00010003)").En(0x00010003, std::string(1024, 'b')));
  EXPECT_EQ(big.String(0x00010001), "$(0x00010003)");
  // The work buffers of a short text hold 1024 bytes with the NUL.
  Cfg edge(Stream()
               .En(0x00010001, "$(0x00010003)")
               .En(0x00010002, "x$(0x00010003)")
               .En(0x00010003, std::string(1023, 'b')));
  EXPECT_EQ(edge.String(0x00010001), std::string(1023, 'b'));
  EXPECT_EQ(edge.String(0x00010002), "error " + std::to_string(KV_ERR_BUFFER_TOO_SMALL));
}

}  // namespace
