// The four store operations behind the token access layer (create, read,
// rewrite, destroy) by object class, and the listings of container objects
// and certificate files. All run under the slot's device lock.
#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "KvCore.h"
#include "KvDevRepair.h"
#include "KvProfileHooks.h"
#include "P11Cnt.h"
#include "P11Obj.h"
#include "P11Token.h"
#include "P11TokenKeys.h"
#include "P11Types.h"
#include "XSlot.h"

namespace {

constexpr u32 kListFileNameCapacity = 33;
constexpr u32 kIdTaken = 0xE0603004u;         // the driver: the id names another object file
constexpr u32 kObjectFileName = 0xE060310Au;  // the driver: that name is kept for object files
constexpr u32 kCardNotFound = 0xE0616A88u;    // card status 6A88: no such container or key
// Ids drawn for a new object file before its create gives up.
constexpr u32 kIdDraws = 8;

struct Target {
  u32 scheme = 0;
  u32 app = 0;
};

u32 ObjectsApplication(u32 slotId, Target* target) {
  u32 rv = P11TokenScheme(slotId, &target->scheme);
  if (rv != 0) return rv;
  char name[P11_APP_NAME_SIZE] = {};
  rv = P11ObjectsAppName(name, sizeof name);
  if (rv != 0) return rv;
  return P11ResolveApplication(slotId, name, &target->app);
}

// Object files of data objects and secret keys: private data in kind 0x8000,
// secret keys in 4, or 0x8004 when private.
u32 FileKind(u32 classValue, bool isPrivate) {
  if (classValue == P11_CLASS_SECRET_KEY) return isPrivate ? (P11_KIND_PRIVATE_FLAG | 4u) : 4u;
  return isPrivate ? P11_KIND_PRIVATE_FLAG : 0u;
}

// The size of an object file as the token holds it now, or none there.
u32 ObjectFileSize(u32 app, u32 object, bool* present, u32* size) {
  *size = 0;
  const u32 rv = XSlotObjectRead(app, object, nullptr, size);
  *present = rv == 0;
  return rv == P11_CARD_NO_SUCH_FILE ? 0 : rv;
}

bool SameBytes(const P11Bytes& a, const u8* b, u32 length) {
  return a.size() == length && (length == 0 || std::memcmp(a.data(), b, length) == 0);
}

// Makes the object file that object names hold exactly blob, starting from
// what the token holds now, so that it may run again after any of its
// steps was cut (a step cut by a card reset may or may not have run): a
// file there of that length is written over when *made names it (the
// handle its create answered), any other file there is removed and made
// again. *made is the file's handle once made.
u32 PutObjectFile(u32 app, u32 object, u32 kind, const u8* blob, u32 length, u32* made) {
  bool present = false;
  u32 size = 0;
  u32 rv = ObjectFileSize(app, object, &present, &size);
  if (rv != 0) return rv;
  if (present && (*made == 0 || size != length)) {
    rv = XSlotObjectDelete(app, object);
    if (rv != 0 && rv != P11_CARD_NO_SUCH_FILE) return rv;
    present = false;
  }
  if (!present) {
    u32 created = object;
    rv = XSlotObjectCreate(app, kind, length, &created);
    if (rv != 0) return rv;
    *made = created;
  }
  return XSlotObjectWrite(app, *made, blob, length);
}

// Removes an object file; one that is not there any more counts as
// removed.
u32 RemoveObjectFile(u32 app, u32 object) {
  const u32 rv = XSlotObjectDelete(app, object);
  return rv == P11_CARD_NO_SUCH_FILE ? 0 : rv;
}

// A new object file under an id drawn here (not by the driver), so that a
// create whose answer a reset took can be found and taken away again: the
// drawn name must be free before the create, and under the slot's lock
// nobody else makes it. A call that fails leaves no file behind.
u32 CreateObjectFile(u32 slotId, u32 app, u32 kind, const u8* blob, u32 length, u32* handle) {
  for (u32 draw = 0; draw < kIdDraws; ++draw) {
    u16 id = 0;
    KvGetRand(&id, sizeof id);
    if (id == 0) continue;
    const u32 asked = (kind & 0xFu) << 28 | id;
    bool taken = false;
    u32 rv = P11KeepingLogin(slotId, app, [&] {
      u32 size = 0;
      return ObjectFileSize(app, asked, &taken, &size);
    });
    if (rv != 0) return rv;
    if (taken) continue;
    u32 made = 0;
    rv = P11KeepingLogin(slotId, app,
                         [&] { return PutObjectFile(app, asked, kind, blob, length, &made); });
    // A write cut after it ran (a reset took its answer) made the object
    // whole: the call made it once. Anything less goes.
    bool whole = false;
    bool loginRefused = false;
    const u32 settled = rv == 0 ? 0 : P11Repairing(slotId, app, [&] {
      if (made != 0) {
        P11Bytes now;
        const u32 read = P11ReadObjectFile(app, made, &now);
        whole = read == 0 && SameBytes(now, blob, length);
        if (whole) return 0u;
        // A read that failed says nothing of the file, which stays for now:
        // a cut is read again in the next round, the first refusal for want
        // of the PIN (the reset took the login) once the PIN is proved again.
        // A file read less than whole, or that the token refuses to read a
        // second time (its id was drawn free under the slot's lock: it is
        // this call's own), goes.
        if (DevRepairMayBeCut(read)) return read;
        if (read == KV_CARD_NOT_SATISFIED && !loginRefused) {
          loginRefused = true;
          return read;
        }
      }
      return RemoveObjectFile(app, asked);
    });
    if (rv == 0 || (settled == 0 && whole)) {
      *handle = made;
      return 0;
    }
    if (settled != 0 || rv != kIdTaken) return rv;
  }
  // Every id drawn named a file already (or the driver found it taken).
  return CKR_DEVICE_MEMORY;
}

// An object file's content replaced under its id and kind. The old content
// is read first: a rewrite cut after its start (a card reset, a refusal
// that the PIN proved again did not mend) puts it back, so that a failed
// call leaves the object as it was.
u32 RewriteObjectFile(u32 slotId, u32 app, u32 object, u32 classValue, const u8* blob,
                      u32 length) {
  P11Bytes old;
  u32 rv = P11KeepingLogin(slotId, app, [&] { return P11ReadObjectFile(app, object, &old); });
  if (rv == P11_CARD_NO_SUCH_FILE) return CKR_OBJECT_HANDLE_INVALID;
  if (rv != 0) return rv;
  const u32 kind = FileKind(classValue, P11BlobIsPrivate(blob, length));
  const u32 oldKind = FileKind(classValue, P11BlobIsPrivate(old.data(), old.size()));
  // A file of another kind (its rights) is made again, never written over.
  u32 made = kind == oldKind ? object : 0;
  rv = P11KeepingLogin(slotId, app,
                       [&] { return PutObjectFile(app, object, kind, blob, length, &made); });
  if (rv == 0) return 0;
  (void)P11Repairing(slotId, app, [&] {
    // A file the cut left untouched keeps its old content: it is not made
    // again (a second cut there would lose what the call never changed).
    P11Bytes now;
    if (P11ReadObjectFile(app, object, &now) == 0 && SameBytes(now, old.data(), old.size()))
      return 0u;
    made = kind == oldKind ? object : 0;
    return PutObjectFile(app, object, oldKind, old.data(), old.size(), &made);
  });
  return rv;
}

u32 SelectContainer(u32 slotId, u32 app, u32 classValue, const u8* blob, u32 length, u32* cnt,
                    u32* keySpec) {
  const auto hook = g_stProfileHooks.stP11.pfnP11HookSelectContainer;
  if (hook != nullptr) return hook(slotId, app, classValue, blob, length, cnt, keySpec);
  return P11HookCntForNewKey(slotId, app, blob, length, cnt, keySpec);
}

u32 DeleteCertFiles(u32 app, u32 cnt, bool again);
u32 CertFileNames(u32 cnt, u32 capacity, std::string* cert, std::string* attr);

// Whether a file of that name is on the token now (the driver's list of the
// files it found may still hold one that went).
u32 NamedFilePresent(u32 app, const std::string& name, bool* present) {
  *present = false;
  u32 fileId = 0;
  u32 rv = XSlotFileFindEx(app, name.c_str(), &fileId);
  u8 first = 0;
  if (rv == 0) rv = XSlotFileRead(app, fileId, &first, 0, 1);
  *present = rv == 0;
  return rv == P11_CARD_NO_SUCH_FILE ? 0 : rv;
}

// The certificate files of a container that holds none: whole or not at
// all. Under the slot's lock whatever is there after the check is this
// call's, so a write made again after a cut writes over it and a failed one
// takes it away. An attribute file without its certificate file (what a
// removal cut between the two left) is no object and is written over.
u32 CreateCertFiles(u32 slotId, u32 app, u32 cnt, const u8* blob, u32 length) {
  std::string certName;
  std::string attrName;
  u32 rv = CertFileNames(cnt, 65, &certName, &attrName);
  if (rv != 0) return rv;
  bool present = false;
  rv = P11KeepingLogin(slotId, app, [&] { return NamedFilePresent(app, certName, &present); });
  if (rv != 0) return rv;
  if (present) return P11_CKR_FUNCTION_FAILED;
  rv = P11KeepingLogin(slotId, app,
                       [&] { return P11WriteCertFiles(slotId, app, cnt, 0, blob, length, 1); });
  if (rv != 0) (void)P11Repairing(slotId, app, [&] { return DeleteCertFiles(app, cnt, true); });
  return rv;
}

// The certificate of a key spec that held none, after its attribute object.
// A call that fails after its write was sent takes both back: the write may
// have run whatever it answered (a reset took its answer, or a step after
// it failed, such as the slot layer's look at the other containers), and
// under the slot's lock a certificate there now is this call's. So the key
// spec holds none again, as before the call, and the call may be made
// again.
u32 CreateKeySpecCert(u32 slotId, u32 app, u32 cnt, u32 keySpec, const u8* blob, u32 length) {
  const u32 rv = P11KeepingLogin(
      slotId, app, [&] { return P11WriteCertificate(slotId, app, cnt, keySpec, blob, length, 0); });
  if (rv == 0) return 0;
  (void)P11Repairing(slotId, app, [&] {
    // The certificate goes with the attribute object the container's record
    // knows of; one whose create lost its answer is removed by its id.
    u32 step = XSlotCntDelete(cnt, P11_CNT_DELETE_CERT | keySpec);
    u32 ids[3] = {};
    if (step == 0) step = XSlotObjectGetKeyPairId(cnt, keySpec, &ids[0], &ids[1], &ids[2]);
    return step == 0 ? RemoveObjectFile(app, ids[2]) : step;
  });
  return rv;
}

// The object written into the chosen container: a key spec's key or
// certificate, or the certificate files beside the container (key spec 0).
u32 WriteContainerObject(u32 slotId, const Target& target, u32 classValue, const u8* blob,
                         u32 length, u32 cnt, u32 keySpec, u32* handle) {
  u32 rv = 0;
  P11KeySlotBefore before;
  if (keySpec != 0) {
    P11CntInfo info;
    rv = P11CntGetInfo(cnt, &info);
    if (rv != 0) return rv;
    bool held = false;
    bool hasFile = false;
    rv = P11CntHasKind(info, keySpec, classValue, &held, &hasFile);
    if (rv != 0) return rv;
    if (classValue == P11_CLASS_PUBLIC_KEY ? (held && hasFile) : held) return P11_CKR_FUNCTION_FAILED;
    // A key or certificate there that could not be read is never written over.
    const u32 unread =
        classValue == P11_CLASS_CERTIFICATE ? P11_CNT_CERT_UNREAD : P11_CNT_KEY_UNREAD;
    if ((P11CntKeyInfo(info, keySpec).flags & unread) != 0) return P11_CKR_FUNCTION_FAILED;
    if (classValue == P11_CLASS_PRIVATE_KEY) {
      rv = P11ReadKeySlot(cnt, keySpec, &before);
      if (rv != 0) return rv;
    }
  }
  if (classValue == P11_CLASS_CERTIFICATE) {
    rv = keySpec == 0 ? CreateCertFiles(slotId, target.app, cnt, blob, length)
                      : CreateKeySpecCert(slotId, target.app, cnt, keySpec, blob, length);
    return rv != 0 ? rv : P11CntObjectHandle(target.scheme, cnt, keySpec, classValue, handle);
  }
  rv = P11KeepingLogin(slotId, target.app, [&] {
    if (classValue == P11_CLASS_PUBLIC_KEY)
      return P11WritePubKeyAttrs(target.app, cnt, keySpec, blob, length);
    return P11ImportPrivateKey(slotId, target.app, cnt, keySpec, blob, length, 0);
  });
  // A private key imported into the empty key slot goes again with the
  // attribute file the call may have written (the container's record says
  // whether the token holds the key).
  if (rv != 0 && classValue == P11_CLASS_PRIVATE_KEY)
    P11TakeBackKey(slotId, target.app, cnt, keySpec, before, true);
  if (rv != 0) return rv;
  return P11CntObjectHandle(target.scheme, cnt, keySpec, classValue, handle);
}

u32 CreateContainerObject(u32 slotId, const Target& target, u32 classValue, const u8* blob,
                          u32 length, u32* handle) {
  u32 cnt = 0;
  u32 keySpec = 0;
  u32 rv = 0;
  // A key the token cannot hold is refused before a container is chosen or
  // made for it.
  if (classValue == P11_CLASS_PRIVATE_KEY) {
    u32 keyType = 0;
    rv = P11PrivKeyType(blob, length, &keyType);
    if (rv != 0) return rv;
  }
  // Each token step of a logged-in session proves the PIN again when the
  // token lost the login (P11KeepingLogin): the container is found by its
  // label, or made, again; the objects' writes rewrite what they write. A
  // container the call made goes again when the call fails.
  const P11CntMadeWatch made;
  rv = P11KeepingLogin(slotId, target.app, [&] {
    return SelectContainer(slotId, target.app, classValue, blob, length, &cnt, &keySpec);
  });
  if (rv == 0)
    rv = WriteContainerObject(slotId, target, classValue, blob, length, cnt, keySpec, handle);
  if (rv != 0) P11TakeBackContainer(slotId, target.app, made);
  return rv;
}

// Where a token object lives: a container key spec (key spec 0: the
// certificate files beside the container) or an object file.
struct Located {
  bool container = false;
  u32 app = 0;
  u32 cnt = 0;
  u32 keySpec = 0;
  u32 id = 0;
};

u32 Locate(u32 slotId, u32 handle, u32 classValue, Located* at) {
  const bool container = classValue == P11_CLASS_PUBLIC_KEY || classValue == P11_CLASS_PRIVATE_KEY ||
                         classValue == P11_CLASS_CERTIFICATE;
  if (!container && classValue != P11_CLASS_DATA && classValue != P11_CLASS_SECRET_KEY)
    return CKR_ARGUMENTS_BAD;
  u32 scheme = 0;
  const u32 rv = P11TokenScheme(slotId, &scheme);
  if (rv != 0) return rv;
  at->container = container;
  if (container)
    return P11ObjectContainer(slotId, scheme, handle, &at->app, &at->cnt, &at->keySpec, nullptr);
  return P11ParseObjectHandle(slotId, scheme, handle, &at->app, &at->id, nullptr);
}

// A plain file whole, sized by its attributes: a size that the token gave
// beyond the largest token object the interface reads is refused before
// anything is allocated for it.
u32 ReadWholeFile(u32 app, u32 fileId, P11Bytes* content) {
  u8 attr[176] = {};
  u32 rv = XSlotFileGetAttrEx(app, fileId, attr);
  if (rv != 0) return rv;
  u32 size = 0;
  std::memcpy(&size, attr + 36, 4);
  if (size > P11_TOKEN_OBJECT_MAX) return P11_CKR_DEVICE_ERROR;
  P11Bytes bytes(size);
  if (size != 0) {
    rv = XSlotFileRead(app, fileId, bytes.data(), 0, size);
    if (rv != 0) return rv;
  }
  *content = std::move(bytes);
  return 0;
}

u32 CertFileNames(u32 cnt, u32 capacity, std::string* cert, std::string* attr) {
  std::string name;
  u32 rv = P11CntName(cnt, &name);
  if (rv != 0) return rv;
  std::vector<char> buffer(capacity);
  rv = P11CertFileName(name.c_str(), buffer.data(), capacity);
  if (rv != 0) return rv;
  cert->assign(buffer.data());
  rv = P11CertAttrFileName(name.c_str(), buffer.data(), capacity);
  if (rv != 0) return rv;
  attr->assign(buffer.data());
  return 0;
}

// The certificate beside a container as one blob: its attribute file with
// the certificate file's content as CKA_VALUE.
u32 CertFilesBlob(u32 app, u32 cnt, P11Bytes* blob) {
  std::string certName;
  std::string attrName;
  u32 rv = CertFileNames(cnt, 65, &certName, &attrName);
  if (rv != 0) return rv;
  u32 certFile = 0;
  u32 attrFile = 0;
  rv = XSlotFileFindEx(app, attrName.c_str(), &attrFile);
  if (rv == 0) rv = XSlotFileFindEx(app, certName.c_str(), &certFile);
  if (rv != 0) return rv;
  P11Bytes der;
  rv = ReadWholeFile(app, attrFile, blob);
  if (rv == 0) rv = ReadWholeFile(app, certFile, &der);
  if (rv != 0) return rv;
  return P11BlobAppend(blob, CKA_VALUE, der.data(), der.size());
}

u32 ReadCertFiles(u32 app, u32 cnt, u8* buffer, u32* length) {
  P11Bytes blob;
  const u32 rv = CertFilesBlob(app, cnt, &blob);
  return rv != 0 ? rv : P11CopyOut(buffer, length, blob.data(), blob.size());
}

// One file of a certificate removed. A removal made again after a cut
// finds a file that went already gone.
u32 DeleteNamedFile(u32 app, const std::string& name, bool again) {
  u32 fileId = 0;
  u32 rv = XSlotFileFindEx(app, name.c_str(), &fileId);
  if (rv == 0) rv = XSlotFileDelete(app, fileId);
  return rv == P11_CARD_NO_SUCH_FILE && again ? 0 : rv;
}

// The certificate file first: without it the certificate is not listed, and
// an attribute file left without it is no object.
u32 DeleteCertFiles(u32 app, u32 cnt, bool again) {
  std::string certName;
  std::string attrName;
  u32 rv = CertFileNames(cnt, 65, &certName, &attrName);
  if (rv == 0) rv = DeleteNamedFile(app, certName, again);
  return rv == 0 ? DeleteNamedFile(app, attrName, true) : rv;
}


// The attribute file of a container object, read before it is written
// over, so that a failed write puts it back.
u32 AttrFileId(const Located& at, u32 classValue, u32* id) {
  u32 ids[3] = {};
  const u32 rv = XSlotObjectGetKeyPairId(at.cnt, at.keySpec, &ids[0], &ids[1], &ids[2]);
  if (rv != 0) return rv;
  *id = classValue == P11_CLASS_PUBLIC_KEY    ? ids[0]
        : classValue == P11_CLASS_PRIVATE_KEY ? ids[1]
                                              : ids[2];
  return 0;
}

u32 RewriteContainerObject(u32 slotId, const Located& at, u32 classValue, const u8* blob,
                           u32 length) {
  const bool certFiles = classValue == P11_CLASS_CERTIFICATE && at.keySpec == 0;
  // The certificate files beside a container hold the whole certificate;
  // a key spec's object keeps its attributes in an attribute file.
  u32 attrId = 0;
  P11Bytes old;
  u32 rv = certFiles ? 0 : AttrFileId(at, classValue, &attrId);
  if (rv == 0)
    rv = P11KeepingLogin(slotId, at.app, [&] {
      return certFiles ? CertFilesBlob(at.app, at.cnt, &old)
                       : P11ReadObjectFile(at.app, attrId, &old);
    });
  if (rv != 0) return rv;
  // Each rewrites the attribute or certificate files whole.
  rv = P11KeepingLogin(slotId, at.app, [&] {
    switch (classValue) {
      case P11_CLASS_PUBLIC_KEY:
        return P11WritePubKeyAttrs(at.app, at.cnt, at.keySpec, blob, length);
      case P11_CLASS_PRIVATE_KEY:
        return P11ImportPrivateKey(slotId, at.app, at.cnt, at.keySpec, blob, length, 1);
      default:
        if (certFiles) return P11WriteCertFiles(slotId, at.app, at.cnt, 0, blob, length, 1);
        return P11WriteCertificate(slotId, at.app, at.cnt, at.keySpec, blob, length, 1);
    }
  });
  // An attribute object whose data the token refused (6A80) is taken away
  // again and the write answers success, as a key made on a token without
  // room for its attributes goes on without them; a change of the attributes
  // so lost was not made (the object read the container's defaults, or none
  // of its attributes): the old object goes back and the change fails.
  if (rv == 0 && !certFiles) {
    rv = P11KeepingLogin(slotId, at.app, [&] {
      P11Bytes written;
      const u32 read = P11ReadObjectFile(at.app, attrId, &written);
      return read == 0 && written.empty() ? static_cast<u32>(P11_CKR_DEVICE_ERROR) : read;
    });
  }
  if (rv == 0) return 0;
  // Cut after its start: the old files go back, each step made from what
  // the token holds (a file there is removed first).
  (void)P11Repairing(slotId, at.app, [&] {
    P11Bytes now;
    const u32 read =
        certFiles ? CertFilesBlob(at.app, at.cnt, &now) : P11ReadObjectFile(at.app, attrId, &now);
    if (read == 0 && SameBytes(now, old.data(), old.size())) return 0u;
    return certFiles ? P11WriteCertFiles(slotId, at.app, at.cnt, 0, old.data(), old.size(), 1)
                     : P11WriteAttrFile(at.app, classValue, attrId, old.data(), old.size());
  });
  return rv;
}

// What a key spec whose key went leaves, tidied: the container goes once it
// holds nothing, with whatever attribute objects are left in it; one that
// stays keeps none of the key that went. These steps only tidy: the key
// went, and an empty container or an attribute object left behind is no
// object.
u32 TidyAfterKeyGone(const Located& at) {
  bool deleted = false;
  u32 rv = P11CntRemovedOrGone(at.app, at.cnt, P11CntDeleteIfEmpty(at.cnt, &deleted));
  if (rv != 0 || deleted) return rv;
  P11CntInfo info;
  rv = P11CntGetInfo(at.cnt, &info);
  if (rv != 0) return P11CntRemovedOrGone(at.app, at.cnt, rv);
  u32 ids[3] = {};
  rv = XSlotObjectGetKeyPairId(at.cnt, at.keySpec, &ids[0], &ids[1], &ids[2]);
  if (rv != 0) return rv;
  const P11CntInfo::KeySpecInfo& left = P11CntKeyInfo(info, at.keySpec);
  for (const auto& [id, length] : {std::make_pair(ids[0], left.pubHasFile),
                                   std::make_pair(ids[1], left.privHasFile)}) {
    if (length == 0) continue;
    rv = RemoveObjectFile(at.app, id);
    if (rv != 0) return rv;
  }
  return 0;
}

// A step of a key half's destroy that the token refused as naming no such
// container: the record this process holds may still show a container that
// the token no longer has (its removal ran and a cut took the answer), and
// the half went with it once the token no longer lists the container.
u32 GoneWithItsContainer(const Located& at, u32 rv) {
  return rv == kCardNotFound ? P11CntRemovedOrGone(at.app, at.cnt, rv) : rv;
}

// A key half's object destroyed, from what the token holds now, so that it
// may run again after any of its steps was cut (a step cut by a reset may or
// may not have run). The container information tells a key, not its halves:
// a half whose object goes while the other half's object stays is recorded
// in the half's attribute object, made over as the mark of a destroyed
// object (P11_GONE_MARK_SIZE), which every process reads with the
// container. So:
// - the public key object goes by its mark alone, in one command: the key
//   pair stays whole on the token, and its private key signs on;
// - the private key goes from the token (SKF no longer signs with it, and
//   the command removes its attribute object too), then its mark is made:
//   two commands, the second sent once more when the token refuses it. A
//   failure between them that this does not get past leaves the private key
//   listed (the token still tells the key) but unusable, until its object
//   is destroyed again, which makes the mark;
// - the half whose other half's object went before takes the whole key in
//   one command; *keyGone then tells the caller to tidy what the key spec
//   leaves (TidyAfterKeyGone).
u32 DestroyKeyHalf(const Located& at, u32 classValue, bool* keyGone) {
  *keyGone = false;
  P11CntInfo info;
  u32 rv = P11CntGetInfo(at.cnt, &info);
  // A container the token no longer lists went with the key (a round before
  // whose answer a cut took).
  if (rv != 0) return P11CntRemovedOrGone(at.app, at.cnt, rv);
  // A key there that could not be read is never taken apart.
  if ((P11CntKeyInfo(info, at.keySpec).flags & P11_CNT_KEY_UNREAD) != 0)
    return P11_CKR_FUNCTION_FAILED;
  u32 ids[3] = {};
  rv = XSlotObjectGetKeyPairId(at.cnt, at.keySpec, &ids[0], &ids[1], &ids[2]);
  if (rv != 0) return rv;
  const bool isPublic = classValue == P11_CLASS_PUBLIC_KEY;
  bool otherHeld = false;
  bool hasFile = false;
  rv = P11CntHasKind(info, at.keySpec, isPublic ? P11_CLASS_PRIVATE_KEY : P11_CLASS_PUBLIC_KEY,
                     &otherHeld, &hasFile);
  if (rv != 0) return rv;
  const bool publicHalf = P11CntKeyHalf(info, at.keySpec, P11_CLASS_PUBLIC_KEY);
  const bool privateHalf = P11CntKeyHalf(info, at.keySpec, P11_CLASS_PRIVATE_KEY);
  if (otherHeld) {
    // Made over whatever the half's attribute object held.
    const auto mark = [&] {
      return P11ObjectFileCreate(at.app, classValue, isPublic ? ids[0] : ids[1],
                                 P11_GONE_MARK_SIZE);
    };
    if (isPublic || !privateHalf) return GoneWithItsContainer(at, mark());
    rv = XSlotCntDelete(at.cnt, P11_CNT_DELETE_PRIVATE | at.keySpec);
    if (rv != 0) return GoneWithItsContainer(at, rv);
    // The private key went and cannot come back, and its mark is the only
    // record of that which a process reading the token finds: a mark the
    // token refused is made once more (a refusal for want of the login is
    // the round's, which proves the PIN again and goes on from here).
    rv = mark();
    if (rv != 0 && rv != KV_CARD_NOT_SATISFIED && !DevRepairMayBeCut(rv)) rv = mark();
    return GoneWithItsContainer(at, rv);
  }
  if (publicHalf || privateHalf) {
    const u32 part = publicHalf && privateHalf ? P11_CNT_DELETE_PAIR
                     : publicHalf               ? P11_CNT_DELETE_PUBLIC
                                                : P11_CNT_DELETE_PRIVATE;
    rv = XSlotCntDelete(at.cnt, part | at.keySpec);
    if (rv != 0) return GoneWithItsContainer(at, rv);
  }
  *keyGone = true;
  return 0;
}

// Whether the half's attribute object is the mark of its destroyed object,
// as the container's record tells it. Only a half's destroy makes the mark,
// and a private key's only after the key went.
u32 HalfMarked(const Located& at, u32 classValue, bool* marked) {
  *marked = false;
  P11CntInfo info;
  const u32 rv = P11CntGetInfo(at.cnt, &info);
  if (rv != 0) return rv;
  const P11CntInfo::KeySpecInfo& spec = P11CntKeyInfo(info, at.keySpec);
  const u32 file = classValue == P11_CLASS_PUBLIC_KEY ? spec.pubHasFile : spec.privHasFile;
  *marked = (spec.flags & P11_CNT_KEY_UNREAD) == 0 && P11IsGoneMark(file);
  return 0;
}

// Whether the key spec's certificate is gone from the token, as the
// container's record tells it (read again from the token when a cut left it
// unknown): neither held nor held unread.
u32 KeySpecCertGone(const Located& at, bool* gone) {
  *gone = false;
  P11CntInfo info;
  const u32 rv = P11CntGetInfo(at.cnt, &info);
  if (rv != 0) return rv;
  *gone = (P11CntKeyInfo(info, at.keySpec).flags & (4u | P11_CNT_CERT_UNREAD)) == 0;
  return 0;
}

u32 CreateOnToken(u32 slotId, u32 classValue, const u8* blob, u32 length, u32* handle) {
  Target target;
  u32 rv = ObjectsApplication(slotId, &target);
  if (rv != 0) return rv;
  switch (classValue) {
    case P11_CLASS_PUBLIC_KEY:
    case P11_CLASS_PRIVATE_KEY:
    case P11_CLASS_CERTIFICATE:
      return CreateContainerObject(slotId, target, classValue, blob, length, handle);
    case P11_CLASS_DATA:
    case P11_CLASS_SECRET_KEY: {
      u32 id = 0;
      rv = CreateObjectFile(slotId, target.app, FileKind(classValue, P11BlobIsPrivate(blob, length)),
                            blob, length, &id);
      if (rv != 0) return rv;
      *handle = P11MakeObjectHandle(target.scheme, id, classValue);
      return 0;
    }
    case P11_CLASS_VENDOR:
      return P11_CKR_FUNCTION_FAILED;
    default:
      return CKR_ARGUMENTS_BAD;
  }
}

u32 DestroyOnToken(u32 slotId, const Located& at, u32 classValue) {
  u32 rv = 0;
  if (!at.container) {
    // A removal cut by a reset may have run: a file no longer there is
    // removed, one still there is removed again.
    rv = P11Removed(
        slotId, at.app, [&] { return XSlotObjectDelete(at.app, at.id); },
        [&] { return RemoveObjectFile(at.app, at.id); });
    // A removal that a cut may have let run, whose repair failed (refused,
    // cut again): a file the token says is not there any more went with it.
    // What the token holds is read in repair rounds, as every repair's.
    if (rv != 0 && DevRepairMayBeCut(rv)) {
      bool present = true;
      u32 size = 0;
      const u32 read = P11Repairing(
          slotId, at.app, [&] { return ObjectFileSize(at.app, at.id, &present, &size); });
      if (read == 0 && !present) return 0;
    }
    return rv == P11_CARD_NO_SUCH_FILE ? static_cast<u32>(CKR_OBJECT_HANDLE_INVALID) : rv;
  }
  if (classValue == P11_CLASS_CERTIFICATE && at.keySpec == 0) {
    std::string certName;
    std::string attrName;
    rv = CertFileNames(at.cnt, 65, &certName, &attrName);
    if (rv != 0) return rv;
    rv = P11Removed(
        slotId, at.app, [&] { return DeleteNamedFile(at.app, certName, false); },
        [&] { return DeleteNamedFile(at.app, certName, true); });
    if (rv == P11_CARD_NO_SUCH_FILE) return CKR_OBJECT_HANDLE_INVALID;
    if (rv != 0) return rv;
    // The steps of a destroy after the object itself went are made again
    // after a cut, and left when they fail, since what they leave (an
    // attribute file without its certificate, an empty container) is no
    // object and a write to come takes its place. The destroy is done
    // either way.
    const auto removeAttr = [&] { return DeleteNamedFile(at.app, attrName, true); };
    (void)P11Removed(slotId, at.app, removeAttr, removeAttr);
    return 0;
  }
  if (classValue != P11_CLASS_CERTIFICATE) {
    // Each round goes on from what the token holds. The tidying after the
    // key went proves the login again and is made again after a cut, as
    // every destroy's.
    bool keyGone = false;
    const auto destroy = [&] { return DestroyKeyHalf(at, classValue, &keyGone); };
    rv = P11Removed(slotId, at.app, destroy, destroy);
    // The token holds no such key or container: the handle names nothing.
    if (rv == kCardNotFound) return CKR_OBJECT_HANDLE_INVALID;
    // A round cut after the half's mark was made, whose repair failed: the
    // mark the token holds now (the container's record read again after the
    // cut) is the destroy made, as every process reads it.
    if (rv != 0 && DevRepairMayBeCut(rv)) {
      bool marked = false;
      if (P11Repairing(slotId, at.app, [&] { return HalfMarked(at, classValue, &marked); }) == 0 &&
          marked)
        return 0;
    }
    if (rv != 0) return rv;
    if (keyGone) {
      const auto tidy = [&] { return TidyAfterKeyGone(at); };
      (void)P11Removed(slotId, at.app, tidy, tidy);
    }
    return 0;
  }
  const u32 what = P11_CNT_DELETE_CERT | at.keySpec;
  // A removal cut by a reset may have run: it is made again, and a
  // certificate the token no longer holds counts as removed. The container
  // goes once it holds nothing, as after a removal that nothing cut; one
  // that the token no longer lists was removed.
  const auto removeContainer = [&] {
    return P11CntRemovedOrGone(at.app, at.cnt, P11CntDeleteIfEmpty(at.cnt));
  };
  const auto removeItem = [&] { return XSlotCntDelete(at.cnt, what); };
  rv = P11Removed(slotId, at.app, removeItem, removeItem);
  if (rv != 0) {
    // The removal takes the certificate, then its attribute object. A
    // failure after the certificate went (the attribute object's removal
    // refused, or a repair that failed after a cut let the certificate's
    // removal run) cannot put it back: the token holds none, so the destroy
    // is done. The attribute object left is no object (nothing lists a key
    // spec's certificate the token does not hold) and a certificate created
    // there writes it over; the removal is made once more to take it away.
    bool gone = false;
    if (P11Repairing(slotId, at.app, [&] { return KeySpecCertGone(at, &gone); }) != 0 || !gone)
      return rv;
    (void)P11Removed(slotId, at.app, removeItem, removeItem);
  }
  (void)P11Removed(
      slotId, at.app, [&] { return P11CntDeleteIfEmpty(at.cnt); }, removeContainer);
  return 0;
}

}  // namespace

