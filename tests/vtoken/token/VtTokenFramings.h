// The token's framings, one per transport, and the commands every token
// model answers. The framings hand whole APDUs to the token and pack its
// answers; they know nothing of the commands.
#ifndef VT_TOKEN_FRAMINGS_H
#define VT_TOKEN_FRAMINGS_H

#include <memory>
#include <vector>

#include "VtFraming.h"

namespace vt {

// 64-byte HID feature reports (id 0x21) with sequence numbers and status
// packets.
std::unique_ptr<IVtFraming> MakeHidPacketFraming(VtToken& token);
// HID class-1 frames whose report id names the frame size; with session,
// the token accepts the RSA key transport of a 3DES frame key.
std::unique_ptr<IVtFraming> MakeHidClass1Framing(VtToken& token, bool session);
// CCID XfrBlock and IccPowerOn answered by DataBlock (CCID 1.1 section 6).
std::unique_ptr<IVtFraming> MakeCcidFraming(VtToken& token);
// Bulk-only transport (USB mass storage) carrying APDUs in vendor command
// blocks: the class-2 blocks or the generic ones.
std::unique_ptr<IVtFraming> MakeBulkOnlyFraming(VtToken& token, bool class2);

// Device information (80 04) and GET CHALLENGE (80 50).
void RegisterBaseCommands(VtToken& token);

// GET RESPONSE without Le as the host sends it after a busy token.
bool IsGetResponse(const std::vector<uint8_t>& apdu);

}  // namespace vt

#endif
