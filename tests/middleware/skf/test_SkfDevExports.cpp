// The SKF functions the token library exports: the 93 names of the interface
// written out here, the product's generated version script (global names and
// nothing else), and the dynamic symbol table of the installed token library
// built from the same list: the unexported entry points, the bodies and the
// layer's own functions never appear there.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "KvTestSupport.h"

namespace {

// The exported SKF functions of the interface.
const std::set<std::string> kInterface = {
    "SKF_WaitForDevEvent", "SKF_CancelWaitForDevEvent", "SKF_EnumDev",
    "SKF_ConnectDev", "SKF_DisConnectDev", "SKF_GetDevState",
    "SKF_SetLabel", "SKF_GetDevInfo", "SKF_LockDev",
    "SKF_UnlockDev", "SKF_Transmit", "SKF_ChangeDevAuthKey",
    "SKF_DevAuth", "SKF_ChangePIN", "SKF_GetPINInfo",
    "SKF_VerifyPIN", "SKF_UnblockPIN", "SKF_ClearSecureState",
    "SKF_OpenApplication", "SKF_CreateApplication", "SKF_EnumApplication",
    "SKF_DeleteApplication", "SKF_CloseApplication", "SKF_CreateFile",
    "SKF_DeleteFile", "SKF_EnumFiles", "SKF_GetFileInfo",
    "SKF_ReadFile", "SKF_WriteFile", "SKF_CreateContainer",
    "SKF_DeleteContainer", "SKF_OpenContainer", "SKF_CloseContainer",
    "SKF_EnumContainer", "SKF_GetContainerType", "SKF_ImportCertificate",
    "SKF_ExportCertificate", "SKF_GenRandom", "SKF_GenRSAKeyPair",
    "SKF_ImportRSAKeyPair", "SKF_RSASignData", "SKF_RSAVerify",
    "SKF_RSAExportSessionKey", "SKF_GenECCKeyPair", "SKF_ImportECCKeyPair",
    "SKF_ECCSignData", "SKF_ECCVerify", "SKF_ECCExportSessionKey",
    "SKF_ExtECCEncrypt", "SKF_GenerateAgreementDataWithECC", "SKF_GenerateKeyWithECC",
    "SKF_GenerateAgreementDataAndKeyWithECC", "SKF_ExportPublicKey", "SKF_ImportSessionKey",
    "SKF_EncryptInit", "SKF_Encrypt", "SKF_EncryptUpdate",
    "SKF_EncryptFinal", "SKF_DecryptInit", "SKF_Decrypt",
    "SKF_DecryptUpdate", "SKF_DecryptFinal", "SKF_DigestInit",
    "SKF_Digest", "SKF_DigestUpdate", "SKF_DigestFinal",
    "SKF_MacInit", "SKF_Mac", "SKF_MacUpdate",
    "SKF_MacFinal", "SKF_CloseHandle", "SKF_SignData",
    "SKF_GenExtRSAKey", "SKF_ExtRSAPubKeyOperation", "SKF_ExtRSAPriKeyOperation",
    "SKF_ExtECCDecrypt", "SKF_ExtECCSign", "SKF_ExtECCVerify",
    "SKF_SetSymmKey", "SKF_RSASignHash", "SKF_ECCSignHash",
    "SKF_ECCDecrypt", "SKF_RSADecrypt", "SKF_Ex_ChangeDevAuthKey",
    "SKF_Ex_GenerateKey", "SKF_Ex_ECCExportSessionKeyByHandle", "SKF_Ex_RSAExportSessionKeyByHandle",
    "SKF_Ex_PrvKeyDecrypt", "SKF_Ex_RSAPrvKeyDecrypt", "SKF_Ex_GetSessionKey",
    "SKF_GetDevInfoP0", "SKF_Ex_GenRSAKeyPair", "SKF_Ex_GenECCKeyPair",
};

// A file that cannot be opened gives an empty string and no error, so the tests have to notice
// that themselves: the version script is asserted to be non-empty, and an empty list fails the
// comparison with kInterface.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names of the export list, SkfExports.def.
std::set<std::string> ListedNames() {
  const std::string def = ReadFile(KV_SKF_EXPORTS_DEF);
  std::set<std::string> names;
  // With multiline, ^ matches at the start of each line. An entry counts only if the macro begins
  // in the first column; the name ends at the first comma, and the remaining arguments are
  // ignored.
  const std::regex line(R"(^KV_SKF_EXPORT\(([A-Za-z0-9_]+),)", std::regex::multiline);
  for (auto it = std::sregex_iterator(def.begin(), def.end(), line); it != std::sregex_iterator();
       ++it)
    names.insert((*it)[1]);
  return names;
}

// Names that must never be exported: unexported entries, bodies, the layer's
// own functions.
bool Forbidden(const std::string& name) {
  return name.rfind("SKF_Ex_Fp", 0) == 0 || name.rfind("KvSKF_", 0) == 0 ||
         name.rfind("Skf", 0) == 0 || name == "HCntParse" || name == "HAppParse" ||
         name == "SKF_Ex_HasFingerprint";
}

TEST(SkfExportTable, InterfaceHasNinetyThreeFunctions) {
  // A name written twice above would collapse in the set and make the count fall below 93.
  EXPECT_EQ(kInterface.size(), 93u);
  // One direction only: no listed name lies outside the interface. That none is missing is checked
  // in EveryInterfaceFunctionIsExported.
  for (const std::string& name : ListedNames())
    EXPECT_TRUE(kInterface.count(name)) << name << " is no exported function of the interface";
}

TEST(SkfExportTable, ProductVersionScriptNamesTheListAsGlobal) {
  const std::string script = ReadFile(KV_PRODUCT_VERSION_SCRIPT);
  ASSERT_FALSE(script.empty()) << KV_PRODUCT_VERSION_SCRIPT;
  // Comments aside: { global: names; local: *; };
  const std::string body = std::regex_replace(script, std::regex(R"(/\*[\s\S]*?\*/)"), "");
  // Comments are removed first, so that a name or a "local:" inside one is not taken for part of
  // the script.
  std::smatch m;
  // [\s\S] is used because a dot does not match line breaks in this regex grammar, and the names
  // stretch over many lines. The part before "local: *;" becomes the first group.
  ASSERT_TRUE(std::regex_search(body, m, std::regex(R"(global:([\s\S]*)local:\s*\*\s*;)")))
      << body;
  std::set<std::string> global;
  // A named copy, because the regex iterators below keep pointing into the string and a temporary
  // would be gone by then.
  const std::string names = m[1];
  const std::regex entry(R"(([A-Za-z0-9_]+)\s*;)");
  for (auto it = std::sregex_iterator(names.begin(), names.end(), entry);
       it != std::sregex_iterator(); ++it)
    if ((*it)[1].str().rfind("SKF_", 0) == 0) global.insert((*it)[1]);
  EXPECT_EQ(global, ListedNames());
  for (const std::string& name : global) EXPECT_FALSE(Forbidden(name)) << name;
}

// Asks nm for the defined dynamic symbols of the library, so the tests see what a linker or dlsym
// would find and not what the build was told to export.
std::set<std::string> DynamicNames() {
  // Starts at a failing value, so a run that does not set it cannot pass for success.
  int status = -1;
  const std::string out =
      kvtest::RunCapture({KV_NM, "-D", "--defined-only", KV_SKF_LIBRARY_PATH}, &status);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns a set.
  EXPECT_EQ(status, 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // Address, type letter, name. The name ends at a space or @, so a line ending in "T
    // SKF_EnumDev@@V1" gives SKF_EnumDev. Lines of another form are skipped.
    if (std::regex_match(line, m, std::regex(R"([0-9a-fA-F]+ [A-Za-z] ([^ @]+).*)")))
      names.insert(m[1]);
  }
  return names;
}

// The library may export other symbols besides the SKF ones, so the two checks differ in reach:
// the forbidden names are looked for among all exports, while equality with the list covers the
// SKF_ names alone.
TEST(SkfExportTable, TokenLibraryExportsTheListAndNothingOfTheLayer) {
  const std::set<std::string> exported = DynamicNames();
  std::set<std::string> skf;
  for (const std::string& name : exported) {
    EXPECT_FALSE(Forbidden(name)) << name;
    if (name.rfind("SKF_", 0) == 0) skf.insert(name);
  }
  EXPECT_EQ(skf, ListedNames());
}

// The export list holds every function of the interface, and the library
// exports exactly the 93.
TEST(SkfExportTable, EveryInterfaceFunctionIsExported) {
  // Equality in both directions. With the comparison below, list, interface and built library must
  // agree, so adding or removing a function means changing kInterface, its count of 93 and the
  // list together.
  EXPECT_EQ(ListedNames(), kInterface);
  std::set<std::string> skf;
  for (const std::string& name : DynamicNames())
    if (name.rfind("SKF_", 0) == 0) skf.insert(name);
  EXPECT_EQ(skf, kInterface);
}

}  // namespace
