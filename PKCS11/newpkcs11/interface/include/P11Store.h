/* The token object store: object handles of token objects, where each class
 * lives on the token, the store operations behind the token access layer and
 * the listings of token objects. */
#ifndef P11_STORE_H
#define P11_STORE_H

#include "CosObjectFiles.h"
#include "CosServices.h"
#include "KvTypes.h"
#include "P11Blob.h"

/* Object classes as the store keeps them (class byte of scheme 1). */
#define P11_CLASS_DATA 0u
#define P11_CLASS_CERTIFICATE 1u
#define P11_CLASS_PUBLIC_KEY 2u
#define P11_CLASS_PRIVATE_KEY 3u
#define P11_CLASS_SECRET_KEY 4u
#define P11_CLASS_VENDOR 0x80000001u
#define P11_CLASS_NONE 0xFFFFFFFFu

/* Slot-layer object-file kinds. */
#define P11_KIND_PRIVATE_FLAG 0x8000u
#define P11_KIND_VENDOR 0x80000001u

/* The token's answer for a file it does not hold (card status 6A82). */
#define P11_CARD_NO_SUCH_FILE 0xE0616A82u

/* Object-handle schemes (last word of the token information). */
#define P11_SCHEME_1 1u
#define P11_SCHEME_2 2u

/* Session-object handles have 8 in bits 28-31; vendor-class files 9. */
#define P11_HANDLE_SESSION_TOP 0x8u
#define P11_HANDLE_VENDOR_TOP 0x9u

struct P11Template;

/* The template's attributes in list order as a blob; an empty template
 * answers 0x2. */
u32 P11BlobFromTemplate(const P11Template* tmpl, P11Bytes* blob);
/* A new template from a blob (0x13 for a malformed blob). */
u32 P11TemplateFromBlob(const u8* blob, u32 length, P11Template** out);

/* Slot-layer kind -> class and private flag; anything else P11_CLASS_NONE. */
u32 P11MapObjectClass(u32 kind, u32* isPrivate);

/* Scheme 1: (id & 0xFFFFFF) | class byte << 24 (a class of 256 or more as
 * 0x80 | (class & 0x7F)); scheme 2: the slot layer's handle itself. */
u32 P11MakeObjectHandle(u32 scheme, u32 id, u32 classValue);

/* Class of a token-object handle; a handle with bit 31 set other than the
 * vendor-class top 9 answers 0x6. */
u32 P11ObjectKind(u32 slotId, u32 scheme, u32 handle, u32* classValue);
/* Application, object id and class of a token-object handle. */
u32 P11ParseObjectHandle(u32 slotId, u32 scheme, u32 handle, u32* appHandle, u32* objectId,
                         u32* classValue);
/* Handle of a container's public key (2), private key (3) or certificate (1)
 * of a key spec (0: the certificate files beside the container). */
u32 P11CntObjectHandle(u32 scheme, u32 container, u32 keySpec, u32 classValue, u32* handle);
/* Container and key spec of a container object's handle. */
u32 P11ObjectContainer(u32 slotId, u32 scheme, u32 handle, u32* appHandle, u32* container,
                       u32* keySpec, u32* classValue);

/* The token's handle scheme (last word of the token information). */
u32 P11TokenScheme(u32 slotId, u32* scheme);

/* Container information record of the slot layer (132 bytes). */
struct P11CntInfo {
  char name[68];
  u32 nameLength;           /* 68 */
  u32 reserved72;           /* 72 */
  struct KeySpecInfo {
    u32 flags;              /* bit 0 public key, bit 1 private key, bit 2 certificate; held
                               but unreadable: bit 3 the key pair, bit 4 the certificate */
    u32 keyType;            /* 1: SM2 */
    u32 reserved;
    u32 certLength;
    u32 pubHasFile;
    u32 privHasFile;
    u32 certHasFile;
  } spec2, spec1;           /* key spec 2 at 76, key spec 1 at 104 */
};
static_assert(sizeof(P11CntInfo) == COS_CNT_INFO_SIZE, "container information layout");

/* The card-OS driver's bits of a key description: held but unreadable. */
#define P11_CNT_KEY_UNREAD COS_CNT_KEY_UNREAD
#define P11_CNT_CERT_UNREAD COS_CNT_CERT_UNREAD

/* The part of the container information for a key spec (2, else 1). */
inline const P11CntInfo::KeySpecInfo& P11CntKeyInfo(const P11CntInfo& info, u32 keySpec) {
  return keySpec == 2 ? info.spec2 : info.spec1;
}

u32 P11CntGetInfo(u32 container, P11CntInfo* info);
/* Bit 0: the container holds that key or certificate for the key spec; bit
 * 1: it has an attribute object file for it. Key spec 1 or 2, else 0x6. */
u32 P11CntHasObject(const P11CntInfo& info, u32 keySpec, u32 classValue, u32* state);
u32 P11CntObjectState(const P11CntInfo& info, u32 keySpec, u32 classValue, u32* state);
/* held: the container holds that object (a key whose object was destroyed
 * is none); hasFile: it has an attribute object file for it. */
