// Start and end of the channel layer. The channel object and its table are not
// built yet: these first bodies keep the OS-layer start complete and are to be
// replaced together with the channel interface.
#include "KvIpc.h"

extern "C" {

u32 KvCommunicationInit(void) { return KV_OK; }

u32 KvCommunicationRelease(void) { return KV_OK; }

}  // extern "C"
