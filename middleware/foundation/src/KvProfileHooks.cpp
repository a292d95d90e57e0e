// This build's hook table: which steps of the slot layer, the card-OS driver,
// the SKF and the PKCS#11 interfaces this build adds, replaces or supplies.
#include "KvProfileHooks.h"

#include "KvP11Hooks.h"
#include "KvSkfHooks.h"
#include "KvSlotHooks.h"

extern "C" {

const BlkProfileHooksTag g_stProfileHooks = {
    // [0]-[4]: the kind-1 driver getter and [4] stay empty.
    {sizeof(BlkCosDriverTag), LoadConfig, nullptr, CosGetFunctionList, nullptr},
    // [5]-[17]: every extension entry is set.
    {sizeof(BlkCosExtFunListTag), CosExtTransmit, CosExtGetSerialNumber, CosExtGenRand,
     CosExtPinToBlock, CosExtVerifyPinCmd, CosExtChangePinCmd, CosExtInitToken, CosExtGetLabel,
     CosExtGetAppCreateParams, CosExtGetConfigValue, CosExtUiRequest, CosExtGetDeviceInfo},
    // [18]-[42]
    {sizeof(BlkP11HooksTag),
     P11HookMakeKeyId,         // [19]
     P11HookKeyProtectMode,    // [20]
     P11HookConfirmDecrypt,    // [21]
     P11HookConfirmUse,        // [22]
     P11HookConfirmSign,       // [23]
     nullptr,                  // [24] map error: the interface's standard mapping
     P11HookInitToken,         // [25]
     P11HookFindKeyContainer,  // [26]
     P11HookSelectContainer,   // [27]
     P11HookMatchContainer,    // [28]
     nullptr,                  // [29] import key
     P11HookMatchAttributes,   // [30]
     nullptr,                  // [31] application by index
     nullptr,                  // [32] application name
     nullptr,                  // [33] create object
     nullptr,                  // [34] object rule
     nullptr,                  // [35] container name
     nullptr,                  // [36] key operation
     nullptr,                  // [37] object text
     P11HookLogin,             // [38]
     P11HookImportEnvelope,    // [39]
     P11HookSignHash,          // [40]
     nullptr,                  // [41] vendor numbers
     nullptr},                 // [42] default application name
    // [43]-[56]
    {sizeof(BlkSkfHooksTag),
     SkfHookKeyProtectMode,    // [44]
     SkfHookAutoVerifyPin,     // [45] before SKF_*SignData
     SkfHookAutoVerifyPin,     // [46] before SKF_*SignHash
     SkfHookCachePinVerify,    // [47]
     SkfHookMapError,          // [48]
     nullptr,                  // [49] session key
     nullptr,                  // [50] PIN command
     nullptr,                  // [51] wait event
     nullptr,                  // [52] ECC pair generation
     nullptr,                  // [53] verify PIN
     nullptr,                  // [54] create application
     SkfHookImportSessionKey,  // [55]
     nullptr},                 // [56] RSA private-key operation
    // [57]-[78]
    {sizeof(BlkSlotHooksTag),
     nullptr,                   // [58] library start
     nullptr,                   // [59] library end
     nullptr,                   // [60] before token initialisation
     nullptr,                   // [61] after token initialisation
     SlotHookCntCreate,         // [62]
     nullptr,                   // [63] container delete
     nullptr,                   // [64] before certificate write
     SlotHookCntWriteCert,      // [65]
     SlotHookParseSignData,     // [66]
     nullptr,                   // [67] before signing
     nullptr,                   // [68] signature verification
     SlotHookGetConfirmPolicy,  // [69]
     SlotHookConfirmPolicy2,    // [70]
     SlotHookUiVerifyPin,       // [71]
     SlotHookUiChangePin,       // [72]
     nullptr,                   // [73] reserved
     SlotHookSignLength,        // [74]
     nullptr,                   // [75] after container creation
     SlotHookPreCheck,          // [76]
     SlotHookInitFlags,         // [77]
     nullptr}};                 // [78] PIN verification

}  // extern "C"
