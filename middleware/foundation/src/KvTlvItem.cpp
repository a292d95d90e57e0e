// Flat TLV item lists in two header forms, and $(name) references.
#include "KvTlvItem.h"

#include <cstring>

#include "KvCore.h"
#include "KvSafeStr.h"

namespace {

// The two header forms: the tag's width and where the length starts.
template <typename Tag>
struct Form {
  // The tag is followed by a 4-byte length: 8 header bytes for a u32 tag, 5 for a u8 tag.
  static constexpr u32 kHeader = sizeof(Tag) + 4;
};

template <typename Tag>
u32 ItemLength(const u8* item) {
  u32 length = 0;
  // Copied bytewise because items follow each other without alignment. The caller must have
  // checked that the whole header is inside the list.
  std::memcpy(&length, item + sizeof(Tag), 4);
  return length;
}

template <typename Tag>
const u8* Find(const u8* list, u32 listLen, Tag tag) {
  constexpr u32 kHeader = Form<Tag>::kHeader;
  if (!list) return nullptr;
  u32 pos = 0;
  while (listLen - pos >= kHeader) {
    Tag itemTag;
    std::memcpy(&itemTag, list + pos, sizeof itemTag);
    if (itemTag == tag) return list + pos;
    // Summed in 64 bits, so a huge length field cannot wrap to a small step. A step equal to the
    // remainder means that this was the last item. Since pos stays below listLen, the subtraction
    // in the loop condition cannot wrap.
    const u64 step = static_cast<u64>(kHeader) + ItemLength<Tag>(list + pos);
    if (step >= listLen - pos) return nullptr;  // never beyond what remains
    pos += static_cast<u32>(step);
  }
  return nullptr;
}

template <typename Tag>
u32 Make(Tag tag, const u8* value, u32 length, u8** item) {
  constexpr u32 kHeader = Form<Tag>::kHeader;
  if (!item) return 0;
  *item = nullptr;
  if (length > 0xFFFFFFFFu - kHeader) return 0;
  const u32 size = kHeader + length;
  void* buffer = nullptr;
  // A failed allocation still returns the size, with *item left null; success shows in the
  // pointer, not in the result.
  if (KvMemAlloc(&buffer, nullptr, size) != KV_OK) return size;
  u8* out = static_cast<u8*>(buffer);
  std::memcpy(out, &tag, sizeof tag);
  std::memcpy(out + sizeof tag, &length, 4);
  if (value) KvMemCopy(out + kHeader, size - kHeader, value, length);
  *item = out;
  return size;
}

// Builds prefix + new item + suffix. An old item that claims more than the
// list holds ends at the list's end: nothing past the list is read.
template <typename Tag>
u32 Set(const u8* list, u32 listLen, Tag tag, const u8* value, u32 length, u8** newList,
        bool emptyGivesBuffer) {
  constexpr u32 kHeader = Form<Tag>::kHeader;
  if (!newList) return 0;
  *newList = nullptr;
  // The value decides the action: with one, the item is replaced in place or appended if its tag
  // is absent; without one, the first item with the tag is removed.
  const bool haveList = list && listLen;
  const bool haveValue = value && length;
  if (!haveList && !haveValue) return 0;
  u8* item = nullptr;
  u32 itemSize = 0;
  if (haveValue) {
    itemSize = Make<Tag>(tag, value, length, &item);
    if (!item) return 0;
  }
  // Starts as the append case, where the whole list is prefix. If the tag is found, the list is
  // cut around the old item: in a 20-byte list, a 7-byte item at offset 8 gives prefix 8 and
  // suffix 5, and a 9-byte replacement makes 22.
  u32 prefix = haveList ? listLen : 0;
  u32 suffix = 0;
  if (const u8* old = haveList ? Find<Tag>(list, listLen, tag) : nullptr) {
    prefix = static_cast<u32>(old - list);
    const u64 oldSize = static_cast<u64>(kHeader) + ItemLength<Tag>(old);
    const u32 remain = listLen - prefix;
    suffix = oldSize >= remain ? 0 : remain - static_cast<u32>(oldSize);
  }
  const u64 total = static_cast<u64>(prefix) + itemSize + suffix;
  u32 result = 0;
  // Removing the only item leaves a total of 0. The flag decides whether a buffer is still
  // requested then; the result is 0 either way.
  if (total <= 0xFFFFFFFFu && (total > 0 || emptyGivesBuffer)) {
    result = static_cast<u32>(total);
    void* buffer = nullptr;
    if (KvMemAlloc(&buffer, nullptr, result) == KV_OK) {
      u8* out = static_cast<u8*>(buffer);
      KvMemCopy(out, result, list, prefix);
      KvMemCopy(out + prefix, result - prefix, item, itemSize);
      KvMemCopy(out + prefix + itemSize, result - prefix - itemSize, list + listLen - suffix, suffix);
      *newList = out;
    }
  }
  // The new list has its own copy of the item, so the temporary one is released whether or not the
  // list could be allocated.
  void* temp = item;
  KvMemFree(&temp);
  return result;
}

}  // namespace

extern "C" {

const u8* KvTlvItemFind(const u8* list, u32 listLen, u32 tag) { return Find<u32>(list, listLen, tag); }

const u8* KvTlvItemFind8(const u8* list, u32 listLen, u8 tag) { return Find<u8>(list, listLen, tag); }

u32 KvTlvItemMake(u32 tag, const u8* value, u32 length, u8** item) {
  return Make<u32>(tag, value, length, item);
}

u32 KvTlvItemMake8(u8 tag, const u8* value, u32 length, u8** item) {
  return Make<u8>(tag, value, length, item);
}

u32 KvTlvItemSet(const u8* list, u32 listLen, u32 tag, const u8* value, u32 length, u8** newList) {
  return Set<u32>(list, listLen, tag, value, length, newList, true);
}

u32 KvTlvItemSet8(const u8* list, u32 listLen, u8 tag, const u8* value, u32 length, u8** newList) {
  return Set<u8>(list, listLen, tag, value, length, newList, false);
}

const char* KvStrFindChar(const char* text, char c) {
  // Unlike strchr, a search for the terminator finds nothing.
  if (!text || c == '\0') return nullptr;
  for (const char* p = text; *p; ++p)
    if (*p == c) return p;
  return nullptr;
}

u32 KvMacroGetName(const char* text, char* name, u32 nameSize) {
  if (!text || text[0] != '$' || text[1] != '(') return KV_ERR_BAD_ARGUMENT;
  const char* start = text + 2;
  u32 len = 0;
  // Stops at the first closing bracket and ignores what follows, so "$(ab)x" yields ab. A nested
  // or unterminated reference is refused.
  for (; start[len] != ')'; ++len) {
    const char ch = start[len];
    if (ch == '\0' || ch == '$' || ch == '(') return KV_ERR_BAD_ARGUMENT;
  }
  // An empty name succeeds and leaves name untouched.
  if (len == 0) return KV_OK;
  // A name may fill the buffer completely, because only its characters are copied and no
  // terminator is added.
  if (len > nameSize || !name) return KV_ERR_BAD_ARGUMENT;
  std::memcpy(name, start, len);
  return KV_OK;
}

}  // extern "C"
