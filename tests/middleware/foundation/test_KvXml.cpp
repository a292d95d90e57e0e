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

#include "KvXml.h"
#include "KvXmlInternal.h"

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
    std::string xml = "<r>";
    for (int i = 0; i < 100000; ++i) xml += round;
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
// space), shallow enough for any stack: whatever TinyXML builds deeper than
// 256 levels is refused, and what it builds within the bound gets through.
TEST(KvXml, DepthBoundAgreesWithTheParser) {
  const char* const inside[] = {
      "<a x='</b>' y=\"/>\" z=w>", "<a>", "<a>", "<a>", "<a >", "<a x =\xEF\xBB\xBF'>'>"};
  const char* const beside[] = {
      "<!-- </a> <a> -->", "<![CDATA[</a><a>]]>", "<? </a> >", "<! <a> >", "<c/>",
      "<c x='<a>' />", "<?xml version=\"></a>\" encoding='<a>' ?>", "text > /> ", "<1 </a>>"};
  std::mt19937 random(2106);
  int deep = 0, accepted = 0;
  for (int round = 0; round < 400; ++round) {
    // A leading byte-order mark makes TinyXML skip marks as white space.
    const bool marked = round % 2 == 1;
    std::string xml = marked ? "\xEF\xBB\xBF<r>" : "<r>";
    const size_t insideKinds = sizeof inside / sizeof inside[0] - (marked ? 0 : 1);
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

  char dir[] = "/tmp/kvxmlXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/doc.xml";
  ASSERT_EQ(KvXmlSaveFile(g.doc, path.c_str()), 0u);
  EXPECT_EQ(KvXmlSaveFile(g.doc, (std::string(dir) + "/no/such/dir.xml").c_str()),
            KV_ERR_UNSPECIFIED);
  DocGuard loaded;
  ASSERT_EQ(KvXmlLoadFile(path.c_str(), &loaded.doc), 0u);
  EXPECT_EQ(Printed(loaded.doc), expected);
  std::ofstream(path) << "<broken>";
  KvXmlHandle bad = nullptr;
  EXPECT_EQ(KvXmlLoadFile(path.c_str(), &bad), KV_ERR_XML_PARSE);
  EXPECT_EQ(bad, nullptr);
  unlink(path.c_str());
  rmdir(dir);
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
