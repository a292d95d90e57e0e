/* The token access layer's key operations: key pairs generated in a
 * container, public-key encryption and private-key decryption with a
 * container key, its public point, signing and verifying a token hash
 * object, the value of a hash object, and private keys imported from an
 * envelope. Key handles are token-object handles of container keys. */
#ifndef P11_TOKEN_KEYS_H
#define P11_TOKEN_KEYS_H

#include <functional>

#include "KvAsymKey.h"
#include "KvTypes.h"
#include "P11Obj.h"
#include "P11Token.h"
#include "P11Types.h"

class P11CntMadeWatch;

/* Without the slot lock: the handle of the application that holds the
 * interface's objects (opened once and kept). */
u32 P11ObjectsApplication(u32 slotId, u32* pAppHandle);

/* A token step of a logged-in session that the token refused with 6982 (a
 * private-key operation, the listing of a search, the read of a private
 * object, a write or removal on the token): the token lost the login
 * (another process, of this user or another, closed the application between
 * two lock periods; a card reset). Once, under the slot's lock taken for
 * both, the PIN of the application appHandle is proved again from the PIN
 * cache and op() runs again: that lock period's claim of the token's
 * interface keeps every other process off the token between the proof and
 * the step, so a step refused again after a proof that the token took
 * answers the token's refusal (6982, which the interface's exit maps to
 * CKR_USER_NOT_LOGGED_IN) and keeps the login. The login ends
 * only when the cache holds no PIN or the token refuses the cached one: then
 * this process's sessions turn public as the token's login did (their
 * private session objects wait, hidden, for the next login), so that their
 * state says what the answer says and C_Login works again. A proof that
 * fails otherwise fails the call and keeps the login: the step's refusal
 * for a status the card answered (6982 off the secure session;
 * DevProofRefused), the device layer's code for its own failures (the other
 * user holding the interface past the wait bound, a pull, a cut of the
 * proof); the next call proves again. op() makes the step with
 * the caller's buffers as they were given; a step that ran is not applied
 * twice, since a refused command did nothing on the token: a step of
 * several commands is one whose commands before the refused one may run
 * again (the first command needing the login is the one refused) or one
 * that undoes them. */
u32 P11KeepingLogin(u32 slotId, u32 appHandle, const std::function<u32()>& op);

/* The repair of a write or removal that a cut may have left half made, or
 * the take-back of what a failed call may have made: op() makes what the
 * token holds right, starting from what it holds now, so that it may run
 * again after any of its steps was cut. Each round runs through
 * P11KeepingLogin. A round that a cut may have ended is followed by another
 * (the second at once; more, six in all at most, while the call is within
 * the device's wait bound); a round that the token refused is the last. 0
 * once a round succeeds, else the last round's failure. */
u32 P11Repairing(u32 slotId, u32 appHandle, const std::function<u32()>& op);

/* A removal: first() under P11KeepingLogin, then, only when a cut may have
 * ended it (the token may have run it), made again through P11Repairing
 * (again(): one that counts what is no longer there as removed); a refusal
 * is not sent again. 0 once removed, else the first try's failure. */
u32 P11Removed(u32 slotId, u32 appHandle, const std::function<u32()>& first,
               const std::function<u32()>& again);

/* A card status that the interface has no code of its own for (the token
 * refused a command: 6A80 and the like) as the device's failure,
 * CKR_DEVICE_ERROR, never a vendor code, and a wrong PIN as
 * CKR_PIN_INCORRECT; any other result as it is. */
u32 P11StandardCardResult(u32 rv);

/* What an operation knows of its container key from its init on: the
 * public key the container held for it then (the algorithm, then the
 * public parts without their leading zero bytes: the length of the first
 * part, the first and the second). A key pair that another process put in
 * the place of that one (the pair destroyed and made again under the same
 * label and ID) has the same handle, since a handle names a key spec of a
 * container, but another public key. The same key read again, whether from
 * the token or as it was imported, gives the same print. length is 0 for a
 * key that is no container key. */
#define P11_KEY_PRINT_MAX 1032u
struct P11KeyPrint {
  u32 length;
  u8 bytes[P11_KEY_PRINT_MAX];
};

/* The print of a public key block. */
void P11KeyPrintOf(const BlkAsymKeyTag& key, P11KeyPrint* print);
/* Whether two prints are of one key. */
bool P11SameKeyPrint(const P11KeyPrint& a, const P11KeyPrint& b);
/* The print of the container key that keyHandle names now. */
u32 P11TokenKeyPrint(u32 slotId, u32 keyHandle, P11KeyPrint* print);
/* With the slot's lock that the caller holds across the check and the
 * key's use: 0 when keyHandle still names the key of the print (or the
 * print holds none); CKR_KEY_HANDLE_INVALID when the container holds
 * another key there; the lookup's failures as they come (a container or key
 * that is not there any more among them). The public key is the one the
 * token state shared by the user's processes keeps, which each process's
 * change of a container updates: a key that stayed costs no command to the
 * token while its container's record is current. */
