/* The one-thread ceiling of the export rows: the same exports fetched at once
 * by a plain C loop on one thread, with nothing between the socket and the
 * file but the HTTP/1.1 chunked decoding. It is what one thread of this
 * machine can pump from the simulated VMS into files, the limit of a pool's
 * design (all its downloads on one thread), against which the pool's parallel
 * row is read.
 *
 *   export-ceiling [-r READ_BYTES] URL FILE...
 *
 * URL is http://HOST:PORT/PATH, HOST an address or a name; one connection
 * and one GET of URL per FILE, all at once, over non-blocking sockets and one
 * epoll set. Each readable socket is read once per wake-up, up to READ_BYTES
 * (default 1 MiB) into one buffer shared by all connections (one thread: only
 * one read is in hand at a time). The chunk data, which is the whole
 * multipart body (both parts and their delimiters, as curl -o writes it), goes
 * to FILE with one write(2) per run of chunk data found in a read, straight
 * from that buffer. A connection ends at the last chunk and its trailer.
 *
 * Prints one line of JSON: wall time from the first connect to the last
 * connection's end, CPU time (user + system) of the process over it, body
 * bytes written, and the counts of reads and writes. Exit status 1 with a line
 * on stderr on any failure (a refused connection, a status other than 200, a
 * framing error, a short write).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum { kMaxHead = 64 * 1024 };

enum state {
  ST_CONNECTING, /* waiting for the connect to finish, then sends the request */
  ST_HEAD,       /* response head, collected in head[] up to the empty line */
  ST_SIZE,       /* chunk-size digits */
  ST_EXT,        /* chunk extension, skipped up to LF */
  ST_DATA,       /* chunk data, `left` bytes to go */
  ST_DATA_CR,    /* the CR after the chunk data */
  ST_DATA_LF,    /* the LF after the chunk data */
  ST_TRAILER,    /* at the start of a trailer line */
  ST_TRAILER_LINE, /* inside a trailer line, up to LF */
  ST_TRAILER_LF, /* the LF of the empty line that ends the message */
  ST_LENGTH,     /* a Content-Length body, `left` bytes to go */
  ST_DONE
};

struct conn {
  int fd;
  int file;
  enum state st;
  uint64_t left;
  size_t headLen;
  char head[kMaxHead];
};

static const char* gRequest;
static size_t gRequestLen;
static uint64_t gBytes, gReads, gWrites;

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "export-ceiling: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double cpu(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
         (double)u.ru_stime.tv_usec / 1e6;
}

static void put(struct conn* c, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(c->file, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail("write", strerror(errno));
    ++gWrites;
    gBytes += (uint64_t)w;
    p += w;
    n -= (size_t)w;
  }
}

/* The status and framing of a complete head (headLen bytes, ending in the
 * empty line). */
static void parseHead(struct conn* c) {
  c->head[c->headLen] = '\0';
  if (strncmp(c->head, "HTTP/1.1 200", 12) != 0 && strncmp(c->head, "HTTP/1.0 200", 12) != 0)
    fail("status", strtok(c->head, "\r\n"));
  c->st = ST_DONE;
  for (char* line = strstr(c->head, "\r\n"); line && line[2] != '\r'; line = strstr(line + 2, "\r\n")) {
    const char* field = line + 2;
    if (strncasecmp(field, "transfer-encoding:", 18) == 0) {
      const char* v = field + 18;
      while (*v == ' ' || *v == '\t') ++v;
      if (strncasecmp(v, "chunked", 7) != 0) fail("transfer coding not chunked", v);
      c->st = ST_SIZE;
      c->left = 0;
    } else if (strncasecmp(field, "content-length:", 15) == 0 && c->st != ST_SIZE) {
      c->left = strtoull(field + 15, NULL, 10);
      c->st = c->left ? ST_LENGTH : ST_DONE;
    }
  }
  if (c->st == ST_DONE && c->left == 0 && !strcasestr(c->head, "content-length:"))
    fail("response", "neither chunked nor with a length");
}

static int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

/* Feeds n bytes read from c's socket through the decoder. */
static void feed(struct conn* c, const char* p, size_t n) {
  const char* end = p + n;
  while (p < end && c->st != ST_DONE) {
    switch (c->st) {
      case ST_HEAD: {
        /* Byte by byte: the head is a few hundred bytes once per export. */
        if (c->headLen + 1 >= sizeof c->head) fail("response head", "too long");
        c->head[c->headLen++] = *p++;
        if (c->headLen >= 4 && memcmp(c->head + c->headLen - 4, "\r\n\r\n", 4) == 0) parseHead(c);
        break;
      }
      case ST_SIZE: {
        const int d = hexDigit(*p);
        if (d >= 0) {
          if (c->left >> 60) fail("chunk size", "too large");
          c->left = c->left * 16 + (uint64_t)d;
        } else if (*p == '\n') {
          c->st = c->left ? ST_DATA : ST_TRAILER;
        } else {
          c->st = ST_EXT;
        }
        ++p;
        break;
      }
      case ST_EXT: {
        const char* lf = memchr(p, '\n', (size_t)(end - p));
        if (!lf) {
          p = end;
          break;
        }
        p = lf + 1;
        c->st = c->left ? ST_DATA : ST_TRAILER;
        break;
      }
      case ST_DATA:
      case ST_LENGTH: {
        size_t take = (size_t)(end - p);
        if (take > c->left) take = (size_t)c->left;
        put(c, p, take);
        p += take;
        c->left -= take;
        if (c->left == 0) c->st = c->st == ST_DATA ? ST_DATA_CR : ST_DONE;
        break;
      }
      case ST_DATA_CR:
        if (*p++ != '\r') fail("chunk", "no CR after the data");
        c->st = ST_DATA_LF;
        break;
      case ST_DATA_LF:
        if (*p++ != '\n') fail("chunk", "no LF after the data");
        c->st = ST_SIZE;
        break;
      case ST_TRAILER:
        c->st = *p == '\r' ? ST_TRAILER_LF : ST_TRAILER_LINE;
        ++p;
        break;
      case ST_TRAILER_LINE: {
        const char* lf = memchr(p, '\n', (size_t)(end - p));
        p = lf ? lf + 1 : end;
        if (lf) c->st = ST_TRAILER;
        break;
      }
      case ST_TRAILER_LF:
        if (*p++ != '\n') fail("trailer", "no LF after the empty line");
        c->st = ST_DONE;
        break;
      default:
        fail("internal", "bad state");
    }
  }
}

