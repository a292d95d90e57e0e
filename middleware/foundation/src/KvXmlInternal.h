// Parse under a chosen whitespace setting; the process-wide setting is put
// back before the call returns.
#ifndef KV_XML_INTERNAL_H
#define KV_XML_INTERNAL_H

#include "KvXml.h"

u32 KvXmlParseCondensed(const char* text, u32 len, bool condense, KvXmlHandle* phDoc);

#endif
