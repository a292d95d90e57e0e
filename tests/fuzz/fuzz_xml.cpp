// Fuzz target: the XML parse and the sign-data display parse that stands on
// it. TinyXML itself is the system's uninstrumented library, so a read past
// the end of the text is caught by the page after it, which is inaccessible.
// Every document the parse accepts is checked against its promise: no element
// nested deeper or carrying more attributes than the bounds, and no more
// elements and attributes in all than the byte counts that keep the parse
// fast allow. One of the parses runs on a thread with a small stack: the
// parse goes down on a stack of its own. Tokens for -dict: fuzz_xml.dict
// beside this file.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KvFuzzInput.h"
#include "KvHash.h"
#include "KvSignDisplay.h"
#include "KvXml.h"
#include "KvXmlInternal.h"

namespace {

// Room for the largest input and its NUL, ending where an inaccessible page
// begins.
class GuardedText {
 public:
  GuardedText() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    room_ = ((size_t{1} << 16) + 1 + page - 1) / page * page;
    void* map = mmap(nullptr, room_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (map == MAP_FAILED || mprotect(static_cast<char*>(map) + room_, page, PROT_NONE) != 0) {
      std::abort();
    }
    base_ = static_cast<char*>(map);
  }
  // The input followed by a NUL, the NUL the last readable byte.
  const char* Place(const u8* data, u32 len) {
    char* text = base_ + room_ - len - 1;
    std::memcpy(text, data, len);
    text[len] = '\0';
    return text;
  }

 private:
  char* base_ = nullptr;
  size_t room_ = 0;
};

// Walks the document without recursion: an accepted document stays within
// the bounds that keep TinyXML's descent short.
void Walk(KvXmlHandle doc) {
  s32 encoding = 0;
  KvXmlGetEncoding(doc, &encoding);
  struct Level {
    KvXmlHandle node;
    u32 depth;
  };
  std::vector<Level> pending{{doc, 0}};
  u32 elements = 0;
  u32 allAttributes = 0;
  while (!pending.empty()) {
    const Level level = pending.back();
    pending.pop_back();
    if (level.depth > kKvXmlMaxDepth) std::abort();
    u32 count = 0;
    if (KvXmlGetChildren(level.node, nullptr, &count) != KV_OK) std::abort();
    std::vector<KvXmlHandle> children(count);
    if (count && KvXmlGetChildren(level.node, children.data(), &count) != KV_OK) std::abort();
    for (KvXmlHandle child : children) {
      const char* text = nullptr;
      KvXmlGetName(child, &text);
      KvXmlGetText(child, &text);
      u32 attributes = 0;
      KvXmlGetAttributes(child, nullptr, &attributes);
      if (attributes > kKvXmlMaxAttributes) std::abort();
      allAttributes += attributes;
      if (++elements > kKvXmlMaxMarkup || allAttributes > kKvXmlMaxEquals) std::abort();
      std::vector<KvXmlAttrTag> pairs(attributes);
      if (attributes) KvXmlGetAttributes(child, pairs.data(), &attributes);
      for (const KvXmlAttrTag& pair : pairs) KvXmlGetAttribute(child, pair.pszName, &text);
      pending.push_back({child, level.depth + 1});
    }
  }
  u32 len = 0;
  if (KvXmlPrint(doc, nullptr, &len) == KV_OK) {
    std::vector<char> printed(len);
    KvXmlPrint(doc, printed.data(), &len);
  }
}

void ParseAndWalk(const char* text, u32 len) {
  KvXmlHandle doc = nullptr;
  if (KvXmlParse(text, len, &doc) == KV_OK) {
    Walk(doc);
    KvXmlFree(doc);
  }
}

// The same on a thread with a stack of 256 KiB, a fraction of what the
// deepest nesting the byte counts let through needs.
void ParseAndWalkOnSmallStack(const char* text, u32 len) {
  struct Job {
    const char* text;
    u32 len;
  } job{text, len};
  pthread_attr_t attr;
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    const auto* j = static_cast<const Job*>(arg);
    ParseAndWalk(j->text, j->len);
    return nullptr;
  };
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, size_t{256} << 10) != 0 ||
      pthread_create(&thread, &attr, body, &job) != 0 || pthread_join(thread, nullptr) != 0) {
    std::abort();
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Input copy(data, size);
  const u32 len = copy.size();
  static GuardedText guarded;

  // The whitespace setting changes how TinyXML reads text; the input picks it.
  KvXmlSetFlag(len % 2);
  // From a copy the parse terminates itself (a length of 0 would mean a
  // terminated text), and in place after a NUL.
  if (len) ParseAndWalk(reinterpret_cast<const char*>(copy.data()), len);
  const char* text = guarded.Place(copy.data(), len);
  ParseAndWalk(text, len + 1);
  ParseAndWalkOnSmallStack(text, 0);
  KvXmlSetFlag(1);

  // Sign data: the transaction body and the record body, in place and from
  // a copy.
  BlkSignDisplayTag display;
  const auto* inPlace = reinterpret_cast<const u8*>(text);
  SlotHookParseSignData(1, KV_HASH_SM3, copy.data(), len, &display);
  SlotHookParseSignData(1, KV_HASH_SHA256, inPlace, len + 1, &display);
  SlotHookParseSignDataRecord(1, KV_HASH_SM3, inPlace, len + 1, &display);
  if (!std::memchr(display.szDisplay, 0, sizeof display.szDisplay)) std::abort();
  return 0;
}
