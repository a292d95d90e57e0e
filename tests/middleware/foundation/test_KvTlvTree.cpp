// TLV trees: BER and the card-OS driver's 8-byte-header coding parse and
// serialize back byte for byte (a real certificate made by the openssl command
// line among them), lengths stay right after every edit, and malformed input
// is refused without leaks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "KvTestSupport.h"
#include "KvTlvCosCoder.h"
#include "KvTlvTree.h"

#include "../../crypto/KvCipherTestUtil.h"  // Hex

namespace {

using kvtest::Bytes;
using kvtest::Hex;

// ---- the card-OS driver's coding: u32 tag, u32 length, host order ---------

using kvtest::CosParse;
using kvtest::CosWriteLen;
using kvtest::CosWriteTag;

void PutCos(Bytes& b, u32 tag, u32 length) {
  const size_t at = b.size();
  b.resize(at + 8);
  std::memcpy(b.data() + at, &tag, 4);
  std::memcpy(b.data() + at + 4, &length, 4);
}

// ---- helpers ----------------------------------------------------------------

// The node record is packed: its fields are read by value, never bound to a
// reference.
u32 Tag(const KvTlvNode* n) { return n->tag; }
u32 Len(const KvTlvNode* n) { return n->length; }
u32 HLen(const KvTlvNode* n) { return n->headerLen; }
const u8* Val(const KvTlvNode* n) { return n->value; }
KvTlvNode* Next(const KvTlvNode* n) { return n->next; }
KvTlvNode* Child(const KvTlvNode* n) { return n->child; }
KvTlvNode* Parent(const KvTlvNode* n) { return n->parent; }

struct Ctx {
  explicit Ctx(bool cos = false) {
    EXPECT_EQ(cos ? KvTlvCtxCreate(CosParse, CosWriteTag, CosWriteLen, &ctx)
                  : KvTlvCtxCreate(nullptr, nullptr, nullptr, &ctx),
              0u);
  }
  ~Ctx() { KvTlvCtxFree(ctx); }
  KvTlvCtx* ctx = nullptr;
};

struct Tree {
  ~Tree() { KvTlvNodeFree(&root); }
  KvTlvNode* root = nullptr;
};

Bytes Serialize(const KvTlvCtx* ctx, const KvTlvNode* first) {
  u32 len = 0;
  EXPECT_EQ(KvTlvSerialize(ctx, first, nullptr, &len), 0u);
  Bytes out(len);
  if (len == 0) return out;
  EXPECT_EQ(KvTlvSerialize(ctx, first, out.data(), &len), 0u);
  out.resize(len);
  return out;
}

// Every node: a container's length is the encoded size of its children and
// every header length is what the writers produce.
void ExpectInvariant(const KvTlvCtx* ctx, const KvTlvNode* first) {
  for (const KvTlvNode* n = first; n; n = n->next) {
    const u32 tag = n->tag, length = n->length, headerLen = n->headerLen;
    EXPECT_EQ(headerLen, ctx->writeTag(tag, nullptr) + ctx->writeLen(length, nullptr)) << tag;
    if (n->child) {
      u64 sum = 0;
      for (const KvTlvNode* c = n->child; c; c = c->next) {
        EXPECT_EQ(Parent(c), n);
        sum += c->headerLen + static_cast<u64>(c->length);
      }
      EXPECT_EQ(length, sum) << tag;
      ExpectInvariant(ctx, n->child);
    }
  }
}

// ---- parse and serialize ---------------------------------------------------

TEST(KvTlvTree, BerSmallExample) {
  Ctx c;
  const Bytes in = Hex("3003020105");
  Tree t;
  ASSERT_EQ(KvTlvParse(c.ctx, in.data(), static_cast<u32>(in.size()), &t.root), 0u);
  const KvTlvNode* seq = t.root;
  EXPECT_EQ(Tag(seq), 0x30u);
  EXPECT_EQ(Len(seq), 3u);
  EXPECT_EQ(HLen(seq), 2u);
  EXPECT_EQ(Val(seq), nullptr);
  EXPECT_EQ(Next(seq), nullptr);
  const KvTlvNode* num = seq->child;
  ASSERT_NE(num, nullptr);
  EXPECT_EQ(Tag(num), 0x02u);
  EXPECT_EQ(Len(num), 1u);
  EXPECT_EQ(HLen(num), 2u);
  EXPECT_EQ(Val(num)[0], 0x05);
  EXPECT_EQ(Parent(num), seq);
  EXPECT_EQ(Serialize(c.ctx, t.root), in);
}

class OpensslCertificate : public ::testing::Test {
 protected:
  static Bytes Make(const std::vector<std::string>& keyArgs) {
    kvtest::TempDir dir("kvtlv");
    std::vector<std::string> argv = {"/usr/bin/openssl", "req", "-x509", "-nodes", "-newkey"};
    argv.insert(argv.end(), keyArgs.begin(), keyArgs.end());
    argv.insert(argv.end(), {"-keyout", dir.Path("key.pem"), "-out", dir.Path("cert.der"),
                             "-outform", "DER", "-days", "2", "-subj", "/CN=tlv test/O=Kv",
                             "-addext", "subjectAltName=DNS:a.example,DNS:b.example"});
    int status = -1;
    kvtest::RunCapture(argv, &status);
    EXPECT_EQ(status, 0);
    return dir.Read("cert.der");
  }
};

TEST_F(OpensslCertificate, ParsesAndSerializesBackByteForByte) {
  for (const auto& key : {std::vector<std::string>{"rsa:2048"},
                          std::vector<std::string>{"ec", "-pkeyopt", "ec_paramgen_curve:P-256"}}) {
    const Bytes der = Make(key);
    ASSERT_GT(der.size(), 200u);
    Ctx c;
    Tree t;
    ASSERT_EQ(KvTlvParse(c.ctx, der.data(), static_cast<u32>(der.size()), &t.root), 0u);
    // Certificate: SEQUENCE { tbsCertificate SEQUENCE, algorithm SEQUENCE, BIT STRING }.
    EXPECT_EQ(Tag(t.root), 0x30u);
    EXPECT_EQ(Next(t.root), nullptr);
    const KvTlvNode* tbs = t.root->child;
    ASSERT_NE(tbs, nullptr);
    EXPECT_EQ(Tag(tbs), 0x30u);
    ASSERT_NE(Next(tbs), nullptr);
    ASSERT_NE(Next(Next(tbs)), nullptr);
    EXPECT_EQ(Tag(Next(Next(tbs))), 0x03u);
    ExpectInvariant(c.ctx, t.root);  // minimal DER: headers as the writers make them
    EXPECT_EQ(Serialize(c.ctx, t.root), der);

    // Truncated at every length: refused, nothing handed out.
    for (u32 cut = 0; cut < der.size(); ++cut) {
      KvTlvNode* out = reinterpret_cast<KvTlvNode*>(0x1);
      ASSERT_EQ(KvTlvParse(c.ctx, der.data(), cut, &out), 0xE0600003u) << cut;
      ASSERT_EQ(out, reinterpret_cast<KvTlvNode*>(0x1));
    }
  }
}

// A container file of the card-OS driver: containers (top bits 1000) holding
// leaves and a nested container.
Bytes CosSample() {
  Bytes leafA = {1, 2, 3};
  Bytes inner;
  PutCos(inner, 0x00000011u, 2);
  inner.insert(inner.end(), {0xAA, 0xBB});
  PutCos(inner, 0x00000012u, 0);
  Bytes outer;
  PutCos(outer, 0x00000001u, 3);
  outer.insert(outer.end(), leafA.begin(), leafA.end());
  PutCos(outer, 0x80000002u, static_cast<u32>(inner.size()));
  outer.insert(outer.end(), inner.begin(), inner.end());
  Bytes file;
  PutCos(file, 0x80000100u, static_cast<u32>(outer.size()));
  file.insert(file.end(), outer.begin(), outer.end());
  PutCos(file, 0x00000200u, 4);
  file.insert(file.end(), {9, 8, 7, 6});
  return file;
}

TEST(KvTlvTree, CardOsCodingRoundTrip) {
  Ctx c(true);
  const Bytes file = CosSample();
  Tree t;
  ASSERT_EQ(KvTlvParse(c.ctx, file.data(), static_cast<u32>(file.size()), &t.root), 0u);
  ExpectInvariant(c.ctx, t.root);
  EXPECT_EQ(Serialize(c.ctx, t.root), file);
  // Truncated at every length: only the end of the first top-level item is a
  // complete buffer.
  const u32 firstItem = HLen(t.root) + Len(t.root);
  for (u32 cut = 0; cut < file.size(); ++cut) {
    Tree part;
    const u32 rv = KvTlvParse(c.ctx, file.data(), cut, &part.root);
    ASSERT_EQ(rv, cut == firstItem ? 0u : 0xE0600003u) << cut;
  }
  const KvTlvNode* inner = KvTlvFindTag(t.root->child, 0x80000002u);
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(Child(inner), nullptr);
  EXPECT_EQ(Tag(Next(Child(inner))), 0x12u);
  EXPECT_EQ(Val(Next(Child(inner))), nullptr);
  // Finding starts at the given node and never looks at children.
  EXPECT_EQ(KvTlvFindTag(t.root, 0x00000001u), nullptr);
  EXPECT_EQ(KvTlvFindTagEx(t.root, 0x200u), Next(t.root));
  EXPECT_EQ(KvTlvFindTag(Next(t.root), 0x80000100u), nullptr);
  EXPECT_EQ(KvTlvFindTag(nullptr, 0x200u), nullptr);
}

TEST(KvTlvTree, BerHeaderForms) {
  Ctx c;
  struct Case {
    const char* hex;
    u32 result;
    u32 tag, length, headerLen;
  };
  const Case cases[] = {
      {"0480", 0, 0x04, 0, 2},                // 0x80 reads as length 0
      {"04810141", 0, 0x04, 1, 3},
      {"0482000141", 0, 0x04, 1, 4},
      {"048300000141", 0, 0x04, 1, 5},
      {"04840000000141", 0, 0x04, 1, 6},
      {"1F2A0141", 0, 0x1F2A, 1, 3},          // two-byte tag
      {"3000", 0, 0x30, 0, 2},                // empty container: no children
      {"048500000000000141", 0xE0600003u, 0, 0, 0},
      {"04FF", 0xE0600003u, 0, 0, 0},
      {"048101", 0xE0600003u, 0, 0, 0},       // length byte missing
      {"0484FFFFFFFF00", 0xE0600003u, 0, 0, 0},
      {"1F05", 0xE0600003u, 0, 0, 0},         // two-byte tag in two bytes
      {"04", 0xE0600003u, 0, 0, 0},
      {"040241", 0xE0600003u, 0, 0, 0},       // value runs past the end
      {"0401410402", 0xE0600003u, 0, 0, 0},   // so does the last item's
      {"300304020101", 0xE0600003u, 0, 0, 0}, // a child runs past its parent
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.hex);
    const Bytes in = Hex(k.hex);
    Tree t;
    ASSERT_EQ(KvTlvParse(c.ctx, in.data(), static_cast<u32>(in.size()), &t.root), k.result);
    if (k.result != 0) {
      EXPECT_EQ(t.root, nullptr);
      continue;
    }
    EXPECT_EQ(Tag(t.root), k.tag);
    EXPECT_EQ(Len(t.root), k.length);
    EXPECT_EQ(HLen(t.root), k.headerLen);
    EXPECT_EQ(Child(t.root), nullptr);
    EXPECT_EQ(Val(t.root) == nullptr, k.length == 0);
  }
  Tree t;
  EXPECT_EQ(KvTlvParse(c.ctx, Hex("00").data(), 0, &t.root), 0xE0600003u);
}

