/* Flat TLV item lists kept in one buffer (wide items: u32 tag and u32 length;
 * narrow items: u8 tag and u32 length; host byte order, no padding), a
 * character search and the name parser of $(name) references. */
#ifndef KV_TLV_ITEM_H
#define KV_TLV_ITEM_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The first item with the tag, or null. An item whose length claims more than
 * the list holds is still found; callers bound its value by the list. */
const u8* KvTlvItemFind(const u8* list, u32 listLen, u32 tag);
const u8* KvTlvItemFind8(const u8* list, u32 listLen, u8 tag);

/* One item in a new buffer (free with KvMemFree); returns its size, with a
 * null *item when nothing was built. */
u32 KvTlvItemMake(u32 tag, const u8* value, u32 length, u8** item);
u32 KvTlvItemMake8(u8 tag, const u8* value, u32 length, u8** item);

/* A new list with the tag's item replaced in place, appended, or removed (a
 * null or empty value); returns the new length, with a null *newList when
 * nothing was built. The input list is not changed. */
u32 KvTlvItemSet(const u8* list, u32 listLen, u32 tag, const u8* value, u32 length, u8** newList);
u32 KvTlvItemSet8(const u8* list, u32 listLen, u8 tag, const u8* value, u32 length, u8** newList);

const char* KvStrFindChar(const char* text, char c);
/* Copies the name of a reference $(name) to the start of name, without a
 * terminating NUL; 0xE0600007 for a malformed reference or a name longer than
 * nameSize. */
u32 KvMacroGetName(const char* text, char* name, u32 nameSize);

#ifdef __cplusplus
}
#endif

#endif
