// The function list and the exports that answer a fixed value.
#include "P11Frame.h"

// Version 2.20 and the 68 entries in the standard's order, in place from the
// load on: C_GetFunctionList only hands it out, so that callers on several
// threads never write it.
#define KV_P11_ENTRY(name, args) name,
CK_FUNCTION_LIST P11FunctionList = {{2, 20}, KV_P11_FUNCTIONS(KV_P11_ENTRY)};
#undef KV_P11_ENTRY

namespace {

CK_RV NotSupported(const char* logName) {
  return P11Run(logName, [](P11FrameScope&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

}  // namespace

extern "C" {

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  return P11Run("C_GetFunctionList", [&](P11FrameScope&) -> CK_RV {
    if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &P11FunctionList;
    return CKR_OK;
  });
}

// Raw answers: they leave without the exit translation.
CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                          CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }
CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                            CK_ULONG_PTR) {
  return NotSupported("C_DigestEncryptUpdate");
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                            CK_ULONG_PTR) {
  return NotSupported("C_DecryptDigestUpdate");
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return NotSupported("C_SignEncryptUpdate");
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                            CK_ULONG_PTR) {
  return NotSupported("C_DecryptVerifyUpdate");
}

// The seed is not used.
CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
  return P11Run("C_SeedRandom", [&](P11FrameScope&) -> CK_RV {
    if (hSession == 0) return CKR_SESSION_HANDLE_INVALID;
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return CKR_OK;
  });
}

}  // extern "C"