TEST(KvTlvTree, BerWritersReadBack) {
  Ctx c;
  // Minimal DER length forms, written out by hand.
  const struct {
    u32 length;
    const char* hex;
  } forms[] = {
      {0, "00"},           {1, "01"},           {0x7F, "7F"},
      {0x80, "8180"},      {0xFF, "81FF"},      {0x100, "820100"},
      {0xFFFF, "82FFFF"},  {0x10000, "83010000"}, {0xFFFFFF, "83FFFFFF"},
      {0x1000000, "8401000000"}, {0xFFFFFFFFu, "84FFFFFFFF"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.hex);
    u8 out[256] = {};
    const u32 n = c.ctx->writeLen(f.length, out);
    EXPECT_EQ(c.ctx->writeLen(f.length, nullptr), n);
    ASSERT_LE(n, 8u);
    EXPECT_EQ(Bytes(out, out + n), Hex(f.hex));
    if (f.length > 0x1000000u) continue;  // no room for the value here
    // The parser reads the same length back from a header with its value.
    Bytes item = {0x04};
    item.insert(item.end(), out, out + n);
    item.resize(item.size() + f.length);
    u32 tag = 0, got = 0, constructed = 1;
    const u32 headerLen =
        c.ctx->parse(item.data(), static_cast<u32>(item.size()), &tag, &got, &constructed);
    EXPECT_EQ(headerLen, 1 + n);
    EXPECT_EQ(tag, 0x04u);
    EXPECT_EQ(got, f.length);
    EXPECT_EQ(constructed, 0u);
    // One byte short: malformed.
    EXPECT_EQ(c.ctx->parse(item.data(), static_cast<u32>(item.size() - 1), &tag, &got, &constructed),
              0u);
  }
  // A two-byte tag reads back as itself only when its high byte has the low
  // five bits set.
  const u8 value = 0x41;
  for (u32 tag : {0x1F2Au, 0x9F01u, 0x0102u}) {
    KvTlvNode* node = nullptr;
    ASSERT_EQ(KvTlvNodeNew(c.ctx, tag, 1, &value, &node), 0u);
    const Bytes enc = Serialize(c.ctx, node);
    Tree back;
    const u32 rv = KvTlvParse(c.ctx, enc.data(), static_cast<u32>(enc.size()), &back.root);
    if ((tag >> 8 & 0x1F) == 0x1F) {
      ASSERT_EQ(rv, 0u);
      EXPECT_EQ(Tag(back.root), tag);
    } else {
      EXPECT_TRUE(rv != 0u || Tag(back.root) != tag);
    }
    KvTlvNodeFree(&node);
  }
}

