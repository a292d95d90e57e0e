// DER for wrapped private keys: definite lengths of up to three length
// bytes (X.690 8.1.3), PKCS#8 PrivateKeyInfo (RFC 5208) around PKCS#1
// RSAPrivateKey (RFC 8017 A.1.2).
#include <cstdlib>
#include <cstring>

#include "P11Der.h"
#include "P11TmplMem.h"

namespace {

constexpr CK_BYTE kTagInteger = 0x02;
constexpr CK_BYTE kTagOctetString = 0x04;
// SEQUENCE is tag number 0x10 with the constructed bit 0x20 set, hence 0x30.
constexpr CK_BYTE kTagSequence = 0x30;

// rsaEncryption (1.2.840.113549.1.1.1) with NULL parameters, and its OID TLV.
constexpr CK_BYTE kRsaAlgorithmId[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                       0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
// Tag, length byte and nine content bytes: 2 + 9 = 11. The decoder compares just this span,
// starting after the two header bytes of kRsaAlgorithmId.
constexpr CK_ULONG kRsaOidTlvLen = 11;

// Header bytes (tag and length) for a content length below the limit.
CK_ULONG HeaderSize(CK_ULONG contentLen) {
  // Below 0x80 the length is its own single byte. From there on a count byte comes first: 200
  // needs 3 header bytes, 300 needs 4.
  if (contentLen < 0x80) return 2;
  if (contentLen < 0x100) return 3;
  if (contentLen < 0x10000) return 4;
  // Everything larger also lands here, so callers must check against P11_DER_LENGTH_LIMIT for the
  // size to be right.
  return 5;
}

// Writes the header and returns the place where the content starts. There is no bounds check: the
// caller must have reserved HeaderSize(contentLen) bytes.
CK_BYTE* PutHeader(CK_BYTE* at, CK_BYTE tag, CK_ULONG contentLen) {
  *at++ = tag;
  CK_ULONG lengthBytes = HeaderSize(contentLen) - 2;
  if (lengthBytes == 0) {
    *at++ = static_cast<CK_BYTE>(contentLen);
    return at;
  }
  *at++ = static_cast<CK_BYTE>(0x80 | lengthBytes);
  // Highest byte first. For 300 (0x012C) lengthBytes is 2, so 0x82 is followed by 0x01 (shift 8)
  // and 0x2C (shift 0).
  for (CK_ULONG i = lengthBytes; i > 0; --i) *at++ = static_cast<CK_BYTE>(contentLen >> (8 * (i - 1)));
  return at;
}

// Wraps the content in one header. The outputs are written only on success, and the new buffer
// then belongs to the caller, who gives it back through P11DerFree.
CK_RV Encode(CK_BYTE tag, CK_BBOOL query, CK_BYTE** ppOut, CK_ULONG* pOutLen,
             const CK_BYTE* content, CK_ULONG contentLen) {
  if (pOutLen == nullptr) return CKR_ARGUMENTS_BAD;
  if (contentLen >= P11_DER_LENGTH_LIMIT) return CKR_FUNCTION_FAILED;
  CK_ULONG total = HeaderSize(contentLen) + contentLen;
  // A query needs the content length alone. P11DerWrapPrivateKeyInfo relies on this when it passes
  // null content with a length above 0.
  if (query) {
    *pOutLen = total;
    return CKR_OK;
  }
  if (ppOut == nullptr || (content == nullptr && contentLen != 0)) return CKR_ARGUMENTS_BAD;
  auto* out = static_cast<CK_BYTE*>(std::malloc(total));
  if (out == nullptr) return CKR_HOST_MEMORY;
  CK_BYTE* at = PutHeader(out, tag, contentLen);
  if (contentLen != 0) std::memcpy(at, content, contentLen);
  *ppOut = out;
  *pOutLen = total;
  return CKR_OK;
}

// One element inside [at, end): its tag must match; the cursor moves past it.
CK_RV Element(const CK_BYTE*& at, const CK_BYTE* end, CK_BYTE tag, const CK_BYTE** content,
              CK_ULONG* contentLen) {
  // The range test must come first, since at may already stand on end. A missing element and a
  // wrong tag give the same error.
  if (at >= end || *at != tag) return CKR_FUNCTION_FAILED;
  CK_ULONG elementLen = 0;
  // Only the bytes up to end are offered, so an element that claims more than its enclosing
  // sequence holds is refused.
  CK_RV rv = BerReadHeader(at, static_cast<CK_ULONG>(end - at), content, contentLen, &elementLen);
  if (rv != CKR_OK) return rv;
  // elementLen covers header and content, so the cursor lands on the next sibling. After a failure
  // it has not moved.
  at += elementLen;
  return CKR_OK;
}

// An INTEGER of an unsigned big-endian value as other software reads it:
// shortest form, a zero byte in front of a top bit, 00 for an empty value.
struct IntegerForm {
  // Points into the attribute's value and is no copy, so the attribute must outlive the form.
  const CK_BYTE* bytes;
  CK_ULONG len;
  bool signByte;
  // An empty value has len 0 and signByte set, which gives one content byte.
  CK_ULONG ContentLen() const { return len + (signByte ? 1 : 0); }
};

IntegerForm FormOf(const P11Attribute* a) {
  const auto* bytes = static_cast<const CK_BYTE*>(a->pValue);
  CK_ULONG len = a->ulValueLen;
  // The last byte is kept, so a value of zeros ends as a single 00. For 00 00 8F only 8F remains;
  // its top bit then asks for a sign byte, and the content becomes 00 8F.
  while (len > 1 && bytes[0] == 0) {
    ++bytes;
    --len;
  }
  if (len == 0) return {nullptr, 0, true};
  // Without the extra zero a set top bit would make the INTEGER negative.
  return {bytes, len, (bytes[0] & 0x80) != 0};
}

}  // namespace

extern "C" {

CK_RV BerEncodeSequence(CK_BBOOL query, CK_BYTE** ppOut, CK_ULONG* pOutLen,
                        const CK_BYTE* content, CK_ULONG contentLen) {
  return Encode(kTagSequence, query, ppOut, pOutLen, content, contentLen);
}

CK_RV BerEncodeInteger(CK_BBOOL query, CK_BYTE** ppOut, CK_ULONG* pOutLen,
                       const CK_BYTE* content, CK_ULONG contentLen) {
  // The bytes go in as given: shortest form and sign byte are the caller's business, which the RSA
  // encoder settles through FormOf.
  return Encode(kTagInteger, query, ppOut, pOutLen, content, contentLen);
}

// Reads one header without judging the tag, which is left to the caller. Each output pointer may
// be null, and nothing is written on failure.
CK_RV BerReadHeader(const CK_BYTE* element, CK_ULONG available, const CK_BYTE** pContent,
                    CK_ULONG* pContentLen, CK_ULONG* pElementLen) {
  if (element == nullptr || available < 2) return CKR_FUNCTION_FAILED;
  CK_BYTE first = element[1];
  CK_ULONG headerLen = 2;
  CK_ULONG contentLen = first;
  if (first & 0x80) {
    CK_ULONG lengthBytes = first & 0x7F;
    // A count of 0 is the indefinite form and is refused, as are more than three length bytes. A
    // form longer than needed passes, as BER allows: 81 05 reads as 5.
    if (lengthBytes < 1 || lengthBytes > 3 || available < 2 + lengthBytes) return CKR_FUNCTION_FAILED;
    contentLen = 0;
    for (CK_ULONG i = 0; i < lengthBytes; ++i) contentLen = (contentLen << 8) | element[2 + i];
    headerLen += lengthBytes;
  }
  // headerLen is at most available here, so the subtraction cannot wrap, whereas a sum with a
  // claimed length might. With 30 82 01 2C the header is 4 bytes and the content 300, so 304 bytes
  // must be there.
  if (contentLen > available - headerLen) return CKR_FUNCTION_FAILED;
  if (pContent != nullptr) *pContent = element + headerLen;
  if (pContentLen != nullptr) *pContentLen = contentLen;
  if (pElementLen != nullptr) *pElementLen = headerLen + contentLen;
  return CKR_OK;
}

CK_RV P11DerWrapPrivateKeyInfo(CK_BBOOL query, CK_BYTE** ppOut, CK_ULONG* pOutLen,
                               const CK_BYTE* algorithmId, CK_ULONG algorithmIdLen,
                               const CK_BYTE* key, CK_ULONG keyLen) {
  if (pOutLen == nullptr) return CKR_ARGUMENTS_BAD;
  // Each length is limited before they are added, which keeps HeaderSize right and the sum small.
  if (keyLen >= P11_DER_LENGTH_LIMIT || algorithmIdLen >= P11_DER_LENGTH_LIMIT) {
    return CKR_FUNCTION_FAILED;
  }
  // INTEGER 0, the AlgorithmIdentifier as given, OCTET STRING of the key;
  // nothing follows the OCTET STRING.
  CK_ULONG octetLen = HeaderSize(keyLen) + keyLen;
  // The 3 is the version INTEGER 02 01 00. With an algorithmIdLen of 15 and a 300-byte key,
  // octetLen is 304, contentLen 322 and the finished encoding 326 bytes.
  CK_ULONG contentLen = 3 + algorithmIdLen + octetLen;
  // The key may be null in a query. The limit on contentLen is then checked inside Encode.
  if (query) return BerEncodeSequence(CK_TRUE, nullptr, pOutLen, nullptr, contentLen);
  if (ppOut == nullptr || (algorithmId == nullptr && algorithmIdLen != 0) ||
      (key == nullptr && keyLen != 0)) {
    return CKR_ARGUMENTS_BAD;
  }
  // Two lengths that each pass the limit can still exceed it together.
  if (contentLen >= P11_DER_LENGTH_LIMIT) return CKR_FUNCTION_FAILED;
  auto* content = static_cast<CK_BYTE*>(std::malloc(contentLen));
  if (content == nullptr) return CKR_HOST_MEMORY;
  CK_BYTE* at = content;
  *at++ = kTagInteger;
  *at++ = 1;
  *at++ = 0;
  if (algorithmIdLen != 0) std::memcpy(at, algorithmId, algorithmIdLen);
  at += algorithmIdLen;
  at = PutHeader(at, kTagOctetString, keyLen);
  if (keyLen != 0) std::memcpy(at, key, keyLen);
  CK_RV rv = BerEncodeSequence(CK_FALSE, ppOut, pOutLen, content, contentLen);
  // This scratch copy holds the key in the clear, so it is wiped whether or not the encoding
  // succeeded.
  p11::WipeFree(content, contentLen);
  return rv;
}

CK_RV P11DerParsePrivateKeyInfo(const CK_BYTE* data, CK_ULONG len, const CK_BYTE** pAlgorithmId,
                                CK_ULONG* pAlgorithmIdLen, const CK_BYTE** pKey,
                                CK_ULONG* pKeyLen) {
  if (data == nullptr || len == 0 || data[0] != kTagSequence) return CKR_FUNCTION_FAILED;
  const CK_BYTE* outer = nullptr;
  CK_ULONG outerLen = 0;
  // Bytes after the outer sequence are not looked at, nor are elements behind the OCTET STRING,
  // where PKCS#8 allows optional attributes.
  CK_RV rv = BerReadHeader(data, len, &outer, &outerLen, nullptr);
  if (rv != CKR_OK) return rv;
  const CK_BYTE* at = outer;
  const CK_BYTE* end = outer + outerLen;
  const CK_BYTE* content = nullptr;
  CK_ULONG contentLen = 0;
  if ((rv = Element(at, end, kTagInteger, &content, &contentLen)) != CKR_OK) return rv;
  const CK_BYTE* algorithmId = nullptr;
  CK_ULONG algorithmIdLen = 0;
  // Yields the content without the SEQUENCE header, while P11DerWrapPrivateKeyInfo takes the
  // identifier with its header.
  if ((rv = Element(at, end, kTagSequence, &algorithmId, &algorithmIdLen)) != CKR_OK) return rv;
  const CK_BYTE* key = nullptr;
  CK_ULONG keyLen = 0;
  if ((rv = Element(at, end, kTagOctetString, &key, &keyLen)) != CKR_OK) return rv;
  // The results point into data and are valid only as long as it is. They are set once all three
  // elements were read.
  if (pAlgorithmId != nullptr) *pAlgorithmId = algorithmId;
  if (pAlgorithmIdLen != nullptr) *pAlgorithmIdLen = algorithmIdLen;
  if (pKey != nullptr) *pKey = key;
  if (pKeyLen != nullptr) *pKeyLen = keyLen;
  return CKR_OK;
}

CK_RV P11DerEncodeRsaPrivateKey(CK_BBOOL query, CK_BYTE** ppOut, CK_ULONG* pOutLen,
                                const P11Attribute* const parts[P11_RSA_PARTS]) {
  if (pOutLen == nullptr || parts == nullptr) return CKR_ARGUMENTS_BAD;
  IntegerForm forms[P11_RSA_PARTS];
  CK_ULONG bodyLen = 3;  // version 0
  for (u32 i = 0; i < P11_RSA_PARTS; ++i) {
    // A null value is accepted when its length is 0; FormOf then encodes it as 00.
    if (parts[i] == nullptr || (parts[i]->pValue == nullptr && parts[i]->ulValueLen != 0)) {
      return CKR_ARGUMENTS_BAD;
    }
    forms[i] = FormOf(parts[i]);
    if (forms[i].ContentLen() >= P11_DER_LENGTH_LIMIT) return CKR_FUNCTION_FAILED;
    bodyLen += HeaderSize(forms[i].ContentLen()) + forms[i].ContentLen();
    // Checked in every round, so the running sum cannot grow far enough to wrap.
    if (bodyLen >= P11_DER_LENGTH_LIMIT) return CKR_FUNCTION_FAILED;
  }
  CK_ULONG keyLen = HeaderSize(bodyLen) + bodyLen;
  if (query) {
    // The size of the inner sequence is already known from keyLen, so no key bytes are needed for
    // the query.
    return P11DerWrapPrivateKeyInfo(CK_TRUE, nullptr, pOutLen, kRsaAlgorithmId,
                                    sizeof kRsaAlgorithmId, nullptr, keyLen);
  }
  if (ppOut == nullptr) return CKR_ARGUMENTS_BAD;
  auto* body = static_cast<CK_BYTE*>(std::malloc(bodyLen));
  if (body == nullptr) return CKR_HOST_MEMORY;
  CK_BYTE* at = body;
  *at++ = kTagInteger;
  *at++ = 1;
  *at++ = 0;
  // Must write just what the sizing loop counted, since body has room for bodyLen bytes and no
  // more. Both loops therefore use the same forms.
  for (const IntegerForm& form : forms) {
    at = PutHeader(at, kTagInteger, form.ContentLen());
    if (form.signByte) *at++ = 0;
    if (form.len != 0) std::memcpy(at, form.bytes, form.len);
    at += form.len;
  }
  CK_BYTE* key = nullptr;
  CK_ULONG encodedKeyLen = 0;
  CK_RV rv = BerEncodeSequence(CK_FALSE, &key, &encodedKeyLen, body, bodyLen);
  // body and, further down, key each hold the private key in the clear, so each is wiped as soon
  // as the next layer has copied it.
  p11::WipeFree(body, bodyLen);
  if (rv != CKR_OK) return rv;
  rv = P11DerWrapPrivateKeyInfo(CK_FALSE, ppOut, pOutLen, kRsaAlgorithmId, sizeof kRsaAlgorithmId,
                                key, encodedKeyLen);
  p11::WipeFree(key, encodedKeyLen);
  return rv;
}

CK_RV P11DerDecodeRsaPrivateKey(const CK_BYTE* data, CK_ULONG len,
                                P11Attribute* parts[P11_RSA_PARTS]) {
  if (parts == nullptr) return CKR_ARGUMENTS_BAD;
  // Cleared first, so that after any later failure the caller finds only null entries.
  for (u32 i = 0; i < P11_RSA_PARTS; ++i) parts[i] = nullptr;
  const CK_BYTE* algorithmId = nullptr;
  CK_ULONG algorithmIdLen = 0;
  const CK_BYTE* key = nullptr;
  CK_ULONG keyLen = 0;
  CK_RV rv = P11DerParsePrivateKeyInfo(data, len, &algorithmId, &algorithmIdLen, &key, &keyLen);
  if (rv != CKR_OK) return rv;
  // The + 2 skips the SEQUENCE header that the parser has already removed. Only the OID is
  // compared, the parameters after it are not. keyLen is tested before key[0] is read.
  if (algorithmIdLen < kRsaOidTlvLen ||
      std::memcmp(algorithmId, kRsaAlgorithmId + 2, kRsaOidTlvLen) != 0 || keyLen == 0 ||
      key[0] != kTagSequence) {
    return CKR_FUNCTION_FAILED;
  }
  const CK_BYTE* body = nullptr;
  CK_ULONG bodyLen = 0;
  if ((rv = BerReadHeader(key, keyLen, &body, &bodyLen, nullptr)) != CKR_OK) return rv;
  // Version and the eight values, each an INTEGER inside the sequence.
  const CK_BYTE* at = body;
  const CK_BYTE* end = body + bodyLen;
  const CK_BYTE* values[1 + P11_RSA_PARTS];
  CK_ULONG valueLens[1 + P11_RSA_PARTS];
  // All nine INTEGERs must be present before the first attribute is created. Slot 0 takes the
  // version, which is why part i comes from values[i + 1] below.
  for (u32 i = 0; i < 1 + P11_RSA_PARTS; ++i) {
    if ((rv = Element(at, end, kTagInteger, &values[i], &valueLens[i])) != CKR_OK) return rv;
  }
  for (u32 i = 0; i < P11_RSA_PARTS; ++i) {
    parts[i] = P11AttrNew(p11::kRsaPartTypes[i], values[i + 1], valueLens[i + 1]);
    if (parts[i] == nullptr) {
      // Undoes the parts already made, so the caller gets either the full set or none.
      for (u32 j = 0; j < i; ++j) {
        P11AttrFree(parts[j]);
        parts[j] = nullptr;
      }
      return CKR_HOST_MEMORY;
    }
  }
  return CKR_OK;
}

// len must be the length that the encoder returned, since it tells how much is wiped.
void P11DerFree(CK_BYTE* buffer, CK_ULONG len) { p11::WipeFree(buffer, len); }

}  // extern "C"
