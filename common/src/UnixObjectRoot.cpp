// Where the per-user object folders are made. Kept in a unit of its own: test
// programs put each test's objects in a folder of the test (tests/seams).
#include "UnixFileRef.h"

const char* KvObjectRootDir(void) { return "/dev/shm"; }
