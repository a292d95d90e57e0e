// The two mechanism tables that C_GetMechanismList and C_GetMechanismInfo
// report and that every initialising call consults first, and the selection
// of the family record of a mechanism.
#include <initializer_list>

#include "P11Mech.h"

namespace {

// CKF_HW goes into each flag set below, so each row reports its mechanism as performed by the
// device. The hex notes are the finished sums: kCipher is 0x1 + 0x100 + 0x200 + 0x20000 + 0x40000
// = 0x60301.
constexpr u64 kHw = CKF_HW;
constexpr u64 kGen = kHw | CKF_GENERATE;                     // 0x8001
constexpr u64 kGenPair = kHw | CKF_GENERATE_KEY_PAIR;        // 0x10001
constexpr u64 kDigest = kHw | CKF_DIGEST;                    // 0x401
constexpr u64 kSignVerify = kHw | CKF_SIGN | CKF_VERIFY;     // 0x2801
constexpr u64 kDerive = kHw | CKF_DERIVE;                    // 0x80001
constexpr u64 kCipher = kHw | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;  // 0x60301
// Adds the signature bits 0x800, 0x1000, 0x2000 and 0x4000 to kCipher, which gives 0x67B01. Only
// the two plain RSA rows use it; the hash-and-sign RSA rows carry kSignVerify, without cipher or
// recover use.
constexpr u64 kRsa = kCipher | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY | CKF_VERIFY_RECOVER;

// Leaves the type out: the caller asked by type, and a vendor row holds 0 there.
void CopyInfo(const P11MechInfoRow& row, CK_MECHANISM_INFO* pInfo) {
  pInfo->ulMinKeySize = row.ulMinKeySize;
  pInfo->ulMaxKeySize = row.ulMaxKeySize;
  pInfo->flags = row.flags;
}

int IsAny(CK_MECHANISM_TYPE type, std::initializer_list<CK_MECHANISM_TYPE> types) {
  for (CK_MECHANISM_TYPE t : types)
    if (t == type) return 1;
  return 0;
}

// Record of the HMAC and SSL3 MAC families: the six sign and verify calls.
constexpr P11MechOps kHmacOps = {0xF0,          P11HmacInit,         nullptr,
                                 nullptr,       nullptr,             nullptr,
                                 nullptr,       nullptr,             P11HmacSign,
                                 P11HmacSignUpdate, P11HmacSignFinal, P11HmacVerify,
                                 P11HmacVerifyUpdate, P11HmacVerifyFinal, nullptr,
                                 nullptr};
// The entries are positional, as in kHmacOps: each nullptr keeps the place of a call for which
// this family has no function, so adding or dropping one would move the later functions into the
// wrong slot.
constexpr P11MechOps kSsl3MacOps = {0xF0,          P11Ssl3MacInit,          nullptr,
                                    nullptr,       nullptr,                 nullptr,
                                    nullptr,       nullptr,                 P11Ssl3MacSign,
                                    P11Ssl3MacSignUpdate, P11Ssl3MacSignFinal, P11Ssl3MacVerify,
                                    P11Ssl3MacVerifyUpdate, P11Ssl3MacVerifyFinal, nullptr,
                                    nullptr};

}  // namespace