// Nesting deeper than the cap is refused; building the input takes linear time.
Bytes Nested(u32 levels) {
  Bytes inner = {0x04, 0x00};
  for (u32 i = 1; i < levels; ++i) {
    Bytes header = {0x30};
    const u32 len = static_cast<u32>(inner.size());
    u8 enc[8];
    KvTlvCtx* c = nullptr;
    KvTlvCtxCreate(nullptr, nullptr, nullptr, &c);
    const u32 n = c->writeLen(len, enc);
    KvTlvCtxFree(c);
    header.insert(header.end(), enc, enc + n);
    inner.insert(inner.begin(), header.begin(), header.end());
  }
  return inner;
}

TEST(KvTlvTree, DeepNestingIsCapped) {
  Ctx c;
  Bytes ok = Nested(KV_TLV_MAX_DEPTH);
  Tree t;
  ASSERT_EQ(KvTlvParse(c.ctx, ok.data(), static_cast<u32>(ok.size()), &t.root), 0u);
  EXPECT_EQ(Serialize(c.ctx, t.root), ok);
  for (u32 levels : {KV_TLV_MAX_DEPTH + 1, 5000u}) {
    const Bytes deep = Nested(levels);
    Tree bad;
    EXPECT_EQ(KvTlvParse(c.ctx, deep.data(), static_cast<u32>(deep.size()), &bad.root), 0xE0600003u);
    EXPECT_EQ(bad.root, nullptr);
  }
}

