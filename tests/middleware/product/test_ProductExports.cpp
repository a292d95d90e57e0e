// The installed token library as outside programs meet it: exactly its
// export table (written here, not read back from the export list), every
// name resolved, no run path, and the manager tool's binding path generated
// from the same setting as the install rule.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "KvLibraryPath.h"
#include "KvTestSupport.h"

namespace {

// The 68 functions of PKCS#11 2.20 and C_SetTokenInfo.
const char* const kP11[] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList",
    "C_GetSlotInfo", "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken",
    "C_InitPIN", "C_SetPIN", "C_OpenSession", "C_CloseSession", "C_CloseAllSessions",
    "C_GetSessionInfo", "C_GetOperationState", "C_SetOperationState", "C_Login", "C_Logout",
    "C_CreateObject", "C_CopyObject", "C_DestroyObject", "C_GetObjectSize", "C_GetAttributeValue",
    "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal",
    "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
    "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest", "C_DigestUpdate",
    "C_DigestKey", "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal",
    "C_SignRecoverInit", "C_SignRecover", "C_VerifyInit", "C_Verify", "C_VerifyUpdate",
    "C_VerifyFinal", "C_VerifyRecoverInit", "C_VerifyRecover", "C_DigestEncryptUpdate",
    "C_DecryptDigestUpdate", "C_SignEncryptUpdate", "C_DecryptVerifyUpdate", "C_GenerateKey",
    "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey", "C_DeriveKey", "C_SeedRandom",
    "C_GenerateRandom", "C_GetFunctionStatus", "C_CancelFunction", "C_WaitForSlotEvent",
    "C_SetTokenInfo"};
// The SKF functions of GM/T 0016 with the vendor additions.
const char* const kSkf[] = {
    "SKF_CancelWaitForDevEvent", "SKF_ChangeDevAuthKey", "SKF_ChangePIN", "SKF_ClearSecureState",
    "SKF_CloseApplication", "SKF_CloseContainer", "SKF_CloseHandle", "SKF_ConnectDev",
    "SKF_CreateApplication", "SKF_CreateContainer", "SKF_CreateFile", "SKF_Decrypt",
    "SKF_DecryptFinal", "SKF_DecryptInit", "SKF_DecryptUpdate", "SKF_DeleteApplication",
    "SKF_DeleteContainer", "SKF_DeleteFile", "SKF_DevAuth", "SKF_Digest", "SKF_DigestFinal",
    "SKF_DigestInit", "SKF_DigestUpdate", "SKF_DisConnectDev", "SKF_ECCDecrypt",
    "SKF_ECCExportSessionKey", "SKF_ECCSignData", "SKF_ECCSignHash", "SKF_ECCVerify",
    "SKF_Encrypt", "SKF_EncryptFinal", "SKF_EncryptInit", "SKF_EncryptUpdate",
    "SKF_EnumApplication", "SKF_EnumContainer", "SKF_EnumDev", "SKF_EnumFiles",
    "SKF_Ex_ChangeDevAuthKey", "SKF_Ex_ECCExportSessionKeyByHandle", "SKF_Ex_GenECCKeyPair",
    "SKF_Ex_GenRSAKeyPair", "SKF_Ex_GenerateKey", "SKF_Ex_GetSessionKey", "SKF_Ex_PrvKeyDecrypt",
    "SKF_Ex_RSAExportSessionKeyByHandle", "SKF_Ex_RSAPrvKeyDecrypt", "SKF_ExportCertificate",
    "SKF_ExportPublicKey", "SKF_ExtECCDecrypt", "SKF_ExtECCEncrypt", "SKF_ExtECCSign",
    "SKF_ExtECCVerify", "SKF_ExtRSAPriKeyOperation", "SKF_ExtRSAPubKeyOperation",
    "SKF_GenECCKeyPair", "SKF_GenExtRSAKey", "SKF_GenRSAKeyPair", "SKF_GenRandom",
    "SKF_GenerateAgreementDataAndKeyWithECC", "SKF_GenerateAgreementDataWithECC",
    "SKF_GenerateKeyWithECC", "SKF_GetContainerType", "SKF_GetDevInfo", "SKF_GetDevInfoP0",
    "SKF_GetDevState", "SKF_GetFileInfo", "SKF_GetPINInfo", "SKF_ImportCertificate",
    "SKF_ImportECCKeyPair", "SKF_ImportRSAKeyPair", "SKF_ImportSessionKey", "SKF_LockDev",
    "SKF_Mac", "SKF_MacFinal", "SKF_MacInit", "SKF_MacUpdate", "SKF_OpenApplication",
    "SKF_OpenContainer", "SKF_RSADecrypt", "SKF_RSAExportSessionKey", "SKF_RSASignData",
    "SKF_RSASignHash", "SKF_RSAVerify", "SKF_ReadFile", "SKF_SetLabel", "SKF_SetSymmKey",
    "SKF_SignData", "SKF_Transmit", "SKF_UnblockPIN", "SKF_UnlockDev", "SKF_VerifyPIN",
    "SKF_WaitForDevEvent", "SKF_WriteFile",};