// The leading count bounds P11MechTableCount and P11MechTableType, while the lookups walk the
// array itself, so P11_MECH_STD_ROWS has to match the number of rows. Sizes are reported as they
// stand: the RSA rows give modulus bits. CKM_RSA_PKCS_KEY_PAIR_GEN is 0 in PKCS #11, so type 0 is
// a real entry here, unlike in the vendor table.
const P11MechTableTag P11MechTable = {
    P11_MECH_STD_ROWS,
    {{CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 4096, kGenPair},
     {CKM_GENERIC_SECRET_KEY_GEN, 0, 256, kGen},
     {CKM_DES_KEY_GEN, 0, 0, kGen},
     {CKM_DES3_KEY_GEN, 0, 0, kGen},
     {CKM_DES2_KEY_GEN, 0, 0, kGen},
     {CKM_RSA_PKCS, 1024, 4096, kRsa},
     {CKM_RSA_X_509, 1024, 4096, kRsa},
     {CKM_MD5_RSA_PKCS, 1024, 4096, kSignVerify},
     {CKM_SHA1_RSA_PKCS, 1024, 4096, kSignVerify},
     {CKM_SHA256_RSA_PKCS, 1024, 4096, kSignVerify},
     {CKM_SHA384_RSA_PKCS, 1024, 4096, kSignVerify},
     {CKM_SHA512_RSA_PKCS, 1024, 4096, kSignVerify},
     {CKM_DES_ECB, 0, 0, kCipher},
     {CKM_DES_CBC, 0, 0, kCipher},
     {CKM_DES_CBC_PAD, 0, 0, kCipher},
     {CKM_DES3_ECB, 0, 0, kCipher},
     {CKM_DES3_CBC, 0, 0, kCipher},
     {CKM_DES3_CBC_PAD, 0, 0, kCipher},
     {CKM_SHA_1, 0, 0, kDigest},
     {CKM_SHA_1_HMAC, 0, 0, kSignVerify},
     {CKM_SHA_1_HMAC_GENERAL, 0, 0, kSignVerify},
     {CKM_SHA256, 0, 0, kDigest},
     {CKM_SHA256_HMAC, 0, 0, kSignVerify},
     {CKM_SHA256_HMAC_GENERAL, 0, 0, kSignVerify},
     {CKM_SHA384, 0, 0, kDigest},
     {CKM_SHA384_HMAC, 0, 0, kSignVerify},
     {CKM_SHA384_HMAC_GENERAL, 0, 0, kSignVerify},
     {CKM_SHA512, 0, 0, kDigest},
     {CKM_SHA512_HMAC, 0, 0, kSignVerify},
     {CKM_SHA512_HMAC_GENERAL, 0, 0, kSignVerify},
     {CKM_MD5, 0, 0, kDigest},
     {CKM_MD5_HMAC, 0, 0, kSignVerify},
     {CKM_MD5_HMAC_GENERAL, 0, 0, kSignVerify},
     {CKM_SSL3_PRE_MASTER_KEY_GEN, 48, 48, kGen},
     {CKM_SSL3_MASTER_KEY_DERIVE, 48, 48, kDerive},
     {CKM_SSL3_KEY_AND_MAC_DERIVE, 48, 48, kDerive},
     {CKM_SSL3_MD5_MAC, 384, 384, kSignVerify},
     {CKM_SSL3_SHA1_MAC, 384, 384, kSignVerify},
     {CKM_AES_KEY_GEN, 0, 0, kGen},
     {CKM_AES_ECB, 0, 0, kCipher},
     {CKM_AES_CBC, 0, 0, kCipher},
     {CKM_AES_CBC_PAD, 0, 0, kCipher}}};

// The type column stays 0 because the numbers are in P11VendorMechTypes: row n here belongs to
// entry n there. Both must keep the same order, or P11VendorMechInfo would report the sizes and
// flags of another mechanism.
const P11VendorMechTableTag P11VendorMechTable = {
    P11_MECH_VENDOR_ROWS,
    {{0, 0, 0, kGen},
     {0, 16, 16, kCipher},
     {0, 16, 16, kCipher},
     {0, 16, 16, kCipher},
     {0, 16, 16, kCipher},
     {0, 32, 32, kGen},
     {0, 32, 32, kCipher},
     {0, 32, 32, kCipher},
     {0, 32, 32, kCipher},
     {0, 0, 0, kDigest},
     {0, 0, 0, kGenPair},
     {0, 256, 256, kSignVerify},
     {0, 256, 256, kSignVerify},
     {0, 256, 256, kCipher},
     {0, 256, 256, kCipher}}};

CK_ULONG P11MechTableCount(void) { return P11MechTable.count; }