u32 P11CreateObjectOnToken(u32 slotId, u32 classValue, const u8* blob, u32 length, u32* handle) {
  return P11StandardCardResult(CreateOnToken(slotId, classValue, blob, length, handle));
}

u32 P11ReadObjectOnToken(u32 slotId, u32 handle, u32 classValue, u8* buffer, u32* length) {
  Located at;
  const u32 rv = Locate(slotId, handle, classValue, &at);
  if (rv != 0) return rv;
  // A private object's read refused for want of the user's PIN while this
  // process's sessions are logged in is made again after the PIN is proved
  // from the cache.
  const u32 room = *length;
  return P11KeepingLogin(slotId, at.app, [&]() -> u32 {
    *length = room;
    switch (classValue) {
      case P11_CLASS_PUBLIC_KEY:
        return P11ReadPubKeyObject(slotId, at.app, at.cnt, at.keySpec, buffer, length);
      case P11_CLASS_PRIVATE_KEY:
        return P11ReadPrivKeyObject(slotId, at.app, at.cnt, at.keySpec, buffer, length);
      case P11_CLASS_CERTIFICATE:
        if (at.keySpec == 0) return ReadCertFiles(at.app, at.cnt, buffer, length);
        return P11ReadCertObject(slotId, at.app, at.cnt, at.keySpec, buffer, length);
      default: {
        P11Bytes blob;
        const u32 read = P11ReadObjectFile(at.app, at.id, &blob);
        return read != 0 ? read : P11CopyOut(buffer, length, blob.data(), blob.size());
      }
    }
  });
}

