// KvXml over TinyXML: parsing, navigation, building, printing and the
// process-wide whitespace flag.
#include <gtest/gtest.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "GuardedBytes.h"
#include "KvTestSupport.h"
#include "KvXml.h"
#include "KvXmlInternal.h"
#include "XmlHiddenMarkup.h"

namespace {

struct DocGuard {
  KvXmlHandle doc = nullptr;
  ~DocGuard() {
    if (doc) KvXmlFree(doc);
  }
};

std::string Printed(KvXmlHandle doc) {
  u32 len = 0;
  EXPECT_EQ(KvXmlPrint(doc, nullptr, &len), 0u);
  std::string text(len, '\0');
  EXPECT_EQ(KvXmlPrint(doc, &text[0], &len), 0u);
  text.resize(len - 1);
  return text;
}

TEST(KvXml, ParseNavigateAndRead) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"GBK\"?><r a=\"1\" b=\"two\"><x>one</x><!-- c --><y/>"
      "<x>three</x></r>";
  DocGuard g;
  // Not NUL-terminated: the parser works on a terminated copy.
  ASSERT_EQ(KvXmlParse(xml.data(), static_cast<u32>(xml.size()), &g.doc), 0u);
  s32 enc = 99;
  ASSERT_EQ(KvXmlGetEncoding(g.doc, &enc), 0u);
  EXPECT_EQ(enc, KV_XML_ENC_GBK);

  KvXmlHandle root = nullptr;
  ASSERT_EQ(KvXmlFindChild(g.doc, "r", &root), 0u);
  ASSERT_NE(root, nullptr);
  u32 count = 0;
  ASSERT_EQ(KvXmlGetChildren(root, nullptr, &count), 0u);
  EXPECT_EQ(count, 3u);  // the comment is not an element
  KvXmlHandle kids[2];
  count = 2;
  EXPECT_EQ(KvXmlGetChildren(root, kids, &count), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 3u);
  KvXmlHandle all[3];
  ASSERT_EQ(KvXmlGetChildren(root, all, &count), 0u);
  const char* name = nullptr;
  const char* text = nullptr;
  ASSERT_EQ(KvXmlGetName(all[2], &name), 0u);
  EXPECT_STREQ(name, "x");
  ASSERT_EQ(KvXmlGetText(all[2], &text), 0u);
  EXPECT_STREQ(text, "three");
  ASSERT_EQ(KvXmlGetText(all[1], &text), 0u);
  EXPECT_EQ(text, nullptr);
  KvXmlHandle missing = root;
  EXPECT_EQ(KvXmlFindChild(root, "z", &missing), 0u);
  EXPECT_EQ(missing, nullptr);

  KvXmlAttrTag attrs[2];
  count = 0;
  ASSERT_EQ(KvXmlGetAttributes(root, nullptr, &count), 0u);
  EXPECT_EQ(count, 2u);
  count = 1;
  EXPECT_EQ(KvXmlGetAttributes(root, attrs, &count), KV_ERR_BUFFER_TOO_SMALL);
  count = 2;
  ASSERT_EQ(KvXmlGetAttributes(root, attrs, &count), 0u);
  EXPECT_STREQ(attrs[1].pszName, "b");
  EXPECT_STREQ(attrs[1].pszValue, "two");
  const char* value = nullptr;
  EXPECT_EQ(KvXmlGetAttribute(root, "a", &value), 0u);
  EXPECT_STREQ(value, "1");
  EXPECT_EQ(KvXmlGetAttribute(root, "c", &value), KV_ERR_XML_NOT_FOUND);
  // A document is no element, an element no document.
  EXPECT_EQ(KvXmlGetName(g.doc, &name), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvXmlFree(root), KV_ERR_BAD_ARGUMENT);
}

TEST(KvXml, EncodingCodes) {
  const struct {
    const char* decl;
    u32 rv;
    s32 code;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0, KV_XML_ENC_UTF8},
      {"<?xml version=\"1.0\" encoding=\"gb18030\"?>", 0, KV_XML_ENC_GB18030},
      {"<?xml version=\"1.0\" encoding=\"GB2312\"?>", 0, KV_XML_ENC_GB2312},
      {"<?xml version=\"1.0\" encoding=\"latin1\"?>", 0, KV_XML_ENC_UNKNOWN},
      {"<?xml version=\"1.0\"?>", KV_ERR_FAILED, 0},
      {"", KV_ERR_FAILED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decl);
    const std::string xml = std::string(c.decl) + "<a/>";
    DocGuard g;
    ASSERT_EQ(KvXmlParse(xml.c_str(), 0, &g.doc), 0u);
    s32 code = 7;
    EXPECT_EQ(KvXmlGetEncoding(g.doc, &code), c.rv);
    if (c.rv == 0) {
      EXPECT_EQ(code, c.code);
    }
  }
}

