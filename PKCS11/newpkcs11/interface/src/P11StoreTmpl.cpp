// Templates to attribute blobs and back: CK_ULONG values narrowed to four
// bytes on the way out and widened to eight on the way in.
#include <cstring>

#include "P11Blob.h"
#include "P11Store.h"
#include "P11Tmpl.h"

u32 P11BlobFromTemplate(const P11Template* tmpl, P11Bytes* blob) {
  if (tmpl == nullptr || tmpl->head == nullptr) return P11_CKR_HOST_MEMORY;
  P11Bytes out;
  for (const P11List* at = tmpl->head; at != nullptr; at = at->next) {
    const auto* attribute = static_cast<const P11Attribute*>(at->data);
    const u32 rv = P11BlobAppend(&out, attribute->type, attribute->pValue, attribute->ulValueLen);
    if (rv != 0) return rv;
  }
  *blob = std::move(out);
  return 0;
}

u32 P11TemplateFromBlob(const u8* blob, u32 length, P11Template** out) {
  std::vector<P11BlobRecord> records;
  u32 rv = P11BlobParse(blob, length, &records);
  if (rv != 0) return rv;
  P11Template* tmpl = P11TmplNew();
  if (tmpl == nullptr) return P11_CKR_HOST_MEMORY;
  // The newest attribute is the template's head: records go in from the last.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    P11Attribute* attribute = nullptr;
    if (P11BlobIsUlongType(it->type)) {
      u32 narrow = 0;
      std::memcpy(&narrow, it->value, 4);
      const CK_ULONG wide = narrow;
      attribute = P11AttrNew(it->type, &wide, sizeof wide);
    } else {
      attribute = P11AttrNew(it->type, it->value, it->length);
    }
    if (attribute == nullptr || P11TmplUpdate(tmpl, attribute) != CKR_OK) {
      P11AttrFree(attribute);
      P11TmplFree(tmpl);
      return P11_CKR_HOST_MEMORY;
    }
  }
  *out = tmpl;
  return 0;
}
