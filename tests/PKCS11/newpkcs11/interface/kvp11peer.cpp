// A PKCS#11 client in a process of its own, for the suites that run clients
// of two users (or of one user) on one virtual token: the library linked in,
// its named objects where the environment puts them. Commands on standard
// input, one answer line each (codes in hexadecimal):
//   init                  C_Initialize; the code
//   final                 C_Finalize; the code
//   slots                 C_GetSlotList of the slots with a token: the code and
//                         their number
//   tokeninfo             C_GetTokenInfo of the first slot with a token; the
//                         code
//   open                  C_OpenSession (read-write) on the first slot with a
//                         token; the code
//   login <pin>           C_Login as the user on the open session; the code
//   sologin <pin>         C_Login as the SO on the open session; the code
//   setpin <old> <new>    C_SetPIN on the open session; the code
//   initpin <pin>         C_InitPIN on the open session; the code
//   state                 the open session's state (C_GetSessionInfo), or the
//                         code of a failure and a space
//   signed                as sign, then the public key's modulus and exponent:
//                         the code, the signature, the modulus and the
//                         exponent (hex bytes, space-separated)
//   logout                C_Logout; the code
//   sign                  C_SignInit and C_Sign (SHA256-RSA-PKCS) with the
//                         first private key found; the first code that is not
//                         CKR_OK (0: the signature was made)
//   find                  C_FindObjectsInit, C_FindObjects and C_FindObjectsFinal
//                         over the private keys: the first code that is not
//                         CKR_OK, a space and the number of keys found
//   findall               the same over the objects of every class (at most
//                         16 counted)
//   objects               a search of every class: the code and each object
//                         found as <class>:<label>, sorted, comma-separated
//   mkdata [<label> <hex>]  a private token data object (of that label and
//                         value); the code
//   mkdatal <label>       a public token data object of that label; the code
//   countdata <label>     the token data objects of that label: the code of the
//                         search and their number
//   skfopen <pin>         through the SKF functions: the first device, the
//                         objects' application opened, the user PIN proved;
//                         the first code that is not SAR_OK
//   skfmkfile <name> <size>  SKF_CreateFile (read by anyone, written by the
//                         user); the code
//   skfwrite <name> <byte>  SKF_WriteFile of 32 bytes of that value (hex) at
//                         offset 0; the code
//   skfread <name>        SKF_ReadFile of 32 bytes at offset 0: the code and
//                         the bytes (hex)
//   skfrm <name>          SKF_DeleteFile; the code
//   skfrmcnt <name>       SKF_DeleteContainer; the code
//   skfcert <name>        SKF_ExportCertificate of the container's signature
//                         certificate: the code and the length (0 on failure)
//   skfsign <name>        SKF_RSASignData of a 20-byte digest with the
//                         container's signature key: the code and the length
//   skftype <name>        SKF_GetContainerType: the code and the type (0 on
//                         failure)
//   skfpub <name>         SKF_ExportPublicKey of the signature key without a
//                         buffer: the code and the blob's length (0 on failure)
//   skffiles              SKF_EnumFiles: the code and the names, comma-separated
//   setdata <label> <hex> C_SetAttributeValue of the value of the data object
//                         of that label, found by a search: the search's code,
//                         the number of objects it found, the set's code (-
//                         when there was not one object to set), and whether
//                         the session's state said logged in after the search
//                         (1 or 0)
//   data <label>          the data objects of that label: the first code that
//                         is not CKR_OK, their number and each one's value
//                         (hex, at most 16)
//   pair <label>          the public and the private keys of that label: the
//                         first code that is not CKR_OK and their numbers
//   drop <label>          as pair, then, while the session's state says logged
//                         in, C_DestroyObject of each key found (the private
//                         ones first, up to the first failure): the code and
//                         the numbers as pair answers them, the destroys' code
//                         (- when there was none), and whether the state said
//                         logged in after the search (1 or 0)
//   genkey <label> [<id>]  an RSA-1024 token key pair (ID: the given one, else
//                         the label and #1) for signing and decryption; the
//                         code
//   keyof <id>            the private and the public keys of that ID: the
//                         first code that is not CKR_OK, their numbers, the
//                         private key object's CKA_MODULUS, the public key
//                         object's CKA_MODULUS and CKA_PUBLIC_EXPONENT, and a
//                         signature (SHA256-RSA-PKCS) of "signed by the key of
//                         the ID" with the private key (hex; - for what is
//                         missing)
//   unwrapping <id>       finds the private key of that ID, the unwrapping
//                         key of the next unwraps; the code
//   unwrap <label> <id> <hex>  C_UnwrapKey (RSA-PKCS) of those bytes with the
//                         unwrapping key into a token RSA private key of that
//                         label and ID (signing and decryption); the code
//   rmid <id>             C_DestroyObject of the private and the public keys
//                         of that ID; the first code that is not CKR_OK
//   destroy <label>       C_DestroyObject of the private and the public key of
//                         that label; the first code that is not CKR_OK
//   mkcert <label> <hex>  an X.509 token certificate of that label and value
//                         (DER, hex), its ID the label and #1 (beside the
//                         key pair of genkey), its CKA_SUBJECT the bytes of
//                         kCertSubject (kept by its attribute object alone);
//                         the code
//   certs <label>         the certificates of that label: the first code that
//                         is not CKR_OK, their number, then each one's value
//                         (hex), ID and subject (hex)
//   rmobj <kind> <label>  C_DestroyObject of the first object of that label
//                         and kind (pub, priv, secret or cert); the first code
//                         that is not CKR_OK
//   mksecret <label>      a private token generic secret key of 16 bytes of
//                         that label; the code
//   setattr <kind> <label> <attr> <value>  C_SetAttributeValue of the first
//                         object of that label and kind (pub, priv or cert):
//                         attr "label" (the value as text) or "id" (hex); the
//                         first code that is not CKR_OK
//   attrs <kind> <label>  the objects of that label and kind: the search's
//                         code, their number and the first one's CKA_ID (hex;
//                         - when none was found)
//   replace <label>       as destroy, then genkey with the label: a pair of
//                         the same label and ID in the old one's place; the
//                         first code that is not CKR_OK
//   opinit <op> <label>   starts an operation with the private key of that
//                         label: op "sign" (C_SignInit, SHA256-RSA-PKCS) or
//                         "decrypt" (C_DecryptInit, RSA-PKCS, after C_Encrypt
//                         of a message with the public key of the label); the
//                         first code that is not CKR_OK
//   opcall <call>         one call of the running operation: "sign" (C_Sign),
//                         "update" (C_SignUpdate), "final" (C_SignFinal) or
//                         "decrypt" (C_Decrypt of that ciphertext, which must
//                         give the message back: one that does not counts as
//                         f2f2f2f2); the code
//   opsigned              C_Sign of the running operation's message: the code
//                         and the signature (hex; - on failure)
//   keep <kind> <label>   keeps the handle of the first object of that label
//                         and kind (pub, priv, secret or cert) for the kept
//                         commands; the code
//   keptlabel             C_GetAttributeValue of the kept object's CKA_LABEL:
//                         the code and the label (- on failure)
//   keptsign              C_SignInit (SHA256-RSA-PKCS) with the kept object
//                         and C_Sign of the operation's message: the first
//                         code that is not CKR_OK and the signature (hex; -)
//   process <pin>         the whole life of a signing client in this process:
//                         init, open, login, sign, logout, final; the first
//                         code that is not CKR_OK (0: none)
//   visit                 the whole life of a client that only looks, in this
//                         process: init, the slot list, the token information,
//                         a session opened and closed, final; the first code
//                         that is not CKR_OK (0: none)
//   rounds <pin> <what> <n>  a thread runs n rounds (0: until stop): "sign"
//                         (login, find, sign, logout on the open session; a
//                         sign that answers CKR_USER_NOT_LOGGED_IN while the
//                         session's state says logged in counts as f1f1f1f1),
//                         "find" (a search for the private keys, which must
//                         find one: one that finds none counts as f0f0f0f0),
//                         "churn" (an RSA-1024 token key pair of a label of
//                         its own made and destroyed again), "churnlag" (a
//                         pair made, then the pair the round before made
//                         destroyed: each lives while the next is made),
//                         "process" (as the command), "signs" (a signature on
//                         the open session alone, which stays logged in),
//                         "signlast" (the same with the last private key the
//                         search finds, the pair made last); 0 once it runs
//   periods               a thread runs slot lock periods with one exchange
//                         each (a challenge) until stop; 0 once it runs
//   stop                  ends the thread after its rounds (a thread of n
//                         rounds is awaited): the rounds that succeeded and
//                         failed, then the failures' codes and how often each
//                         came (code:count, space-separated)
//   done                  the rounds ended so far
//   loggedin              whether the open session's state says the user is
//                         logged in: 1 or 0
//   nocache               this process keeps no PIN cache from then on; 0
//   waitlimit <ms>        the device layer's overall wait limit; 0
//   hold                  takes the slot's lock and makes one exchange under it
//                         (a lock period that keeps the token's interface
//                         claimed); the exchange's code
//   release               ends that lock period; the code
//   skfapp <app>          SKF: connects the first device the SKF layer lists
//                         and opens that application; the SAR code
//   fcreate <name> <size> SKF_CreateFile in it, rights 0xFF (anyone); the code
//   fwrite <name> <hex>   SKF_WriteFile at offset 0; the code
//   fread <name> <size>   SKF_ReadFile from offset 0: the code and the bytes
//                         (hex)
//   cenum                 SKF_EnumContainer of the application: the code and
//                         the names, comma-separated
//   cmk <name>            SKF_CreateContainer in it (the handle is closed);
//                         the code
//   crm <name>            SKF_DeleteContainer; the code
//   cgen <name>           SKF_GenECCKeyPair in that container (opened and
//                         closed again); the code
//   quit                  ends the thread, C_Finalize when initialised, and ends
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KvDevSlot.h"
#include "KvDevTestSeam.h"
#include "KvProfile.h"
#include "P11Types.h"
#include "SkfBodies.h"

