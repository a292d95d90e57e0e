/* What the product's C client programs share: a line to standard output in
 * one write (a forked child's line never mixes with its parent's), and the
 * look-ups and checks that end the program with a line saying what failed. */
#ifndef KV_PRODUCT_CLIENT_H
#define KV_PRODUCT_CLIENT_H

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static inline __attribute__((format(printf, 1, 2))) void Print(const char* format, ...) {
  char line[128];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0 && (size_t)n < sizeof line) (void)!write(STDOUT_FILENO, line, (size_t)n);
}

static inline void* NeedIn(void* lib, const char* name) {
  void* f = dlsym(lib, name);
  if (!f) {
    Print("failed dlsym %s\n", name);
    exit(1);
  }
  return f;
}

static inline void Check(const char* step, unsigned long rv) {
  if (rv == 0) return;
  Print("failed %s %lx\n", step, rv);
  exit(1);
}

#endif
