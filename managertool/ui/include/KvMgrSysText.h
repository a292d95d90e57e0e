// Texts of the device-information window that need no token: the cleaning
// of a system-version line and the description field of lsb_release.
#ifndef KV_MGR_SYS_TEXT_H
#define KV_MGR_SYS_TEXT_H

#include <string>

#include "KvTypes.h"

// The size of the line and clean buffers of the system text.
constexpr u32 KV_MGR_SYS_LINE = 4096;

// Cleans a line of /etc/issue or of lsb_release: leading blanks and
// trailing blanks, line ends and backslashes go, and the text ends at the
// first escape of /etc/issue ("\l", "\n", "\S"). Writes the text without a
// NUL to out (which holds KV_MGR_SYS_LINE bytes and is cleared by the
// caller) and answers its length; 0 for a null argument or an empty text.
int TrimVersion(const char* line, char* out);

// The value of the "Description:" line of `lsb_release -a` output, without
// its line end; empty when there is none.
std::string LsbReleaseDescription(const std::string& output);

#endif