namespace {

std::string Code(unsigned long rv) {
  char text[32];
  std::snprintf(text, sizeof text, "%lx", rv);
  return text;
}

CK_UTF8CHAR_PTR Text(std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(&s[0]); }

std::vector<CK_BYTE> FromHex(const std::string& hex) {
  std::vector<CK_BYTE> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<CK_BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

CK_SLOT_ID FirstTokenSlot(CK_RV* rv) {
  CK_SLOT_ID slots[32];
  CK_ULONG count = 32;
  *rv = C_GetSlotList(CK_TRUE, slots, &count);
  if (*rv == CKR_OK && count == 0) *rv = CKR_TOKEN_NOT_PRESENT;
  return *rv == CKR_OK ? slots[0] : 0;
}

CK_RV Open(CK_SESSION_HANDLE* session) {
  CK_RV rv = CKR_OK;
  const CK_SLOT_ID slot = FirstTokenSlot(&rv);
  if (rv != CKR_OK) return rv;
  return C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, session);
}

CK_RV Login(CK_SESSION_HANDLE session, std::string pin) {
  return C_Login(session, CKU_USER, Text(pin), pin.size());
}

// The private keys a search finds.
// The private keys, or with every the objects of every class (at most 16).
CK_RV FindKeys(CK_SESSION_HANDLE session, std::vector<CK_OBJECT_HANDLE>* keys,
               bool every = false) {
  keys->clear();
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
  CK_RV rv = C_FindObjectsInit(session, every ? nullptr : t, every ? 0 : 1);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE found[16];
  CK_ULONG n = 0;
  rv = C_FindObjects(session, found, 16, &n);
  const CK_RV ended = C_FindObjectsFinal(session);
  if (rv == CKR_OK) keys->assign(found, found + n);
  return rv != CKR_OK ? rv : ended;
}

// A signature with the first private key a search finds, or the last.
CK_RV Sign(CK_SESSION_HANDLE session, std::vector<CK_BYTE>* out = nullptr, bool last = false) {
  std::vector<CK_OBJECT_HANDLE> keys;
  CK_RV rv = FindKeys(session, &keys);
  if (rv != CKR_OK) return rv;
  if (keys.empty()) return CKR_KEY_HANDLE_INVALID;
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  rv = C_SignInit(session, &m, last ? keys.back() : keys.front());
  if (rv != CKR_OK) return rv;
  CK_BYTE data[] = "signed by a client of one of two users";
  CK_BYTE signature[512];
  CK_ULONG length = sizeof signature;
  rv = C_Sign(session, data, sizeof data - 1, signature, &length);
  if (rv == CKR_OK && out != nullptr) out->assign(signature, signature + length);
  return rv;
}

std::string Hex(const std::vector<CK_BYTE>& bytes) {
  std::string text;
  char two[3];
  for (CK_BYTE b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

// The objects of a class, and of a label unless it is empty (at most max).
CK_RV Labelled(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls, std::string label,
               std::vector<CK_OBJECT_HANDLE>* found, CK_ULONG max = 16) {
  found->assign(max, 0);
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, &label[0], label.size()}};
  CK_RV rv = C_FindObjectsInit(session, t, label.empty() ? 1 : 2);
  CK_ULONG n = 0;
  if (rv == CKR_OK) {
    rv = C_FindObjects(session, found->data(), max, &n);
    const CK_RV ended = C_FindObjectsFinal(session);
    if (rv == CKR_OK) rv = ended;
  }
  found->resize(rv == CKR_OK ? n : 0);
  return rv;
}

// The first key of a class, and of a label unless it is empty.
CK_RV KeyOf(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls, std::string label,
            CK_OBJECT_HANDLE* key) {
  std::vector<CK_OBJECT_HANDLE> found;
  CK_RV rv = Labelled(session, cls, label, &found, 1);
  if (rv == CKR_OK && found.empty()) rv = CKR_KEY_HANDLE_INVALID;
  if (rv == CKR_OK) *key = found.front();
  return rv;
}

// The class of a kind word: pub, priv, secret, or else a certificate.
CK_OBJECT_CLASS ClassOf(const std::string& kind) {
  if (kind == "secret") return CKO_SECRET_KEY;
  return kind == "pub" ? CKO_PUBLIC_KEY : kind == "priv" ? CKO_PRIVATE_KEY : CKO_CERTIFICATE;
}

// The public and the private keys of a label.
CK_RV Pair(CK_SESSION_HANDLE session, const std::string& label, std::vector<CK_OBJECT_HANDLE>* pub,
           std::vector<CK_OBJECT_HANDLE>* priv) {
  priv->clear();
  CK_RV rv = Labelled(session, CKO_PUBLIC_KEY, label, pub);
  if (rv == CKR_OK) rv = Labelled(session, CKO_PRIVATE_KEY, label, priv);
  return rv;
}

// The values of the data objects of a label.
CK_RV DataValues(CK_SESSION_HANDLE session, const std::string& label,
                 std::vector<std::vector<CK_BYTE>>* values) {
  values->clear();
  std::vector<CK_OBJECT_HANDLE> found;
  CK_RV rv = Labelled(session, CKO_DATA, label, &found);
  for (size_t i = 0; rv == CKR_OK && i < found.size(); ++i) {
    std::vector<CK_BYTE> value(1024, 0);
    CK_ATTRIBUTE t[] = {{CKA_VALUE, value.data(), value.size()}};
    rv = C_GetAttributeValue(session, found[i], t, 1);
    value.resize(rv == CKR_OK ? t[0].ulValueLen : 0);
    values->push_back(std::move(value));
  }
  return rv;
}

// The subject that mkcert gives its certificates: no certificate's own, so
// that only the attribute object the create wrote answers it.
constexpr char kCertSubject[] = "subject kept beside the certificate";

CK_RV MakeCert(CK_SESSION_HANDLE session, std::string label, const std::string& hex) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  std::string id = label + "#1";
  std::vector<CK_BYTE> value = FromHex(hex);
  std::string subject = kCertSubject;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_LABEL, &label[0], label.size()},
                      {CKA_ID, &id[0], id.size()},
                      {CKA_SUBJECT, &subject[0], subject.size()},
                      {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE object = 0;
  return C_CreateObject(session, t, 7, &object);
}

