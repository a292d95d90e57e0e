// PKCS#7 (RFC 2315) content types, data and encrypted data.
#include "KvPkcs7.h"

#include <cstring>
#include <string>

#include "KvDer.h"
#include "KvDerBuild.h"
#include "KvPkcs7Inner.h"

namespace {

using kvbuild::Node;
using kvpbe::Bytes;

// P7GetDataType returns a row's position plus 1 as the type number, so the order is part of the
// interface. Row 0 (data) is also read directly by KvP7EncodeData and DecodeEncryptedData.
const char* const kContentTypes[] = {
    "1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2", "1.2.840.113549.1.7.3",
    "1.2.840.113549.1.7.4", "1.2.840.113549.1.7.5", "1.2.840.113549.1.7.6",
};

using kvp7::ContentInfoParts;

// The [0] element of a ContentInfo of the given type; the type is looked at
// before the content: any other content type is 0xE0600003.
u32 TypedContent(const BlkBerTreeTag* info, u32 expected, const BlkBerTreeTag** content) {
  // On success *content points into the caller's tree, so the tree must outlive it.
  const BlkBerTreeTag* oid = nullptr;
  u32 rv = ContentInfoParts(info, &oid, content);
  if (rv != KV_OK) return rv;
  u32 type = 0;
  rv = P7GetDataType(oid, &type);
  if (rv != KV_OK) return rv;
  return type == expected ? KV_OK : KV_ERR_FAILED;
}

}  // namespace

namespace kvp7 {

u32 ContentInfoParts(const BlkBerTreeTag* info, const BlkBerTreeTag** oid,
                     const BlkBerTreeTag** content) {
  // The outputs are set only once the whole shape has passed, so callers get both nodes or
  // neither.
  if (!info || info->tag != 0x30 || !info->children || info->children->tag != 0x06)
    return KV_ERR_BAD_ARGUMENT;
  const BlkBerTreeTag* wrapper = info->children->next;
  // The [0] element is required, so a ContentInfo holding just an OID is refused. The element may
  // still be empty, which is why the decoders test wrapper->children themselves.
  if (!wrapper || wrapper->tag != 0xA0) return KV_ERR_BAD_ARGUMENT;
  *oid = info->children;
  *content = wrapper;
  return KV_OK;
}

u32 DecodeData(const BlkBerTreeTag* contentInfo, Bytes& out) {
  const BlkBerTreeTag* wrapper = nullptr;
  const u32 rv = TypedContent(contentInfo, KV_P7_DATA, &wrapper);
  if (rv != KV_OK) return rv;
  const BlkBerTreeTag* octets = wrapper->children;
  // Only the primitive tag 0x04 passes; a constructed OCTET STRING (0x24) is refused here.
  if (!octets || octets->tag != 0x04) return KV_ERR_BAD_ARGUMENT;
  out.clear();
  return kvpbe::ContentOctets(octets, out) ? KV_OK : KV_ERR_FAILED;
}

u32 DecodeEncryptedData(const BlkBerTreeTag* contentInfo, const kvpbe::Password& pass,
                        kvpbe::SecretBytes& plain) {
  const BlkBerTreeTag* wrapper = nullptr;
  const u32 rv = TypedContent(contentInfo, KV_P7_ENCRYPTED_DATA, &wrapper);
  if (rv != KV_OK) return rv;
  // EncryptedData ::= SEQUENCE { version, EncryptedContentInfo ::= SEQUENCE {
  //   contentType, contentEncryptionAlgorithm, encryptedContent [0] IMPLICIT } }
  const BlkBerTreeTag* encrypted = wrapper->children;
  if (!encrypted || encrypted->tag != 0x30) return KV_ERR_BAD_ARGUMENT;
  const BlkBerTreeTag* version = encrypted->children;
  const BlkBerTreeTag* info = version ? version->next : nullptr;
  // From here on a wrong shape gives KV_ERR_FAILED, while a bad outer wrapper gives
  // KV_ERR_BAD_ARGUMENT. The version element must be present, but its value is not looked at.
  if (!info || info->tag != 0x30 || !info->children) return KV_ERR_FAILED;
  // The encrypted content must itself be declared as data; other inner types are refused before
  // the password is used.
  if (kvpbe::OidText(info->children) != kContentTypes[0]) return KV_ERR_FAILED;
  const BlkBerTreeTag* algId = info->children->next;
  if (!algId) return KV_ERR_FAILED;
  // Only algId is handed over; the encryptedContent element is its next sibling in the tree.
  return kvpbe::DecryptAfter(algId, pass, plain);
}

}  // namespace kvp7