u32 P11WriteObjectOnToken(u32 slotId, u32 handle, u32 classValue, const u8* blob, u32 length) {
  Located at;
  u32 rv = Locate(slotId, handle, classValue, &at);
  if (rv != 0) return rv;
  return P11StandardCardResult(at.container
                             ? RewriteContainerObject(slotId, at, classValue, blob, length)
                             : RewriteObjectFile(slotId, at.app, at.id, classValue, blob, length));
}

u32 P11DestroyObjectOnToken(u32 slotId, u32 handle, u32 classValue) {
  Located at;
  const u32 rv = Locate(slotId, handle, classValue, &at);
  return rv != 0 ? rv : P11StandardCardResult(DestroyOnToken(slotId, at, classValue));
}

u32 P11ListCntObjects(const u32* containers, u32 count, u32* handles, u32* handleCount, u32 filter,
                      u32 scheme) {
  struct Slot {
    u32 keySpec;
    u32 classValue;
    bool keys;  // listed with filters 0 and 1, else with 0 and 2
  };
  static constexpr Slot kOrder[] = {{2, P11_CLASS_PUBLIC_KEY, true},   {2, P11_CLASS_CERTIFICATE, true},
                                    {1, P11_CLASS_PUBLIC_KEY, true},   {1, P11_CLASS_CERTIFICATE, true},
                                    {2, P11_CLASS_PRIVATE_KEY, false}, {1, P11_CLASS_PRIVATE_KEY, false}};
  const u32 capacity = handles ? *handleCount : 0;
  std::vector<u32> found;
  for (u32 i = 0; i < count; ++i) {
    P11CntInfo info;
    u32 rv = P11CntGetInfo(containers[i], &info);
    if (rv != 0) return rv;
    for (const Slot& slot : kOrder) {
      if (filter != 0 && filter != (slot.keys ? 1u : 2u)) continue;
      bool held = false;
      bool hasFile = false;
      P11CntHasKind(info, slot.keySpec, slot.classValue, &held, &hasFile);
      if (!held) continue;
      u32 handle = 0;
      rv = P11CntObjectHandle(scheme, containers[i], slot.keySpec, slot.classValue, &handle);
      if (rv != 0) return rv;
      found.push_back(handle);
    }
  }
  *handleCount = static_cast<u32>(found.size());
  if (handles == nullptr) return 0;
  if (found.size() > capacity) return P11_CKR_BUFFER_TOO_SMALL;
  std::copy(found.begin(), found.end(), handles);
  return 0;
}