CK_MECHANISM_TYPE P11MechTableType(CK_ULONG row) {
  // Past the end the answer cannot be 0, which is the type of the first row.
  return row < P11MechTable.count ? P11MechTable.rows[row].type : CK_UNAVAILABLE_INFORMATION;
}

// Searches the standard table only, so a caller that wants both has to ask P11VendorMechInfo as
// well. *pInfo is written on a match and otherwise keeps its old content.
u32 P11MechTableInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  for (const P11MechInfoRow& row : P11MechTable.rows) {
    if (row.type == type) {
      CopyInfo(row, pInfo);
      return CKR_OK;
    }
  }
  return CKR_MECHANISM_INVALID;
}

// Asks only whether a table lists the type; the row's flags are not compared with the wanted
// operation. A null mechanism answers CKR_MECHANISM_INVALID, not CKR_ARGUMENTS_BAD as a null pInfo
// does in the info lookups.
CK_RV P11MechAllowed(const CK_MECHANISM* pMechanism) {
  if (pMechanism == nullptr) return CKR_MECHANISM_INVALID;
  for (const P11MechInfoRow& row : P11MechTable.rows)
    if (row.type == pMechanism->mechanism) return CKR_OK;
  return P11VendorMechFind(pMechanism->mechanism) ? CKR_OK : CKR_MECHANISM_INVALID;
}

int P11VendorMechFind(CK_MECHANISM_TYPE type) {
  // A 0 in P11VendorMechTypes marks an absent row. Without this test type 0 would match such a row
  // and pass for a vendor mechanism.
  if (type == 0) return 0;
  for (u64 rowType : P11VendorMechTypes)
    if (rowType == type) return 1;
  return 0;
}

// Counts the entries instead of returning P11_MECH_VENDOR_ROWS, since absent rows are not
// reported. The result sizes the buffer for P11VendorMechList, so both must apply the same test.
CK_ULONG P11VendorMechCount(void) {
  CK_ULONG count = 0;
  for (u64 rowType : P11VendorMechTypes)
    if (rowType != 0) ++count;
  return count;
}

// The caller has room for P11VendorMechCount types: the rows with a type, one
// after the other, so an absent row leaves no hole.
void P11VendorMechList(CK_MECHANISM_TYPE* pList) {
  if (pList == nullptr) return;
  // Moves on only when a type is stored: entries 7, 0, 9 would fill slots 0 and 1 with 7 and 9.
  CK_ULONG slot = 0;
  for (u64 rowType : P11VendorMechTypes)
    if (rowType != 0) pList[slot++] = rowType;
}

u32 P11VendorMechInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  if (type == 0) return CKR_MECHANISM_INVALID;
  // Runs by index because the match in one array selects the row in the other.
  for (u32 row = 0; row < P11_MECH_VENDOR_ROWS; ++row) {
    if (P11VendorMechTypes[row] == type) {
      CopyInfo(P11VendorMechTable.rows[row], pInfo);
      return CKR_OK;
    }
  }
  return CKR_MECHANISM_INVALID;
}

// Takes the fixed-length and the _GENERAL form of each hash alike; in the latter the caller
// chooses the MAC length. Both forms share kHmacOps.
int P11IsHmacMech(CK_MECHANISM_TYPE type) {
  return IsAny(type, {CKM_MD5_HMAC, CKM_MD5_HMAC_GENERAL,
                      CKM_SHA_1_HMAC, CKM_SHA_1_HMAC_GENERAL, CKM_SHA256_HMAC,
                      CKM_SHA256_HMAC_GENERAL, CKM_SHA384_HMAC, CKM_SHA384_HMAC_GENERAL,
                      CKM_SHA512_HMAC, CKM_SHA512_HMAC_GENERAL});
}