TEST(KvXml, ParseErrorsAndNulls) {
  KvXmlHandle doc = reinterpret_cast<KvXmlHandle>(1);
  EXPECT_EQ(KvXmlParse("<a><b></a>", 0, &doc), KV_ERR_XML_PARSE);
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(KvXmlParse("", 0, &doc), KV_ERR_XML_PARSE);
  EXPECT_EQ(KvXmlParse(nullptr, 3, &doc), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvXmlParse("<a/>", 4, nullptr), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvXmlGetFlag(nullptr), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvXmlLoadFile("/nonexistent/kv.xml", &doc), KV_ERR_XML_PARSE);
  EXPECT_EQ(KvXmlFree(nullptr), KV_ERR_BAD_ARGUMENT);
  u32 count = 0;
  EXPECT_EQ(KvXmlGetChildren(nullptr, nullptr, &count), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvXmlPrint(nullptr, nullptr, &count), KV_ERR_BAD_ARGUMENT);
}

// The parser descends once per element level: data nested deeper than any
// real document is refused before it can exhaust the stack, while comments,
// character data and attribute values do not count as levels.
TEST(KvXml, DeepNestingRefused) {
  auto nested = [](int levels) {
    std::string xml;
    for (int i = 0; i < levels; ++i) xml += "<a>";
    for (int i = 0; i < levels; ++i) xml += "</a>";
    return xml;
  };
  for (int levels : {257, 100000}) {
    SCOPED_TRACE(levels);
    const std::string xml = nested(levels);
    KvXmlHandle doc = reinterpret_cast<KvXmlHandle>(1);
    EXPECT_EQ(KvXmlParse(xml.data(), static_cast<u32>(xml.size()), &doc), KV_ERR_XML_PARSE);
    EXPECT_EQ(doc, nullptr);
  }
  // Not closed: refused all the same.
  std::string unclosed;
  for (int i = 0; i < 100000; ++i) unclosed += "<b c='>'>";
  KvXmlHandle doc = nullptr;
  EXPECT_EQ(KvXmlParse(unclosed.c_str(), 0, &doc), KV_ERR_XML_PARSE);

  DocGuard g;
  ASSERT_EQ(KvXmlParse(nested(256).c_str(), 0, &g.doc), 0u);
  std::string busy = "<r>";
  for (int i = 0; i < 300; ++i) {
    busy += "<!-- <c> --><![CDATA[<d>]]><?p <e>?><x v=\"<f>\" w='/>'/><y></y>";
  }
  busy += "</r>";
  DocGuard g2;
  ASSERT_EQ(KvXmlParse(busy.c_str(), 0, &g2.doc), 0u);
  u32 count = 0;
  KvXmlHandle root = nullptr;
  KvXmlFindChild(g2.doc, "r", &root);
  ASSERT_EQ(KvXmlGetChildren(root, nullptr, &count), 0u);
  EXPECT_EQ(count, 600u);
}

// Markup that hides a '>' or a "</" from a careless scan must not let deep
// nesting through: each pattern, repeated, opens one element per round.
TEST(KvXml, DeepNestingBehindOtherMarkupRefused) {
  const char* const rounds[] = {
      "<a><?xml version=\"></b>\" ?>", "<a><? </b>>", "<a><! </b>>", "<a><1 </b>>",
      "<a><!-- </b> -->", "<a><![CDATA[</b>]]>", "<a x='</b>'>", "<a x=\"</b>\" y=z>",
      "<a>/>",
  };
  for (const char* round : rounds) {
    SCOPED_TRACE(round);
    // As many levels as overflow a small stack, within the size bound.
    std::string xml = "<r>";
    for (int i = 0; i < 30000; ++i) xml += round;
    KvXmlHandle doc = nullptr;
    EXPECT_EQ(KvXmlParse(xml.c_str(), 0, &doc), KV_ERR_XML_PARSE);
    EXPECT_EQ(doc, nullptr);
  }
}

// Depth of the element tree below a node.
int TreeDepth(const TiXmlNode* node) {
  int deepest = 0;
  for (const TiXmlElement* e = node->FirstChildElement(); e; e = e->NextSiblingElement()) {
    deepest = std::max(deepest, 1 + TreeDepth(e));
  }
  return deepest;
}

