/* Test seam of the named objects' place: in a test program the per-user
 * object folder is made in the folder named by this environment variable
 * instead of /dev/shm, when it is set (kvtest::PrivateRuntime sets it). The
 * programs a test starts inherit it, so they meet the test's objects and no
 * other test's. Linked into test programs only (tests/seams); the product
 * never reads the variable. */
#ifndef KV_OBJECT_ROOT_TEST_SEAM_H
#define KV_OBJECT_ROOT_TEST_SEAM_H

#define KV_TEST_OBJECT_ROOT_ENV "KVTEST_OBJECT_ROOT"

#endif
