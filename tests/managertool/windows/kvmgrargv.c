/* Stands in for a browser: writes its argument vector, one argument a line,
 * into the file that KVMGR_ARGV_FILE names, and exits 0. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  const char* path = getenv("KVMGR_ARGV_FILE");
  if (path == NULL) return 2;
  FILE* out = fopen(path, "w");
  if (out == NULL) return 3;
  for (int i = 0; i < argc; ++i) fprintf(out, "%s\n", argv[i]);
  return fclose(out) == 0 ? 0 : 4;
}
