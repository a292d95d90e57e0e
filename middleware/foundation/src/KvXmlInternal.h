// Parse under a chosen whitespace setting; the process-wide setting is put
// back before the call returns. And the bounds of what a parse accepts.
#ifndef KV_XML_INTERNAL_H
#define KV_XML_INTERNAL_H

#include "KvXml.h"

// A text with more '<' or '=' bytes than these is refused before parsing:
// they bound, for any reading of the text, the elements (and so the nesting)
// and the attributes the parser can meet.
constexpr u32 kKvXmlMaxMarkup = 4096;
constexpr u32 kKvXmlMaxEquals = 4096;
// A document handed out has no element nested deeper than this (the root is
// level 1) and none with more attributes than that.
constexpr u32 kKvXmlMaxDepth = 256;
constexpr u32 kKvXmlMaxAttributes = 256;

u32 KvXmlParseCondensed(const char* text, u32 len, bool condense, KvXmlHandle* phDoc);

#endif