u32 P11CntHasKind(const P11CntInfo& info, u32 keySpec, u32 classValue, bool* held, bool* hasFile);
/* A key half's attribute object of 1 to COS_OBJECT_MARK_MAX bytes holds no
 * attributes: every stored key blob keeps its CKA_CLASS record (12 bytes),
 * so it is the token's record that the half's object was destroyed while
 * the key stays in the container (the container information tells a key,
 * not its halves). The mark is made of P11_GONE_MARK_SIZE bytes; a key
 * attribute object is never written shorter than P11_ATTR_RECORD_MIN. */
#define P11_ATTR_RECORD_MIN (COS_OBJECT_MARK_MAX + 1u)
#define P11_GONE_MARK_SIZE 1u
/* Whether a key half's attribute object of that length is the mark of its
 * destroyed object. */
inline bool P11IsGoneMark(u32 length) { return length != 0 && length < P11_ATTR_RECORD_MIN; }
/* Whether the container holds the half of the key spec's key (public key
 * or private key class) on the token, its object destroyed or not. */
bool P11CntKeyHalf(const P11CntInfo& info, u32 keySpec, u32 classValue);
/* Deletes the container when it holds no key and no certificate (*deleted,
 * when given, says whether it did). */
u32 P11CntDeleteIfEmpty(u32 container, bool* deleted = nullptr);
/* The parts of a container's deletion (XSlotCntDelete), all but the whole
 * or'ed with the key spec: its certificate, its key pair, the pair's public
 * or private half, the whole container. */
#define P11_CNT_DELETE_CERT 0x10u
#define P11_CNT_DELETE_PAIR 0x20u
#define P11_CNT_DELETE_PUBLIC 0x1000u
#define P11_CNT_DELETE_PRIVATE 0x2000u
#define P11_CNT_DELETE_WHOLE 0x33u
/* Capacity of a listing of an application's containers. */
#define P11_CNT_LIST_CAPACITY 256u
/* Whether the token lists the container among the application's. */
u32 P11CntListed(u32 appHandle, u32 container, bool* listed);
/* A removal of a container that answered removed: 0 when it did, or when
 * the token no longer lists the container (a removal before whose answer a
 * cut took), else removed. */
u32 P11CntRemovedOrGone(u32 appHandle, u32 container, u32 removed);
/* Creates a container object's attribute file (class 1 to 3) under an id. */
u32 P11ObjectFileCreate(u32 appHandle, u32 classValue, u32 objectId, u32 size);
/* Old file deleted, new one created and written; card status 0x6A80 on the
 * write deletes it again and counts as success. A key attribute object
 * shorter than P11_ATTR_RECORD_MIN (but not empty) is refused before
 * anything is deleted: P11_CKR_FUNCTION_FAILED. */
u32 P11WriteAttrFile(u32 appHandle, u32 classValue, u32 objectId, const u8* blob, u32 length);

/* "Cert0" and "CertA0" file names beside a container, in a buffer of the
 * given capacity (too long: 0x150). */
u32 P11CertFileName(const char* container, char* name, u32 capacity);
u32 P11CertAttrFileName(const char* container, char* name, u32 capacity);

/* Store operations, called by the token access layer under the device lock. */
u32 P11CreateObjectOnToken(u32 slotId, u32 classValue, const u8* blob, u32 length, u32* handle);
u32 P11ReadObjectOnToken(u32 slotId, u32 handle, u32 classValue, u8* buffer, u32* length);
u32 P11WriteObjectOnToken(u32 slotId, u32 handle, u32 classValue, const u8* blob, u32 length);
u32 P11DestroyObjectOnToken(u32 slotId, u32 handle, u32 classValue);

/* Listings for the token access layer. */
u32 P11ListCntObjects(const u32* containers, u32 count, u32* handles, u32* handleCount, u32 filter,
                      u32 scheme);
u32 P11ListCertFiles(const u32* applications, u32 count, u32 scheme, u32* handles,
                     u32* handleCount);
u32 P11HookListObjects(u32 slotId, u32* handles, u32* handleCount);

/* Record of the token access layer's second cache list (file records of
 * vendor-class objects) and its callbacks. */
struct BlkP11CntCacheTag {
  u32 u4Handle;
  char achToken[51];
  u32 u4AppHandle;
  u32 u4FileId;
};
void* P11CntCacheClone(const void* item);
void P11CntCacheRelease(void* item);
/* By handle when the key has one (0 equal, -1 different); else by token
 * identifier (1 different), application (-1 when either cannot be asked or
 * they differ) and file id (-1 different). */
s32 P11CntCacheCompare(const void* item, const void* key);

/* Symmetric algorithm id of the token for a key family and length. */
u32 P11SymmAlgFromKey(u32 family, u32 keyLength);

#endif