TEST(KvTlvTree, LongChainsFreeWithoutRecursion) {
  Ctx c;
  Bytes flat;
  for (int i = 0; i < 200000; ++i) flat.insert(flat.end(), {0x05, 0x00});
  Tree t;
  ASSERT_EQ(KvTlvParse(c.ctx, flat.data(), static_cast<u32>(flat.size()), &t.root), 0u);
  EXPECT_EQ(Serialize(c.ctx, t.root), flat);
}

// A coder that claims more than the buffer holds cannot make the tree read
// past it, nor make header plus length wrap.
u32 LyingParse(const u8*, u32 size, u32* tag, u32* length, u32* constructed) {
  *tag = 1;
  *length = 0xFFFFFFFCu;
  *constructed = 0;
  return size < 8 ? size : 8;
}
u32 OversizedHeaderParse(const u8*, u32 size, u32* tag, u32* length, u32* constructed) {
  *tag = 1;
  *length = 0;
  *constructed = 0;
  return size + 1;
}

TEST(KvTlvTree, CoderLengthsAreCheckedAgainstTheBuffer) {
  for (KvTlvParseFn parse : {LyingParse, OversizedHeaderParse}) {
    KvTlvCtx* ctx = nullptr;
    ASSERT_EQ(KvTlvCtxCreate(parse, CosWriteTag, CosWriteLen, &ctx), 0u);
    const Bytes data(16, 0);
    Tree t;
    EXPECT_EQ(KvTlvParse(ctx, data.data(), 16, &t.root), 0xE0600003u);
    EXPECT_EQ(KvTlvParseOne(ctx, data.data(), 16, &t.root), 0xE0600003u);
    KvTlvCtxFree(ctx);
  }
}

