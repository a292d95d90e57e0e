// Fuzz target: the PKCS#11 interface's readers of outside bytes — the DER
// header reader, the PrivateKeyInfo parser and the RSA key decoder (unwrapped
// key data), and the template's flat image — and what runs on their results:
// the class rules, the attributes a key read back from the token implies
// (CKA_MODULUS_BITS counted from a modulus among them), the key values and
// the array entry of a template.
// Input: class (byte 0 mod 6), subtype (byte 1: below 0x20 as it is, else an
// SM2 or vendor number), mode (1 << byte 2 mod 6), byte 3 (top bit: take the
// key value from the end; low six bits: records of the flat image), then
// the bytes read as DER, as unwrapped key data and as a flat image.
#include <cstdint>
#include <cstring>
#include <vector>

#include "KvFuzzInput.h"
#include "P11Der.h"
#include "P11Tmpl.h"

namespace {

void Der(const CK_BYTE* data, CK_ULONG size) {
  const CK_BYTE* content = nullptr;
  CK_ULONG contentLen = 0, elementLen = 0;
  BerReadHeader(data, size, &content, &contentLen, &elementLen);
  const CK_BYTE* alg = nullptr;
  const CK_BYTE* key = nullptr;
  CK_ULONG algLen = 0, keyLen = 0;
  P11DerParsePrivateKeyInfo(data, size, &alg, &algLen, &key, &keyLen);
  P11Attribute* parts[P11_RSA_PARTS];
  if (P11DerDecodeRsaPrivateKey(data, size, parts) != CKR_OK) return;
  // What was read writes back and reads again.
  CK_BYTE* der = nullptr;
  CK_ULONG derLen = 0;
  if (P11DerEncodeRsaPrivateKey(CK_FALSE, &der, &derLen, parts) == CKR_OK) {
    P11Attribute* again[P11_RSA_PARTS];
    if (P11DerDecodeRsaPrivateKey(der, derLen, again) != CKR_OK) __builtin_trap();
    for (P11Attribute* p : again) P11AttrFree(p);
    P11DerFree(der, derLen);
  }
  for (P11Attribute* p : parts) P11AttrFree(p);
}

// The attributes a token key implies: a bit count made from a modulus never
// exceeds the modulus's bytes.
void Implied(P11Template* tmpl) {
  const bool hadBits = P11TmplFind(tmpl, CKA_MODULUS_BITS, nullptr);
  if (P11TmplAddImplied(tmpl) != CKR_OK || hadBits) return;
  P11Attribute* bits = nullptr;
  P11Attribute* modulus = nullptr;
  if (!P11TmplFind(tmpl, CKA_MODULUS_BITS, &bits)) return;
  CK_ULONG count = 0;
  if (bits->ulValueLen != sizeof count || !P11TmplFind(tmpl, CKA_MODULUS, &modulus))
    __builtin_trap();
  std::memcpy(&count, bits->pValue, sizeof count);
  if (count == 0 || count > modulus->ulValueLen * 8) __builtin_trap();
}

void Rules(P11Template* tmpl, CK_ULONG cls, CK_ULONG sub, P11TmplMode mode) {
  // The nodes as a caller's array entering a fresh template.
  std::vector<CK_ATTRIBUTE> array;
  for (const P11List* at = tmpl->head; at != nullptr; at = at->next) {
    array.push_back(*static_cast<const CK_ATTRIBUTE*>(at->data));
  }
  P11Template* entered = P11TmplNew();
  if (entered != nullptr) {
    P11TmplAddArray(entered, array.data(), array.size());
    P11TmplMatch(array.data(), array.size(), entered);
    P11TmplFree(entered);
  }
  CK_ULONG c = 0, s = 0;
  P11AttrArrayClass(array.data(), array.size(), &c, &s);
  P11AttrArrayFindClass(array.data(), array.size(), &c, &s);
  P11TmplGetClass(tmpl, &c, &s);
  P11TmplCheckRequired(tmpl, cls, sub, mode);
  for (const CK_ATTRIBUTE& a : array) P11TmplAttrReadable(tmpl, a.type);
  CK_BYTE* value = nullptr;
  CK_ULONG valueLen = 0;
  if (P11KeyValueExport(tmpl, &value, &valueLen) == CKR_OK) P11DerFree(value, valueLen);
  P11Template* copy = P11TmplNew();
  if (copy != nullptr) {
    P11TmplCopy(copy, tmpl);
    P11TmplValidate(copy, cls, sub, mode);
    P11TmplDropUnchanged(tmpl, copy);
    P11TmplFree(copy);
  }
  Implied(tmpl);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size) || size < 4) return 0;
  // Four bytes choose the class, subtype, mode and how the rest is read.
  const CK_ULONG cls = data[0] % 6;
  const CK_ULONG sub = data[1] < 0x20 ? data[1] : 0x10001 + (data[1] & 1);
  const P11TmplMode mode = 1UL << (data[2] % 6);
  const bool fromEnd = (data[3] & 0x80) != 0;
  kvfuzz::Input input(data + 4, size - 4);
  const CK_BYTE* rest = input.data();
  const CK_ULONG restLen = input.size();

  Der(rest, restLen);

  P11Template* imported = P11TmplNew();
  if (imported != nullptr) {
    P11KeyValueImport(imported, cls, sub, rest, restLen, fromEnd);
    P11TmplFree(imported);
  }

  P11Template* tmpl = nullptr;
  if (P11TmplUnflatten(rest, restLen, data[3] & 0x3F, &tmpl) == CKR_OK) {
    CK_ULONG len = 0;
    P11TmplFlatten(tmpl, nullptr, &len);
    std::vector<CK_BYTE> image(len);
    if (P11TmplFlatten(tmpl, image.data(), &len) != CKR_OK) __builtin_trap();
    Rules(tmpl, cls, sub, mode);
    P11TmplFree(tmpl);
  }
  return 0;
}