std::set<std::string> Table() {
  std::set<std::string> names(std::begin(kP11), std::end(kP11));
  names.insert(std::begin(kSkf), std::end(kSkf));
  names.insert("SlotGetFunctionList");
  return names;
}

std::string RunTool(const std::vector<std::string>& argv) {
  int status = -1;
  const std::string out = kvtest::RunCapture(argv, &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

TEST(ProductExports, TableHoldsTheInterfacesNames) {
  EXPECT_EQ(std::size(kP11), 69u);
  EXPECT_EQ(std::size(kSkf), 93u);
  EXPECT_EQ(Table().size(), 163u);
}

TEST(ProductExports, InstalledLibraryExportsExactlyTheTable) {
  const std::string out = RunTool({KV_NM, "-D", "--defined-only", KV_STAGED_LIBRARY});
  std::set<std::string> exported;
  std::istringstream lines(out);
  const std::regex row(R"([0-9a-fA-F]+ ([A-Za-z]) ([^ @]+).*)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    EXPECT_EQ(m[1], "T") << line;
    exported.insert(m[2]);
  }
  EXPECT_EQ(exported, Table());
}

TEST(ProductExports, EveryNameIsResolvedAndNothingPointsIntoTheBuild) {
  const std::string ldd = RunTool({"/usr/bin/ldd", "-r", KV_STAGED_LIBRARY});
  std::istringstream lines(ldd);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("undefined symbol"), std::string::npos) << line;
    EXPECT_EQ(line.find("not found"), std::string::npos) << line;
  }
  const std::string dynamic = RunTool({KV_READELF, "-d", KV_STAGED_LIBRARY});
  EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("RPATH"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find(KV_BUILD_DIR), std::string::npos) << dynamic;
}

// The library names no folder of the machine that built it: its traces name
// their source files by a relative path (relative to the source folder, or
// to the build folder when a compiler launcher such as ccache hands the
// compiler relative paths), and no string holds the source or build folder.
// GCC's sanitizers record each source file by the path the compiler was
// given, so a sanitizer build checks the first only (scripts/release.sh
// checks the installed Release build).
TEST(ProductExports, NoStringNamesTheSourceOrBuildFolder) {
  const std::string strings = RunTool({"/usr/bin/strings", "-a", KV_STAGED_LIBRARY});
  ASSERT_FALSE(strings.empty());
  const std::string traced = "PKCS11/newpkcs11/interface/src/P11CryptoExports.cpp";
  bool relative = false;
  {
    std::istringstream lines(strings);
    for (std::string line; std::getline(lines, line) && !relative;)
      relative = line.size() >= traced.size() && line[0] != '/' &&
                 line.compare(line.size() - traced.size(), traced.size(), traced) == 0 &&
                 (line.size() == traced.size() || line[line.size() - traced.size() - 1] == '/');
  }
  EXPECT_TRUE(relative) << traced << " is traced by no relative path";
#ifdef KV_SANITIZED_BUILD
  GTEST_SKIP() << "the sanitizers' own records name every source file by its full path";
#endif
  for (const std::string folder : {KV_SOURCE_DIR, KV_BUILD_DIR}) {
    std::istringstream lines(strings);
    int found = 0;
    std::string first;
    for (std::string line; std::getline(lines, line);)
      if (line.find(folder) != std::string::npos && found++ == 0) first = line;
    EXPECT_EQ(found, 0) << folder << " in " << found << " strings, first: " << first;
  }
}

TEST(ProductExports, BindingPathIsTheInstalledPath) {
  EXPECT_STREQ(kKvLibraryPath, KV_LIBRARY_PATH);
  const std::string staged = KV_STAGED_LIBRARY;
  const std::string installed = KV_LIBRARY_PATH;
  ASSERT_GT(staged.size(), installed.size());
  EXPECT_EQ(staged.substr(staged.size() - installed.size()), installed);
}

}  // namespace
