/* Internals of the token access layer that the tests reach. */
#ifndef P11_TOKEN_INTERNAL_H
#define P11_TOKEN_INTERNAL_H

#include <string>
#include <vector>

#include "KvTypes.h"

/* The names of a token's NUL-separated application list that an empty name
 * (or the end of the list) closes, appended to names; more than 256 names
 * answer 0xE0600005. Nothing outside list[0, length) is read. */
KV_INTERNAL u32 P11SplitNames(const char* list, u32 length, std::vector<std::string>* names);

#endif
