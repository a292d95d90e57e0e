// Fuzz target: TLV trees in both codings the middleware reads (BER, and the
// card-OS driver's 8-byte headers), with the edits the driver makes on a
// file's tree and the write back; and the flat TLV item lists.
//
// Input: a flags byte (bit 0: card-OS coding; bits 1 to 3: which edits), a
// tag byte, then the bytes to parse.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KvFuzzInput.h"
#include "KvTlvCosCoder.h"
#include "KvTlvItem.h"
#include "KvTlvTree.h"

namespace {

constexpr u8 kCardOs = 0x01;
constexpr u8 kAddChild = 0x02;
constexpr u8 kAppend = 0x04;
constexpr u8 kRemove = 0x08;

struct Coding {
  bool cardOs;
  KvTlvCtx* ctx = nullptr;
  explicit Coding(bool os) : cardOs(os) {
    if (os)
      KvTlvCtxCreate(kvtest::CosParse, kvtest::CosWriteTag, kvtest::CosWriteLen, &ctx);
    else
      KvTlvCtxCreate(nullptr, nullptr, nullptr, &ctx);
    if (!ctx) std::abort();
  }
  ~Coding() { KvTlvCtxFree(ctx); }
  Coding(const Coding&) = delete;
  Coding& operator=(const Coding&) = delete;