// Against TinyXML itself on random documents whose markup is full of what
// could mislead a scan ('>', '<' and "</" inside quoted values, comments,
// character data, declarations and other markup; byte-order marks as white
// space where TinyXML reads UTF-8), shallow enough for any stack: whatever
// TinyXML builds deeper than 256 levels is refused, and what it builds within
// the bound gets through.
TEST(KvXml, DepthBoundAgreesWithTheParser) {
  const char* const inside[] = {
      "<a x='</b>' y=\"/>\" z=w>", "<a>", "<a>", "<a>", "<a >", "<a x =\xEF\xBB\xBF'>'>"};
  const char* const beside[] = {
      "<!-- </a> <a> -->", "<![CDATA[</a><a>]]>", "<? </a> >", "<! <a> >", "<c/>",
      "<c x='<a>' />", "<?xml version=\"></a>\" encoding='<a>' ?>", "text > /> ", "<1 </a>>"};
  std::mt19937 random(2106);
  int deep = 0, accepted = 0;
  for (int round = 0; round < 400; ++round) {
    // A leading byte-order mark, or a declaration naming UTF-8 or no
    // encoding, makes TinyXML skip marks as white space; without a
    // declaration, or with one naming another encoding, it reads bytes.
    static const struct {
      const char* start;
      bool utf8;
    } kStarts[] = {{"", false},
                   {"\xEF\xBB\xBF", true},
                   {"<?xml version=\"1.0\"?>", true},
                   {"<?xml version=\"1.0\" encoding=\"GBK\"?>", false}};
    const auto& start = kStarts[round % 4];
    std::string xml = std::string(start.start) + "<r>";
    const size_t insideKinds = sizeof inside / sizeof inside[0] - (start.utf8 ? 0 : 1);
    int open = 0;
    const int steps = 300 + round * 3;
    for (int i = 0; i < steps; ++i) {
      const u32 roll = random() % 10;
      if (roll < 5) {
        xml += inside[random() % insideKinds];
        ++open;
      } else if (roll < 8 && open > 0) {
        xml += "</a>";
        --open;
      } else {
        xml += beside[random() % (sizeof beside / sizeof beside[0])];
      }
    }
    while (open-- > 0) xml += "</a>";
    xml += "</r>";
    TiXmlDocument oracle;
    oracle.Parse(xml.c_str());
    ASSERT_FALSE(oracle.Error()) << oracle.ErrorDesc() << "\n" << xml;
    const int depth = TreeDepth(&oracle);
    KvXmlHandle doc = nullptr;
    const u32 rv = KvXmlParse(xml.c_str(), 0, &doc);
    if (doc) KvXmlFree(doc);
    if (depth > 256) {
      ++deep;
      EXPECT_EQ(rv, KV_ERR_XML_PARSE) << depth;
    } else {
      ++accepted;
      EXPECT_EQ(rv, 0u) << depth;
    }
  }
  EXPECT_GT(deep, 20);
  EXPECT_GT(accepted, 20);
}

u32 ParseResult(const std::string& xml) {
  KvXmlHandle doc = nullptr;
  const u32 rv = KvXmlParse(xml.data(), static_cast<u32>(xml.size()), &doc);
  if (doc) KvXmlFree(doc);
  return rv;
}

// The same text terminated and parsed in place, its NUL the last readable
// byte: reading past it faults.
u32 ParseInPlaceResult(const std::string& xml) {
  const kvtest::GuardedBytes text(xml + '\0');
  KvXmlHandle doc = nullptr;
  const u32 rv = KvXmlParse(text.data(), static_cast<u32>(xml.size() + 1), &doc);
  if (doc) KvXmlFree(doc);
  return rv;
}

constexpr size_t kSmallStack = size_t{2} << 20;

// TinyXML reading UTF-8 takes the lead byte E0 with the next two bytes, the
// closing quote among them: the first value runs on to the quote that opens
// the second one, and the elements that a byte-wise reading finds inside the
// second value are elements to the parser.
std::string SwallowedQuote(int levels, bool closed) {
  std::string xml = "\xEF\xBB\xBF<a b=\"\xE0\" c=\">";
  for (int i = 0; i < levels; ++i) xml += "<x>";
  xml += "\">";
  if (closed) {
    for (int i = 0; i < levels; ++i) xml += "</x>";
    xml += "</a>";
  }
  return xml;
}

