// BER headers, trees and string conversion, checked against X.690 examples
// and against certificates and keys made and parsed by the openssl command line.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "KvBer.h"
#include "KvCore.h"
#include "KvOpensslFiles.h"

using kvtest::Bytes;
using kvtest::Flatten;
using kvtest::HexBytes;
using kvtest::TreeGuard;

namespace {

// Rows that expect a failure leave tag, length and headerLen at 0, and the test does not compare
// them.
struct HeaderCase {
  const char* hex;
  u32 result;
  u16 tag;
  u32 length;
  u8 headerLen;
};

// Each row is parsed on its own. In 04 82 00 05 the header is one tag octet, one count octet and
// two length octets, so headerLen is 4 and the length is 5, which the five octets after it just
// satisfy. In 9F 22 01 AA the tag takes two octets and is kept as 0x9F22, which gives headerLen 3.
// The parser needs the content to be present as well as the header, so 04 03 01 02 fails with two
// of its three octets there.
TEST(KvBerParse, HeaderTable) {
  const HeaderCase cases[] = {
      {"30 80", KV_OK, 0x30, 0, 2},                          // indefinite form reads as empty
      {"04 82 00 05 01 02 03 04 05", KV_OK, 0x04, 5, 4},     // leading zero length octet
      {"04 84 00 00 00 00", KV_OK, 0x04, 0, 6},              // all-zero long form
      {"9F 22 01 AA", KV_OK, 0x9F22, 1, 3},                  // high tag number form
      {"04 85 01 01 01 01 01", KV_ERR_FAILED, 0, 0, 0},      // five significant octets
      {"04 03 01 02", KV_ERR_FAILED, 0, 0, 0},               // content cut short
      {"04 82 01", KV_ERR_FAILED, 0, 0, 0},                  // length field cut short
      {"04", KV_ERR_FAILED, 0, 0, 0},                        // no length octet
      {"9F 22", KV_ERR_FAILED, 0, 0, 0},                     // two-octet tag without length
      {"04 84 FF FF FF FF 00", KV_ERR_FAILED, 0, 0, 0},      // sum would wrap 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes data = HexBytes(c.hex);
    BlkBerItemTag item{};
    // A mismatch here ends the whole test, because the field checks below mean nothing if the
    // result is wrong.
    ASSERT_EQ(KvBerParse(data.data(), static_cast<u32>(data.size()), &item), c.result);
    if (c.result != KV_OK) continue;
    EXPECT_EQ(item.tag, c.tag);
    EXPECT_EQ(item.length, c.length);
    EXPECT_EQ(item.headerLen, c.headerLen);
  }
}

// A1 has the constructed bit 0x20 set, so constructed reads 1, and the three content octets are
// compared with the input from offset 2. With the size given as 4 the same header still claims
// three octets but only two remain, so the call fails.
TEST(KvBerNew, CopiesContentAndFreesOnError) {
  const Bytes data = HexBytes("A1 03 02 01 07");
  BlkBerItemTag* item = nullptr;
  ASSERT_EQ(KvBerNew(data.data(), 5, &item), KV_OK);
  EXPECT_EQ(item->constructed, 1);
  ASSERT_EQ(item->length, 3u);
  EXPECT_EQ(std::memcmp(item->value, data.data() + 2, 3), 0);
  KvBerFree(item);
  // The pointer is cleared first, so finding it null after the failed call shows that no
  // half-built item was handed out.
  item = nullptr;
  EXPECT_EQ(KvBerNew(data.data(), 4, &item), KV_ERR_FAILED);
  EXPECT_EQ(item, nullptr);
  KvBerFree(nullptr);
}

// Lengths up to 127 take one octet. From 128 on, the first octet is 0x80 plus the number of length
// octets that follow, without leading zeros: 255 gives 81 FF, and 256 needs two octets and gives
// 82 01 00. The rows sit on both sides of most steps where the encoding grows.
TEST(KvBerEncode, LengthsAndTags) {
  const struct {
    u32 len;
    const char* hex;
  } cases[] = {{0, "00"},          {127, "7F"},          {128, "81 80"},          {255, "81 FF"},
               {256, "82 01 00"}, {65535, "82 FF FF"}, {65536, "83 01 00 00"}, {1u << 24, "84 01 00 00 00"},
               {0xFFFFFFFFu, "84 FF FF FF FF"}};
  for (const auto& c : cases) {
    // Five octets is the longest form: one count octet and four octets for a 32-bit length.
    u8 out[5] = {};
    const Bytes want = HexBytes(c.hex);
    // With a null output the encoder only returns the size. It must match what the writing call
    // returns, since a caller may size its buffer from it.
    ASSERT_EQ(KvBerEncodeLen(c.len, nullptr), want.size());
    ASSERT_EQ(KvBerEncodeLen(c.len, out), want.size());
    EXPECT_EQ(Bytes(out, out + want.size()), want) << c.len;
  }
  u8 tag[2] = {};
  // A tag above 0xFF is written as two octets, high octet first, while 0x30 takes one.
  EXPECT_EQ(KvBerEncodeTag(0x9F22, tag), 2u);
  EXPECT_EQ(tag[0], 0x9F);
  EXPECT_EQ(tag[1], 0x22);
  EXPECT_EQ(KvBerEncodeTag(0x30, tag), 1u);
}

TEST(KvBerTree, ParseSmallSequence) {
  const Bytes data = HexBytes("30 03 02 01 05");
  TreeGuard t;
  ASSERT_EQ(KvBerTreeDeflat(data.data(), 5, &t.node), KV_OK);
  EXPECT_EQ(t.node->tag, 0x30);
  EXPECT_EQ(t.node->length, 3u);
  EXPECT_EQ(t.node->headerLen, 2);
  // A constructed node has no value of its own; its content exists only as child nodes.
  EXPECT_EQ(t.node->value, nullptr);
  ASSERT_NE(t.node->children, nullptr);
  EXPECT_EQ(t.node->children->parent, t.node);
  u32 v = 0;
  EXPECT_EQ(KvBerGetInteger(t.node->children, &v), KV_OK);
  EXPECT_EQ(v, 5u);

  // The element covers 2 + 3 = 5 octets of the 6 given. The tree parser must use up its whole
  // input, so one octet left over is an error and no tree is returned.
  const Bytes trailing = HexBytes("30 03 02 01 05 00");
  TreeGuard bad;
  EXPECT_EQ(KvBerTreeDeflat(trailing.data(), 6, &bad.node), KV_ERR_FAILED);
  EXPECT_EQ(bad.node, nullptr);
}

// Adding a child raises the parent's length by the child's header and content. Each INTEGER here
// counts 2 + 1 = 3, so the SEQUENCE goes from 0 to 6 and flattens to 8 octets.
TEST(KvBerTree, BuildLeafFirstAndFlatten) {
  TreeGuard seq;
  ASSERT_EQ(KvBerTreeNew(0x30, 0, nullptr, &seq.node), KV_OK);
  const u8 one = 1, two = 2;
  for (const u8* v : {&one, &two}) {
    BlkBerTreeTag* n = nullptr;
    ASSERT_EQ(KvBerTreeNew(0x02, 1, v, &n), KV_OK);
    // Once added, the child belongs to the tree, so the test does not free it separately.
    ASSERT_EQ(KvBerTreeAddChild(seq.node, n), KV_OK);
  }
  EXPECT_EQ(seq.node->length, 6u);
  EXPECT_EQ(Flatten(seq.node), HexBytes("30 06 02 01 01 02 01 02"));

  // Short buffer: the size is kept as it was.
  u8 small[4];
  // The flat form needs 8 octets and only 4 are offered. The caller can't learn the needed size
  // from this failure and has to ask for it with a null buffer, unlike KvBerTreeGetChildren, which
  // reports the needed count.
  u32 len = sizeof small;
  EXPECT_EQ(KvBerTreeFlat(seq.node, small, &len), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(KvBerTreeFlat(nullptr, small, &len), KV_ERR_BAD_ARGUMENT);

  // Tag 0x04 lacks the constructed bit, so this node can't take children. The refused leaf still
  // belongs to the caller, which is why both nodes are freed one by one.
  BlkBerTreeTag* prim = nullptr;
  ASSERT_EQ(KvBerTreeNew(0x04, 1, &one, &prim), KV_OK);
  BlkBerTreeTag* leaf = nullptr;
  ASSERT_EQ(KvBerTreeNew(0x05, 0, nullptr, &leaf), KV_OK);
  EXPECT_EQ(KvBerTreeAddChild(prim, leaf), KV_ERR_BAD_ARGUMENT);
  KvBerTreeFree(leaf);
  KvBerTreeFree(prim);
}

TEST(KvBerTree, FlattenRefusesLengthsThatDisagreeWithChildren) {
  TreeGuard seq;
  ASSERT_EQ(KvBerTreeNew(0x30, 0, nullptr, &seq.node), KV_OK);
  BlkBerTreeTag* n = nullptr;
  const u8 v = 7;
  ASSERT_EQ(KvBerTreeNew(0x02, 1, &v, &n), KV_OK);
  ASSERT_EQ(KvBerTreeAddChild(seq.node, n), KV_OK);
  // The parent still records 2 + 1 = 3 content octets while its child now claims 40.
  n->length = 40;  // changed behind the parent's back
  u32 len = 0;
  // The size query accepts the altered tree. Only the call that writes finds the disagreement, so
  // a good size is no proof that flattening will work.
  ASSERT_EQ(KvBerTreeFlat(seq.node, nullptr, &len), KV_OK);
  Bytes out(len);
  EXPECT_EQ(KvBerTreeFlat(seq.node, out.data(), &len), KV_ERR_FAILED);
  // The length goes back to the one octet the node really holds, so the tree is consistent again
  // before it is released.
  n->length = 1;
}

// Merging makes a new parent over two nodes that have none. A refused merge must leave both nodes
// unattached, which lets the test use the same pair again with 0x30. The new parent's length is 3
// for the INTEGER plus 2 for the NULL, so 5.
TEST(KvBerTree, MergeNeedsConstructedTag) {
  BlkBerTreeTag *a = nullptr, *b = nullptr, *parent = nullptr;
  const u8 v = 1;
  ASSERT_EQ(KvBerTreeNew(0x02, 1, &v, &a), KV_OK);
  ASSERT_EQ(KvBerTreeNew(0x05, 0, nullptr, &b), KV_OK);
  EXPECT_EQ(KvBerTreeMerge(0x04, a, b, &parent), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(a->parent, nullptr);
  EXPECT_EQ(b->parent, nullptr);
  ASSERT_EQ(KvBerTreeMerge(0x30, a, b, &parent), KV_OK);
  EXPECT_EQ(Flatten(parent), HexBytes("30 05 02 01 01 05 00"));
  // The merged parent now owns a and b, so freeing it is enough.
  KvBerTreeFree(parent);
}

TEST(KvBerTree, ChildrenListingAndCompare) {
  const Bytes data = HexBytes("30 09 02 01 01 02 01 02 02 01 03");
  TreeGuard t, u;
  ASSERT_EQ(KvBerTreeDeflat(data.data(), static_cast<u32>(data.size()), &t.node), KV_OK);
  ASSERT_EQ(KvBerTreeDeflat(data.data(), static_cast<u32>(data.size()), &u.node), KV_OK);
  // The comparison returns 1 for equal trees and 0 for different ones, the reverse of memcmp.
  EXPECT_EQ(KvBerTreeCompare(t.node, u.node), 1u);

  u32 count = 0;
  ASSERT_EQ(KvBerTreeGetChildren(t.node, nullptr, &count), KV_OK);
  EXPECT_EQ(count, 3u);
  BlkBerTreeTag* two[2];
  // The count carries the array's capacity in and the number of children out. With room for 2 of 3
  // the call fails, yet it fills the two slots it has and sets the count to 3.
  count = 2;
  EXPECT_EQ(KvBerTreeGetChildren(t.node, two, &count), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(two[1], t.node->children->next);
  EXPECT_EQ(KvBerTreeGetChildren(nullptr, nullptr, &count), KV_ERR_BAD_ARGUMENT);

  // This variant allocates the array itself. The caller frees the array with KvMemFree, but the
  // nodes it points to still belong to the tree.
  BlkBerTreeTag** all = nullptr;
  ASSERT_EQ(KvBerTreeGetChildrenEx(t.node, &all, &count), KV_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(all[2]->value[0], 3);
  KvMemFree(reinterpret_cast<void**>(&all));
  // A leaf has no children, which counts as success with a null array and a count of 0, so callers
  // must not take the null for an error.
  ASSERT_EQ(KvBerTreeGetChildrenEx(t.node->children, &all, &count), KV_OK);
  EXPECT_EQ(all, nullptr);
  EXPECT_EQ(count, 0u);

  // Only a content octet of the last INTEGER changes. Tags, lengths and shape stay equal, so the
  // comparison has to look at values down to the last sibling.
  u.node->children->next->next->value[0] = 4;
  EXPECT_EQ(KvBerTreeCompare(t.node, u.node), 0u);
}

// Content octets are read high octet first, so 01 00 is 256, and empty content reads as 0. Five
// octets are refused even with a leading 00, and that case returns 0xFFFFFFFF, not the
// KV_ERR_FAILED given for a tag other than INTEGER.
TEST(KvBerGetInteger, Widths) {
  const struct {
    const char* hex;
    u32 result;
    u32 value;
  } cases[] = {{"02 02 01 00", KV_OK, 256},
               {"02 04 7F FF FF FF", KV_OK, 0x7FFFFFFF},
               {"02 05 00 FF FF FF FF", 0xFFFFFFFFu, 0},
               {"02 00", KV_OK, 0},
               {"04 01 01", KV_ERR_FAILED, 0}};
  for (const auto& c : cases) {
    const Bytes data = HexBytes(c.hex);
    TreeGuard t;
    ASSERT_EQ(KvBerTreeDeflat(data.data(), static_cast<u32>(data.size()), &t.node), KV_OK);
    u32 v = 0;
    EXPECT_EQ(KvBerGetInteger(t.node, &v), c.result) << c.hex;
    if (c.result == KV_OK) {
      EXPECT_EQ(v, c.value) << c.hex;
    }
  }
}

// The form selects the output: 0 for UTF-8, 2 for UTF-16 and 4 for UTF-32. The units field counts
// elements of that width with the terminator, so AB as UTF-16 is 3 units but 6 octets.
struct StringCase {
  const char* der;
  u32 form;
  u32 result;
  const char* want;  // output units as octets, terminator included
  u32 units;
};

// Each string is decoded by the rules of its tag and encoded again in the requested form. The
// UniversalString 00 01 F6 00 is U+1F600, which takes four UTF-8 octets, so with the terminator
// the count is 5. The wide rows list the low octet of each unit first, so they expect a
// little-endian layout.
TEST(KvBerCopySTRING, Conversions) {
  const StringCase cases[] = {
      {"13 02 41 42", 0, KV_OK, "41 42 00", 3},                      // PrintableString
      {"1E 04 00 41 00 42", 2, KV_OK, "41 00 42 00 00 00", 3},       // BMPString to UTF-16
      {"14 01 E9", 0, KV_OK, "C3 A9 00", 3},                         // T61String octet as Latin-1
      {"1E 02 4E 2D", 0, KV_OK, "E4 B8 AD 00", 4},                   // BMPString to UTF-8
      {"1C 04 00 01 F6 00", 0, KV_OK, "F0 9F 98 80 00", 5},          // UniversalString U+1F600
      {"0C 04 F0 9F 98 80", 4, KV_OK, "00 F6 01 00 00 00 00 00", 2}, // UTF8String to UTF-32
      {"0C 02 C0 80", 0, KV_ERR_FAILED, "", 0},                      // overlong
      {"0C 02 E4 B8", 0, KV_ERR_FAILED, "", 0},                      // sequence cut short
      {"0C 01 80", 0, KV_ERR_FAILED, "", 0},                         // lone continuation
      {"1E 03 00 41 00", 0, KV_ERR_FAILED, "", 0},                   // odd BMPString
      {"1C 02 00 41", 0, KV_ERR_FAILED, "", 0},                      // short UniversalString
      {"04 01 41", 0, KV_ERR_FAILED, "", 0},                         // not a string type
      {"0C 00", 0, KV_OK, "00", 1},                                  // empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.der);
    const Bytes der = HexBytes(c.der);
    TreeGuard t;
    ASSERT_EQ(KvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &t.node), KV_OK);
    u32 len = 0;
    // The size query decodes the whole string, so malformed input fails here already, before an
    // output buffer exists.
    ASSERT_EQ(KvBerCopySTRING(t.node, c.form, nullptr, &len), c.result);
    if (c.result != KV_OK) continue;
    EXPECT_EQ(len, c.units);
    const Bytes want = HexBytes(c.want);
    // The filler is not zero, so a terminator found in the output must have been written by the
    // call.
    Bytes out(want.size() + 4, 0xEE);
    // One unit short leaves no room for the terminator. The failed call must put the full count
    // back in small; for the empty string that means going from 0 to 1.
    u32 small = len - 1;
    EXPECT_EQ(KvBerCopySTRING(t.node, c.form, out.data(), &small), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, len);
    ASSERT_EQ(KvBerCopySTRING(t.node, c.form, out.data(), &len), KV_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + want.size()), want);
  }
}

// The traversal returns 1 when it reaches the end, 0 when the callback stops it and -1 when the
// input is malformed. Empty input counts as reaching the end. The octet 0xFE can't start a UTF-8
// sequence.
TEST(KvBerTraverse, StopsOnCallbackAndMalformedInput) {
  const u8 text[] = {'a', 'b', 'c'};
  int calls = 0;
  // The callback returns nonzero to go on and 0 to stop. The counter is 1 after the first
  // character, so it goes on, and 2 after the second, so it stops and c is not visited.
  auto stopAtTwo = [](u32, void* arg) -> int { return ++*static_cast<int*>(arg) < 2 ? 1 : 0; };
  EXPECT_EQ(kvber::traverse_string(text, 3, 1, stopAtTwo, &calls), 0);
  EXPECT_EQ(calls, 2);
  u32 count = 0;
  EXPECT_EQ(kvber::traverse_string(text, 0, 0, kvber::in_utf8, &count), 1);
  const u8 bad[] = {0xFE};
  EXPECT_EQ(kvber::traverse_string(bad, 1, 0, kvber::in_utf8, &count), -1);
  // RFC 2279 six-octet form for the largest value.
  u8 out[6];
  // The value has 31 bits: the lead octet FD carries the top one and the five continuation octets
  // carry six each.
  EXPECT_EQ(kvber::PutUtf8(0x7FFFFFFF, out), 6u);
  EXPECT_EQ(Bytes(out, out + 6), HexBytes("FD BF BF BF BF BF"));
}

// Nested SEQUENCEs with the innermost holding NULL, depth levels of nesting.
// Built back to front so that deep nesting costs linear time.
Bytes Nested(u32 depth) {
  // This is the NULL element 05 00 written backwards.
  Bytes reversed = {0x00, 0x05};
  for (u32 i = 0; i < depth; ++i) {
    // One tag octet and at most five length octets fit exactly.
    u8 head[6];
    u32 n = KvBerEncodeTag(0x30, head);
    n += KvBerEncodeLen(static_cast<u32>(reversed.size()), head + n);
    // The header is appended in reverse, so that reversing the whole buffer at the end puts it in
    // order. For depth 1 the buffer becomes 00 05 02 30, which is returned as 30 02 05 00.
    reversed.insert(reversed.end(), std::make_reverse_iterator(head + n), std::make_reverse_iterator(head));
  }
  return Bytes(reversed.rbegin(), reversed.rend());
}

// The cap is tested on both sides: KV_BER_MAX_DEPTH SEQUENCEs around a NULL parse and round-trip,
// and one more is refused. The depth of 100000 checks that the parser gives up at the cap, since
// unbounded recursion could exhaust the stack.
TEST(KvBerTree, DepthIsCapped) {
  TreeGuard ok;
  Bytes data = Nested(KV_BER_MAX_DEPTH);
  ASSERT_EQ(KvBerTreeDeflat(data.data(), static_cast<u32>(data.size()), &ok.node), KV_OK);
  EXPECT_EQ(Flatten(ok.node), data);
  for (u32 depth : {KV_BER_MAX_DEPTH + 1, 100000u}) {
    data = Nested(depth);
    TreeGuard deep;
    EXPECT_EQ(KvBerTreeDeflat(data.data(), static_cast<u32>(data.size()), &deep.node), KV_ERR_FAILED);
    EXPECT_EQ(deep.node, nullptr);
  }
}

TEST(KvBerTree, OversizedChildLengthRefused) {
  // A child that claims more than its parent holds, and one whose length
  // field would wrap a 32-bit sum; the last two fail after earlier children
  // were attached (at the top, and one level down), which must all be freed.
  for (const char* hex : {"30 04 04 05 01 02", "30 07 04 84 FF FF FF FF 00", "30 02 04", "30 06 05 00 04 05 01 02",
                          "30 0A 30 02 05 00 30 04 05 00 04 05"}) {
    // In 30 04 04 05 01 02 the outer length matches the input, but the child claims 5 octets where
    // 2 remain, so each child has to be checked against its parent's content. In 30 02 04 the
    // outer element itself is one octet short.
    const Bytes data = HexBytes(hex);
    TreeGuard t;
    EXPECT_EQ(KvBerTreeDeflat(data.data(), static_cast<u32>(data.size()), &t.node), KV_ERR_FAILED)
        << hex;
    EXPECT_EQ(t.node, nullptr) << hex;
  }
}

// The child's header shrinks from 4 octets to 2, so the parent's length has to be recomputed from
// 6 to 4. If the tree kept 6, parent and child would disagree and flattening would refuse it.
TEST(KvBerTree, LongFormChildLengthsKeepTheTreeConsistent) {
  // BER with a non-minimal child length: the tree holds the DER form.
  const Bytes ber = HexBytes("30 06 04 82 00 02 AA BB");
  TreeGuard t;
  ASSERT_EQ(KvBerTreeDeflat(ber.data(), static_cast<u32>(ber.size()), &t.node), KV_OK);
  EXPECT_EQ(Flatten(t.node), HexBytes("30 04 04 02 AA BB"));
}

// A SEQUENCE of 200,000 elements (400 KB): every DER entry point builds this
// tree first, so parsing must stay linear in the number of children (the
// scaling is measured by bench_ber). Here the tree must be complete and in
// input order: every thousandth child is an INTEGER holding its index, the
// others are NULLs.
TEST(KvBerTree, WideSequenceParsesCompletely) {
  const u32 kChildren = 200000;
  Bytes content;
  for (u32 i = 0; i < kChildren; ++i) {
    if (i % 1000 == 0)
      content.insert(content.end(), {0x02, 0x04, static_cast<u8>(i >> 24), static_cast<u8>(i >> 16),
                                     static_cast<u8>(i >> 8), static_cast<u8>(i)});
    else
      content.insert(content.end(), {0x05, 0x00});
  }
  const u32 n = static_cast<u32>(content.size());
  // The content is 200 INTEGERs of 6 octets and 199,800 NULLs of 2, so 400,800 octets or 06 1D A0.
  // That needs exactly three length octets, and the header must be minimal for the flattened tree
  // to equal the input.
  Bytes der = {0x30, 0x83, static_cast<u8>(n >> 16), static_cast<u8>(n >> 8), static_cast<u8>(n)};
  der.insert(der.end(), content.begin(), content.end());
  TreeGuard t;
  ASSERT_EQ(KvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &t.node), KV_OK);
  EXPECT_EQ(t.node->length, n);
  u32 count = 0;
  ASSERT_EQ(KvBerTreeGetChildren(t.node, nullptr, &count), KV_OK);
  EXPECT_EQ(count, kChildren);
  u32 index = 0;
  for (const BlkBerTreeTag* c = t.node->children; c; c = c->next, ++index) {
    ASSERT_EQ(c->parent, t.node);
    if (index % 1000 != 0) {
      ASSERT_EQ(c->tag, 0x05) << index;
      continue;
    }
    u32 value = 0;
    ASSERT_EQ(KvBerGetInteger(c, &value), KV_OK) << index;
    ASSERT_EQ(value, index);
  }
  // The walk along the next pointers must meet as many nodes as KvBerTreeGetChildren counted, so a
  // chain that ends early is noticed.
  EXPECT_EQ(index, kChildren);
  EXPECT_EQ(Flatten(t.node), der);
}

// Pre-order walk giving the lines of `openssl asn1parse` that matter here:
// offset, depth, header length, length and cons/prim.
void Describe(const BlkBerTreeTag* node, u32 depth, u32* offset, std::ostringstream& os) {
  // The cast matters because headerLen is a u8, which a stream would print as a character.
  os << *offset << ":d=" << depth << " hl=" << unsigned(node->headerLen) << " l=" << node->length
     << (node->constructed ? " cons" : " prim") << "\n";
  // The start is kept because the recursion moves the shared offset. Children begin after this
  // node's header, and at the end the offset is set past the whole element. For 30 03 02 01 05 the
  // lines start at 0 and 2, and the offset ends at 5.
  const u32 start = *offset;
  *offset += node->headerLen;
  if (node->constructed)
    for (const BlkBerTreeTag* c = node->children; c; c = c->next) Describe(c, depth + 1, offset, os);
  *offset = start + node->headerLen + node->length;
}

// Reduces the tool's output to the format Describe writes, dropping column padding and type names
// so that the two texts can be compared directly.
std::string AsnParseSummary(const std::string& text) {
  std::istringstream in(text);
  std::ostringstream os;
  std::string line;
  while (std::getline(in, line)) {
    unsigned off, d, hl, l;
    char kind[5] = {};
    // The %4s takes just cons or prim and leaves the colon after it, and with the terminator it
    // fills kind exactly. Lines without all five fields are skipped.
    if (std::sscanf(line.c_str(), " %u:d=%u hl=%u l=%u %4s", &off, &d, &hl, &l, kind) == 5)
      os << off << ":d=" << d << " hl=" << hl << " l=" << l << " " << kind << "\n";
  }
  return os.str();
}

using KvBerOpenssl = kvtest::OpensslMaterial;

TEST_F(KvBerOpenssl, RoundTripAndAgreementWithAsn1parse) {
  ASSERT_TRUE(made_);
  for (const char* kind : {"rsa", "p256", "sm2"}) {
    for (const char* ext : {".crt", ".p8", ".spki"}) {
      const std::string name = std::string(kind) + ext;
      SCOPED_TRACE(name);
      const Bytes der = dir_->Read(name);
      ASSERT_FALSE(der.empty());
      TreeGuard t;
      ASSERT_EQ(KvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &t.node), KV_OK);
      // The flattened tree can equal the file only because DER uses minimal lengths; the tree
      // would shorten longer ones.
      EXPECT_EQ(Flatten(t.node), der);
      std::ostringstream ours;
      u32 offset = 0;
      Describe(t.node, 0, &offset, ours);
      // Starting at -1 means the status check fails if no exit status is stored.
      int st = -1;
      const std::string theirs = dir_->Run({"asn1parse", "-inform", "DER", "-in", "@" + name}, &st);
      ASSERT_EQ(st, 0);
      EXPECT_EQ(ours.str(), AsnParseSummary(theirs));
    }
  }
  // These key files are only round-tripped, not compared with asn1parse.
  for (const char* name : {"rsa.p1", "rsa.pub1", "p256.sec1"}) {
    const Bytes der = dir_->Read(name);
    TreeGuard t;
    ASSERT_EQ(KvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &t.node), KV_OK) << name;
    EXPECT_EQ(Flatten(t.node), der) << name;
  }
}

// The outer SEQUENCE states the full content length, so losing even the last octet leaves it
// longer than its input. The loop stops before the full size, which would parse.
TEST_F(KvBerOpenssl, EveryTruncationFailsCleanly) {
  ASSERT_TRUE(made_);
  const Bytes der = dir_->Read("p256.crt");
  for (u32 len = 0; len < der.size(); ++len) {
    Bytes cut(der.begin(), der.begin() + len);  // exact-size copy for ASan
    TreeGuard t;
    EXPECT_NE(KvBerTreeDeflat(cut.data(), len, &t.node), KV_OK) << len;
  }
}

}  // namespace
