// System hooks of the C library. The node has no file system, no character
// input and no standard output: its text goes to the console port directly.
#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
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

// Only the runtime's own consistency checks (the number formatting's big
// integers) assert. The library's version would first print the message to
// standard error, which leads nowhere here, and for that pulls in the whole
// stream machinery (several kilobytes of flash). Its abort() would go through
// raise() and the signal table to the same end, _exit.
__attribute__((noreturn)) void __assert_func(const char *file, int line, const char *func, const char *expr) {
  (void)file;
  (void)line;
  (void)func;
  (void)expr;
  _exit(1);
}

// The node never changes its locale, so number formatting asks for the C
// locale's conventions only. The library's answer comes with its whole locale
// table (character classes, multibyte converters, several hundred bytes of
// initialised RAM); this is the same answer, fixed.
struct lconv *_localeconv_r(struct _reent *reent) {
  (void)reent;
  static char dot[] = ".";
  static char none[] = "";
  static struct lconv c_locale = {
      dot,      none,     none,     none,     none,     none,     none,     none,
      none,     none,     CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX,
      CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX,
  };
  return &c_locale;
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