// Before it knows the encoding TinyXML reads a byte-order mark inside the
// declaration as part of a word that runs to the first '>'; taken for white
// space, the mark would turn the rest into a quoted version.
std::string MarkInDeclaration(int levels) {
  std::string xml = "<?xml \xEF\xBB\xBF" "version=\"><r>";
  for (int i = 0; i < levels; ++i) xml += "<a>";
  xml += "\"";
  for (int i = 0; i < levels; ++i) xml += "</a>";
  return xml + "</r>";
}

TEST(KvXml, TextHiddenByUtf8ReadingIsNoCover) {
  // 301 levels, through the copy and in place.
  for (const std::string& xml : {SwallowedQuote(300, true), MarkInDeclaration(300)}) {
    EXPECT_EQ(ParseResult(xml), KV_ERR_XML_PARSE);
    EXPECT_EQ(ParseInPlaceResult(xml), KV_ERR_XML_PARSE);
  }
  // A lead byte also takes a '<' with it: what follows is no comment to
  // TinyXML.
  std::string comment = "<?xml version=\"1.0\"?><r>\xE4<!-- ";
  for (int i = 0; i < 300; ++i) comment += "<a>";
  comment += " -->";
  for (int i = 0; i < 300; ++i) comment += "</a>";
  EXPECT_EQ(ParseResult(comment + "</r>"), KV_ERR_XML_PARSE);
  // Unclosed and far deeper: refused at once, not after TinyXML has gone
  // down every level.
  EXPECT_EQ(ParseResult(SwallowedQuote(21000, false)), KV_ERR_XML_PARSE);
}

// Some ten thousand levels overflow a 2 MiB stack inside TinyXML: such texts
// are refused there, while the deepest document allowed still parses.
TEST(KvXml, DeepTextsRefusedOnASmallStack) {
  ASSERT_TRUE(kvtest::OnStackOf(kSmallStack, [] {
    for (int levels : {9300, 20000}) {
      SCOPED_TRACE(levels);
      EXPECT_EQ(ParseResult(SwallowedQuote(levels, true)), KV_ERR_XML_PARSE);
      EXPECT_EQ(ParseResult(MarkInDeclaration(levels)), KV_ERR_XML_PARSE);
    }
    std::string nested = "\xEF\xBB\xBF<r a=\"\xE4\xB8\xAD\">";
    for (int i = 0; i < 255; ++i) nested += "<a>";
    for (int i = 0; i < 255; ++i) nested += "</a>";
    EXPECT_EQ(ParseResult(nested + "</r>"), 0u);
  }));
}

// Elements hidden from a scan behind a character reference count as the
// parser builds them, whatever the text opens with: the root with 256 levels
// below it is refused, with 255 it is read; on a caller's stack of 2 MiB.
TEST(KvXml, NestingBehindAReferenceCountsAsTheParserBuildsIt) {
  ASSERT_TRUE(kvtest::OnStackOf(kSmallStack, [] {
    // The smallest case: the element a scan takes for part of a comment.
    DocGuard small;
    ASSERT_EQ(KvXmlParse("<r>&#<!--#;<x/>--></r>", 0, &small.doc), 0u);
    EXPECT_EQ(TreeDepth(reinterpret_cast<TiXmlNode*>(small.doc)), 2);
    EXPECT_EQ(kvtest::HiddenNesting(kvtest::kHidingForms[0], 256).size(), 1811u);
    for (const kvtest::HidingForm& form : kvtest::kHidingForms) {
      for (const char* start : kvtest::kHidingStarts) {
        SCOPED_TRACE(std::string(form.name) + " after \"" + start + "\"");
        const std::string deep = kvtest::HiddenNesting(form, 256, start);
        EXPECT_EQ(ParseResult(deep), KV_ERR_XML_PARSE);
        EXPECT_EQ(ParseInPlaceResult(deep), KV_ERR_XML_PARSE);
        DocGuard g;
        ASSERT_EQ(KvXmlParse(kvtest::HiddenNesting(form, 255, start).c_str(), 0, &g.doc), 0u);
        EXPECT_EQ(TreeDepth(reinterpret_cast<TiXmlNode*>(g.doc)), 256);
      }
    }
    EXPECT_EQ(ParseResult(kvtest::HiddenNestingMegabyte()), KV_ERR_XML_PARSE);
  }));
}

