/* Container keys and certificates as PKCS#11 objects: the CKA_ID rule, the
 * container-selection callbacks, the attribute lists built from what a
 * container holds, and the writing and importing of container objects. */
#ifndef P11_CNT_H
#define P11_CNT_H

#include <string>
#include <vector>

#include "KvAsymKey.h"
#include "KvTypes.h"
#include "P11Blob.h"
#include "P11Services.h"
#include "P11Store.h"

#define P11_CKR_OBJECT_HANDLE_INVALID 0x82u
#define P11_CKR_TEMPLATE_INCOMPLETE 0xD0u
#define P11_CKR_TEMPLATE_INCONSISTENT 0xD1u
#define P11_CKR_DEVICE_ERROR 0x30u
#define P11_CKR_MECHANISM_INVALID 0x70u
#define P11_CKR_WRAPPED_KEY_INVALID 0x110u

/* Capacities of the fixed buffers that labels, IDs and curve names are read
 * into. */
#define P11_LABEL_CAPACITY 256u
#define P11_ID_CAPACITY 256u
#define P11_CURVE_CAPACITY 32u

/* Key spec from the blob's CKA_ID: "#1" -> 2, "#2" -> 1; else 0x6. */
u32 P11KeySpecFromId(const u8* blob, u32 length, u32* keySpec);
/* The container whose name equals the blob's CKA_LABEL, created when none. */
u32 P11FindOrCreateCntByLabel(u32 appHandle, const u8* blob, u32 length, u32* container);

/* While a watch is open on a thread (the caller holds the slot's lock),
 * P11FindOrCreateCntByLabel notes in it the container it creates there:
 * its handle, or only its name when a cut exchange left the creation
 * unknown (the token may have made it). The container was not there
 * before, so a call that fails afterwards takes it back. Watches nest; the
 * innermost one takes the note. */
class P11CntMadeWatch {
 public:
  P11CntMadeWatch();
  ~P11CntMadeWatch();
  P11CntMadeWatch(const P11CntMadeWatch&) = delete;
  P11CntMadeWatch& operator=(const P11CntMadeWatch&) = delete;
  /* The container created (0: none known) and the name of the one created
   * or maybe created (empty: none). */
  u32 container() const { return container_; }
  const std::string& name() const { return name_; }
  /* Notes a creation on the thread's innermost watch, when one is open. */
  static void Note(u32 container, const std::string& name);

 private:
  P11CntMadeWatch* outer_;
  u32 container_ = 0;
  std::string name_;
};

/* Usage word of a container key spec: 1 any use, 2 encryption only, 3
 * signature only. */
u32 P11CntKeyUsage(u32 container, const P11CntInfo& info, u32 keySpec, u32* usage);
/* Encryption (0x19C) and signature (0x3) flags of a certificate. */
u32 P11CertUsageFlags(const u8* cert, u32 length, bool* encrypt, bool* sign);

/* A fixed list of rows (type, value) that a builder fills and
 * P11TokObjSerialize turns into a blob. */
struct P11TokObjAttrList {
  struct Row {
    u32 type;
    std::vector<u8> value;
  };
  std::vector<Row> rows;
  ~P11TokObjAttrList();
};
/* Sets the value of the row of a type; no such row: -1. */
int P11TokObjSetTriple(P11TokObjAttrList* list, u32 type, const void* value, u32 length);
/* Null buffer: length only; short buffer: 0x150 with the length. */
u32 P11TokObjSerialize(const P11TokObjAttrList& list, u8* buffer, u32* length);

/* What the builders take from a container key spec. */
struct P11TokObjSource {
  const BlkAsymKeyTag* key;  /* public key block */
  u32 usage;
  std::string id;
  std::string label;
};
void P11TokObjRsaPublic(const P11TokObjSource& source, P11TokObjAttrList* list);
void P11TokObjSm2Public(const P11TokObjSource& source, P11TokObjAttrList* list);
void P11TokObjRsaPrivate(const P11TokObjSource& source, P11TokObjAttrList* list);
void P11TokObjSm2Private(const P11TokObjSource& source, P11TokObjAttrList* list);
/* Certificate rows from its DER; a certificate that does not parse answers
 * its parser's code. */
u32 P11TokObjCert(const u8* cert, u32 certLength, const std::string& id, const std::string& label,
                  P11TokObjAttrList* list);

/* An object file whole: a container object's attribute file, a data
 * object's or a secret key's file. Its length, which the token gives,
 * beyond the largest token object that the interface reads
 * (P11_TOKEN_OBJECT_MAX) answers CKR_DEVICE_ERROR before anything is
 * allocated for it. */
u32 P11ReadObjectFile(u32 appHandle, u32 object, P11Bytes* content);

/* Reading container objects (output rule of P11CopyOut). */
u32 P11ReadPubKeyObject(u32 slotId, u32 appHandle, u32 container, u32 keySpec, u8* buffer,
                        u32* length);
u32 P11ReadPrivKeyObject(u32 slotId, u32 appHandle, u32 container, u32 keySpec, u8* buffer,
                         u32* length);
u32 P11ReadCertObject(u32 slotId, u32 appHandle, u32 container, u32 keySpec, u8* buffer,
                      u32* length);

/* Writing container objects. */
u32 P11WritePubKeyAttrs(u32 appHandle, u32 container, u32 keySpec, const u8* blob, u32 length);
u32 P11ImportPrivateKey(u32 slotId, u32 appHandle, u32 container, u32 keySpec, const u8* blob,
                        u32 length, u32 rewrite);
u32 P11WriteCertificate(u32 slotId, u32 appHandle, u32 container, u32 keySpec, const u8* blob,
                        u32 length, u32 rewrite);
u32 P11WriteCertFiles(u32 slotId, u32 appHandle, u32 container, u32 keySpec, const u8* blob,
                      u32 length, u32 rewrite);
/* The attribute files of the key pair imported into the container's key
 * spec; the ids of its private and public key. */
u32 P11PutKeyPairObjects(u32 appHandle, u32 container, u32 keySpec, const u8* blob, u32 length,
                         u32* privateId, u32* publicId);

/* Key blocks from blobs and public material back into blobs. The key type
 * of a private key's blob; P11_CKR_ATTRIBUTE_VALUE_INVALID for a type the
 * token holds no keys of. */
u32 P11PrivKeyType(const u8* blob, u32 length, u32* keyType);
u32 P11PrivKeyFromBlob(const u8* blob, u32 length, BlkAsymKeyTag* key);
u32 P11RsaPrivFromBlob(const u8* blob, u32 length, BlkAsymKeyTag* key);
u32 P11Sm2PrivFromBlob(const u8* blob, u32 length, BlkAsymKeyTag* key);
void P11AppendRsaPublic(const BlkAsymKeyTag& key, P11Bytes* blob);
void P11AppendSm2Public(const BlkAsymKeyTag& key, P11Bytes* blob);
/* CKA_KEY_TYPE of a container's key: CKK_RSA, or the SM2 vendor number. */
u32 P11CntKeyType(const BlkAsymKeyTag& key);

/* Container name text of a container (at most 64 characters). */
u32 P11CntName(u32 container, std::string* name);

#endif
