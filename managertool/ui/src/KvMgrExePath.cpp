// The program's directory and the resource paths made against it.
#include <unistd.h>

#include <cstring>

#include "KvMgrWindow.h"

char g_szExePath[KV_MGR_PATH_MAX] = {};

void KeepDirectory(char* path) {
  if (path == nullptr) return;
  char* slash = std::strrchr(path, '/');
  if (slash != nullptr) slash[1] = '\0';
}

int GetExePath(char* buffer, int size) {
  if (buffer == nullptr || size < 2) return -1;
  const ssize_t length = readlink("/proc/self/exe", buffer, static_cast<size_t>(size - 1));
  // A link that fills the whole room may have been cut short.
  if (length < 0 || length >= size - 1) return -1;
  buffer[length] = '\0';
  KeepDirectory(buffer);
  return 0;
}

bool MakeResourcePath(const char* relPath, char (&out)[KV_MGR_PATH_MAX]) {
  std::memset(out, 0, sizeof out);
  if (relPath == nullptr) return false;
  const size_t relative = std::strlen(relPath);
  const size_t directory = strnlen(g_szExePath, sizeof g_szExePath);
  if (directory == 0) {
    if (relative >= sizeof out) return false;
    std::memcpy(out, relPath, relative);
    return true;
  }
  // directory, "/", the relative path and the NUL.
  if (directory >= sizeof g_szExePath || directory + 1 + relative + 1 > sizeof out) return false;
  std::memcpy(out, g_szExePath, directory);
  out[directory] = '/';
  std::memcpy(out + directory + 1, relPath, relative);
  return true;
}