// The certificates of a label, each as its value, ID and subject.
CK_RV Certs(CK_SESSION_HANDLE session, const std::string& label, std::string* listed) {
  std::vector<CK_OBJECT_HANDLE> found;
  CK_RV rv = Labelled(session, CKO_CERTIFICATE, label, &found);
  *listed = std::to_string(found.size());
  for (size_t i = 0; rv == CKR_OK && i < found.size(); ++i) {
    std::vector<CK_BYTE> value(8192, 0), id(128, 0), subject(512, 0);
    CK_ATTRIBUTE t[] = {{CKA_VALUE, value.data(), value.size()},
                        {CKA_ID, id.data(), id.size()},
                        {CKA_SUBJECT, subject.data(), subject.size()}};
    rv = C_GetAttributeValue(session, found[i], t, 3);
    if (rv != CKR_OK) break;
    value.resize(t[0].ulValueLen);
    subject.resize(t[2].ulValueLen);
    *listed += ' ' + Hex(value) + ' ' + std::string(id.begin(), id.begin() + t[1].ulValueLen) +
               ' ' + Hex(subject);
  }
  return rv;
}

// The first public key's modulus and exponent.
CK_RV PublicKey(CK_SESSION_HANDLE session, std::vector<CK_BYTE>* modulus,
                std::vector<CK_BYTE>* exponent) {
  CK_OBJECT_HANDLE key = 0;
  CK_RV rv = KeyOf(session, CKO_PUBLIC_KEY, "", &key);
  if (rv != CKR_OK) return rv;
  modulus->assign(512, 0);
  exponent->assign(8, 0);
  CK_ATTRIBUTE values[] = {{CKA_MODULUS, modulus->data(), modulus->size()},
                           {CKA_PUBLIC_EXPONENT, exponent->data(), exponent->size()}};
  rv = C_GetAttributeValue(session, key, values, 2);
  if (rv != CKR_OK) return rv;
  modulus->resize(values[0].ulValueLen);
  exponent->resize(values[1].ulValueLen);
  return CKR_OK;
}

CK_RV GenKey(CK_SESSION_HANDLE session, std::string label, CK_OBJECT_HANDLE* pubOut = nullptr,
             CK_OBJECT_HANDLE* privOut = nullptr, std::string id = "") {
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 1024;
  CK_BYTE exponent[] = {1, 0, 1};
  if (id.empty()) id = label + "#1";
  CK_ATTRIBUTE pub[] = {{CKA_VERIFY, &yes, 1},
                        {CKA_ENCRYPT, &yes, 1},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_MODULUS_BITS, &bits, sizeof bits},
                        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                        {CKA_LABEL, &label[0], label.size()}};
  CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, 1},
                         {CKA_DECRYPT, &yes, 1},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_PRIVATE, &yes, 1},
                         {CKA_ID, &id[0], id.size()}};
  CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
  return C_GenerateKeyPair(session, &m, pub, 6, priv, 5, pubOut ? pubOut : &pubKey,
                           privOut ? privOut : &privKey);
}

CK_RV DestroyPair(CK_SESSION_HANDLE session, const std::string& label) {
  for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    CK_OBJECT_HANDLE key = 0;
    CK_RV rv = KeyOf(session, cls, label, &key);
    if (rv == CKR_OK) rv = C_DestroyObject(session, key);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// The objects of a class and an ID (at most 16).
CK_RV WithId(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls, std::string id,
             std::vector<CK_OBJECT_HANDLE>* found) {
  found->assign(16, 0);
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, &id[0], id.size()}};
  CK_RV rv = C_FindObjectsInit(session, t, 2);
  CK_ULONG n = 0;
  if (rv == CKR_OK) {
    rv = C_FindObjects(session, found->data(), found->size(), &n);
    const CK_RV ended = C_FindObjectsFinal(session);
    if (rv == CKR_OK) rv = ended;
  }
  found->resize(rv == CKR_OK ? n : 0);
  return rv;
}

// An attribute's value (empty when the call fails).
CK_RV Value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
            std::vector<CK_BYTE>* value) {
  value->assign(1024, 0);
  CK_ATTRIBUTE t[] = {{type, value->data(), value->size()}};
  const CK_RV rv = C_GetAttributeValue(session, object, t, 1);
  value->resize(rv == CKR_OK ? t[0].ulValueLen : 0);
  return rv;
}

