// Helpers of the template suites: attributes from values, a template that
// frees itself, and the types in list order.
#ifndef P11_TMPL_TEST_UTIL_H
#define P11_TMPL_TEST_UTIL_H

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "P11Services.h"
#include "P11Tmpl.h"

namespace p11test {

// std::unique_ptr calls this only for a non-null pointer, so a null from P11TmplNew is not passed
// to P11TmplFree.
struct TmplDeleter {
  void operator()(P11Template* t) const { P11TmplFree(t); }
};
using Tmpl = std::unique_ptr<P11Template, TmplDeleter>;

inline Tmpl NewTmpl() { return Tmpl(P11TmplNew()); }

inline CK_ULONG VendorWord(u32 word) { return P11VendorNumbers[P11_VENDOR_INDEX(word)]; }

// Values kept alive for the CK_ATTRIBUTE arrays that point at them.
struct Array {
  std::vector<CK_ATTRIBUTE> attrs;
  // Each value has its own heap vector, so the pValue pointers in attrs stay valid when this list
  // grows and moves its elements.
  std::vector<std::unique_ptr<std::vector<CK_BYTE>>> values;

  Array& Bytes(CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE> bytes) {
    values.push_back(std::make_unique<std::vector<CK_BYTE>>(std::move(bytes)));
    auto& v = *values.back();
    // An empty value becomes a null pointer with length 0.
    attrs.push_back({type, v.empty() ? nullptr : v.data(), static_cast<CK_ULONG>(v.size())});
    return *this;
  }
  // Stores the number in host byte order at the full width of CK_ULONG, the size UlongOf requires
  // when reading it back.
  Array& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    std::vector<CK_BYTE> b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return Bytes(type, b);
  }
  Array& Bool(CK_ATTRIBUTE_TYPE type, bool value) {
    return Bytes(type, {static_cast<CK_BYTE>(value ? 1 : 0)});
  }
  Array& Text(CK_ATTRIBUTE_TYPE type, const std::string& s) {
    return Bytes(type, std::vector<CK_BYTE>(s.begin(), s.end()));
  }
  CK_ATTRIBUTE* data() { return attrs.data(); }
  CK_ULONG count() const { return static_cast<CK_ULONG>(attrs.size()); }
};

// A failed add is only recorded by the expectation; the template is still returned.
inline Tmpl TmplOf(Array& a) {
  Tmpl t = NewTmpl();
  EXPECT_EQ(P11TmplAddArray(t.get(), a.data(), a.count()), CKR_OK);
  return t;
}

inline std::vector<CK_ATTRIBUTE_TYPE> Types(const P11Template* t) {
  std::vector<CK_ATTRIBUTE_TYPE> out;
  for (const P11List* at = t->head; at != nullptr; at = at->next) {
    out.push_back(static_cast<const P11Attribute*>(at->data)->type);
  }
  return out;
}

// Returns an empty vector both for a missing attribute and for one of length 0, so use Types to
// tell them apart.
inline std::vector<CK_BYTE> ValueOf(const P11Template* t, CK_ATTRIBUTE_TYPE type) {
  P11Attribute* a = nullptr;
  if (!P11TmplFind(t, type, &a)) return {};
  const auto* p = static_cast<const CK_BYTE*>(a->pValue);
  return std::vector<CK_BYTE>(p, p + a->ulValueLen);
}

inline CK_ULONG UlongOf(const P11Template* t, CK_ATTRIBUTE_TYPE type) {
  std::vector<CK_BYTE> v = ValueOf(t, type);
  // Stays all ones when the attribute is missing or its length differs, as with the single byte
  // that Bool stores.
  CK_ULONG out = ~0UL;
  if (v.size() == sizeof out) std::memcpy(&out, v.data(), sizeof out);
  return out;
}

}  // namespace p11test

#endif