TEST(KvTlvTree, ParseOneCopiesTheValueUnparsed) {
  Ctx c;
  const Bytes in = Hex("3003020105FFFF");
  Tree t;
  ASSERT_EQ(KvTlvParseOne(c.ctx, in.data(), static_cast<u32>(in.size()), &t.root), 0u);
  EXPECT_EQ(Child(t.root), nullptr);
  ASSERT_NE(Val(t.root), nullptr);
  EXPECT_EQ(Bytes(Val(t.root), Val(t.root) + 3), Hex("020105"));
}

// ---- serialize edges -------------------------------------------------------

u32 ZeroWriter(u32, u8*) { return 0; }

TEST(KvTlvTree, SerializeOutputBufferRule) {
  Ctx c;
  const Bytes in = Hex("300602010502017F");
  Tree t;
  ASSERT_EQ(KvTlvParse(c.ctx, in.data(), static_cast<u32>(in.size()), &t.root), 0u);
  u32 len = 0;
  ASSERT_EQ(KvTlvSerialize(c.ctx, t.root, nullptr, &len), 0u);
  EXPECT_EQ(len, 8u);
  Bytes out(7, 0xEE);
  len = 7;
  EXPECT_EQ(KvTlvSerialize(c.ctx, t.root, out.data(), &len), 0xE0600005u);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(KvTlvSerialize(c.ctx, nullptr, out.data(), &len), 0xE0600007u);
  EXPECT_EQ(KvTlvSerialize(c.ctx, t.root, out.data(), nullptr), 0xE0600007u);

  // An encoded size of 0 succeeds with length 0.
  KvTlvCtx* zero = nullptr;
  ASSERT_EQ(KvTlvCtxCreate(CosParse, ZeroWriter, ZeroWriter, &zero), 0u);
  KvTlvNode* empty = nullptr;
  ASSERT_EQ(KvTlvNodeNew(zero, 7, 0, nullptr, &empty), 0u);
  len = 99;
  EXPECT_EQ(KvTlvSerialize(zero, empty, out.data(), &len), 0u);
  EXPECT_EQ(len, 0u);
  KvTlvNodeFree(&empty);
  KvTlvCtxFree(zero);
}

