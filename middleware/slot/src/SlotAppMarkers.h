// Applications of device-type-1 tokens, which have one real application:
// further applications are marker files in the token's file system, named
// with the profile's reserved prefix, each with a 32-byte header (byte 0 the
// SO PIN's retry count given at creation, byte 1 the value 1, byte 2 flags
// whose bit 0 marks the application deleted). Without any marker the token
// shows the profile's default application alone. The caller holds the token;
// each operation here answers as the matching slot operation.
#ifndef SLOT_APP_MARKERS_H
#define SLOT_APP_MARKERS_H

#include "KvProfile.h"
#include "KvTypes.h"

namespace kvslot {

u32 MarkerAppEnum(const BlkProfileTag& profile, u32 slot, u8* names, u32* length);
u32 MarkerAppOpen(const BlkProfileTag& profile, u32 slot, const char* name, u32* appHandle);
// name may be null: the token is initialised and its PINs set, no marker made.
u32 MarkerAppCreate(const BlkProfileTag& profile, u32 slot, const char* name, const u8* soPin,
                    u32 soLength, u32 soRetries, const u8* userPin, u32 userLength, u32 userRetries,
                    u32* appHandle);
u32 MarkerAppDelete(const BlkProfileTag& profile, u32 slot, const char* name);

}  // namespace kvslot

#endif
