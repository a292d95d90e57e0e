/* The object manager: objects built from templates under the class rules,
 * session objects kept in their session, token objects written through the
 * token access layer, handle resolution and the object search. Everything
 * here runs under the library mutex (and the slot's device lock where the
 * token is reached). */
#ifndef P11_OBJ_H
#define P11_OBJ_H

#include "KvTypes.h"
#include "P11Session.h"
#include "P11Tmpl.h"
#include "P11Types.h"

/* An object: its template. A session object's record is owned by its
 * session entry; a token object's record is a transient copy. */
struct P11Object {
  P11Template* tmpl;
};

/* One entry of a session's object list (sorted by number). */
struct P11SessionObj {
  u64 number; /* 1 to 65534 */
  P11Object* object;
};

#define P11_SESSION_OBJECT_BIT 0x80000000UL
#define P11_SESSION_OBJECT_MAX 65534u
/* Token objects are read into a buffer of this size. */
#define P11_TOKEN_OBJECT_MAX 32768u
/* Handles of token objects a search collects at most. */
#define P11_FIND_TOKEN_MAX 1024u

inline bool P11IsSessionObjectHandle(CK_OBJECT_HANDLE h) { return ((h >> 28) & 0xF) == 8; }

u32 P11ObjCreate(const CK_ATTRIBUTE* array, CK_ULONG count, P11TmplMode mode, CK_ULONG objectClass,
                 CK_ULONG subtype, P11Object** out);
u32 P11ObjCopyCore(const CK_ATTRIBUTE* array, CK_ULONG count, const P11Template* source,
                   P11Object** out);
/* The object becomes a session object (owned by the session) or is written
 * to the token (the caller frees its copy). */
u32 P11ObjStore(BlkP11SessionTag* session, u32 slotId, P11Object* object, CK_ULONG objectClass,
                CK_OBJECT_HANDLE* handle);
u32 P11ObjStoreOnToken(u32 slotId, const P11Object* object, CK_ULONG objectClass,
                       CK_OBJECT_HANDLE* handle);
/* The object of a handle; *isCopy tells a token object's copy, which the
 * caller frees. A private token object needs a user state (1 or 3). */
/* A handle that names no object answers CKR_OBJECT_HANDLE_INVALID. */
u32 P11ObjResolve(u32 slotId, BlkP11SessionTag* session, CK_OBJECT_HANDLE handle,
                  P11Object** object, bool* isCopy);
/* True for the answers of the token access layer to a handle that names no
 * object: a handle it cannot take apart or whose kind it does not know, an
 * application or container that is not there, a file or record the token
 * does not have. Everything else (memory, the login, a token that went) is
 * an answer of its own. */
bool P11ObjNamesNothing(u32 rv);
/* True for the answers of a key operation whose key is not there: an
 * application, container or key spec the token or the driver does not hold
 * (any more), or the token's own 6A82, 6A83 or 6A88 for the key it was to
 * use. The operation's caller is told that its key handle is invalid. used:
 * rv is the answer of the key's use, not of its lookup; the driver's "no
 * such application or child" from a use tells an application this process
 * does not hold open, no missing key. */
bool P11KeyNamesNothing(u32 rv, bool used);
/* The driver's "no such application or child of it". */
#define P11_NO_SUCH_CHILD 0xE0603107u
u32 P11ObjReadToken(u32 slotId, CK_OBJECT_HANDLE handle, P11Object** object);
u32 P11ObjGetAttrs(const P11Object* object, CK_ATTRIBUTE* array, CK_ULONG count);
u32 P11ObjSetAttrs(BlkP11SessionTag* session, u32 slotId, CK_OBJECT_HANDLE handle,
                   const CK_ATTRIBUTE* array, CK_ULONG count);
void P11ObjFree(P11Object* object);

bool P11ObjIsToken(const P11Object* object);
bool P11ObjIsPrivate(const P11Object* object);
bool P11ObjIsModifiable(const P11Object* object);
/* The first byte of an attribute; an absent or empty value reads as 0. */
CK_BBOOL P11ObjGetBool(const P11Object* object, CK_ATTRIBUTE_TYPE type);
CK_BBOOL P11ObjGetClass(const P11Object* object, CK_ULONG* objectClass, CK_ULONG* subtype);

/* Session objects. */
s32 P11SessionObjCompare(const void* item, const void* element);
P11List* P11SessionObjRemove(P11List* objects, u64 number);

/* Search. */
u32 P11FindCollectSession(BlkP11SessionTag* session, const CK_ATTRIBUTE* array, CK_ULONG count);
u32 P11FindCollectToken(BlkP11SessionTag* session, u32 slotId, const CK_ATTRIBUTE* array,
                        CK_ULONG count);
u32 P11FindAppend(BlkP11SessionTag* session, CK_OBJECT_HANDLE handle);

/* Calls into the token access layer (each under the slot's device lock). */
struct P11TokenObjRecord {
  CK_ULONG objectClass;
  const u8* pBlob;
  u32 u4BlobLen;
};
u32 P11TokenObjCreate(u32 slotId, u32* handle, const P11TokenObjRecord* record);
u32 P11TokenObjRead(u32 slotId, u32 handle, u8* buffer, u32* length);
u32 P11TokenObjWrite(u32 slotId, u32 handle, const u8* blob, u32 length);
u32 P11TokenObjDestroy(u32 slotId, u32 handle);
u32 P11TokenObjList(u32 slotId, u32* handles, u32* count, CK_ULONG classFilter, u32 selector);

#endif