// What keyof answers after its code and numbers.
std::string KeysOfId(CK_SESSION_HANDLE session, const std::string& id) {
  std::vector<CK_OBJECT_HANDLE> priv, pub;
  CK_RV rv = WithId(session, CKO_PRIVATE_KEY, id, &priv);
  if (rv == CKR_OK) rv = WithId(session, CKO_PUBLIC_KEY, id, &pub);
  std::vector<CK_BYTE> privModulus, pubModulus, exponent, signature(512, 0);
  if (rv == CKR_OK && !priv.empty()) rv = Value(session, priv[0], CKA_MODULUS, &privModulus);
  if (rv == CKR_OK && !pub.empty()) rv = Value(session, pub[0], CKA_MODULUS, &pubModulus);
  if (rv == CKR_OK && !pub.empty()) rv = Value(session, pub[0], CKA_PUBLIC_EXPONENT, &exponent);
  CK_ULONG length = 0;
  if (rv == CKR_OK && !priv.empty()) {
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "signed by the key of the ID";
    length = signature.size();
    rv = C_SignInit(session, &m, priv[0]);
    if (rv == CKR_OK) rv = C_Sign(session, data, sizeof data - 1, signature.data(), &length);
  }
  signature.resize(rv == CKR_OK ? length : 0);
  const auto text = [](const std::vector<CK_BYTE>& bytes) {
    return bytes.empty() ? std::string("-") : Hex(bytes);
  };
  return Code(rv) + ' ' + std::to_string(priv.size()) + ' ' + std::to_string(pub.size()) + ' ' +
         text(privModulus) + ' ' + text(pubModulus) + ' ' + text(exponent) + ' ' +
         text(signature);
}

// The private key of an ID: the first a search finds.
CK_RV PrivateKeyOf(CK_SESSION_HANDLE session, const std::string& id, CK_OBJECT_HANDLE* key) {
  std::vector<CK_OBJECT_HANDLE> keys;
  const CK_RV rv = WithId(session, CKO_PRIVATE_KEY, id, &keys);
  if (rv != CKR_OK) return rv;
  if (keys.empty()) return CKR_KEY_HANDLE_INVALID;
  *key = keys[0];
  return CKR_OK;
}

// C_UnwrapKey of an envelope with an unwrapping key into a token RSA private
// key of a label and an ID.
CK_RV Unwrap(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE unwrapping, std::string label,
             std::string id, std::vector<CK_BYTE> envelope) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_LABEL, &label[0], label.size()}, {CKA_ID, &id[0], id.size()},
                      {CKA_SIGN, &yes, 1}, {CKA_TOKEN, &yes, 1}, {CKA_DECRYPT, &yes, 1}};
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  CK_OBJECT_HANDLE key = 0;
  return C_UnwrapKey(session, &m, unwrapping, envelope.data(), envelope.size(), t, 7, &key);
}

// An operation of this process on the open session, call by call: its
// message, and for a decryption the ciphertext made of it.
struct Operation {
  std::vector<CK_BYTE> message;
  std::vector<CK_BYTE> cipher;
};

// A decryption whose plaintext is not the message.
constexpr unsigned long kOtherPlain = 0xF2F2F2F2ul;

// What the operations and the kept key's signatures sign or encrypt.
constexpr char kOperationMessage[] = "an operation that ends with its own key";

CK_RV OpInit(CK_SESSION_HANDLE session, const std::string& op, const std::string& label,
             Operation* operation) {
  operation->message.assign(kOperationMessage, kOperationMessage + sizeof kOperationMessage - 1);
  CK_OBJECT_HANDLE priv = 0;
  CK_RV rv = KeyOf(session, CKO_PRIVATE_KEY, label, &priv);
  if (rv != CKR_OK) return rv;
  if (op == "sign") {
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    return C_SignInit(session, &m, priv);
  }
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0;
  rv = KeyOf(session, CKO_PUBLIC_KEY, label, &pub);
  if (rv == CKR_OK) rv = C_EncryptInit(session, &m, pub);
  operation->cipher.assign(512, 0);
  CK_ULONG length = operation->cipher.size();
  if (rv == CKR_OK)
    rv = C_Encrypt(session, operation->message.data(), operation->message.size(),
                   operation->cipher.data(), &length);
  operation->cipher.resize(rv == CKR_OK ? length : 0);
  return rv != CKR_OK ? rv : C_DecryptInit(session, &m, priv);
}

unsigned long OpCall(CK_SESSION_HANDLE session, const std::string& call, Operation* operation) {
  std::vector<CK_BYTE> out(512, 0);
  CK_ULONG length = out.size();
  if (call == "update")
    return C_SignUpdate(session, operation->message.data(), operation->message.size());
  if (call == "final") return C_SignFinal(session, out.data(), &length);
  if (call == "sign")
    return C_Sign(session, operation->message.data(), operation->message.size(), out.data(),
                  &length);
  const CK_RV rv = C_Decrypt(session, operation->cipher.data(), operation->cipher.size(),
                             out.data(), &length);
  if (rv != CKR_OK) return rv;
  out.resize(length);
  return out == operation->message ? 0 : kOtherPlain;
}

// C_Sign of the operation's message, after C_SignInit with the key unless
// there is none (the running operation): the first code that is not CKR_OK
// and the signature (hex; - on failure).
std::string SignedMessage(CK_SESSION_HANDLE session, const CK_OBJECT_HANDLE* key) {
  std::vector<CK_BYTE> message(kOperationMessage, kOperationMessage + sizeof kOperationMessage - 1);
  std::vector<CK_BYTE> signature(512, 0);
  CK_ULONG length = signature.size();
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_RV rv = key != nullptr ? C_SignInit(session, &m, *key) : CKR_OK;
  if (rv == CKR_OK) rv = C_Sign(session, message.data(), message.size(), signature.data(), &length);
  signature.resize(rv == CKR_OK && length <= signature.size() ? length : 0);
  return Code(rv) + ' ' + (signature.empty() ? std::string("-") : Hex(signature));
}

// The kept object's label: the code and the label (- on failure).
std::string LabelOf(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  std::vector<CK_BYTE> label;
  const CK_RV rv = Value(session, object, CKA_LABEL, &label);
  return Code(rv) + ' ' + (rv != CKR_OK ? "-" : std::string(label.begin(), label.end()));
}

// A key pair that comes and goes again, under a label no other round uses;
// with lag the pair goes one round later, after the next is made, and the
// last round's pair stays on the token after the stop (the test's token
// goes with its fixture).
CK_RV Churn(CK_SESSION_HANDLE session, bool lag = false) {
  static std::atomic<unsigned long> next{0};
  static CK_OBJECT_HANDLE kept[2] = {};  // the rounds run on one thread
  const std::string label = "churn" + std::to_string(getpid()) + "-" + std::to_string(next++);
  CK_OBJECT_HANDLE pair[2] = {};
  CK_RV rv = GenKey(session, label, &pair[0], &pair[1]);
  if (rv != CKR_OK) return rv;
  if (lag) std::swap(pair, kept);
  if (pair[1] == 0) return CKR_OK;
  rv = C_DestroyObject(session, pair[1]);
  const CK_RV gone = C_DestroyObject(session, pair[0]);
  return rv != CKR_OK ? rv : gone;
}

