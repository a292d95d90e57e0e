// Dotted OID text to DER content octets, shared by the OID builders and the
// element writer.
#ifndef KV_DER_OID_INTERNAL_H
#define KV_DER_OID_INTERNAL_H

#include <cstddef>

#include "KvTypes.h"

namespace kvder {

// Content octets have a one-octet length field in this system's encoders.
constexpr u32 kOidContentMax = 127;

// Converts dotted text of at most maxChars characters (X.690 8.19: first two
// arcs in one subidentifier, then base 128). Refuses fewer than two arcs, an
// arc that is not decimal or does not fit 32 bits unsigned, a first pair that
// does not fit one octet, and content longer than kOidContentMax: 0xE0600003.
u32 OidTextToContent(const char* text, size_t maxChars, u8* content, u32* contentLen);

}  // namespace kvder

#endif