TEST(KvTlvTree, SerializeStaysInsideTheBufferWhenHeadersDisagree) {
  Ctx c;
  // A non-minimal length (0x81 0x01): the header length read is 3, the
  // writer makes 2; the container's length field would no longer match.
  const Bytes in = Hex("30040481014100");
  Tree t;
  ASSERT_EQ(KvTlvParse(c.ctx, Hex("300404810141").data(), 6, &t.root), 0u);
  Bytes out(6, 0xEE);
  u32 len = 6;
  EXPECT_EQ(KvTlvSerialize(c.ctx, t.root, out.data(), &len), 0xE0600003u);
  // A leaf alone is written with the minimal header and the real length.
  len = 6;
  ASSERT_EQ(KvTlvSerialize(c.ctx, Child(t.root), out.data(), &len), 0u);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), Hex("040141"));
  (void)in;
}

// ---- edits -----------------------------------------------------------------

struct Op {
  enum Kind { kAddChild, kAppend, kRemove, kRemoveChild } kind;
  u32 target;  // tag of the node acted on (0: the top-level chain)
  u32 tag;
  u32 valueLen;
};

KvTlvNode* FindDeep(KvTlvNode* first, u32 tag) {
  for (KvTlvNode* n = first; n; n = n->next) {
    if (n->tag == tag) return n;
    if (KvTlvNode* c = FindDeep(n->child, tag)) return c;
  }
  return nullptr;
}

void RunOps(bool cos, const std::vector<Op>& ops) {
  Ctx c(cos);
  Tree t;
  const u32 rootTag = cos ? 0x80000001u : 0x30u;
  ASSERT_EQ(KvTlvNodeNew(c.ctx, rootTag, 0, nullptr, &t.root), 0u);
  int step = 0;
  for (const Op& op : ops) {
    SCOPED_TRACE(step++);
    KvTlvNode* target = op.target ? FindDeep(t.root, op.target) : t.root;
    ASSERT_NE(target, nullptr);
    const Bytes value(op.valueLen, static_cast<u8>(op.tag));
    KvTlvNode* node = nullptr;
    switch (op.kind) {
      case Op::kAddChild:
      case Op::kAppend:
        ASSERT_EQ(KvTlvNodeNew(c.ctx, op.tag, op.valueLen, value.data(), &node), 0u);
        ASSERT_EQ(op.kind == Op::kAddChild ? KvTlvAddChild(c.ctx, target, node)
                                           : KvTlvAppend(c.ctx, target, node),
                  0u);
        break;
      case Op::kRemove: {
        KvTlvNode* chain = target;
        ASSERT_EQ(KvTlvRemoveTag(c.ctx, &chain, op.tag), 0u);
        if (target == t.root) t.root = chain;
        break;
      }
      case Op::kRemoveChild:
        ASSERT_EQ(KvTlvRemoveChildTag(c.ctx, target, op.tag), 0u);
        break;
    }
    if (!t.root) return;
    ExpectInvariant(c.ctx, t.root);
    // Independent check: the bytes re-parse into an equal tree that writes
    // the same bytes again.
    const Bytes enc = Serialize(c.ctx, t.root);
    Tree back;
    ASSERT_EQ(KvTlvParse(c.ctx, enc.data(), static_cast<u32>(enc.size()), &back.root), 0u);
    EXPECT_EQ(Serialize(c.ctx, back.root), enc);
    for (KvTlvNode *a = t.root, *b = back.root; a || b; a = a->next, b = b->next) {
      ASSERT_TRUE(a && b);
      EXPECT_EQ(KvTlvNodeEqual(a, b), 1u);
    }
  }
}

