// Seam of the named objects' place (KvObjectRootTestSeam.h).
#include <cstdlib>

#include "KvObjectRootTestSeam.h"
#include "KvSeamWrap.h"
#include "UnixFileRef.h"

KV_SEAM_WRAP(KvObjectRootDir);

extern "C" const char* __wrap_KvObjectRootDir(void) {
  const char* root = std::getenv(KV_TEST_OBJECT_ROOT_ENV);
  return root && root[0] == '/' ? root : __real_KvObjectRootDir();
}