// The deepest nesting the byte counts let through goes down on the parse's
// own stack, whatever the caller's thread has: here 256 KiB, a quarter of
// what TinyXML needs for it. One '<' more is refused before the parse.
TEST(KvXml, DeepestNestingTheCountsAllowNeedsNoCallerStack) {
  for (const kvtest::HidingForm& form : kvtest::kHidingForms) {
    SCOPED_TRACE(form.name);
    const int levels = static_cast<int>(kKvXmlMaxMarkup) - 2;
    const std::string deepest = kvtest::HiddenNesting(form, levels, "", false);
    ASSERT_EQ(std::count(deepest.begin(), deepest.end(), '<'), kKvXmlMaxMarkup);
    ASSERT_TRUE(kvtest::OnStackOf(size_t{256} << 10, [&] {
      EXPECT_EQ(ParseResult(deepest), KV_ERR_XML_PARSE);
      EXPECT_EQ(ParseResult(deepest + "<x>"), KV_ERR_XML_PARSE);
    }));
  }
}

// Attributes hidden behind a reference count as the parser reads them: the
// 1 MB flood is refused before the parse, the most the byte count lets
// through are parsed and refused, and 256 are read.
TEST(KvXml, AttributesBehindAReferenceCountAsTheParserReadsThem) {
  const std::string flood = kvtest::HiddenAttributes(105422);
  EXPECT_LE(flood.size(), size_t{1} << 20);
  EXPECT_GT(flood.size(), size_t{1000000});
  ASSERT_TRUE(kvtest::OnStackOf(kSmallStack, [&] {
    EXPECT_EQ(ParseResult(flood), KV_ERR_XML_PARSE);
    EXPECT_EQ(ParseResult(kvtest::HiddenAttributes(kKvXmlMaxEquals)), KV_ERR_XML_PARSE);
    EXPECT_EQ(ParseResult(kvtest::HiddenAttributes(257)), KV_ERR_XML_PARSE);
    DocGuard g;
    ASSERT_EQ(KvXmlParse(kvtest::HiddenAttributes(256).c_str(), 0, &g.doc), 0u);
    KvXmlHandle r = nullptr;
    KvXmlHandle e = nullptr;
    ASSERT_EQ(KvXmlFindChild(g.doc, "r", &r), 0u);
    ASSERT_EQ(KvXmlFindChild(r, "e", &e), 0u);
    u32 count = 0;
    ASSERT_EQ(KvXmlGetAttributes(e, nullptr, &count), 0u);
    EXPECT_EQ(count, 256u);
  }));
}

