// System hooks of the C library. The node has no file system, no character
// input and no standard output: its text goes to the console port directly.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include "hw_access.h"

extern "C" {

int _getpid(void) { return 1; }

int _kill(int pid, int sig) {
  (void)pid;
  (void)sig;
  errno = EINVAL;
  return -1;
}

__attribute__((noreturn)) void _exit(int status) {
  _kill(status, -1);
  for (;;) {
    PLATFORM_HALT("_exit");
  }
}

// There is no input: every read is at its end. (Claiming len bytes would hand
// the caller bytes nobody delivered.)
int _read(int file, char *ptr, int len) {
  (void)file;
  (void)ptr;
  (void)len;
  return 0;
}

// Standard output and error lead nowhere; the bytes are dropped as if written.
int _write(int file, char *ptr, int len) {
  (void)file;
  (void)ptr;
  return len;
}

int _close(int file) {
  (void)file;
  return -1;
}

int _fstat(int file, struct stat *st) {
  (void)file;
  st->st_mode = S_IFCHR;
  return 0;
}

int _isatty(int file) {
  (void)file;
  return 1;
}

int _lseek(int file, int ptr, int dir) {
  (void)file;
  (void)ptr;
  (void)dir;
  return 0;
}

}  // extern "C"
