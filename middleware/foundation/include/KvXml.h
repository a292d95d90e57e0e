/* Plain-function interface of the token library over TinyXML: documents and
 * nodes are opaque handles (a document is also the node above its top-level
 * elements), results are u32 codes. Node handles live as long as their
 * document. */
#ifndef KV_XML_H
#define KV_XML_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvXmlNodeTag KvXmlNodeTag;
typedef KvXmlNodeTag* KvXmlHandle;

/* Encoding codes of the XML declaration. */
#define KV_XML_ENC_UNKNOWN (-1)
#define KV_XML_ENC_UTF8 0
#define KV_XML_ENC_GBK 1
#define KV_XML_ENC_GB18030 2
#define KV_XML_ENC_GB2312 3

typedef struct KvXmlAttrTag {
  const char* pszName;
  const char* pszValue;
} KvXmlAttrTag;

/* Whitespace condensing of text, process-wide (on by default). */
u32 KvXmlSetFlag(u32 value);
u32 KvXmlGetFlag(u32* pValue);

u32 KvXmlLoadFile(const char* path, KvXmlHandle* phDoc);
/* A text whose last byte is not NUL is parsed from a terminated copy; a
 * length of 0 means a NUL-terminated text. Refused like a text that does not
 * parse: a text over 1 MiB, one nested deeper than 256 element levels or with
 * more than 256 attributes on an element, and a UTF-8 document (byte-order
 * mark, or a declaration naming UTF-8 or no encoding) that is not well-formed
 * UTF-8. */
u32 KvXmlParse(const char* text, u32 len, KvXmlHandle* phDoc);
u32 KvXmlGetEncoding(KvXmlHandle hDoc, s32* pCode);
u32 KvXmlFree(KvXmlHandle hDoc);

/* Element children in document order; count in: capacity, out: children. A
 * null array asks for the count. */
u32 KvXmlGetChildren(KvXmlHandle node, KvXmlHandle* children, u32* pCount);
/* First child element of that name, or null (result 0 either way). */
u32 KvXmlFindChild(KvXmlHandle node, const char* name, KvXmlHandle* pChild);
u32 KvXmlGetName(KvXmlHandle node, const char** pName);
/* Text of the element's first child when that is text, else null. */
u32 KvXmlGetText(KvXmlHandle node, const char** pText);
u32 KvXmlGetAttributes(KvXmlHandle node, KvXmlAttrTag* attrs, u32* pCount);
u32 KvXmlGetAttribute(KvXmlHandle node, const char* name, const char** pValue);

u32 KvXmlNewDocument(s32 encoding, KvXmlHandle* phDoc);
u32 KvXmlAddChild(KvXmlHandle parent, const char* name, const char* text, KvXmlHandle* pChild);
u32 KvXmlSetText(KvXmlHandle node, const char* text);
u32 KvXmlSetAttribute(KvXmlHandle node, const char* name, const char* value);
u32 KvXmlSaveFile(KvXmlHandle hDoc, const char* path);
/* The document as text, four blanks per level and "\n" line ends, under the
 * output-buffer rule (the size counts the terminating NUL). */
u32 KvXmlPrint(KvXmlHandle hDoc, char* buffer, u32* pLen);

#ifdef __cplusplus
}
#endif

#endif
