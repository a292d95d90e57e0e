/* Test seam of the dialog service's program path: a test program names the
 * program that the dialog bridge starts in place of the build's dialog
 * service (null or empty gives the build's path back); linked into test
 * programs only (tests/seams). */
#ifndef UI_SERVICE_PATH_TEST_SEAM_H
#define UI_SERVICE_PATH_TEST_SEAM_H

#ifdef __cplusplus
extern "C" {
#endif

void UiServiceSetTestPath(const char* path);

#ifdef __cplusplus
}
#endif

#endif
