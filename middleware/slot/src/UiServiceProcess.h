// Finding and starting the dialog service program without a shell: running
// instances are read from /proc, the program is started by posix_spawn with
// an argv array.
#ifndef UI_SERVICE_PROCESS_H
#define UI_SERVICE_PROCESS_H

#include <sys/types.h>

#include "KvTypes.h"

// Path of the dialog service program, a setting of the build (its definition
// is generated from KV_UI_SERVICE_PATH). The bridge reads it from another
// unit, so that tests can name their own program (tests/seams).
extern "C" {
KV_INTERNAL const char* UiServiceProgramPath(void);
}

namespace uibridge {

// Processes of the calling user whose first program argument is exactly the
// channel name and that meet the caller's named objects (the same object
// folder through their root), so that the caller can reach their channel.
u32 CountServiceInstances(const char* channelName);

// Starts the program with the argument list {"QELKeyExtUI", channelName}. The
// child closes every inherited descriptor above 2 and takes no hold on the
// caller's named objects. -1 when no child could be made or the program
// cannot be run.
pid_t StartServiceProcess(const char* programPath, const char* channelName);

// Reaps the child without blocking; true when it has ended, also when it
// was reaped elsewhere.
bool ReapWithoutBlocking(pid_t pid);

}  // namespace uibridge

#endif
