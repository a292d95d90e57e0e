/* The token access layer: small operations through which the PKCS#11
 * interface reaches the token over the slot function list. Unless a line
 * says otherwise an operation takes the slot's cross-process lock
 * (SlotLock) for its own span and gives it back on every path. */
#ifndef P11_TOKEN_H
#define P11_TOKEN_H

#include "KvList.h"
#include "KvTypes.h"
#include "P11Types.h"

/* Applications opened by the interface, keyed by slot, token serial and
 * name; guarded by the library mutex. */
#define P11_APP_NAME_SIZE 33u
#define P11_TOKEN_SERIAL_SIZE 51u
struct BlkP11AppCacheTag {
  u32 u4SlotId;
  char achSerial[P11_TOKEN_SERIAL_SIZE];
  char achName[P11_APP_NAME_SIZE];
  u32 u4AppHandle;
};
extern KvList* P11AppCache;
/* The second cache list (file records of vendor-class objects), created
 * beside the application cache; its record and callbacks belong to the
 * object store. */
extern KvList* P11CntCache;

/* Token schemes of the token information's scheme word. */
#define P11_SCHEME_IMPLICIT_APP 1u
#define P11_SCHEME_NAMED_APPS 2u

/* Application-cache callbacks. */
void* P11AppCacheClone(const void* item);
void P11AppCacheRelease(void* item);
s32 P11AppCacheCompare(const void* item, const void* key);
s32 P11AppCacheSlotCompare(const void* item, const void* key);
u32 P11AppCacheClose(void* item, void* context);
u32 P11AppCacheCloseIfSlot(void* item, void* slotId);
u32 P11AppCacheCreate(void);
/* Free closes the cached applications of each slot whose lock it takes
 * without waiting, then forgets the lists as Forget does; the applications
 * of a slot whose lock is busy stay open, to the slot layer's last stop.
 * Forget closes nothing. */
u32 P11AppCacheFree(void);
u32 P11AppCacheForget(void);
void P11AppCacheDropSlot(u32 slotId);
void P11AppCacheCloseSlot(u32 slotId);

/* The application that holds the interface's objects (33-byte buffer). */
u32 P11AppName(char* name, u32 capacity);
u32 P11ObjectsAppName(char* name, u32 capacity);
/* Without the slot lock: the application's handle, opened once and kept. */
u32 P11ResolveApplication(u32 slotId, const char* name, u32* pAppHandle);
/* User types 0 and 1: PIN type = user type and the objects' application;
 * else CKR_USER_TYPE_INVALID. name may be null. */
u32 P11UserPinTarget(u32 slotId, CK_USER_TYPE userType, u32* pPinType, char* name,
                     u32* pNameLen);
u32 P11MapUserType(u32 slotId, CK_USER_TYPE userType, u32* pPinType);

u32 P11DevLock(u32 slotId);
u32 P11DevUnlock(u32 slotId);
u32 P11SlotProbe(u32 slotId);

u32 P11TokenRandom(u32 slotId, u8* buffer, u32 length);
/* A new key identifier (UUID text); no slot lock. */
u32 P11NewKeyId(char* buffer, u32 capacity);

/* Token-side hashing (no slot lock: the hash object is the slot layer's). */
u32 P11HashAlgOfMech(CK_MECHANISM_TYPE mechanism, u32* pHashAlgId);
u32 P11TokenHashInit(u32 handle, CK_MECHANISM_TYPE mechanism, u32* pHash);
u32 P11TokenHashUpdate(u32 hash, const u8* data, u32 length);
u32 P11TokenHashFinal(u32 hash, u8* out, u32* pLen);
u32 P11TokenHashRelease(u32 hash);

/* Block-cipher runs of whole blocks: the algorithm from the key family code
 * (16 DES, 17 the 16-byte vendor cipher, 18 the 32-byte one, 19 AES) and
 * the key length; chaining mode 2 is CBC from the IV, any other ECB. The
 * second word is not read (callers pass 0). DES and AES run in this
 * process; the vendor cipher on the token under a session key that lives
 * for the call. The produced length comes back through pOutLen. */
u32 P11TokenSymmEncrypt(u32 slotId, u32 unused, u32 family, u32 mode, const u8* key, u32 keyLen,
                        const u8* iv, u32 ivLen, u8* out, u32* pOutLen, const u8* in, u32 inLen);
u32 P11TokenSymmDecrypt(u32 slotId, u32 unused, u32 family, u32 mode, const u8* key, u32 keyLen,
                        const u8* iv, u32 ivLen, u8* out, u32* pOutLen, const u8* in, u32 inLen);

/* The PIN-change dialog for a user PIN that is still the initial one. */
u32 P11TokenChangePinUi(u32 slotId);

/* Holds the slot's lock for a scope. */
class P11SlotLockScope {
 public:
  explicit P11SlotLockScope(u32 slotId);
  ~P11SlotLockScope();
  P11SlotLockScope(const P11SlotLockScope&) = delete;
  P11SlotLockScope& operator=(const P11SlotLockScope&) = delete;
  u32 result() const { return rv_; }

 private:
  u32 slot_;
  u32 rv_;
};

#endif
