// A host of the plug-in built against the installed SDK alone: it dlopens the
// installed bundle as hosts do (RTLD_LOCAL), creates a unit, feeds it frames
// and catches, by its Tarn:: type, the exception the unit throws for a frame
// that cannot be copied into its shared memory.
#include <tarn/support/mediastreamer/vnx_bundle.h>
#include <tarn/types/exceptions.h>

#include <dlfcn.h>
#include <gst/gst.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace Tarn::Support;

namespace {

GstBuffer* Frame(size_t aBytes) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, aBytes, nullptr);
  gst_buffer_memset(buffer, 0, 0x80, aBytes);
  return buffer;
}

void OnStats(void* aArg, const char* aStats) { *static_cast<std::string*>(aArg) = aStats; }

}  // namespace

int main() {
  gst_init(nullptr, nullptr);
  void* lib = dlopen(BUNDLE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "host: %s\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<media_streamer_init_bundle_fn>(dlsym(lib, "MediaStreamerInitBundle"));
  auto fini = reinterpret_cast<media_streamer_fini_bundle_fn>(dlsym(lib, "MediaStreamerFiniBundle"));
  auto create = reinterpret_cast<media_streamer_create_unit_fn>(dlsym(lib, "MediaStreamerCreateUnit"));
  if (!init || !fini || !create || !init()) {
    std::fprintf(stderr, "host: the bundle's entry points failed\n");
    return 2;
  }
  // A 1 MB segment: room for a small picture, none for a 1280x720 one.
  const std::string conf =
      "{\"endpoint\": \"install-test-" + std::to_string(getpid()) + "\", \"max-size-mb\": 1}";
  streamer_unit_like* unit = create(conf.c_str());
  if (!unit) return 3;

  unit->start();
  unit->handleStreamStart();
  GstBuffer* small = Frame(64 * 48);
  unit->handleStreamFrame(frame_info2{1000, 64, 48, kFRAME_TYPE__MONO8}, small);
  gst_buffer_unref(small);

  int result = 4;
  GstBuffer* large = Frame(1280 * 720 * 3 / 2);
  try {
    unit->handleStreamFrame(frame_info2{2000, 1280, 720, kFRAME_TYPE__YUV420_I420}, large);
    std::fprintf(stderr, "host: a frame larger than the segment was taken\n");
  } catch (const Tarn::internal_error&) {
    result = 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host: caught %s only as std::exception: the type did not cross the boundary\n", e.what());
    result = 5;
  }
  gst_buffer_unref(large);

  std::string stats;
  unit->collectStats(OnStats, &stats);
  if (stats.find("\"frame-count\": 1") == std::string::npos) {
    std::fprintf(stderr, "host: statistics %s\n", stats.c_str());
    result = 6;
  }
  unit->handleStreamEnd();
  unit->stop();
  unit->destroy();
  fini();
  if (result == 0) std::printf("host ok: %s\n", stats.c_str());
  return result;
}