u32 P11TokenKeyCheck(const P11SlotLockScope& lock, u32 slotId, u32 keyHandle,
                     const P11KeyPrint& print);

/* What a container's key spec held before a call that writes a key pair
 * into it: whether its key slot was empty, and whether the attribute files
 * of its public and private key were there. */
struct P11KeySlotBefore {
  bool empty = false;
  bool pubFile = false;
  bool privFile = false;
};
u32 P11ReadKeySlot(u32 container, u32 keySpec, P11KeySlotBefore* before);
/* A call that wrote a key pair into a key slot that was empty, and then
 * failed, takes back what it may have made there: the pair (the container's
 * record says whether the token holds one) and, when it came to write them
 * (filesWritten), the attribute files that were not there before. A key
 * that took the place of one that was there cannot be put back: nothing is
 * taken then. */
void P11TakeBackKey(u32 slotId, u32 app, u32 container, u32 keySpec,
                    const P11KeySlotBefore& before, bool filesWritten);
/* A call that made a container (or whose making a cut exchange left
 * unknown: the container of that name, when the token holds one) and then
 * failed takes the container back whole; it was not there before the call. */
void P11TakeBackContainer(u32 slotId, u32 app, const P11CntMadeWatch& made);
/* Key type CKK_RSA (modulus bits from the public template) or the SM2 key
 * type; the container and key spec come from the templates' CKA_LABEL and
 * CKA_ID. Both records carry attribute blobs. */
u32 P11TokenGenKeyPair(CK_KEY_TYPE keyType, u32 slotId, const P11TokenObjRecord* pub,
                       const P11TokenObjRecord* priv, u32* pPubHandle, u32* pPrivHandle);

/* Output rule: a null out asks for the length; a short one answers
 * CKR_BUFFER_TOO_SMALL with the required length. */
u32 P11TokenEncrypt(u32 slotId, u32 keyHandle, u8* out, u32* pOutLen, const u8* in, u32 inLen,
                    u32 mode);
/* A real decryption (not a length query) asks for the key-use confirmation
 * first. */
u32 P11TokenDecrypt(u32 slotId, u32 keyHandle, u8* out, u32* pOutLen, const u8* in, u32 inLen,
                    u32 mode);
/* The X and Y coordinates of an SM2 container key; each length is the
 * capacity on entry and the key length on return (null buffers ask for it). */
u32 P11TokenReadPubKey(u32 slotId, u32 keyHandle, u8* x, u32* pXLen, u8* y, u32* pYLen);

/* No slot lock: the slot layer takes the token for each of its calls. */
u32 P11TokenSignHash(CK_MECHANISM_TYPE mechanism, u32 slotId, u32 keyHandle, u32 hash, u8* out,
                     u32* pOutLen);
u32 P11TokenVerifyHash(u32 slotId, u32 keyHandle, u32 hash, const u8* signature, u32 signatureLen);

/* The value of a hash object opened with P11TokenHashInit: the digest of
 * its algorithm (exactly its length), or for the unhashed-data algorithm
 * the data itself (at most KV_HASH_RAW_MAX bytes); else CKR_DATA_LEN_RANGE. */
u32 P11TokenHashSetValue(u32 hash, const u8* value, u32 length);
/* The algorithm of a hash object, noted when P11TokenHashInit opens it and
 * forgotten when P11TokenHashRelease releases it. */
void P11TokenHashNote(u32 hash, u32 hashAlgId);
void P11TokenHashForget(u32 hash);

/* An enveloped private key imported into the container that the template's
 * CKA_LABEL names; the handle of the new private key. The unwrap form takes
 * the slot lock and needs the build profile, and answers a card status as
 * P11StandardCardResult does. */
u32 P11TokenImportEnvelope(u32 slotId, CK_KEY_TYPE keyType, u32 unwrapKeyHandle, const u8* blob,
                           u32 blobLen, const u8* wrapped, u32 wrappedLen, u32* pKeyHandle);
u32 P11TokenUnwrapImport(u32 slotId, CK_KEY_TYPE keyType, u32 unwrapKeyHandle, const u8* blob,
                         u32 blobLen, const u8* wrapped, u32 wrappedLen, u32* pKeyHandle);

#endif