// The issue of a client that lives for one signature.
CK_RV Process(const std::string& pin) {
  CK_RV rv = C_Initialize(nullptr);
  if (rv != CKR_OK) return rv;
  CK_SESSION_HANDLE session = 0;
  rv = Open(&session);
  if (rv == CKR_OK) rv = Login(session, pin);
  if (rv == CKR_OK) rv = Sign(session);
  const CK_RV out = rv == CKR_OK ? C_Logout(session) : CKR_OK;
  const CK_RV ended = C_Finalize(nullptr);
  if (rv == CKR_OK) rv = out;
  return rv != CKR_OK ? rv : ended;
}

// The whole life of a client that only looks at the token, without a login.
CK_RV Visit() {
  CK_RV rv = C_Initialize(nullptr);
  if (rv != CKR_OK) return rv;
  const CK_SLOT_ID slot = FirstTokenSlot(&rv);
  CK_TOKEN_INFO info{};
  if (rv == CKR_OK) rv = C_GetTokenInfo(slot, &info);
  CK_SESSION_HANDLE session = 0;
  if (rv == CKR_OK) rv = C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv == CKR_OK) rv = C_CloseSession(session);
  const CK_RV ended = C_Finalize(nullptr);
  return rv != CKR_OK ? rv : ended;
}

// One slot lock period with one exchange, as a locking caller makes it.
u32 Challenge(u32 slot) {
  static const u8 kChallenge[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
  u8 answer[64];
  u32 length = sizeof answer;
  return DevSlotTransmit(slot, 0, kChallenge, sizeof kChallenge, answer, &length);
}

u32 Period(u32 slot) {
  u32 rv = DevSlotLock(slot, 0xFFFFFFFFu);
  if (rv != 0) return rv;
  rv = Challenge(slot);
  const u32 released = DevSlotUnlock(slot);
  return rv != 0 ? rv : released;
}

// Rounds on a thread until stop; the counts and the failures' codes.
class Rounds {
 public:
  template <typename Round>
  void Start(Round round, unsigned long count = 0) {
    std::atomic<bool> running{false};
    thread_ = std::thread([this, round, count, &running] {
      running = true;
      for (unsigned long done = 0; count ? done < count : !stop_; ++done) {
        const unsigned long rv = round();
        std::lock_guard<std::mutex> lock(mutex_);
        if (rv == 0) {
          ++ok_;
        } else {
          ++failed_;
          ++codes_[rv];
        }
      }
    });
    while (!running) std::this_thread::yield();
  }
  unsigned long Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ok_ + failed_;
  }
  std::string Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    stop_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out = std::to_string(ok_) + ' ' + std::to_string(failed_);
    for (const auto& [code, count] : codes_) out += ' ' + Code(code) + ':' + std::to_string(count);
    ok_ = failed_ = 0;
    codes_.clear();
    return out;
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  unsigned long ok_ = 0, failed_ = 0;
  std::map<unsigned long, unsigned long> codes_;
};

// Failures told apart from every code: a search that found no key although
// one is there, and a session that answered CKR_USER_NOT_LOGGED_IN while its
// state still says that the user is logged in.
constexpr unsigned long kFoundNothing = 0xF0F0F0F0ul;
constexpr unsigned long kStillLoggedIn = 0xF1F1F1F1ul;

bool LoggedIn(CK_SESSION_HANDLE session) {
  CK_SESSION_INFO info{};
  return C_GetSessionInfo(session, &info) == CKR_OK &&
         (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
}


// The SKF functions' device and the objects' application, once opened.
SkfHandleArg g_skfDevice = nullptr;
SkfHandleArg g_skfApp = nullptr;

// Through the SKF functions: the first device connected and the application
// of that name opened.
unsigned long SkfOpenApp(const std::string& name) {
  char names[16 * 32 + 1] = {};
  u32 size = sizeof names - 1;
  u32 rv = SKF_EnumDev(1, names, &size);
  if (rv != SAR_OK) return rv;
  if (names[0] == '\0') return SAR_FAIL;
  rv = SKF_ConnectDev(names, &g_skfDevice);
  if (rv != SAR_OK) return rv;
  return SKF_OpenApplication(g_skfDevice, name.c_str(), &g_skfApp);
}

// The objects' application opened and the user PIN proved.
unsigned long SkfOpen(std::string pin) {
  BlkProfileTag* profile = nullptr;
  u32 rv = LoadConfig(&profile);
  if (rv != 0) return rv;
  rv = SkfOpenApp(profile->szDefaultAppName);
  if (rv != SAR_OK) return rv;
  u32 tries = 0;
  return KvSKF_VerifyPIN(g_skfApp, 1, pin.c_str(), &tries);
}

// Every object a search finds as "class:label" (the class's number), in
// order, comma-separated.
CK_RV ObjectList(CK_SESSION_HANDLE session, std::string* list) {
  list->clear();
  CK_RV rv = C_FindObjectsInit(session, nullptr, 0);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE found[32];
  CK_ULONG n = 0;
  rv = C_FindObjects(session, found, 32, &n);
  const CK_RV ended = C_FindObjectsFinal(session);
  if (rv == CKR_OK) rv = ended;
  std::vector<std::string> items;
  for (CK_ULONG i = 0; rv == CKR_OK && i < n; ++i) {
    CK_OBJECT_CLASS cls = 0;
    char label[80] = {};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label - 1}};
    rv = C_GetAttributeValue(session, found[i], t, 2);
    if (rv == CKR_OK)
      items.push_back(std::to_string(cls) + ':' + std::string(label, t[1].ulValueLen));
  }
  std::sort(items.begin(), items.end());
  for (const std::string& item : items) *list += (list->empty() ? "" : ",") + item;
  return rv;
}

// Through the SKF functions, on the container of a name: its signature
// certificate's length, or a signature with its signature key.
unsigned long SkfOnContainer(const std::string& name, bool sign, u32* length) {
  SkfHandleArg container = nullptr;
  u32 rv = SKF_OpenContainer(g_skfApp, name.c_str(), &container);
  if (rv != SAR_OK) return rv;
  std::vector<u8> out(16384, 0);
  *length = static_cast<u32>(out.size());
  if (sign) {
    const std::vector<u8> digest(20, 0x5A);
    rv = SKF_RSASignData(container, digest.data(), static_cast<u32>(digest.size()), out.data(),
                         length);
  } else {
    rv = SKF_ExportCertificate(container, 1, out.data(), length);
  }
  if (rv != SAR_OK) *length = 0;
  (void)SKF_CloseContainer(container);
  return rv;
}

// The token data objects of a label.
CK_RV CountData(CK_SESSION_HANDLE session, std::string label, CK_ULONG* count) {
  *count = 0;
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, &label[0], label.size()}};
  CK_RV rv = C_FindObjectsInit(session, t, 2);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE found[16];
  rv = C_FindObjects(session, found, 16, count);
  const CK_RV ended = C_FindObjectsFinal(session);
  return rv != CKR_OK ? rv : ended;
}

}  // namespace

