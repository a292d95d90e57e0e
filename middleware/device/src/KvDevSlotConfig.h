// The device table's copy of the initialisation block, kept in the form
// this layer reads (the block's own layout belongs to the build profile).
#ifndef KV_DEV_SLOT_CONFIG_H
#define KV_DEV_SLOT_CONFIG_H

#include <shared_mutex>

#include "KvTypes.h"

namespace kvdev {

struct SlotIdList {
  u32 count = 0;
  u32 ids[32] = {};
};

struct SlotConfig {
  u32 product = 0;
  u8 reserved[64] = {};
  u32 kinds = 0;
  SlotIdList allow[3];  // kinds 1, 2, 4
  SlotIdList deny[3];
};

// Starts the table with the copied configuration; block is the caller's
// initialisation block, handed to the drivers unchanged.
u32 SlotStart(const SlotConfig& config, const void* block);

// Guards the life of a slot's driver handle in this process: an exchange
// holds it shared while it uses the handle, the opening and the closing of
// the handle exclusively. A refresh that finds the device gone thus never
// frees a handle under a thread still talking to it (an exchange with a
// gone device ends soon). Slot ids outside 1..32 share one guard.
std::shared_mutex& HandleGuard(u32 slot);

// Reads and drops what the token still holds when the slot is marked (an
// earlier exchange left part of an answer or all of it unread); the mark
// stays. Under the slot's lock and handle guard, on an open handle.
void DrainIfMarked(void* handle, u32 kind, const u32* sharedFlags);

}  // namespace kvdev

#endif
