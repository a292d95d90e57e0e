// Test-only stand-ins of the functions named in pending_p11_mech_functions.txt.
#include <cstdlib>
#include <cstring>
#include <map>

#include "P11MechTestKeys.h"

struct P11Object {
  P11Template tmpl;
};

namespace {

std::map<CK_OBJECT_HANDLE, P11Object*>& Keys() {
  static std::map<CK_OBJECT_HANDLE, P11Object*> keys;
  return keys;
}
int gLiveCopies = 0;

P11Object* NewObject(const std::vector<p11test::Attr>& attrs) {
  auto* obj = new P11Object{};
  for (const p11test::Attr& a : attrs) {
    auto* node = static_cast<P11Attribute*>(std::calloc(1, sizeof(P11Attribute) + a.value.size()));
    node->type = a.type;
    node->ulValueLen = a.value.size();
    if (!a.value.empty()) {
      node->pValue = node + 1;
      std::memcpy(node->pValue, a.value.data(), a.value.size());
    }
    obj->tmpl.head = P11ListInsert(obj->tmpl.head, node, nullptr);
  }
  return obj;
}

std::vector<p11test::Attr> AttrsOf(const P11Object* obj) {
  std::vector<p11test::Attr> out;
  for (P11List* at = obj->tmpl.head; at != nullptr; at = at->next) {
    auto* node = static_cast<P11Attribute*>(at->data);
    out.insert(out.begin(), {node->type, std::string(static_cast<const char*>(node->pValue),
                                                      node->pValue ? node->ulValueLen : 0)});
  }
  return out;
}

void DeleteObject(P11Object* obj) {
  P11ListFree(obj->tmpl.head, [](void* node) { std::free(node); });
  delete obj;
}

CK_RV StandInInit(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, const CK_MECHANISM*, u8, u32) {
  ++p11test::StandInInitCalls();
  return CKR_OK;
}

}  // namespace

namespace p11test {

Attr Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
  return {type, std::string(reinterpret_cast<const char*>(&v), sizeof v)};
}
Attr Bool(CK_ATTRIBUTE_TYPE type, bool v) { return {type, std::string(1, v ? '\1' : '\0')}; }
Attr Bytes(CK_ATTRIBUTE_TYPE type, const std::string& v) { return {type, v}; }

void AddKey(CK_OBJECT_HANDLE h, const std::vector<Attr>& attrs) {
  auto& keys = Keys();
  if (keys.count(h)) DeleteObject(keys[h]);
  keys[h] = NewObject(attrs);
}

void ClearKeys() {
  for (auto& [h, obj] : Keys()) DeleteObject(obj);
  Keys().clear();
}

int LiveCopies() { return gLiveCopies; }

int& StandInInitCalls() {
  static int calls = 0;
  return calls;
}

}  // namespace p11test

CK_RV P11ObjResolve(CK_SLOT_ID, BlkP11SessionTag*, CK_OBJECT_HANDLE h, P11Object** ppObject) {
  auto it = Keys().find(h);
  if (it == Keys().end()) return CKR_OBJECT_HANDLE_INVALID;
  if (((h >> 28) & 0xF) == 8) {
    *ppObject = it->second;
  } else {
    *ppObject = NewObject(AttrsOf(it->second));
    ++gLiveCopies;
  }
  return CKR_OK;
}

void P11ObjFree(P11Object* pObject) {
  if (pObject == nullptr) return;
  --gLiveCopies;
  DeleteObject(pObject);
}

const P11Template* P11ObjTmpl(const P11Object* pObject) { return &pObject->tmpl; }

int P11FindSymmCipherOps(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_DES_ECB: case CKM_DES_CBC: case CKM_DES_CBC_PAD: case CKM_DES3_ECB:
    case CKM_DES3_CBC: case CKM_DES3_CBC_PAD: case CKM_AES_ECB: case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
      return 1;
    default:
      return 0;
  }
}
CK_RV P11SymmInit(CK_SLOT_ID s, BlkP11SessionTag* p, void* c, P11Object* k, const CK_MECHANISM* m,
                  u8 r, u32 kind) {
  return StandInInit(s, p, c, k, m, r, kind);
}
CK_RV P11RsaInit(CK_SLOT_ID s, BlkP11SessionTag* p, void* c, P11Object* k, const CK_MECHANISM* m,
                 u8 r, u32 kind) {
  return StandInInit(s, p, c, k, m, r, kind);
}
CK_RV P11Sm2Init(CK_SLOT_ID s, BlkP11SessionTag* p, void* c, P11Object* k, const CK_MECHANISM* m,
                 u8 r, u32 kind) {
  return StandInInit(s, p, c, k, m, r, kind);
}
namespace {
P11MechOps InitOnly(u64 mask, P11MechInitFn init) {
  P11MechOps ops{};
  ops.mask = mask;
  ops.init = init;
  return ops;
}
}  // namespace
const P11MechOps P11SymmMechOps = InitOnly(0x0F, P11SymmInit);
const P11MechOps P11RsaMechOps = InitOnly(0x3F3, P11RsaInit);
const P11MechOps P11Sm2MechOps = InitOnly(0x3F3, P11Sm2Init);

// Key management: every body answers CKR_FUNCTION_NOT_SUPPORTED until it lands.
CK_RV P11GenerateKey(BlkP11SessionTag*, CK_SLOT_ID, CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG,
                     CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV P11GenerateKeyPair(BlkP11SessionTag*, CK_SLOT_ID, CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG,
                         CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV P11WrapKey(BlkP11SessionTag*, CK_SLOT_ID, CK_MECHANISM*, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                 CK_BYTE*, CK_ULONG*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV P11UnwrapKey(BlkP11SessionTag*, CK_SLOT_ID, CK_MECHANISM*, CK_OBJECT_HANDLE, CK_ATTRIBUTE*,
                   CK_ULONG, CK_BYTE*, CK_ULONG, CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV P11DeriveKey(BlkP11SessionTag*, CK_SLOT_ID, CK_MECHANISM*, CK_OBJECT_HANDLE, CK_ATTRIBUTE*,
                   CK_ULONG, CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