TEST(KvTlvTree, LengthsStayRightThroughEdits) {
  // Container tags: BER 0x30/0x31/0xA0 (bit 0x20), card-OS 0x8xxxxxxx.
  for (bool cos : {false, true}) {
    SCOPED_TRACE(cos ? "card-OS coding" : "BER");
    const u32 seq = cos ? 0x80000010u : 0x31u;
    const u32 ctx0 = cos ? 0x80000020u : 0xA0u;
    const std::vector<std::vector<Op>> table = {
        // grow one level past the short and the 0x81 and 0x82 length forms
        {{Op::kAddChild, 0, 0x04, 100}, {Op::kAddChild, 0, 0x04, 30}, {Op::kAddChild, 0, 0x05, 200},
         {Op::kRemoveChild, 0, 0x04, 0}, {Op::kRemoveChild, 0, 0x05, 0}},
        // nested containers, appends at the inner level, removal deep down
        {{Op::kAddChild, 0, seq, 0}, {Op::kAddChild, seq, 0x02, 1}, {Op::kAppend, 0x02, 0x0C, 126},
         {Op::kAddChild, seq, ctx0, 0}, {Op::kAddChild, ctx0, 0x04, 300}, {Op::kAppend, seq, 0x13, 5},
         {Op::kRemoveChild, ctx0, 0x04, 0}, {Op::kRemoveChild, seq, 0x02, 0},
         {Op::kRemove, 0x0C, 0x0C, 0}},
        // top-level chain: append siblings, remove the first
        {{Op::kAppend, 0, 0x04, 3}, {Op::kAppend, 0, 0x05, 0}, {Op::kAddChild, 0, 0x02, 70000},
         {Op::kRemove, 0, cos ? 0x80000001u : 0x30u, 0}},
    };
    for (const auto& ops : table) RunOps(cos, ops);
  }
}

TEST(KvTlvTree, RemovingLastChildAndWholeChain) {
  Ctx c;
  const Bytes in = Hex("3006020101020102" "0400");
  Tree t;
  ASSERT_EQ(KvTlvParse(c.ctx, in.data(), static_cast<u32>(in.size()), &t.root), 0u);
  ASSERT_EQ(KvTlvRemoveChildTag(c.ctx, t.root, 0x02), 0u);
  EXPECT_EQ(Child(t.root), nullptr);
  EXPECT_EQ(Len(t.root), 0u);
  EXPECT_EQ(Serialize(c.ctx, t.root), Hex("30000400"));
  EXPECT_EQ(KvTlvRemoveChildTag(c.ctx, t.root, 0x02), 0u);  // no children: 0
  ASSERT_EQ(KvTlvRemoveTag(c.ctx, &t.root, 0x30), 0u);
  ASSERT_NE(t.root, nullptr);
  ASSERT_EQ(KvTlvRemoveTag(c.ctx, &t.root, 0x04), 0u);
  EXPECT_EQ(t.root, nullptr);
}

TEST(KvTlvTree, CallerPointerOnAMiddleChildMovesOn) {
  Ctx c;
  const Bytes in = Hex("3009" "020101" "040102" "020103");
  Tree t;
  ASSERT_EQ(KvTlvParse(c.ctx, in.data(), static_cast<u32>(in.size()), &t.root), 0u);
  KvTlvNode* middle = Next(Child(t.root));
  ASSERT_EQ(KvTlvRemoveTag(c.ctx, &middle, 0x04), 0u);
  ASSERT_NE(middle, nullptr);  // never left on the freed node
  EXPECT_EQ(Tag(middle), 0x02u);
  EXPECT_EQ(Serialize(c.ctx, t.root), Hex("3006" "020101" "020103"));
  ASSERT_EQ(KvTlvRemoveTag(c.ctx, &middle, 0x02), 0u);  // from the middle on
  EXPECT_EQ(middle, nullptr);
  EXPECT_EQ(Serialize(c.ctx, t.root), Hex("3003" "020101"));
}

