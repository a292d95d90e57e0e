// ContentInfo readers shared by the PKCS#7 decoders and the PFX reader.
#ifndef KV_PKCS7_INNER_H
#define KV_PKCS7_INNER_H

#include "KvBer.h"
#include "KvPbe.h"

namespace kvp7 {

// ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT ANY }:
// the OID and the [0] element, or 0xE0600007.
u32 ContentInfoParts(const BlkBerTreeTag* info, const BlkBerTreeTag** oid,
                     const BlkBerTreeTag** content);

// Content of a ContentInfo of type data (RFC 2315 section 8).
u32 DecodeData(const BlkBerTreeTag* contentInfo, kvpbe::Bytes& out);

// Plaintext of a ContentInfo of type encryptedData (RFC 2315 section 13).
u32 DecodeEncryptedData(const BlkBerTreeTag* contentInfo, const kvpbe::Password& pass,
                        kvpbe::SecretBytes& plain);

}  // namespace kvp7

#endif
