/* Stand-in for the product logging library.
 *
 * One line per record on stderr (or appended to TARN_LOG_FILE):
 *   2026-12-11T11:41:19.123Z L2 T12345 file.cpp:42 func: message
 * TARN_LOG_LEVEL (1..5, default 2) is the highest level written: by default
 * only failures and refusals reach stderr, so a program that works is quiet.
 * The level is checked before anything is formatted. Safe from any thread;
 * never aborts. Each record is handed to the kernel in one write(), so lines
 * from several threads or processes never interleave.
 *
 * Besides writing, it keeps the messages of the level-1 records (failures) of
 * each thread, whatever TARN_LOG_LEVEL says, until that thread takes them with
 * LogTakeFailures. A caller that gets only a failure code from a library call
 * (the Python binding of the download pool, in its completion callback) can so
 * tell its user why. The store of a thread is bounded: when it is full, the
 * oldest messages give way, so a thread that never takes them costs no more
 * than that. */
#define _GNU_SOURCE
#include <tarn/support/log.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { kLINE_MAX = 4096 };
/* Bytes of level-1 messages kept per thread, separators included. */
enum { kKEPT_MAX = 8192 };

static pthread_once_t s_once = PTHREAD_ONCE_INIT;
static int s_threshold = 2;

/* The level-1 messages of this thread not taken yet, each ended by '\n'. */
static __thread char s_kept[kKEPT_MAX];
static __thread size_t s_kept_len;
static int s_fd = STDERR_FILENO;

static void _T_configure(void) {
  const char* level = getenv("TARN_LOG_LEVEL");
  if (level != NULL && *level != '\0') {
    char* end = NULL;
    long v = strtol(level, &end, 10);
    if (end != level && *end == '\0') s_threshold = (int)v;
  }
  const char* path = getenv("TARN_LOG_FILE");
  if (path != NULL && *path != '\0') {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) s_fd = fd;
  }
}

static const char* _T_basename(const char* path) {
  if (path == NULL) return "?";
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

/* Makes room for a message of len bytes and its '\n' at the end of this
 * thread's store by dropping its oldest messages, and returns where the
 * message goes. */
static char* _T_make_room(size_t len) {
  size_t drop = 0;
  while (s_kept_len - drop + len + 1 > kKEPT_MAX) {
    const char* end = memchr(s_kept + drop, '\n', s_kept_len - drop);
    drop = end ? (size_t)(end - s_kept) + 1 : s_kept_len;
  }
  if (drop > 0) {
    memmove(s_kept, s_kept + drop, s_kept_len - drop);
    s_kept_len -= drop;
  }
  return s_kept + s_kept_len;
}

/* Formats a level-1 message straight into this thread's store (the caller may
 * be on a small coroutine stack: no second line buffer here). A message is cut
 * at kLINE_MAX - 1 bytes; a newline in it becomes a space, so every kept
 * message is one line. */
static void _T_keep(const char* fmt, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int m = vsnprintf(NULL, 0, fmt, measure);
  va_end(measure);
  if (m < 0) return;
  size_t len = (size_t)m < kLINE_MAX ? (size_t)m : kLINE_MAX - 1;
  char* at = _T_make_room(len);
  vsnprintf(at, len + 1, fmt, args); /* its '\0' lands where the '\n' goes */
  for (size_t i = 0; i < len; ++i)
    if (at[i] == '\n') at[i] = ' ';
  at[len] = '\n';
  s_kept_len += len + 1;
}

/* Copies this thread's level-1 messages not taken yet, each ended by '\n',
 * into buf (at most size - 1 bytes, then '\0') and forgets them. Returns the
 * length they had, which is more than size - 1 when they were cut. Not part of
 * the product library's interface: callers look it up and do without it. */
size_t LogTakeFailures(char* buf, size_t size);

size_t LogTakeFailures(char* buf, size_t size) {
  size_t len = s_kept_len;
  if (buf != NULL && size > 0) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(buf, s_kept, n);
    buf[n] = '\0';
  }
  s_kept_len = 0;
  return len;
}

void LogWrite(const char* file, unsigned long long line, const char* func, int level, const char* fmt, ...) {
  pthread_once(&s_once, _T_configure);
  if (fmt == NULL) return;
  if (level == 1) {
    /* Kept whether or not it is written: the taker wants the cause even from
     * a process that writes nothing. */
    va_list args;
    va_start(args, fmt);
    _T_keep(fmt, args);
    va_end(args);
  }
  if (level > s_threshold) return;

  char buf[kLINE_MAX];
  struct timespec ts;
  struct tm tm;
  clock_gettime(CLOCK_REALTIME, &ts);
  gmtime_r(&ts.tv_sec, &tm);
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ L%d T%ld %s:%llu %s: ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   ts.tv_nsec / 1000000, level, (long)syscall(SYS_gettid), _T_basename(file), line,
                   func ? func : "?");
  if (n < 0) return;
  if ((size_t)n < sizeof buf) {
    va_list args;
    va_start(args, fmt);
    int m = vsnprintf(buf + n, sizeof buf - (size_t)n, fmt, args);
    va_end(args);
    if (m > 0) n += m;
  }
  if ((size_t)n >= sizeof buf - 1) n = (int)sizeof buf - 2; /* a cut record still ends its line */
  buf[n++] = '\n';

  const char* p = buf;
  size_t left = (size_t)n;
  while (left > 0) {
    ssize_t w = write(s_fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= (size_t)w;
  }
}