int main(int argc, char** argv) {
  size_t readSize = 1 << 20;
  int arg = 1;
  if (argc > 2 && strcmp(argv[1], "-r") == 0) {
    readSize = (size_t)strtoull(argv[2], NULL, 10);
    arg = 3;
  }
  if (argc - arg < 2 || readSize == 0) {
    fprintf(stderr, "usage: export-ceiling [-r READ_BYTES] URL FILE...\n");
    return 2;
  }

  /* http://HOST:PORT/PATH, HOST possibly [v6] */
  const char* url = argv[arg++];
  if (strncmp(url, "http://", 7) != 0) fail("URL", "only http:// is read here");
  const char* hostStart = url + 7;
  const char* path = strchr(hostStart, '/');
  if (!path) fail("URL", "no path");
  const char* colon = memrchr(hostStart, ':', (size_t)(path - hostStart));
  if (!colon || colon < hostStart || (strchr(hostStart, ']') && colon < strchr(hostStart, ']')))
    fail("URL", "no port");
  char host[256], port[16];
  const char* h = hostStart;
  size_t hostLen = (size_t)(colon - hostStart);
  if (*h == '[') {
    ++h;
    hostLen -= 2;
  }
  if (hostLen >= sizeof host || (size_t)(path - colon - 1) >= sizeof port) fail("URL", "too long");
  memcpy(host, h, hostLen);
  host[hostLen] = '\0';
  memcpy(port, colon + 1, (size_t)(path - colon - 1));
  port[path - colon - 1] = '\0';

  char* request = NULL;
  const int requestLen =
      asprintf(&request, "GET %s HTTP/1.1\r\nHost: %.*s\r\nUser-Agent: export-ceiling\r\nAccept: */*\r\n\r\n", path,
               (int)(path - hostStart), hostStart);
  if (requestLen < 0) fail("asprintf", NULL);
  gRequest = request;
  gRequestLen = (size_t)requestLen;

  struct addrinfo hints = {0}, *addr = NULL;
  hints.ai_socktype = SOCK_STREAM;
  const int gai = getaddrinfo(host, port, &hints, &addr);
  if (gai != 0) fail("getaddrinfo", gai_strerror(gai));

  const int count = argc - arg;
  struct conn* conns = calloc((size_t)count, sizeof *conns);
  char* buf = malloc(readSize);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (!conns || !buf || ep < 0) fail("set-up", strerror(errno));

  const double cpu0 = cpu();
  const double t0 = now();
  for (int i = 0; i < count; ++i) {
    struct conn* c = &conns[i];
    c->file = open(argv[arg + i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (c->file < 0) fail(argv[arg + i], strerror(errno));
    c->fd = socket(addr->ai_family, addr->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, addr->ai_protocol);
    if (c->fd < 0) fail("socket", strerror(errno));
    if (connect(c->fd, addr->ai_addr, addr->ai_addrlen) != 0 && errno != EINPROGRESS) fail("connect", strerror(errno));
    c->st = ST_CONNECTING;
    struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) fail("epoll_ctl", strerror(errno));
  }

  int open_ = count;
  struct epoll_event events[64];
  while (open_ > 0) {
    const int n = epoll_wait(ep, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("epoll_wait", strerror(errno));
    }
    for (int e = 0; e < n; ++e) {
      struct conn* c = events[e].data.ptr;
      if (c->st == ST_CONNECTING) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) fail("connect", strerror(err));
        /* The request is a few hundred bytes: one send fills no socket buffer. */
        if (send(c->fd, gRequest, gRequestLen, MSG_NOSIGNAL) != (ssize_t)gRequestLen) fail("send", strerror(errno));
        c->st = ST_HEAD;
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
        if (epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev) != 0) fail("epoll_ctl", strerror(errno));
        continue;
      }
      const ssize_t got = recv(c->fd, buf, readSize, 0);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        fail("recv", strerror(errno));
      }
      ++gReads;
      if (got == 0) fail("recv", "the server closed before the end of the body");
      feed(c, buf, (size_t)got);
      if (c->st == ST_DONE) {
        close(c->fd);
        if (close(c->file) != 0) fail("close", strerror(errno));
        --open_;
      }
    }
  }
  const double wall = now() - t0;
  const double used = cpu() - cpu0;
  printf("{\"wall_s\": %.6f, \"cpu_s\": %.6f, \"bytes\": %llu, \"reads\": %llu, \"writes\": %llu, \"read_size\": %zu}\n",
         wall, used, (unsigned long long)gBytes, (unsigned long long)gReads, (unsigned long long)gWrites, readSize);
  freeaddrinfo(addr);
  free(request);
  free(buf);
  free(conns);
  return 0;
}
