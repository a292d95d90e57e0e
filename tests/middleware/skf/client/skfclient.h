/* Shared pieces of the SKF test client: the library's symbols, hex in and
 * out, handles as text, and the command handlers of the topic files. */
#ifndef SKFCLIENT_H
#define SKFCLIENT_H

#include <stddef.h>

#include "gmt0016.h"

void* Sym(const char* name);
#define CALL(name) ((PFN_##name)Sym(#name))

void PutHex(const BYTE* p, size_t n);
size_t GetHex(const char* text, BYTE* out, size_t cap);
DEVHANDLE GetHandle(const char* text);

/* Each handler answers the commands of its topic: 1 when it knew `cmd`
 * (and printed its answer line), else 0. */
int ClientCmdApps(const char* cmd, const char* a, const char* b);
int ClientCmdKeys(const char* cmd, const char* a, const char* b);
int ClientCmdSymm(const char* cmd, const char* a, const char* b);
int ClientCmdDevice(const char* cmd, const char* a, const char* b);

#endif