TEST(KvTlvTree, MovingLinkedNodesAndRefusingCycles) {
  Ctx c;
  const Bytes in = Hex("3009" "020101" "020102" "020103" "3100");
  Tree t;
  ASSERT_EQ(KvTlvParse(c.ctx, in.data(), static_cast<u32>(in.size()), &t.root), 0u);
  KvTlvNode* seq = t.root;
  KvTlvNode* set = seq->next;
  KvTlvNode* second = seq->child->next;
  // The moved node takes its following siblings along.
  ASSERT_EQ(KvTlvAddChild(c.ctx, set, second), 0u);
  ExpectInvariant(c.ctx, t.root);
  EXPECT_EQ(Serialize(c.ctx, t.root), Hex("3003020101" "3106020102020103"));
  // The moved siblings now belong to their new parent: they can be removed.
  ASSERT_EQ(KvTlvRemoveChildTag(c.ctx, set, 0x02), 0u);
  EXPECT_EQ(Serialize(c.ctx, t.root), Hex("3003020101" "3100"));

  EXPECT_EQ(KvTlvAddChild(c.ctx, seq, seq), 0xE0600007u);
  EXPECT_EQ(KvTlvAddChild(c.ctx, Child(seq), seq), 0xE0600007u);  // an ancestor
  EXPECT_EQ(KvTlvAppend(c.ctx, seq, seq), 0xE0600007u);
  EXPECT_EQ(KvTlvAppend(c.ctx, set, seq), 0xE0600007u);  // already in that chain
  EXPECT_EQ(Serialize(c.ctx, t.root), Hex("3003020101" "3100"));
}

TEST(KvTlvTree, EqualityAndArguments) {
  Ctx c;
  const Bytes a = Hex("3006020101020102");
  const Bytes b = Hex("3006020101020103");
  Tree ta, tb, tc;
  ASSERT_EQ(KvTlvParse(c.ctx, a.data(), 8, &ta.root), 0u);
  ASSERT_EQ(KvTlvParse(c.ctx, a.data(), 8, &tb.root), 0u);
  ASSERT_EQ(KvTlvParse(c.ctx, b.data(), 8, &tc.root), 0u);
  EXPECT_EQ(KvTlvNodeEqual(ta.root, tb.root), 1u);
  EXPECT_EQ(KvTlvNodeEqual(ta.root, tc.root), 0u);
  EXPECT_EQ(KvTlvNodeEqual(ta.root, nullptr), 0u);
  EXPECT_EQ(KvTlvNodeEqual(Child(ta.root), Next(Child(ta.root))), 0u);

  KvTlvCtx* ctx = reinterpret_cast<KvTlvCtx*>(0x1);
  EXPECT_EQ(KvTlvCtxCreate(CosParse, nullptr, CosWriteLen, &ctx), 0xE0600007u);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(KvTlvCtxCreate(nullptr, nullptr, nullptr, nullptr), 0xE0600007u);
  EXPECT_EQ(KvTlvCtxFree(nullptr), 0xE0600007u);
  KvTlvNode* node = nullptr;
  EXPECT_EQ(KvTlvNodeNew(c.ctx, 4, 3, nullptr, &node), 0xE0600007u);
  EXPECT_EQ(KvTlvNodeNew(nullptr, 4, 0, nullptr, &node), 0xE0600007u);
  EXPECT_EQ(KvTlvParse(nullptr, a.data(), 8, &node), 0xE0600007u);
  EXPECT_EQ(KvTlvParse(c.ctx, nullptr, 8, &node), 0xE0600007u);
  EXPECT_EQ(KvTlvAddChild(c.ctx, nullptr, ta.root), 0xE0600007u);
  EXPECT_EQ(KvTlvAppend(c.ctx, ta.root, nullptr), 0xE0600007u);
  EXPECT_EQ(KvTlvRemoveChildTag(c.ctx, nullptr, 2), 0xE0600007u);
  EXPECT_EQ(KvTlvNodeFree(nullptr), 0xE0600007u);
  EXPECT_EQ(KvTlvNodeFree(&node), 0u);
  KvTlvCtx broken = *c.ctx;
  broken.writeLen = nullptr;
  EXPECT_EQ(KvTlvNodeNew(&broken, 4, 0, nullptr, &node), 0xE0600007u);
  EXPECT_EQ(KvTlvRemoveTag(&broken, &ta.root, 2), 0xE0600007u);
}

}  // namespace
