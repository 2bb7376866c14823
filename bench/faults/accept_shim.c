/* Loaded into the server with LD_PRELOAD by bench/faults.sh: makes accept4
 * fail on demand, as a network or a kernel short of memory would.
 *
 * PARLIX_FAULT_ACCEPT names a trigger file. Each time its text changes, it
 * arms one fault, read from its last two words:
 *   "ENETUNREACH once"  the next accept takes the client off the queue and
 *                       drops it, then fails with ENETUNREACH (as the kernel
 *                       reports a client whose network went away)
 *   "ENOMEM 3000"       every accept fails with ENOMEM, leaving the clients
 *                       queued, for 3000 ms from the first one that does
 * Any text before them (a counter) only makes a new text of the same fault.
 * Without the variable, or the file, accept4 is the system's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

typedef int (*accept4_fn)(int, struct sockaddr*, socklen_t*, int);

static char last_text[128];
static int once_error;
static int window_error;
static long long window_ms;
static long long window_start;

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int error_named(const char* name) {
  if (strcmp(name, "ENETUNREACH") == 0) return ENETUNREACH;
  if (strcmp(name, "ENOMEM") == 0) return ENOMEM;
  if (strcmp(name, "ENOBUFS") == 0) return ENOBUFS;
  if (strcmp(name, "ECONNABORTED") == 0) return ECONNABORTED;
  return 0;
}

/* Reads the trigger file; arms a fault when its text is new. Cheap enough
 * for a benchmark: a few system calls per accept. */
static void read_trigger(void) {
  const char* path = getenv("PARLIX_FAULT_ACCEPT");
  if (path == NULL) return;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[128];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return;
  text[n] = '\0';
  if (strcmp(text, last_text) == 0) return;
  strcpy(last_text, text);
  char name[32], amount[32], extra[64];
  const int words = sscanf(text, "%63s %31s %31s", extra, name, amount);
  if (words == 2) { /* no counter: shift the two words down */
    strcpy(amount, name);
    strcpy(name, extra);
  } else if (words != 3) {
    return;
  }
  const int error = error_named(name);
  if (error == 0) return;
  if (strcmp(amount, "once") == 0) {
    once_error = error;
  } else {
    window_error = error;
    window_ms = atoll(amount);
    window_start = 0;
  }
}

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  static accept4_fn real;
  if (real == NULL) real = (accept4_fn)dlsym(RTLD_NEXT, "accept4");
  read_trigger();
  if (once_error != 0) {
    const int client = real(fd, addr, len, flags);
    if (client < 0) return client; /* nobody waiting yet: still armed */
    close(client);
    errno = once_error;
    once_error = 0;
    return -1;
  }
  if (window_error != 0) {
    const long long now = now_ms();
    if (window_start == 0) window_start = now;
    if (now - window_start < window_ms) {
      errno = window_error;
      return -1;
    }
    window_error = 0;
  }
  return real(fd, addr, len, flags);
}