  bool Constructed(u32 tag) const {
    if (cardOs) return (tag & 0xF0000000u) == kvtest::kCosConstructed;
    return ((tag > 0xFF ? tag >> 8 : tag) & 0x20) != 0;
  }
  // A leaf tag that both codings write and read back unchanged.
  u32 LeafTag(u8 seed) const { return cardOs ? seed : static_cast<u32>((seed & 0xC0) | 0x04); }
  u32 ContainerTag(u8 seed) const {
    return cardOs ? kvtest::kCosConstructed | seed : static_cast<u32>((seed & 0xC0) | 0x30);
  }
};

struct Tree {
  KvTlvNode* root = nullptr;
  ~Tree() { KvTlvNodeFree(&root); }
};

// Every container's length is the encoded size of its children, and every
// child names its container.
void CheckLengths(const KvTlvNode* first, const KvTlvNode* parent) {
  for (const KvTlvNode* n = first; n; n = n->next) {
    if (n->parent != parent) std::abort();
    if (!n->child) continue;
    u64 sum = 0;
    for (const KvTlvNode* c = n->child; c; c = c->next)
      sum += c->headerLen + static_cast<u64>(c->length);
    if (sum != n->length) std::abort();
    CheckLengths(n->child, n);
  }
}

bool SameChain(const KvTlvNode* a, const KvTlvNode* b) {
  for (; a && b; a = a->next, b = b->next)
    if (!KvTlvNodeEqual(a, b)) return false;
  return !a && !b;
}

// Writes the chain into a buffer of exactly the size asked for; the bytes
// read back give an equal tree. With the card-OS coding every header has one
// size, so the write always succeeds and gives back the parsed bytes.
void WriteBack(const Coding& coding, const KvTlvNode* first, const u8* original, u32 originalLen,
               bool mustSucceed) {
  u32 size = 0;
  if (KvTlvSerialize(coding.ctx, first, nullptr, &size) != KV_OK) std::abort();
  if (size == 0) return;
  u8* out = static_cast<u8*>(std::malloc(size));
  u32 written = size;
  const u32 rv = KvTlvSerialize(coding.ctx, first, out, &written);
  if (rv != KV_OK) {
    if (mustSucceed) std::abort();
    std::free(out);
    return;
  }
  if (written > size) std::abort();
  if (original && (written != originalLen || std::memcmp(out, original, written) != 0))
    std::abort();
  Tree again;
  if (KvTlvParse(coding.ctx, out, written, &again.root) != KV_OK) std::abort();
  if (!SameChain(first, again.root)) std::abort();
  std::free(out);
}

// The first container in document order: nodes with children are always
// containers, so only they need be searched below the top.
KvTlvNode* FirstContainer(const Coding& coding, KvTlvNode* first) {
  for (KvTlvNode* n = first; n; n = n->next) {
    if (coding.Constructed(n->tag)) return n;
    if (KvTlvNode* inner = FirstContainer(coding, n->child)) return inner;
  }
  return nullptr;
}

// The driver's edits: a new leaf under a container, a new item at the end of
// the chain, and removals by tag, each keeping every length right.
void Edit(const Coding& coding, Tree* tree, u8 flags, u8 tagSeed, const u8* value, u32 valueLen) {
  if (flags & kAddChild) {
    KvTlvNode* container = FirstContainer(coding, tree->root);
    KvTlvNode* leaf = nullptr;
    if (container &&
        KvTlvNodeNew(coding.ctx, coding.LeafTag(tagSeed), valueLen, value, &leaf) == KV_OK &&
        KvTlvAddChild(coding.ctx, container, leaf) != KV_OK)
      KvTlvNodeFree(&leaf);
  }
  if (flags & kAppend) {
    KvTlvNode* box = nullptr;
    if (KvTlvNodeNew(coding.ctx, coding.ContainerTag(tagSeed), 0, nullptr, &box) == KV_OK) {
      KvTlvNode* leaf = nullptr;
      if (KvTlvNodeNew(coding.ctx, coding.LeafTag(tagSeed), valueLen, value, &leaf) == KV_OK &&
          KvTlvAddChild(coding.ctx, box, leaf) != KV_OK)
        KvTlvNodeFree(&leaf);
      if (KvTlvAppend(coding.ctx, tree->root, box) != KV_OK) KvTlvNodeFree(&box);
    }
  }
  if (flags & kRemove) {
    for (KvTlvNode* n = tree->root; n; n = n->next)
      KvTlvRemoveChildTag(coding.ctx, n, coding.LeafTag(tagSeed));
    KvTlvRemoveTag(coding.ctx, &tree->root, tree->root->tag);
  }
}

void Items(const u8* list, u32 len, u8 tagSeed) {
  const u32 tag = tagSeed;
  if (const u8* item = KvTlvItemFind(list, len, tag)) {
    if (item < list || item + 8 > list + len) std::abort();
  }
  if (const u8* item = KvTlvItemFind8(list, len, tagSeed)) {
    if (item < list || item + 5 > list + len) std::abort();
  }
  static const u8 kValue[3] = {1, 2, 3};
  u8* out = nullptr;
  KvTlvItemSet(list, len, tag, kValue, sizeof kValue, &out);
  KvMemFree(reinterpret_cast<void**>(&out));
  KvTlvItemSet(list, len, tag, nullptr, 0, &out);
  KvMemFree(reinterpret_cast<void**>(&out));
  KvTlvItemSet8(list, len, tagSeed, kValue, sizeof kValue, &out);
  KvMemFree(reinterpret_cast<void**>(&out));
  KvTlvItemSet8(list, len, tagSeed, nullptr, 0, &out);
  KvMemFree(reinterpret_cast<void**>(&out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || !kvfuzz::Input::Wanted(size)) return 0;
  const u8 flags = data[0];
  const u8 tagSeed = data[1];
  const kvfuzz::Input copy(data + 2, size - 2);
  const u8* const input = copy.data();
  const u32 len = copy.size();

  const Coding coding((flags & kCardOs) != 0);
  Tree tree;
  if (KvTlvParse(coding.ctx, input, len, &tree.root) == KV_OK) {
    CheckLengths(tree.root, nullptr);
    WriteBack(coding, tree.root, coding.cardOs ? input : nullptr, len, coding.cardOs);
    const u32 valueLen = len < 16 ? len : 16;
    Edit(coding, &tree, flags, tagSeed, valueLen ? input : nullptr, valueLen);
    if (tree.root) {
      CheckLengths(tree.root, nullptr);
      WriteBack(coding, tree.root, nullptr, 0, coding.cardOs);
    }
  }
  Tree one;
  if (KvTlvParseOne(coding.ctx, input, len, &one.root) == KV_OK && one.root->child) std::abort();
  Items(input, len, tagSeed);
  return 0;
}
