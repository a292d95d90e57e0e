/* Platform shims named after the Windows calls that the portable code of the
 * common library uses: ticks, ids, last error, sleep and raw threads. */
#ifndef LINUX_GLOBAL_API_H
#define LINUX_GLOBAL_API_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Thread entry in the POSIX form. */
typedef void* (*LinuxThreadEntry)(void* arg);

u64 GetTickCount64(void);
u32 GetTickCount(void);
u32 GetCurrentProcessId(void);
u64 GetCurrentThreadId(void);
u32 GetLastError(void);
void Sleep(u32 milliseconds);

/* Starts entry(arg) on a joinable thread of system contention scope; returns
 * the system thread, 0 on failure. */
u64 LinuxBeginthreadex(LinuxThreadEntry entry, void* arg);
/* 1 unless a signal-0 probe says the thread does not exist. An ended thread
 * that is not yet joined still counts as existing. */
u32 LinuxThreadIsRunning(u64 thread);
/* Asks for cancellation; the thread ends at its next cancellation point. */
u32 LinuxSetThreadExitState(u64 thread);
/* Joins the thread; on success the low 32 bits of its result go to
 * *pExitCode when given. Returns the join's result. */
u32 LinuxWaitThreadToExit(u64 thread, u32* pExitCode);
/* Detaches a thread not yet joined: it can no longer be joined, and its stack
 * goes when it ends. Returns the detach's result. */
u32 LinuxDetachThread(u64 thread);
/* 1 when "getconf LONG_BIT" prints 64, 0 for other output, -1 when it cannot
 * be started, -2 when it prints nothing. */
int LinuxIs64bit(void);

#ifdef __cplusplus
}
#endif

#endif