u32 P11ListCertFiles(const u32* applications, u32 count, u32 scheme, u32* handles,
                     u32* handleCount) {
  const u32 capacity = handles ? *handleCount : 0;
  std::vector<u32> found;
  if (scheme == P11_SCHEME_2) {
    for (u32 i = 0; i < count; ++i) {
      std::vector<u32> cnts(P11_CNT_LIST_CAPACITY);
      u32 n = P11_CNT_LIST_CAPACITY;
      u32 rv = XSlotCntList(applications[i], cnts.data(), &n);
      if (rv != 0) return rv;
      for (u32 j = 0; j < n && j < P11_CNT_LIST_CAPACITY; ++j) {
        std::string cntName;
        rv = P11CntName(cnts[j], &cntName);
        if (rv != 0) return rv;
        char certName[kListFileNameCapacity];
        // The name is formed in 33 bytes here: longer container names are
        // skipped.
        if (P11CertFileName(cntName.c_str(), certName, sizeof certName) != 0) continue;
        // Only a token that says the file is not there (or a name that no
        // plain file can have) lists no certificate: a lookup cut by a reset
        // or refused says nothing of it, and the listing fails rather than
        // leave it out.
        u32 fileId = 0;
        rv = XSlotFileFindEx(applications[i], certName, &fileId);
        if (rv == P11_CARD_NO_SUCH_FILE || rv == kObjectFileName) continue;
        if (rv != 0) return rv;
        u32 handle = 0;
        rv = P11CntObjectHandle(scheme, cnts[j], 0, P11_CLASS_CERTIFICATE, &handle);
        if (rv != 0) return rv;
        found.push_back(handle);
      }
    }
  }
  *handleCount = static_cast<u32>(found.size());
  if (handles == nullptr) return 0;
  if (found.size() > capacity) return P11_CKR_BUFFER_TOO_SMALL;
  std::copy(found.begin(), found.end(), handles);
  return 0;
}

u32 P11HookListObjects(u32, u32*, u32* handleCount) {
  // Profile hook [34] lists further object files; it is empty in this build.
  if (handleCount) *handleCount = 0;
  return 0;
}