int main() {
  std::string line;
  bool initialised = false;
  CK_SESSION_HANDLE session = 0;
  u32 heldSlot = 0;
  Rounds rounds;
  Operation operation;
  CK_OBJECT_HANDLE unwrapping = 0;
  CK_OBJECT_HANDLE kept = 0;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "init") {
      const CK_RV rv = C_Initialize(nullptr);
      initialised = initialised || rv == CKR_OK;
      std::cout << Code(rv) << std::endl;
    } else if (command == "final") {
      const CK_RV rv = C_Finalize(nullptr);
      if (rv == CKR_OK) initialised = false;
      std::cout << Code(rv) << std::endl;
    } else if (command == "slots") {
      CK_SLOT_ID slots[32];
      CK_ULONG count = 32;
      const CK_RV rv = C_GetSlotList(CK_TRUE, slots, &count);
      std::cout << Code(rv) << ' ' << (rv == CKR_OK ? count : 0) << std::endl;
    } else if (command == "tokeninfo") {
      CK_RV rv = CKR_OK;
      const CK_SLOT_ID slot = FirstTokenSlot(&rv);
      CK_TOKEN_INFO info{};
      if (rv == CKR_OK) rv = C_GetTokenInfo(slot, &info);
      std::cout << Code(rv) << std::endl;
    } else if (command == "open") {
      std::cout << Code(Open(&session)) << std::endl;
    } else if (command == "login") {
      std::string pin;
      in >> pin;
      std::cout << Code(Login(session, pin)) << std::endl;
    } else if (command == "sologin") {
      std::string pin;
      in >> pin;
      std::cout << Code(C_Login(session, CKU_SO, Text(pin), pin.size())) << std::endl;
    } else if (command == "setpin") {
      std::string oldPin, newPin;
      in >> oldPin >> newPin;
      std::cout << Code(C_SetPIN(session, Text(oldPin), oldPin.size(), Text(newPin),
                                 newPin.size()))
                << std::endl;
    } else if (command == "initpin") {
      std::string pin;
      in >> pin;
      std::cout << Code(C_InitPIN(session, Text(pin), pin.size())) << std::endl;
    } else if (command == "state") {
      CK_SESSION_INFO info{};
      const CK_RV rv = C_GetSessionInfo(session, &info);
      std::cout << (rv == CKR_OK ? std::to_string(info.state) : Code(rv) + " ") << std::endl;
    } else if (command == "signed") {
      std::vector<CK_BYTE> signature, modulus, exponent;
      CK_RV rv = Sign(session, &signature);
      if (rv == CKR_OK) rv = PublicKey(session, &modulus, &exponent);
      std::cout << Code(rv) << ' ' << Hex(signature) << ' ' << Hex(modulus) << ' '
                << Hex(exponent) << std::endl;
    } else if (command == "logout") {
      std::cout << Code(C_Logout(session)) << std::endl;
    } else if (command == "sign") {
      std::cout << Code(Sign(session)) << std::endl;
    } else if (command == "find" || command == "findall") {
      std::vector<CK_OBJECT_HANDLE> keys;
      const CK_RV rv = FindKeys(session, &keys, command == "findall");
      std::cout << Code(rv) << ' ' << keys.size() << std::endl;
    } else if (command == "mkdata") {
      std::string label, hex;
      in >> label >> hex;
      static const char kValue[] = "private data of the user";
      std::vector<CK_BYTE> value = FromHex(hex);
      if (label.empty()) value.assign(kValue, kValue + sizeof kValue - 1);
      CK_OBJECT_CLASS cls = CKO_DATA;
      CK_BBOOL yes = CK_TRUE;
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_TOKEN, &yes, 1},
                          {CKA_PRIVATE, &yes, 1},
                          {CKA_VALUE, value.data(), value.size()},
                          {CKA_LABEL, &label[0], label.size()}};
      CK_OBJECT_HANDLE object = 0;
      std::cout << Code(C_CreateObject(session, t, label.empty() ? 4 : 5, &object)) << std::endl;
    } else if (command == "mksecret") {
      std::string label;
      in >> label;
      CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
      CK_KEY_TYPE type = CKK_GENERIC_SECRET;
      CK_BBOOL yes = CK_TRUE;
      std::vector<CK_BYTE> value(16, 0x5A);
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_KEY_TYPE, &type, sizeof type},
                          {CKA_TOKEN, &yes, 1},
                          {CKA_PRIVATE, &yes, 1},
                          {CKA_LABEL, &label[0], label.size()},
                          {CKA_VALUE, value.data(), value.size()}};
      CK_OBJECT_HANDLE object = 0;
      std::cout << Code(C_CreateObject(session, t, 6, &object)) << std::endl;
    } else if (command == "mkdatal") {
      std::string label;
      in >> label;
      CK_OBJECT_CLASS cls = CKO_DATA;
      CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
      CK_BYTE value[] = "public data of the user";
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_TOKEN, &yes, 1},
                          {CKA_PRIVATE, &no, 1},
                          {CKA_LABEL, &label[0], label.size()},
                          {CKA_VALUE, value, sizeof value - 1}};
      CK_OBJECT_HANDLE object = 0;
      std::cout << Code(C_CreateObject(session, t, 5, &object)) << std::endl;
    } else if (command == "countdata") {
      std::string label;
      in >> label;
      CK_ULONG count = 0;
      const CK_RV rv = CountData(session, label, &count);
      std::cout << Code(rv) << ' ' << count << std::endl;
    } else if (command == "skfopen") {
      std::string pin;
      in >> pin;
      std::cout << Code(SkfOpen(pin)) << std::endl;
    } else if (command == "skfmkfile") {
      std::string name;
      u32 size = 0;
      in >> name >> size;
      std::cout << Code(KvSKF_CreateFile(g_skfApp, name.c_str(), size, 0xFF, 0x10)) << std::endl;
    } else if (command == "skfwrite") {
      std::string name;
      unsigned int byte = 0;
      in >> name >> std::hex >> byte >> std::dec;
      const std::vector<u8> data(32, static_cast<u8>(byte));
      std::cout << Code(KvSKF_WriteFile(g_skfApp, name.c_str(), 0, data.data(), 32)) << std::endl;
    } else if (command == "skfread") {
      std::string name;
      in >> name;
      std::vector<CK_BYTE> data(32, 0);
      u32 length = 32;
      const u32 rv = KvSKF_ReadFile(g_skfApp, name.c_str(), 0, 32, data.data(), &length);
      data.resize(rv == SAR_OK ? length : 0);
      std::cout << Code(rv) << ' ' << Hex(data) << std::endl;
    } else if (command == "skfrm") {
      std::string name;
      in >> name;
      std::cout << Code(KvSKF_DeleteFile(g_skfApp, name.c_str())) << std::endl;
    } else if (command == "skffiles") {
      std::vector<char> names(4096, '\0');
      u32 size = static_cast<u32>(names.size());
      const u32 rv = KvSKF_EnumFiles(g_skfApp, names.data(), &size);
      std::string list;
      for (u32 at = 0; rv == SAR_OK && at < size && names[at] != '\0';) {
        const std::string name(&names[at]);
        list += (list.empty() ? "" : ",") + name;
        at += static_cast<u32>(name.size()) + 1;
      }
      std::cout << Code(rv) << ' ' << list << std::endl;
    } else if (command == "setdata") {
      std::string label, hex;
      in >> label >> hex;
      std::vector<CK_OBJECT_HANDLE> found;
      const CK_RV rv = Labelled(session, CKO_DATA, label, &found);
      const int loggedIn = LoggedIn(session) ? 1 : 0;
      std::string set = "-";
      if (rv == CKR_OK && found.size() == 1) {
        std::vector<CK_BYTE> value = FromHex(hex);
        CK_ATTRIBUTE t[] = {{CKA_VALUE, value.data(), value.size()}};
        set = Code(C_SetAttributeValue(session, found.front(), t, 1));
      }
      std::cout << Code(rv) << ' ' << found.size() << ' ' << set << ' ' << loggedIn << std::endl;
    } else if (command == "data") {
      std::string label;
      in >> label;
      std::vector<std::vector<CK_BYTE>> values;
      const CK_RV rv = DataValues(session, label, &values);
      std::cout << Code(rv) << ' ' << values.size();
      for (const std::vector<CK_BYTE>& value : values) std::cout << ' ' << Hex(value);
      std::cout << std::endl;
    } else if (command == "pair" || command == "drop") {
      std::string label;
      in >> label;
      std::vector<CK_OBJECT_HANDLE> pub, priv;
      const CK_RV rv = Pair(session, label, &pub, &priv);
      std::cout << Code(rv) << ' ' << pub.size() << ' ' << priv.size();
      if (command == "drop") {
        const bool loggedIn = LoggedIn(session);
        std::vector<CK_OBJECT_HANDLE> keys = priv;
        keys.insert(keys.end(), pub.begin(), pub.end());
        if (rv != CKR_OK || !loggedIn) keys.clear();
        CK_RV destroyed = CKR_OK;
        for (size_t i = 0; destroyed == CKR_OK && i < keys.size(); ++i)
          destroyed = C_DestroyObject(session, keys[i]);
        std::cout << ' ' << (keys.empty() ? "-" : Code(destroyed)) << ' ' << (loggedIn ? 1 : 0);
      }
      std::cout << std::endl;
    } else if (command == "genkey") {
      std::string label, id;
      in >> label >> id;
      std::cout << Code(GenKey(session, label, nullptr, nullptr, id)) << std::endl;
    } else if (command == "keyof") {
      std::string id;
      in >> id;
      std::cout << KeysOfId(session, id) << std::endl;
    } else if (command == "unwrapping") {
      std::string id;
      in >> id;
      std::cout << Code(PrivateKeyOf(session, id, &unwrapping)) << std::endl;
    } else if (command == "unwrap") {
      std::string label, id, hex;
      in >> label >> id >> hex;
      std::cout << Code(Unwrap(session, unwrapping, label, id, FromHex(hex))) << std::endl;
    } else if (command == "rmid") {
      std::string id;
      in >> id;
      CK_RV rv = CKR_OK;
      for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        std::vector<CK_OBJECT_HANDLE> keys;
        if (rv == CKR_OK) rv = WithId(session, cls, id, &keys);
        for (size_t i = 0; rv == CKR_OK && i < keys.size(); ++i)
          rv = C_DestroyObject(session, keys[i]);
      }
      std::cout << Code(rv) << std::endl;
    } else if (command == "destroy" || command == "replace") {
      std::string label;
      in >> label;
      CK_RV rv = DestroyPair(session, label);
      if (rv == CKR_OK && command == "replace") rv = GenKey(session, label);
      std::cout << Code(rv) << std::endl;
    } else if (command == "mkcert") {
      std::string label, hex;
      in >> label >> hex;
      std::cout << Code(MakeCert(session, label, hex)) << std::endl;
    } else if (command == "certs") {
      std::string label, listed;
      in >> label;
      const CK_RV rv = Certs(session, label, &listed);
      std::cout << Code(rv) << ' ' << listed << std::endl;
    } else if (command == "rmobj") {
      std::string kind, label;
      in >> kind >> label;
      CK_OBJECT_HANDLE object = 0;
      CK_RV rv = KeyOf(session, ClassOf(kind), label, &object);
      if (rv == CKR_OK) rv = C_DestroyObject(session, object);
      std::cout << Code(rv) << std::endl;
    } else if (command == "setattr") {
      std::string kind, label, attr, value;
      in >> kind >> label >> attr >> value;
      std::vector<CK_BYTE> bytes =
          attr == "id" ? FromHex(value) : std::vector<CK_BYTE>(value.begin(), value.end());
      CK_ATTRIBUTE t = {attr == "id" ? CKA_ID : CKA_LABEL, bytes.data(), bytes.size()};
      CK_OBJECT_HANDLE object = 0;
      CK_RV rv = KeyOf(session, ClassOf(kind), label, &object);
      if (rv == CKR_OK) rv = C_SetAttributeValue(session, object, &t, 1);
      std::cout << Code(rv) << std::endl;
    } else if (command == "attrs") {
      std::string kind, label;
      in >> kind >> label;
      std::vector<CK_OBJECT_HANDLE> found;
      CK_RV rv = Labelled(session, ClassOf(kind), label, &found);
      std::vector<CK_BYTE> id(256, 0);
      CK_ATTRIBUTE t = {CKA_ID, id.data(), id.size()};
      if (rv == CKR_OK && !found.empty()) rv = C_GetAttributeValue(session, found[0], &t, 1);
      id.resize(rv == CKR_OK && t.ulValueLen <= id.size() ? t.ulValueLen : 0);
      std::cout << Code(rv) << ' ' << found.size() << ' ' << (found.empty() ? "-" : Hex(id))
                << std::endl;
    } else if (command == "opinit") {
      std::string op, label;
      in >> op >> label;
      std::cout << Code(OpInit(session, op, label, &operation)) << std::endl;
    } else if (command == "opcall") {
      std::string call;
      in >> call;
      std::cout << Code(OpCall(session, call, &operation)) << std::endl;
    } else if (command == "opsigned") {
      std::cout << SignedMessage(session, nullptr) << std::endl;
    } else if (command == "keep") {
      std::string kind, label;
      in >> kind >> label;
      std::cout << Code(KeyOf(session, ClassOf(kind), label, &kept)) << std::endl;
    } else if (command == "keptlabel") {
      std::cout << LabelOf(session, kept) << std::endl;
    } else if (command == "keptsign") {
      std::cout << SignedMessage(session, &kept) << std::endl;
    } else if (command == "process") {
      std::string pin;
      in >> pin;
      std::cout << Code(Process(pin)) << std::endl;
    } else if (command == "visit") {
      std::cout << Code(Visit()) << std::endl;
    } else if (command == "rounds") {
      std::string pin, what;
      unsigned long count = 0;
      in >> pin >> what >> count;
      const CK_SESSION_HANDLE h = session;
      if (what == "sign") {
        rounds.Start([h, pin]() -> unsigned long {
          CK_RV rv = Login(h, pin);
          if (rv != CKR_OK) return rv;
          rv = Sign(h);
          if (rv == CKR_USER_NOT_LOGGED_IN && LoggedIn(h)) return kStillLoggedIn;
          const CK_RV out = C_Logout(h);
          if (rv == CKR_USER_NOT_LOGGED_IN) return rv;
          return rv != CKR_OK ? rv : out;
        }, count);
      } else if (what == "signs" || what == "signlast") {
        const bool last = what == "signlast";
        rounds.Start([h, last]() -> unsigned long { return Sign(h, nullptr, last); }, count);
      } else if (what == "find") {
        rounds.Start([h]() -> unsigned long {
          std::vector<CK_OBJECT_HANDLE> keys;
          const CK_RV rv = FindKeys(h, &keys);
          if (rv != CKR_OK) return rv;
          return keys.empty() ? kFoundNothing : 0;
        }, count);
      } else if (what == "churn" || what == "churnlag") {
        const bool lag = what == "churnlag";
        rounds.Start([h, lag]() -> unsigned long { return Churn(h, lag); }, count);
      } else {
        rounds.Start([pin]() -> unsigned long { return Process(pin); }, count);
      }
      std::cout << 0 << std::endl;
    } else if (command == "periods") {
      CK_RV rv = CKR_OK;
      const u32 slot = static_cast<u32>(FirstTokenSlot(&rv));
      if (rv == CKR_OK) rounds.Start([slot]() -> unsigned long { return Period(slot); });
      std::cout << Code(rv) << std::endl;
    } else if (command == "stop") {
      std::cout << rounds.Stop() << std::endl;
    } else if (command == "hold") {
      CK_RV rv = CKR_OK;
      heldSlot = static_cast<u32>(FirstTokenSlot(&rv));
      u32 held = rv == CKR_OK ? DevSlotLock(heldSlot, 0xFFFFFFFFu) : static_cast<u32>(rv);
      if (held == 0) held = Challenge(heldSlot);
      std::cout << Code(held) << std::endl;
    } else if (command == "release") {
      std::cout << Code(DevSlotUnlock(heldSlot)) << std::endl;
    } else if (command == "done") {
      std::cout << rounds.Done() << std::endl;
    } else if (command == "loggedin") {
      std::cout << (LoggedIn(session) ? 1 : 0) << std::endl;
    } else if (command == "nocache") {
      BlkProfileTag* profile = nullptr;
      const u32 rv = LoadConfig(&profile);
      if (rv == 0) profile->u4PinStateScope = 0;
      std::cout << Code(rv) << std::endl;
    } else if (command == "waitlimit") {
      u32 ms = 0;
      in >> ms;
      DevSetWaitLimit(ms);
      std::cout << 0 << std::endl;
    } else if (command == "skfapp") {
      std::string name;
      in >> name;
      std::cout << Code(SkfOpenApp(name)) << std::endl;
    } else if (command == "fcreate") {
      std::string name;
      u32 size = 0;
      in >> name >> size;
      std::cout << Code(SKF_CreateFile(g_skfApp, name.c_str(), size, 0xFF, 0xFF)) << std::endl;
    } else if (command == "fwrite") {
      std::string name, hex;
      in >> name >> hex;
      const std::vector<CK_BYTE> data = FromHex(hex);
      std::cout << Code(SKF_WriteFile(g_skfApp, name.c_str(), 0, data.data(),
                                      static_cast<u32>(data.size())))
                << std::endl;
    } else if (command == "fread") {
      std::string name;
      u32 size = 0;
      in >> name >> size;
      std::vector<CK_BYTE> data(size, 0);
      u32 length = size;
      const u32 rv = SKF_ReadFile(g_skfApp, name.c_str(), 0, size, data.data(), &length);
      data.resize(rv == SAR_OK && length <= size ? length : 0);
      std::cout << Code(rv) << ' ' << Hex(data) << std::endl;
    } else if (command == "objects") {
      std::string list;
      const CK_RV rv = ObjectList(session, &list);
      std::cout << Code(rv) << ' ' << list << std::endl;
    } else if (command == "skfrmcnt") {
      std::string name;
      in >> name;
      std::cout << Code(SKF_DeleteContainer(g_skfApp, name.c_str())) << std::endl;
    } else if (command == "skfcert" || command == "skfsign") {
      std::string name;
      in >> name;
      u32 length = 0;
      const unsigned long rv = SkfOnContainer(name, command == "skfsign", &length);
      std::cout << Code(rv) << ' ' << length << std::endl;
    } else if (command == "skftype" || command == "skfpub") {
      // The container's type, or the length of its signature public key's
      // blob.
      std::string name;
      in >> name;
      SkfHandleArg container = nullptr;
      u32 rv = SKF_OpenContainer(g_skfApp, name.c_str(), &container);
      u32 value = 0;
      if (rv == SAR_OK)
        rv = command == "skftype" ? SKF_GetContainerType(container, &value)
                                  : SKF_ExportPublicKey(container, 1, nullptr, &value);
      if (container != nullptr) (void)SKF_CloseContainer(container);
      std::cout << Code(rv) << ' ' << (rv == SAR_OK ? value : 0) << std::endl;
    } else if (command == "cenum") {
      std::vector<char> names(4097, '\0');
      u32 size = static_cast<u32>(names.size() - 1);
      const u32 rv = SKF_EnumContainer(g_skfApp, names.data(), &size);
      std::string list;
      for (size_t at = 0; rv == SAR_OK && at < size && names[at] != '\0';) {
        const std::string name(&names[at]);
        list += (list.empty() ? "" : ",") + name;
        at += name.size() + 1;
      }
      std::cout << Code(rv) << ' ' << list << std::endl;
    } else if (command == "cmk") {
      std::string name;
      in >> name;
      SkfHandleArg container = nullptr;
      const u32 rv = SKF_CreateContainer(g_skfApp, name.c_str(), &container);
      if (rv == SAR_OK) (void)SKF_CloseContainer(container);
      std::cout << Code(rv) << std::endl;
    } else if (command == "crm") {
      std::string name;
      in >> name;
      std::cout << Code(SKF_DeleteContainer(g_skfApp, name.c_str())) << std::endl;
    } else if (command == "cgen") {
      std::string name;
      in >> name;
      SkfHandleArg container = nullptr;
      u32 rv = SKF_OpenContainer(g_skfApp, name.c_str(), &container);
      // An ECCPUBLICKEYBLOB: the bit length and the two 64-byte coordinates.
      std::vector<u8> blob(4 + 64 + 64, 0);
      if (rv == SAR_OK) rv = SKF_GenECCKeyPair(container, 0x00020100, blob.data());
      if (container != nullptr) (void)SKF_CloseContainer(container);
      std::cout << Code(rv) << std::endl;
    } else if (command == "quit") {
      break;
    }
  }
  if (g_skfApp != nullptr) (void)SKF_CloseApplication(g_skfApp);
  if (g_skfDevice != nullptr) (void)SKF_DisConnectDev(g_skfDevice);
  (void)rounds.Stop();
  if (initialised) (void)C_Finalize(nullptr);
  return 0;
}
