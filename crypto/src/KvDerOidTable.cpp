// The table of named algorithm OIDs (PKCS, ANSI X9, NIST, X.500, OIW,
// INFOSEC and GM/T arcs) and the development output that writes it as source.
#include <cstdio>
#include <cstring>

#include "KvCore.h"
#include "KvDer.h"

extern "C" {

// Maps algorithm names to dotted OIDs and can print that mapping as C initialiser lines with the
// encoded octets added. KvBuildAlgOidList walks the rows up to the one with an empty name, encodes
// the dotted text of each, and lays out name, OID and escaped octets in fixed columns using PutAt
// and KvHex2Code. The closing row must therefore stay last, and KV_ALG_OID_ROWS must follow the
// number of rows before it: too small a value does not compile, too large a one leaves null
// pointers behind the end. An OID is not a unique key, as RSA_digestedData and RSA_hashedData
// share one.
const BlkAlgOidTag g_pblkAlgOid[KV_ALG_OID_ROWS + 1] = {
    {"RSA", "1.2.840.113549"},
    {"PKCS", "1.2.840.113549.1"},
    {"RSA_HASH", "1.2.840.113549.2"},
    {"RSA_ENCRYPT", "1.2.840.113549.3"},
    {"PKCS_1", "1.2.840.113549.1.1"},
    {"PKCS_2", "1.2.840.113549.1.2"},
    {"PKCS_3", "1.2.840.113549.1.3"},
    {"PKCS_4", "1.2.840.113549.1.4"},
    {"PKCS_5", "1.2.840.113549.1.5"},
    {"PKCS_6", "1.2.840.113549.1.6"},
    {"PKCS_7", "1.2.840.113549.1.7"},
    {"PKCS_8", "1.2.840.113549.1.8"},
    {"PKCS_9", "1.2.840.113549.1.9"},
    {"PKCS_10", "1.2.840.113549.1.10"},
    {"PKCS_12", "1.2.840.113549.1.12"},
    {"RSA_RSA", "1.2.840.113549.1.1.1"},
    {"RSA_MD2RSA", "1.2.840.113549.1.1.2"},
    {"RSA_MD4RSA", "1.2.840.113549.1.1.3"},
    {"RSA_MD5RSA", "1.2.840.113549.1.1.4"},
    {"RSA_SHA1RSA", "1.2.840.113549.1.1.5"},
    {"RSA_SETOAEP_RSA", "1.2.840.113549.1.1.6"},
    {"RSAES_OAEP", "1.2.840.113549.1.1.7"},
    {"RSA_MGF1", "1.2.840.113549.1.1.8"},
    {"RSA_PSPECIFIED", "1.2.840.113549.1.1.9"},
    {"RSA_SSA_PSS", "1.2.840.113549.1.1.10"},
    {"RSA_SHA256RSA", "1.2.840.113549.1.1.11"},
    {"RSA_SHA384RSA", "1.2.840.113549.1.1.12"},
    {"RSA_SHA512RSA", "1.2.840.113549.1.1.13"},
    {"RSA_DH", "1.2.840.113549.1.3.1"},
    {"RSA_data", "1.2.840.113549.1.7.1"},
    {"RSA_signedData", "1.2.840.113549.1.7.2"},
    {"RSA_envelopedData", "1.2.840.113549.1.7.3"},
    {"RSA_signEnvData", "1.2.840.113549.1.7.4"},
    {"RSA_digestedData", "1.2.840.113549.1.7.5"},
    {"RSA_hashedData", "1.2.840.113549.1.7.5"},
    {"RSA_encryptedData", "1.2.840.113549.1.7.6"},
    {"RSA_emailAddr", "1.2.840.113549.1.9.1"},
    {"RSA_unstructName", "1.2.840.113549.1.9.2"},
    {"RSA_contentType", "1.2.840.113549.1.9.3"},
    {"RSA_messageDigest", "1.2.840.113549.1.9.4"},
    {"RSA_signingTime", "1.2.840.113549.1.9.5"},
    {"RSA_counterSign", "1.2.840.113549.1.9.6"},
    {"RSA_challengePwd", "1.2.840.113549.1.9.7"},
    {"RSA_unstructAddr", "1.2.840.113549.1.9.8"},
    {"RSA_extCertAttrs", "1.2.840.113549.1.9.9"},
    {"RSA_certExtensions", "1.2.840.113549.1.9.14"},
    {"RSA_SMIMECapabilities", "1.2.840.113549.1.9.15"},
    {"RSA_preferSignedData", "1.2.840.113549.1.9.15.1"},
    {"RSA_SMIMEalg", "1.2.840.113549.1.9.16.3"},
    {"RSA_SMIMEalgESDH", "1.2.840.113549.1.9.16.3.5"},
    {"RSA_SMIMEalgCMS3DESwrap", "1.2.840.113549.1.9.16.3.6"},
    {"RSA_SMIMEalgCMSRC2wrap", "1.2.840.113549.1.9.16.3.7"},
    {"RSA_MD2", "1.2.840.113549.2.2"},
    {"RSA_MD4", "1.2.840.113549.2.4"},
    {"RSA_MD5", "1.2.840.113549.2.5"},
    {"RSA_RC2CBC", "1.2.840.113549.3.2"},
    {"RSA_RC4", "1.2.840.113549.3.4"},
    {"RSA_DES_EDE3_CBC", "1.2.840.113549.3.7"},
    {"RSA_RC5_CBCPad", "1.2.840.113549.3.9"},
    {"ANSI_X942", "1.2.840.10046"},
    {"ANSI_X942_DH", "1.2.840.10046.2.1"},
    {"X957", "1.2.840.10040"},
    {"X957_DSA", "1.2.840.10040.4.1"},
    {"X957_SHA1DSA", "1.2.840.10040.4.3"},
    {"ECC_PUBLIC_KEY", "1.2.840.10045.2.1"},
    {"ECC_CURVE_P256", "1.2.840.10045.3.1.7"},
    {"ECC_CURVE_P384", "1.3.132.0.34"},
    {"ECC_CURVE_P521", "1.3.132.0.35"},
    {"ECDSA_SHA1", "1.2.840.10045.4.1"},
    {"ECDSA_SPECIFIED", "1.2.840.10045.4.3"},
    {"ECDSA_SHA256", "1.2.840.10045.4.3.2"},
    {"ECDSA_SHA384", "1.2.840.10045.4.3.3"},
    {"ECDSA_SHA512", "1.2.840.10045.4.3.4"},
    {"NIST_AES128_CBC", "2.16.840.1.101.3.4.1.2"},
    {"NIST_AES192_CBC", "2.16.840.1.101.3.4.1.22"},
    {"NIST_AES256_CBC", "2.16.840.1.101.3.4.1.42"},
    {"NIST_AES128_WRAP", "2.16.840.1.101.3.4.1.5"},
    {"NIST_AES192_WRAP", "2.16.840.1.101.3.4.1.25"},
    {"NIST_AES256_WRAP", "2.16.840.1.101.3.4.1.45"},
    {"DH_SINGLE_PASS_STDDH_SHA1_KDF", "1.3.133.16.840.63.0.2"},
    {"DS", "2.5"},
    {"DSALG", "2.5.8"},
    {"DSALG_CRPT", "2.5.8.1"},
    {"DSALG_HASH", "2.5.8.2"},
    {"DSALG_SIGN", "2.5.8.3"},
    {"DSALG_RSA", "2.5.8.1.1"},
    {"OIW", "1.3.14"},
    {"OIWSEC", "1.3.14.3.2"},
    {"OIWSEC_md4RSA", "1.3.14.3.2.2"},
    {"OIWSEC_md5RSA", "1.3.14.3.2.3"},
    {"OIWSEC_md4RSA2", "1.3.14.3.2.4"},
    {"OIWSEC_desECB", "1.3.14.3.2.6"},
    {"OIWSEC_desCBC", "1.3.14.3.2.7"},
    {"OIWSEC_desOFB", "1.3.14.3.2.8"},
    {"OIWSEC_desCFB", "1.3.14.3.2.9"},
    {"OIWSEC_desMAC", "1.3.14.3.2.10"},
    {"OIWSEC_rsaSign", "1.3.14.3.2.11"},
    {"OIWSEC_dsa", "1.3.14.3.2.12"},
    {"OIWSEC_shaDSA", "1.3.14.3.2.13"},
    {"OIWSEC_mdc2RSA", "1.3.14.3.2.14"},
    {"OIWSEC_shaRSA", "1.3.14.3.2.15"},
    {"OIWSEC_dhCommMod", "1.3.14.3.2.16"},
    {"OIWSEC_desEDE", "1.3.14.3.2.17"},
    {"OIWSEC_sha", "1.3.14.3.2.18"},
    {"OIWSEC_mdc2", "1.3.14.3.2.19"},
    {"OIWSEC_dsaComm", "1.3.14.3.2.20"},
    {"OIWSEC_dsaCommSHA", "1.3.14.3.2.21"},
    {"OIWSEC_rsaXchg", "1.3.14.3.2.22"},
    {"OIWSEC_keyHashSeal", "1.3.14.3.2.23"},
    {"OIWSEC_md2RSASign", "1.3.14.3.2.24"},
    {"OIWSEC_md5RSASign", "1.3.14.3.2.25"},
    {"OIWSEC_sha1", "1.3.14.3.2.26"},
    {"OIWSEC_dsaSHA1", "1.3.14.3.2.27"},
    {"OIWSEC_dsaCommSHA1", "1.3.14.3.2.28"},
    {"OIWSEC_sha1RSASign", "1.3.14.3.2.29"},
    {"OIWDIR", "1.3.14.7.2"},
    {"OIWDIR_CRPT", "1.3.14.7.2.1"},
    {"OIWDIR_HASH", "1.3.14.7.2.2"},
    {"OIWDIR_SIGN", "1.3.14.7.2.3"},
    {"OIWDIR_md2", "1.3.14.7.2.2.1"},
    {"OIWDIR_md2RSA", "1.3.14.7.2.3.1"},
    {"INFOSEC", "2.16.840.1.101.2.1"},
    {"INFOSEC_sdnsSignature", "2.16.840.1.101.2.1.1.1"},
    {"INFOSEC_mosaicSignature", "2.16.840.1.101.2.1.1.2"},
    {"INFOSEC_sdnsConfidentiality", "2.16.840.1.101.2.1.1.3"},
    {"INFOSEC_mosaicConfidentiality", "2.16.840.1.101.2.1.1.4"},
    {"INFOSEC_sdnsIntegrity", "2.16.840.1.101.2.1.1.5"},
    {"INFOSEC_mosaicIntegrity", "2.16.840.1.101.2.1.1.6"},
    {"INFOSEC_sdnsTokenProtection", "2.16.840.1.101.2.1.1.7"},
    {"INFOSEC_mosaicTokenProtection", "2.16.840.1.101.2.1.1.8"},
    {"INFOSEC_sdnsKeyManagement", "2.16.840.1.101.2.1.1.9"},
    {"INFOSEC_mosaicKeyManagement", "2.16.840.1.101.2.1.1.10"},
    {"INFOSEC_sdnsKMandSig", "2.16.840.1.101.2.1.1.11"},
    {"INFOSEC_mosaicKMandSig", "2.16.840.1.101.2.1.1.12"},
    {"INFOSEC_SuiteASignature", "2.16.840.1.101.2.1.1.13"},
    {"INFOSEC_SuiteAConfidentiality", "2.16.840.1.101.2.1.1.14"},
    {"INFOSEC_SuiteAIntegrity", "2.16.840.1.101.2.1.1.15"},
    {"INFOSEC_SuiteATokenProtection", "2.16.840.1.101.2.1.1.16"},
    {"INFOSEC_SuiteAKeyManagement", "2.16.840.1.101.2.1.1.17"},
    {"INFOSEC_SuiteAKMandSig", "2.16.840.1.101.2.1.1.18"},
    {"INFOSEC_mosaicUpdatedSig", "2.16.840.1.101.2.1.1.19"},
    {"INFOSEC_mosaicKMandUpdSig", "2.16.840.1.101.2.1.1.20"},
    {"INFOSEC_mosaicUpdatedInteg", "2.16.840.1.101.2.1.1.21"},
    {"NIST_sha256", "2.16.840.1.101.3.4.2.1"},
    {"NIST_sha384", "2.16.840.1.101.3.4.2.2"},
    {"NIST_sha512", "2.16.840.1.101.3.4.2.3"},
    {"SM2", "1.2.156.10197.1.301"},
    {"SM3", "1.2.156.10197.1.401"},
    {"SM2_SM3", "1.2.156.10197.1.501"},
    {"RSA_SM2", "1.2.156.10197.1.504"},
    {"", ""},
};

// Writes each octet as a four-character C escape, so 0x2A becomes \x2A. out needs 4 * len + 1
// chars, for instance 13 for three octets. The result is the length without the NUL; a null out
// gives 0 and not the size needed.
u32 KvHex2Code(const u8* data, u32 len, char* out) {
  if (!out) return 0;
  static const char digits[] = "0123456789ABCDEF";
  for (u32 i = 0; i < len; ++i) {
    char* p = out + 4 * i;
    p[0] = '\\';
    p[1] = 'x';
    // The high nibble comes first: 0x86 gives digits[8] and then digits[6].
    p[2] = digits[data[i] >> 4];
    p[3] = digits[data[i] & 0x0F];
  }
  out[4 * len] = '\0';
  return 4 * len;
}

namespace {

// Places text at a column of a line of spaces; the line's end moves behind it.
void PutAt(char* line, u32 column, const char* text, u32* end) {
  // The terminator is not copied, so the spaces already in the line go on behind the text and the
  // next column can be placed after it. The caller has to make sure that column + n stays inside
  // the line.
  const size_t n = std::strlen(text);
  std::memcpy(line + column, text, n);
  // The end moves forward only, so a short text placed at an earlier column would not cut the
  // line.
  if (column + n > *end) *end = static_cast<u32>(column + n);
}

}  // namespace

u32 KvBuildAlgOidList(const char* path) {
  if (!path) return KV_ERR_BAD_ARGUMENT;
  // Mode "w" empties an existing file at once, so a failure further down leaves a partial list at
  // path and not the former content.
  std::FILE* file = std::fopen(path, "w");
  if (!file) return KV_ERR_FAILED;
  u32 rv = KV_OK;
  for (const BlkAlgOidTag* row = g_pblkAlgOid; row->name[0]; ++row) {
    u8 der[KV_DER_OID_MAX];
    u32 derLen = 0;
    rv = KvDerOidStr2Hex(row->oid, der, &derLen);
    // Leaves the loop and not the function, so that the file is still closed below.
    if (rv != KV_OK) break;
    char line[257];
    // 256 spaces, with the 257th char kept for the terminator. Filling the whole line is what pads
    // the gaps between the columns.
    std::memset(line, ' ', 256);
    u32 end = 0;
    char piece[160];
    // The name is cut to 31 characters. With the brace, two quotes and the comma the piece is at
    // most 35 long and ends before column 48.
    std::snprintf(piece, sizeof piece, "{\"%.31s\",", row->name);
    PutAt(line, 0, piece, &end);
    // Up to 63 characters are printed, but the column is 48 wide and three go to quotes and comma.
    // An OID text of more than 45 characters would run into column 96 and be overwritten there by
    // the octets.
    std::snprintf(piece, sizeof piece, "\"%.63s\",", row->oid);
    PutAt(line, 48, piece, &end);
    piece[0] = '"';
    // The opening quote sits at piece[0], so the escapes start one further on and the closing text
    // goes to 1 + hexLen.
    const u32 hexLen = KvHex2Code(der, derLen, piece + 1);
    // Four bytes are the quote, brace, comma and NUL, which ends the piece for the strlen in
    // PutAt. The 160 chars of piece hold 38 octets: 1 + 152 + 4 = 157, while 39 would take 161. At
    // column 96 those 38 end at 252, within the line.
    std::memcpy(piece + 1 + hexLen, "\"},", 4);
    PutAt(line, 96, piece, &end);
    // Cuts off the unused spaces behind the last column.
    line[end] = '\0';
    if (std::fprintf(file, "%s\r\n", line) < 0) {
      rv = KV_ERR_WRITE_SHORT;
      break;
    }
  }
  // Buffered output may fail to reach the file until it is closed, so the result of fclose counts
  // as a write error as well. An earlier error is kept, and fclose runs in either case because it
  // stands first in the condition.
  if (std::fclose(file) != 0 && rv == KV_OK) rv = KV_ERR_WRITE_SHORT;
  return rv;
}

}  // extern "C"
