// The dialog service program's frame: the management channel on which
// clients ask for sessions, the map of sessions and the keep-alive thread.
#ifndef DIALOGSERVICE_SERVICEFRAME_H
#define DIALOGSERVICE_SERVICEFRAME_H

#include "KvTypes.h"

// Management record (1044 bytes).
constexpr u32 kMgmtRecordSize = 1044;
constexpr u32 kMgmtOffCommand = 0, kMgmtOffStatus = 4, kMgmtOffSession = 8, kMgmtOffName = 12,
              kMgmtOffServicePid = 1036, kMgmtOffClientPid = 1040;
constexpr u32 kMgmtNameField = 256;

// The program: start-up, the management loop, the end.
int ServiceMain(int argc, char** argv);

u32 CreateMainSession(const char* name);
// Closes the management channel, when there is one.
void CloseMainSession();
u32 ServerThreadEntry();
u32 ProcessRequestSer(const u8* request, u32 length, u8* reply, u32* replyLength);
u32 StartSession(u32 sessionId, u32 clientPid, char* channelName, u32 nameSize);
u32 FinishSession(u32 sessionId);
void* ThreadKeepAlive(void* channelName);
void* SessionThreadEntry(void* service);

// Ends the management loop after its current listen.
void StopServer();
// The keep-alive recovery: stops every open session, re-creates the
// management channel under its name (the stop flag is set when that fails).
void RecoverManagementChannel(const char* name);
// Number of sessions in the map.
u32 SessionCount();

#endif
