/* Attribute lists and templates of the PKCS#11 interface: the doubly linked
 * list, the inline attribute node, the template with one node per type (the
 * newest at the head), the template modes, the class rules of each object
 * class and key type, and the key values taken out for wrapping and put in
 * after unwrapping. */
#ifndef P11_TMPL_H
#define P11_TMPL_H

#include "P11Types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Lists ---- */
typedef struct P11List {
  struct P11List* prev; /* null at the head */
  struct P11List* next; /* null at the tail */
  void* data;
} P11List;

/* Negative, 0 or positive like memcmp; receives (data or key, element). */
typedef int (*P11ListCompare)(const void* item, const void* element);
typedef void (*P11ListFreeData)(void* element);

P11List* P11ListInsert(P11List* head, void* data, P11ListCompare compare);
P11List* P11ListFind(P11List* head, const void* key, P11ListCompare compare);
P11List* P11ListRemove(P11List* node, P11ListFreeData freeData);
void P11ListFree(P11List* node, P11ListFreeData freeData);

/* ---- Attributes and templates ---- */
/* One allocation per attribute: the three CK_ATTRIBUTE fields, then the
 * value bytes (pValue points at them; null when the length is 0). */
typedef struct P11Attribute {
  CK_ATTRIBUTE_TYPE type;
  CK_VOID_PTR pValue;
  CK_ULONG ulValueLen;
} P11Attribute;

typedef struct P11Template {
  P11List* head; /* data: P11Attribute nodes, newest first */
} P11Template;

typedef CK_ULONG P11TmplMode;
#define P11_TMPL_MODE_COPY 1UL
#define P11_TMPL_MODE_CREATE 2UL
#define P11_TMPL_MODE_KEYGEN 4UL
#define P11_TMPL_MODE_MODIFY 8UL
#define P11_TMPL_MODE_16 16UL
#define P11_TMPL_MODE_UNWRAP 32UL

/* Header of a record of the flat image: type, a pointer field that means
 * nothing in the image, length. */
#define P11_TMPL_RECORD_HEADER 24UL
/* A record of this many bytes or more (header included) is refused. */
#define P11_TMPL_RECORD_LIMIT 0x10000UL

/* The words of P11VendorNumbers' block that these rules read. */
#define P11_VENDOR_WORD_CKK_SM2 7u
#define P11_VENDOR_WORD_CKA_SM2_CURVE 8u
#define P11_VENDOR_WORD_CKA_SM2_X 9u
#define P11_VENDOR_WORD_CKA_SM2_Y 10u
#define P11_VENDOR_WORD_CKA_SM2_PRIVATE 11u
#define P11_VENDOR_WORD_CKA_SM2_KEY_BITS 12u
#define P11_VENDOR_WORD_CKK_VENDOR32 19u
#define P11_VENDOR_WORD_CKK_VENDOR16 25u

CK_BBOOL P11TmplCheckType(CK_ATTRIBUTE_TYPE type);

P11Template* P11TmplNew(void);
CK_RV P11TmplUpdate(P11Template* tmpl, P11Attribute* attribute);
CK_RV P11TmplAddArray(P11Template* tmpl, const CK_ATTRIBUTE* array, CK_ULONG count);
CK_BBOOL P11TmplFind(const P11Template* tmpl, CK_ATTRIBUTE_TYPE type, P11Attribute** found);
CK_RV P11TmplRemoveType(P11Template* tmpl, CK_ATTRIBUTE_TYPE type);
CK_RV P11TmplRequire(const P11Template* tmpl, P11TmplMode mode);
CK_BBOOL P11TmplMatch(const CK_ATTRIBUTE* array, CK_ULONG count, const P11Template* tmpl);
CK_RV P11TmplCopy(P11Template* destination, const P11Template* source);
CK_RV P11TmplMerge(P11Template* destination, P11Template** source);
CK_RV P11TmplDropUnchanged(const P11Template* tmpl, P11Template* newTemplate);
CK_BBOOL P11TmplGetClass(const P11Template* tmpl, CK_ULONG* objectClass, CK_ULONG* subtype);
CK_ULONG P11TmplFlatSize(const P11Template* tmpl);
void P11TmplFree(P11Template* tmpl);

CK_RV P11AttrArrayClass(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ULONG* objectClass,
                        CK_ULONG* subtype);
CK_RV P11AttrArrayFindClass(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ULONG* objectClass,
                            CK_ULONG* subtype);

/* Flat image: output-buffer rule (null image: length only; short buffer:
 * required length and CKR_BUFFER_TOO_SMALL). Unflatten reads count records
 * from imageLen bytes and refuses a record that runs past them. */
CK_RV P11TmplFlatten(const P11Template* tmpl, CK_BYTE* image, CK_ULONG* pLen);
CK_RV P11TmplUnflatten(const CK_BYTE* image, CK_ULONG imageLen, CK_ULONG count,
                       P11Template** out);

/* ---- Class rules ---- */
P11Attribute* P11AttrNew(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len);
/* Wipes the value, then frees the node. */
void P11AttrFree(P11Attribute* attribute);
void P11StripLeadingZeros(P11Attribute* attribute);

CK_RV P11TmplSetDefaults(P11Template* tmpl, CK_ULONG objectClass, CK_ULONG subtype,
                         P11TmplMode mode);
CK_RV P11TmplValidate(P11Template* tmpl, CK_ULONG objectClass, CK_ULONG subtype,
                      P11TmplMode mode);
CK_RV P11TmplCheckRequired(const P11Template* tmpl, CK_ULONG objectClass, CK_ULONG subtype,
                           P11TmplMode mode);
CK_RV P11TmplCheckBase(const P11Attribute* attribute, P11TmplMode mode);
CK_BBOOL P11TmplAttrReadable(const P11Template* tmpl, CK_ATTRIBUTE_TYPE type);
/* Adds what an object of its class carries whether or not it was given or
 * stored: a private key's CKA_ALWAYS_AUTHENTICATE false; for a public or
 * private key read from a container without attributes of its own, the
 * attributes its class defines that the container's answer lacks (an RSA
 * public key's CKA_MODULUS_BITS from its modulus, CKA_DERIVE and CKA_LOCAL
 * false; a private key's CKA_EXTRACTABLE false, CKA_NEVER_EXTRACTABLE and
 * CKA_ALWAYS_SENSITIVE from its CKA_EXTRACTABLE and CKA_SENSITIVE). */
CK_RV P11TmplAddImplied(P11Template* tmpl);

/* The key's value as a new buffer (free with P11DerFree). */
CK_RV P11KeyValueExport(const P11Template* tmpl, CK_BYTE** pValue, CK_ULONG* pLen);
CK_RV P11KeyValueImport(P11Template* tmpl, CK_ULONG objectClass, CK_ULONG subtype,
                        const CK_BYTE* data, CK_ULONG len, CK_BBOOL fromEnd);

#ifdef __cplusplus
}
#endif

#endif