extern "C" {

u32 P7GetDataType(const BlkBerTreeTag* oid, u32* type) {
  if (!oid || !oid->value || oid->length == 0 || !type) return KV_ERR_BAD_ARGUMENT;
  char text[64];
  const u32 rv = KvDerOid2Str(oid, text, sizeof text);
  if (rv != KV_OK) return rv;
  // An OID ending in 7.6 matches at i = 5 and gives type 6. With no match *type keeps its old
  // value.
  for (u32 i = 0; i < sizeof kContentTypes / sizeof kContentTypes[0]; ++i) {
    if (std::strcmp(text, kContentTypes[i]) != 0) continue;
    *type = i + 1;
    return KV_OK;
  }
  return KV_ERR_FAILED;
}

u32 KvP7GetDataType(const u8* data, u32 len, u32* type) {
  if (!data || len == 0 || !type) return KV_ERR_BAD_ARGUMENT;
  Node tree;
  u32 rv = kvbuild::Parse(data, len, tree);
  if (rv != KV_OK) return rv;
  const BlkBerTreeTag *oid = nullptr, *content = nullptr;
  // The [0] element has to exist for the type to be reported, but what it holds is not examined.
  rv = ContentInfoParts(tree.Get(), &oid, &content);
  if (rv != KV_OK) return rv;
  return P7GetDataType(oid, type);
}

u32 KvP7EncodeData(const u8* data, u32 len, u8** out, u32* outLen) {
  if (!data || len == 0 || !out || !outLen) return KV_ERR_BAD_ARGUMENT;
  // The tree is built from the inside out. In DER, 3 content bytes make a 5-byte OCTET STRING and
  // a 7-byte [0]; with the 11-byte OID that is 18 bytes, so the SEQUENCE takes 20.
  Node oid, octets, wrapper, info;
  u32 rv = kvbuild::Oid(kContentTypes[0], oid);
  if (rv == KV_OK) rv = kvbuild::Leaf(0x04, data, len, octets);
  if (rv == KV_OK) rv = kvbuild::Make(0xA0, {&octets}, wrapper);
  if (rv == KV_OK) rv = kvbuild::Make(0x30, {&oid, &wrapper}, info);
  Bytes flat;
  if (rv == KV_OK) rv = kvbuild::Flatten(info.Get(), flat);
  // The outputs are handed over only in this last step, so an earlier failure leaves *out and
  // *outLen as they were.
  if (rv == KV_OK) rv = kvbuild::ToAllocated(flat, out, outLen);
  return rv;
}

u32 KvP7DecodeData(const u8* data, u32 len, u8** out, u32* outLen) {
  if (!data || len == 0 || !out || !outLen) return KV_ERR_BAD_ARGUMENT;
  *out = nullptr;
  Node tree;
  u32 rv = kvbuild::Parse(data, len, tree);
  if (rv != KV_OK) return rv;
  Bytes content;
  rv = kvp7::DecodeData(tree.Get(), content);
  if (rv != KV_OK) return rv;
  // Empty content is a success with a null *out and length 0, so callers must go by the return
  // code, not the pointer.
  if (content.empty()) {
    *outLen = 0;
    return KV_OK;
  }
  return kvbuild::ToAllocated(content, out, outLen);
}

u32 KvP7Decode(const u8* data, u32 len, u8** out, u32* outLen) {
  // Same contract as KvP7DecodeData: a ContentInfo of another type is refused, not decoded.
  return KvP7DecodeData(data, len, out, outLen);
}

u32 KvP7DecodeEncryptedData(const u8* data, u32 len, const char* pass, u8** out, u32* outLen) {
  // An empty password is refused like a null one, before the message is parsed.
  if (!data || len == 0 || !pass || !*pass || !out || !outLen) return KV_ERR_BAD_ARGUMENT;
  *out = nullptr;
  Node tree;
  u32 rv = kvbuild::Parse(data, len, tree);
  if (rv != KV_OK) return rv;
  kvpbe::SecretBytes plain;
  rv = kvp7::DecodeEncryptedData(tree.Get(), kvpbe::FromText(pass), plain);
  if (rv != KV_OK) return rv;
  // As in KvP7DecodeData, an empty plaintext succeeds with a null *out.
  if (plain.data.empty()) {
    *outLen = 0;
    return KV_OK;
  }
  return kvbuild::ToAllocated(plain.data, out, outLen);
}

}  // extern "C"