// Byte sequences that are not well-formed UTF-8, among them every way to cut
// a character short.
const struct {
  const char* name;
  const char* bytes;
} kMalformed[] = {
    {"stray continuation", "\x80"},
    {"continuation run", "\xBF\xBF"},
    {"C0 overlong", "\xC0\xAF"},
    {"C1 overlong", "\xC1\xBF"},
    {"E0 overlong", "\xE0\x80\xAF"},
    {"E0 overlong high", "\xE0\x9F\xBF"},
    {"F0 overlong", "\xF0\x8F\xBF\xBF"},
    {"high surrogate", "\xED\xA0\x80"},
    {"low surrogate", "\xED\xBF\xBF"},
    {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80"},
    {"past U+10FFFF", "\xF4\x90\x80\x80"},
    {"F5 lead", "\xF5\x80\x80\x80"},
    {"F7 lead", "\xF7\xBF\xBF\xBF"},
    {"five-byte form", "\xF8\x88\x80\x80\x80"},
    {"six-byte form", "\xFC\x84\x80\x80\x80\x80"},
    {"FE", "\xFE"},
    {"FF", "\xFF"},
    {"two-byte cut", "\xC3"},
    {"three-byte cut after one", "\xE4"},
    {"three-byte cut after two", "\xE4\xB8"},
    {"four-byte cut after one", "\xF0"},
    {"four-byte cut after two", "\xF0\x9F"},
    {"four-byte cut after three", "\xF0\x9F\x98"},
    {"lead then continuation then lead", "\xE4\xB8\xE4\xB8\xAD"},
    {"GBK", "\xD6\xD0\xCE\xC4"},
};

TEST(KvXml, MalformedUtf8InAUtf8DocumentRefused) {
  // What makes TinyXML read UTF-8: a leading byte-order mark, or a first
  // top-level declaration naming UTF-8 (any case, with or without the
  // hyphen) or no encoding.
  const char* const starts[] = {
      "\xEF\xBB\xBF",
      "<?xml version=\"1.0\"?>",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
      "<?xml version='1.0' encoding='UTF8'?>",
      "<!-- first --><?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>",
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"GBK\"?>",
  };
  // In text, a quoted value, a comment, and at the very end of the text.
  const char* const places[][2] = {
      {"<r>", "</r>"}, {"<r a=\"", "\"/>"}, {"<r><!--", "--></r>"}, {"<r>", ""}};
  for (const char* start : starts) {
    for (const auto& m : kMalformed) {
      for (const auto& place : places) {
        const std::string xml = std::string(start) + place[0] + m.bytes + place[1];
        SCOPED_TRACE(m.name + (": " + xml));
        EXPECT_EQ(ParseResult(xml), KV_ERR_XML_PARSE);
        EXPECT_EQ(ParseInPlaceResult(xml), KV_ERR_XML_PARSE);
      }
    }
  }
  // The sign data of the report: a declared UTF-8 text ending in a lead byte.
  const std::string reported =
      "<?xml version=\"1.0\"?><a>AAAAAAAAAAAAAAAA\xEF";
  EXPECT_EQ(ParseResult(reported), KV_ERR_XML_PARSE);
  EXPECT_EQ(ParseInPlaceResult(reported), KV_ERR_XML_PARSE);
  // An encoding name written with a character reference is not followed.
  EXPECT_EQ(ParseResult("<?xml version=\"1.0\" encoding=\"&#85;TF-8\"?><r/>"), KV_ERR_XML_PARSE);
}

// A character reference hides nothing of what makes TinyXML read UTF-8: a
// declaration it meets at the top level after a closing tag that a scan
// takes for part of a comment, or a declaration whose version swallows the
// encoding a scan would read. Both texts end in a lead byte, and the parse
// in place would read past their end.
TEST(KvXml, Utf8ReadingBehindAReferenceIsNoCover) {
  const char* const texts[] = {
      "<r>&#x<!--x;</r><?xml version=\"1.0\"?><a>\xE4",
      "<?xml version=\"&#x\" encoding=\"gbk\" x;\"?><r>\xE4",
  };
  for (const char* xml : texts) {
    SCOPED_TRACE(xml);
    EXPECT_EQ(ParseResult(xml), KV_ERR_XML_PARSE);
    EXPECT_EQ(ParseInPlaceResult(xml), KV_ERR_XML_PARSE);
  }
  // Declarations that come first and name another encoding keep their
  // documents single bytes; any other declaration asks for UTF-8.
  const std::string gbk = "\xD6\xD0";
  EXPECT_EQ(ParseInPlaceResult(" \n<?xml version=\"1.0\" encoding=\"GBK\"?><r>" + gbk +
                               "<?xml version=\"1.0\"?></r>"),
            0u);
  EXPECT_EQ(ParseInPlaceResult("<r>" + gbk + "</r><?xml version=\"1.0\" encoding=\"GBK\"?>"),
            KV_ERR_XML_PARSE);
}

// Without a declaration, or with one naming another encoding, TinyXML reads
// single bytes: the same sequences are text like any other.
TEST(KvXml, SingleByteDocumentsKeepTheirBytes) {
  const char* const starts[] = {"", "<?xml version=\"1.0\" encoding=\"GBK\"?>",
                                "<?xml version='1.0' encoding='gb18030'?>"};
  for (const char* start : starts) {
    for (const auto& m : kMalformed) {
      const std::string xml =
          std::string(start) + "<r a=\"" + m.bytes + "\">" + m.bytes + "</r>";
      SCOPED_TRACE(m.name + (": " + xml));
      DocGuard g;
      ASSERT_EQ(KvXmlParse(xml.data(), static_cast<u32>(xml.size()), &g.doc), 0u);
      KvXmlHandle r = nullptr;
      ASSERT_EQ(KvXmlFindChild(g.doc, "r", &r), 0u);
      const char* value = nullptr;
      ASSERT_EQ(KvXmlGetAttribute(r, "a", &value), 0u);
      EXPECT_STREQ(value, m.bytes);
      ASSERT_EQ(KvXmlGetText(r, &value), 0u);
      EXPECT_STREQ(value, m.bytes);
      EXPECT_EQ(ParseInPlaceResult(xml), 0u);
    }
  }
}

TEST(KvXml, WellFormedMultiByteTextReadsBack) {
  const std::string chinese = "\xE4\xB8\xAD\xE6\x96\x87\xE7\xAD\xBE\xE5\x90\x8D";
  // The first and last characters of each length, around the surrogates.
  const std::string edges =
      "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD"
      "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
  const char* const starts[] = {"", "\xEF\xBB\xBF", "<?xml version=\"1.0\"?>",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"};
  for (const char* start : starts) {
    for (const std::string& text : {chinese, edges, chinese + " A&amp;B " + edges}) {
      const std::string xml = std::string(start) + "<" + chinese + " k=\"" + text + "\" q='" +
                              text + "'>" + text + "</" + chinese + ">";
      SCOPED_TRACE(xml);
      DocGuard g;
      ASSERT_EQ(KvXmlParse(xml.data(), static_cast<u32>(xml.size()), &g.doc), 0u);
      KvXmlHandle root = nullptr;
      ASSERT_EQ(KvXmlFindChild(g.doc, chinese.c_str(), &root), 0u);
      ASSERT_NE(root, nullptr);
      std::string expected = text;
      const size_t amp = expected.find("&amp;");
      if (amp != std::string::npos) expected.replace(amp, 5, "&");
      const char* value = nullptr;
      ASSERT_EQ(KvXmlGetAttribute(root, "k", &value), 0u);
      EXPECT_EQ(std::string(value), expected);
      ASSERT_EQ(KvXmlGetAttribute(root, "q", &value), 0u);
      EXPECT_EQ(std::string(value), expected);
      ASSERT_EQ(KvXmlGetText(root, &value), 0u);
      EXPECT_EQ(std::string(value), expected);
      EXPECT_EQ(ParseInPlaceResult(xml), 0u);
    }
  }
}

// TinyXML compares each attribute with the element's earlier ones and its
// time grows with the square of their number: elements carry at most 256
// and texts are at most 1 MiB, however the length is given.
TEST(KvXml, AttributeAndSizeBounds) {
  auto withAttributes = [](int count) {
    std::string xml = "<a";
    for (int i = 0; i < count; ++i) xml += " n" + std::to_string(i) + "=''";
    return xml + "/>";
  };
  EXPECT_EQ(ParseResult(withAttributes(256)), 0u);
  EXPECT_EQ(ParseResult(withAttributes(257)), KV_ERR_XML_PARSE);
  EXPECT_EQ(ParseResult("<r>" + withAttributes(256) + withAttributes(256) + "</r>"), 0u);

  const size_t limit = size_t{1} << 20;
  auto sized = [](size_t size) { return "<a>" + std::string(size - 7, 'z') + "</a>"; };
  EXPECT_EQ(ParseResult(sized(limit)), 0u);
  EXPECT_EQ(ParseResult(sized(limit + 1)), KV_ERR_XML_PARSE);
  DocGuard over;
  EXPECT_EQ(KvXmlParse(sized(limit + 1).c_str(), 0, &over.doc), KV_ERR_XML_PARSE);
  DocGuard g;
  ASSERT_EQ(KvXmlParse(sized(limit).c_str(), 0, &g.doc), 0u);
  // Only the text up to its NUL counts.
  const std::string padded = sized(limit) + std::string(64, '\0');
  DocGuard p;
  ASSERT_EQ(KvXmlParse(padded.data(), static_cast<u32>(padded.size()), &p.doc), 0u);
}

TEST(KvXml, NewDocumentBuildPrintSaveAndLoad) {
  const struct {
    s32 code;
    const char* decl;
  } cases[] = {
      {0, "<?xml version=\"1.0\" encoding=\"utf-8\" ?>"},
      {1, "<?xml version=\"1.0\" encoding=\"gbk\" ?>"},
      {2, "<?xml version=\"1.0\" encoding=\"GB18030\" ?>"},
      {3, "<?xml version=\"1.0\" encoding=\"gb2312\" ?>"},
      {9, "<?xml version=\"1.0\" ?>"},
  };
  for (const auto& c : cases) {
    DocGuard g;
    ASSERT_EQ(KvXmlNewDocument(c.code, &g.doc), 0u);
    EXPECT_EQ(Printed(g.doc), std::string(c.decl) + "\n");
  }

  DocGuard g;
  ASSERT_EQ(KvXmlNewDocument(0, &g.doc), 0u);
  KvXmlHandle root = nullptr;
  KvXmlHandle item = nullptr;
  ASSERT_EQ(KvXmlAddChild(g.doc, "root", nullptr, &root), 0u);
  ASSERT_EQ(KvXmlAddChild(root, "item", "first", &item), 0u);
  ASSERT_EQ(KvXmlSetAttribute(item, "n", "1"), 0u);
  ASSERT_EQ(KvXmlSetText(item, "changed"), 0u);
  KvXmlHandle empty = nullptr;
  ASSERT_EQ(KvXmlAddChild(root, "empty", nullptr, &empty), 0u);
  ASSERT_EQ(KvXmlSetText(empty, "added"), 0u);
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
      "<root>\n"
      "    <item n=\"1\">changed</item>\n"
      "    <empty>added</empty>\n"
      "</root>\n";
  EXPECT_EQ(Printed(g.doc), expected);

  // TinyXML leaves the empty standalone value out. The size counts the NUL:
  // a buffer of the text length is short.
  u32 len = 0;
  ASSERT_EQ(KvXmlPrint(g.doc, nullptr, &len), 0u);
  EXPECT_EQ(len, expected.size() + 1);
  std::vector<char> shortBuffer(expected.size());
  u32 shortLen = static_cast<u32>(shortBuffer.size());
  EXPECT_EQ(KvXmlPrint(g.doc, shortBuffer.data(), &shortLen), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortLen, expected.size() + 1);

  // A folder of the test's own, removed with what is in it also when an
  // assertion below ends the test early.
  const kvtest::TempDir dir("kvxml");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Path("doc.xml");
  ASSERT_EQ(KvXmlSaveFile(g.doc, path.c_str()), 0u);
  EXPECT_EQ(KvXmlSaveFile(g.doc, dir.Path("no/such/dir.xml").c_str()), KV_ERR_UNSPECIFIED);
  DocGuard loaded;
  ASSERT_EQ(KvXmlLoadFile(path.c_str(), &loaded.doc), 0u);
  EXPECT_EQ(Printed(loaded.doc), expected);
  std::ofstream(path) << "<broken>";
  KvXmlHandle bad = nullptr;
  EXPECT_EQ(KvXmlLoadFile(path.c_str(), &bad), KV_ERR_XML_PARSE);
  EXPECT_EQ(bad, nullptr);
}

TEST(KvXml, WhitespaceFlag) {
  u32 flag = 7;
  ASSERT_EQ(KvXmlGetFlag(&flag), 0u);
  EXPECT_EQ(flag, 1u);  // TinyXML's default
  const char* xml = "<a>x   y</a>";
  auto textOf = [&](bool condensed) {
    DocGuard g;
    KvXmlHandle a = nullptr;
    const char* text = nullptr;
    if (condensed) {
      EXPECT_EQ(KvXmlParse(xml, 0, &g.doc), 0u);
    } else {
      EXPECT_EQ(KvXmlParseCondensed(xml, 0, false, &g.doc), 0u);
    }
    KvXmlFindChild(g.doc, "a", &a);
    KvXmlGetText(a, &text);
    return std::string(text ? text : "");
  };
  EXPECT_EQ(textOf(true), "x y");
  EXPECT_EQ(textOf(false), "x   y");
  // The parse with its own setting put the flag back.
  ASSERT_EQ(KvXmlGetFlag(&flag), 0u);
  EXPECT_EQ(flag, 1u);
  ASSERT_EQ(KvXmlSetFlag(0), 0u);
  EXPECT_EQ(textOf(true), "x   y");
  ASSERT_EQ(KvXmlSetFlag(2), 0u);  // only 1 switches it on
  ASSERT_EQ(KvXmlGetFlag(&flag), 0u);
  EXPECT_EQ(flag, 0u);
  ASSERT_EQ(KvXmlSetFlag(1), 0u);
}

// A thread parsing with whitespace kept never lets a concurrent plain parse
// see the flag changed.
TEST(KvXml, FlagChangeIsInvisibleToOtherParses) {
  const char* xml = "<a>x   y</a>";
  std::thread keeper([&] {
    for (int i = 0; i < 2000; ++i) {
      KvXmlHandle doc = nullptr;
      if (KvXmlParseCondensed(xml, 0, false, &doc) == 0) KvXmlFree(doc);
    }
  });
  int wrong = 0;
  for (int i = 0; i < 2000; ++i) {
    KvXmlHandle doc = nullptr;
    ASSERT_EQ(KvXmlParse(xml, 0, &doc), 0u);
    KvXmlHandle a = nullptr;
    const char* text = nullptr;
    KvXmlFindChild(doc, "a", &a);
    KvXmlGetText(a, &text);
    if (std::string(text) != "x y") ++wrong;
    KvXmlFree(doc);
  }
  keeper.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
