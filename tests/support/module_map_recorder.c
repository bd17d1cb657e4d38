/* Module map recorder: preloaded into snmpd in the sanitized run, after the
 * sanitizer runtimes (tests/support/snmpd-with-sanitizers.sh).
 *
 * The agent unloads its dlmod modules before it exits, so the leak report
 * written at exit cannot name the frames of the module and of the platform
 * libraries that were unloaded with it. Before every dlclose this library
 * appends the process's memory map (/proc/self/maps) to
 * $IMGCHK_MODULE_MAP_DIR/maps.<pid>, each copy after a line
 * "== before dlclose"; sanitizer_report.py names those frames from it. It
 * changes nothing else: dlclose itself is passed on unchanged, and without
 * the variable nothing is written. Files it cannot write are skipped: a
 * missing map only leaves frames unnamed.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int write_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t done = write(fd, data, length);
    if (done <= 0) return -1;
    data += done;
    length -= (size_t)done;
  }
  return 0;
}

static void append_maps(void) {
  const char *dir = getenv("IMGCHK_MODULE_MAP_DIR");
  if (dir == NULL || dir[0] == '\0') return;
  char path[4096];
  int n = snprintf(path, sizeof path, "%s/maps.%ld", dir, (long)getpid());
  if (n < 0 || (size_t)n >= sizeof path) return;
  int in = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  int out = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out >= 0) {
    static const char mark[] = "== before dlclose\n";
    char buf[8192];
    ssize_t got = 0;
    int ok = write_all(out, mark, strlen(mark)) == 0;
    while (ok && (got = read(in, buf, sizeof buf)) > 0) ok = write_all(out, buf, (size_t)got) == 0;
    close(out);
  }
  close(in);
}

int dlclose(void *handle) {
  static int (*real_dlclose)(void *);
  if (real_dlclose == NULL) *(void **)&real_dlclose = dlsym(RTLD_NEXT, "dlclose");
  if (real_dlclose == NULL) return -1;
  append_maps();
  return real_dlclose(handle);
}
