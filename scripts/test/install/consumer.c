/* A C99 consumer of the installed download library: it includes only the
 * installed headers, links -lkavo-vnx and runs a pool through its life cycle.
 * argv[1] is the version the package says it has (pkg-config --modversion, or
 * the CMake package's version). */
#include <tarn/support/kavo/pool.h>
#include <tarn/types/version.h>

#include <stdio.h>
#include <string.h>

#if TARN_VERSION < TARN_VERSION_AT(0, 37, 0)
#error "version macros out of order"
#endif

static void on_video(int aCode, const kavo_video_info* aInfo, void* aArg) {
  int* code = (int*)aArg;
  *code = aInfo == NULL ? aCode : 1000;
}

int main(int argc, char** argv) {
  void* pool = NULL;
  int code = 0;
  kavo_video_conf conf = {1, 2, 0, 0, 0, kKAVO_VIDEO_MP4_H264};
  if (argc != 2 || strcmp(argv[1], TARN_VERSION_STRING) != 0) {
    fprintf(stderr, "consumer: header says %s, package says %s\n", TARN_VERSION_STRING, argc > 1 ? argv[1] : "?");
    return 1;
  }
  if (KavoPoolCreate(&pool, "{}", 1) != 0 || pool == NULL) return 2;
  /* Refused through the callback before the call returns: no server needed. */
  if (KavoPoolLoadVideoAsync(pool, "no url", "/dev/null", &conf, on_video, &code) != 0 || code != kKAVO_FAIL) {
    fprintf(stderr, "consumer: callback code %d\n", code);
    return 3;
  }
  if (KavoPoolStop(pool) != 0) return 4;
  KavoPoolDestroy(pool);
  printf("consumer %s ok\n", TARN_VERSION_STRING);
  return 0;
}