// Selects by family, first match first, and copies the record out, so the caller never holds a
// pointer to the shared constant. A match does not mean the mechanism is offered: CKM_MD2_RSA_PKCS
// selects the RSA record but has no row in P11MechTable. P11MechAllowed answers that question.
CK_RV P11GetMechOps(CK_MECHANISM_TYPE type, P11MechOps* pOps) {
  if (pOps == nullptr) return CKR_ARGUMENTS_BAD;
  const P11MechOps* ops = nullptr;
  if (P11FindSymmCipherOps(type, nullptr) == CKR_OK) {
    ops = &P11SymmMechOps;
  } else if (IsAny(type, {CKM_RSA_PKCS, CKM_RSA_X_509, CKM_MD2_RSA_PKCS, CKM_MD5_RSA_PKCS,
                          CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
                          CKM_SHA512_RSA_PKCS})) {
    ops = &P11RsaMechOps;
  } else if (P11IsHmacMech(type)) {
    ops = &kHmacOps;
  } else if (type == CKM_SSL3_MD5_MAC || type == CKM_SSL3_SHA1_MAC) {
    ops = &kSsl3MacOps;
  } else if (type == P11VendorNumber(P11VW_CKM_SM2_ENCRYPT) ||
             type == P11VendorNumber(P11VW_CKM_SM3_SM2) ||
             type == P11VendorNumber(P11VW_CKM_SM2_SIGN) ||
             type == P11VendorNumber(P11VW_CKM_SM2_ENCRYPT2)) {
    ops = &P11Sm2MechOps;
  }
  if (ops == nullptr) return CKR_MECHANISM_INVALID;
  *pOps = *ops;
  return CKR_OK;
}

// Maps a combined signature or MAC type to the hash beneath it: CKM_SHA256_RSA_PKCS and
// CKM_SHA256_HMAC both give CKM_SHA256. A type that names no hash, such as CKM_RSA_PKCS, gives
// CKR_MECHANISM_INVALID and leaves *pDigest unwritten.
CK_RV P11MacDigestMech(CK_MECHANISM_TYPE type, const void* /*pParam*/, CK_ULONG /*paramLen*/,
                       CK_MECHANISM* pDigest) {
  if (pDigest == nullptr) return CKR_ARGUMENTS_BAD;
  CK_MECHANISM_TYPE digest = 0;
  if (IsAny(type, {CKM_MD2_RSA_PKCS, CKM_MD2_HMAC, CKM_MD2_HMAC_GENERAL})) {
    digest = CKM_MD2;
  } else if (IsAny(type, {CKM_MD5_RSA_PKCS, CKM_MD5_HMAC, CKM_MD5_HMAC_GENERAL, CKM_SSL3_MD5_MAC})) {
    digest = CKM_MD5;
  } else if (IsAny(type,
                   {CKM_SHA1_RSA_PKCS, CKM_SHA_1_HMAC, CKM_SHA_1_HMAC_GENERAL, CKM_SSL3_SHA1_MAC})) {
    digest = CKM_SHA_1;
  } else if (IsAny(type, {CKM_SHA256_RSA_PKCS, CKM_SHA256_HMAC, CKM_SHA256_HMAC_GENERAL})) {
    digest = CKM_SHA256;
  } else if (IsAny(type, {CKM_SHA384_RSA_PKCS, CKM_SHA384_HMAC, CKM_SHA384_HMAC_GENERAL})) {
    digest = CKM_SHA384;
  } else if (IsAny(type, {CKM_SHA512_RSA_PKCS, CKM_SHA512_HMAC, CKM_SHA512_HMAC_GENERAL})) {
    digest = CKM_SHA512;
  } else if (type == P11VendorNumber(P11VW_CKM_SM3_SM2)) {
    digest = P11VendorNumber(P11VW_CKM_SM3);
  } else {
    return CKR_MECHANISM_INVALID;
  }
  // The digest gets no parameter: one passed for the MAC or signature belongs to that mechanism,
  // not to its hash.
  pDigest->mechanism = digest;
  pDigest->pParameter = nullptr;
  pDigest->ulParameterLen = 0;
  return CKR_OK;
}
