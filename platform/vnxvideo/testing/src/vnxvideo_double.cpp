/*
 * Replaces the library's C entry points with bookkeeping in file-static containers. Handles are
 * raw pointers to _T_Allocator, _T_Sample or _T_Server, and each is checked against its live set
 * before use. Allocators are named and reference-counted. A with_shm_allocator call pushes its
 * allocator on _s_current while the action runs, so samples and servers created meanwhile record
 * that allocator's name. Samples either own packed memory (allocate, copy) or point at caller
 * planes (wrap). VnxDouble__Reset deletes all of them and clears the state.
 */
#include <tarn/testing/vnxvideo_double.h>

#include <cstring>
#include <set>

using Tarn::Testing::vnx_double_state;

namespace {

// refs_ counts the open-by-name scopes that hold it plus each duplicate; _T_Unref deletes it at
// zero.
struct _T_Allocator {
  std::string name_;
  int refs_;
};

// planes_ point into memory_ for packed samples, or at caller memory for wrappers, whose memory_
// stays empty.
struct _T_Sample {
  int format_;
  int width_;
  int height_;
  int strides_[3];
  uint8_t* planes_[3];
  bool wrapped_;
  std::string allocator_;
  std::vector<uint8_t> memory_;
};

struct _T_Server {
  std::string name_;
};

vnx_double_state _s_state;
std::set<_T_Allocator*> _s_allocators;
// A name maps to at most one live allocator, so a nested open of the same name shares it and
// raises refs_.
std::map<std::string, _T_Allocator*> _s_allocatorsByName;
std::set<_T_Sample*> _s_samples;
std::set<_T_Server*> _s_servers;
// Stack of allocators whose scope is running; back() is the current one and nested scopes push and
// pop in order.
thread_local std::vector<_T_Allocator*> _s_current;

// Records the call and answers its forced code (0 when none).
int _T_Enter(const char* aCall) {
  // The call is recorded before any argument check, so VnxDouble__Count also counts refused calls.
  _s_state.calls_.push_back(aCall);
  const auto it = _s_state.answers_.find(aCall);
  return it == _s_state.answers_.end() ? 0 : it->second;
}

void _T_Unref(_T_Allocator* aAllocator) {
  if (--aAllocator->refs_ == 0) {
    // Removing the name means a later open of it creates a fresh allocator.
    _s_allocatorsByName.erase(aAllocator->name_);
    _s_allocators.erase(aAllocator);
    --_s_state.live_allocators_;
    delete aAllocator;
  }
}

std::string _T_CurrentName() { return _s_current.empty() ? std::string() : _s_current.back()->name_; }

_T_Sample* _T_NewPackedSample(int aFormat, int aWidth, int aHeight) {
  const auto planes = Tarn::Testing::VnxDouble__Planes(aFormat, aWidth, aHeight);
  // Unknown formats and non-positive sizes are refused before anything is allocated, so the live
  // counts stay unchanged.
  if (planes.empty() || aWidth <= 0 || aHeight <= 0) {
    return nullptr;
  }
  auto* sample = new _T_Sample{aFormat, aWidth, aHeight, {0, 0, 0}, {nullptr, nullptr, nullptr}, false,
                               _T_CurrentName(), {}};
  size_t total = 0;
  // For I420 4x2 the planes are {2,4},{1,2},{1,2}: 12 bytes in all, offsets 0, 8 and 10, strides
  // 4, 2 and 2.
  for (const auto& p : planes) total += size_t(p.first) * size_t(p.second);
  sample->memory_.resize(total);
  size_t offset = 0;
  for (size_t i = 0; i < planes.size(); ++i) {
    sample->strides_[i] = planes[i].second;
    sample->planes_[i] = sample->memory_.data() + offset;
    offset += size_t(planes[i].first) * size_t(planes[i].second);
  }
  _s_samples.insert(sample);
  ++_s_state.live_samples_;
  return sample;
}

// Copies only the row bytes VnxDouble__Planes gives, skipping stride padding: a GRAY sample of
// width 6 with stride 8 yields 6 bytes per row. The result has the packed layout
// _T_NewPackedSample builds.
std::vector<uint8_t> _T_Pixels(const _T_Sample& aSample) {
  std::vector<uint8_t> pixels;
  const auto planes = Tarn::Testing::VnxDouble__Planes(aSample.format_, aSample.width_, aSample.height_);
  for (size_t i = 0; i < planes.size(); ++i) {
    for (int row = 0; row < planes[i].first; ++row) {
      const uint8_t* start = aSample.planes_[i] + size_t(row) * size_t(aSample.strides_[i]);
      pixels.insert(pixels.end(), start, start + planes[i].second);
    }
  }
  return pixels;
}

_T_Sample* _T_LiveSample(void* aPtr, const char* aCall) {
  auto* sample = static_cast<_T_Sample*>(aPtr);
  // The pointer is only looked up in the set, never dereferenced, before it is known live.
  if (_s_samples.count(sample) == 0) {
    _s_state.errors_.push_back(std::string(aCall) + ": unknown sample");
    return nullptr;
  }
  return sample;
}

_T_Server* _T_LiveServer(void* aPtr, const char* aCall) {
  auto* server = static_cast<_T_Server*>(aPtr);
  if (_s_servers.count(server) == 0) {
    _s_state.errors_.push_back(std::string(aCall) + ": unknown server");
    return nullptr;
  }
  return server;
}

// The action runs only when no failure is forced (or run_action_on_failure_ is set) and
// skip_actions_ is clear. The answer is the forced code whatever the action did: with -2 forced
// and run_action_on_failure_ set, the action runs and -2 is returned.
int _T_RunScope(_T_Allocator* aAllocator, int aForced, vnxvideo_action_t aAction, void* aUsrPtr) {
  if ((aForced == 0 || _s_state.run_action_on_failure_) && !_s_state.skip_actions_) {
    _s_current.push_back(aAllocator);
    aAction(aUsrPtr);
    _s_current.pop_back();
  }
  return aForced;
}

}  // namespace

namespace Tarn { namespace Testing {

vnx_double_state& VnxDouble__State() { return _s_state; }

void VnxDouble__Reset() {
  for (auto* s : _s_samples) delete s;
  for (auto* s : _s_servers) delete s;
  for (auto* a : _s_allocators) delete a;
  _s_samples.clear();
  _s_servers.clear();
  _s_allocators.clear();
  _s_allocatorsByName.clear();
  _s_current.clear();
  // Replacing the whole state also clears the forced answers, the flags and log_, so
  // VnxDouble__Log stays silent until vnxvideo_init runs again.
  _s_state = vnx_double_state();
}

size_t VnxDouble__Count(const std::string& aCall) {
  size_t n = 0;
  for (const auto& c : _s_state.calls_) n += (c == aCall);
  return n;
}

std::string VnxDouble__SampleAllocator(void* aSample) {
  auto* sample = static_cast<_T_Sample*>(aSample);
  return _s_samples.count(sample) ? sample->allocator_ : std::string("?");
}

void VnxDouble__Log(ELogLevel aLevel, const char* aSubsystem, const char* aMessage) {
  // log_max_level_ starts at -1, so no line passes before vnxvideo_init.
  if (_s_state.log_ && int(aLevel) <= _s_state.log_max_level_) {
    _s_state.log_(_s_state.log_usrptr_, aLevel, aSubsystem, aMessage);
  }
}

// Each pair is {rows, bytes per row}. I420 chroma is halved both ways by integer division, and
// NV12 has one full-width chroma plane. For NV12 1280x720 this gives {720,1280} and {360,1280},
// 1382400 bytes.
std::vector<std::pair<int, int>> VnxDouble__Planes(int aFormat, int aWidth, int aHeight) {
  switch (aFormat) {
    case EMF_GRAY:
      return {{aHeight, aWidth}};
    case EMF_I420:
      return {{aHeight, aWidth}, {aHeight / 2, aWidth / 2}, {aHeight / 2, aWidth / 2}};
    case EMF_NV12:
      return {{aHeight, aWidth}, {aHeight / 2, aWidth}};
    default:
      return {};
  }
}

}}  // namespace Tarn::Testing

extern "C" {

int vnxvideo_init(vnxvideo_log_t aLog, void* aUsrPtr, ELogLevel aMaxLevel) {
  const int forced = _T_Enter("vnxvideo_init");
  // A forced failure leaves the previous log settings in place.
  if (forced != 0) return forced;
  _s_state.log_ = aLog;
  _s_state.log_usrptr_ = aUsrPtr;
  _s_state.log_max_level_ = aMaxLevel;
  return 0;
}

int vnxvideo_with_shm_allocator_str(const char* aName, int aMaxSizeMb, vnxvideo_action_t aAction, void* aUsrPtr) {
  const int forced = _T_Enter("vnxvideo_with_shm_allocator_str");
  // Bad arguments answer invalid_parameter even when a different code is forced.
  if (!aName || !*aName || !aAction) return vnxvideo_err_invalid_parameter;
  _s_state.allocator_name_ = aName;
  _s_state.allocator_max_size_mb_ = aMaxSizeMb;
  // operator[] inserts a null entry for a new name, which the else branch then fills through this
  // reference.
  _T_Allocator*& allocator = _s_allocatorsByName[aName];
  if (allocator) {
    ++allocator->refs_;
  } else {
    allocator = new _T_Allocator{aName, 1};
    _s_allocators.insert(allocator);
    ++_s_state.live_allocators_;
  }
  // The local copy is used because _T_Unref may erase the map entry this reference points at. If
  // the action duplicated the allocator (refs 1 to 2), it survives the scope with refs 1 until
  // vnxvideo_shm_allocator_free.
  _T_Allocator* held = allocator;
  const int answer = _T_RunScope(held, forced, aAction, aUsrPtr);
  _T_Unref(held);
  return answer;
}

int vnxvideo_with_shm_allocator_ptr(vnxvideo_allocator_t aAllocator, vnxvideo_action_t aAction, void* aUsrPtr) {
  const int forced = _T_Enter("vnxvideo_with_shm_allocator_ptr");
  auto* allocator = static_cast<_T_Allocator*>(aAllocator.ptr);
  // Takes no new reference. An unknown handle is recorded in errors_ and answered before the
  // forced code.
  if (_s_allocators.count(allocator) == 0) {
    _s_state.errors_.push_back("vnxvideo_with_shm_allocator_ptr: unknown allocator");
    return vnxvideo_err_invalid_parameter;
  }
  if (!aAction) return vnxvideo_err_invalid_parameter;
  return _T_RunScope(allocator, forced, aAction, aUsrPtr);
}

int vnxvideo_shm_allocator_duplicate(vnxvideo_allocator_t* aAllocator) {
  const int forced = _T_Enter("vnxvideo_shm_allocator_duplicate");
  if (forced != 0) return forced;
  // Only valid inside a scope; it hands out the current allocator with refs_ raised by one.
  if (!aAllocator || _s_current.empty()) return vnxvideo_err_invalid_parameter;
  ++_s_current.back()->refs_;
  aAllocator->ptr = _s_current.back();
  return 0;
}

void vnxvideo_shm_allocator_free(vnxvideo_allocator_t aAllocator) {
  _T_Enter("vnxvideo_shm_allocator_free");
  // A null handle is ignored without an error.
  if (!aAllocator.ptr) return;
  auto* allocator = static_cast<_T_Allocator*>(aAllocator.ptr);
  if (_s_allocators.count(allocator) == 0) {
    _s_state.errors_.push_back("vnxvideo_shm_allocator_free: unknown allocator");
    return;
  }
  _T_Unref(allocator);
}

int vnxvideo_local_server_create(const char* aName, int aMaxSizeMb, vnxvideo_rawproc_t* aServer) {
  const int forced = _T_Enter("vnxvideo_local_server_create");
  if (forced != 0) return forced;
  if (!aName || !aServer) return vnxvideo_err_invalid_parameter;
  _s_state.server_name_ = aName;
  _s_state.server_max_size_mb_ = aMaxSizeMb;
  // The allocator name is captured at creation; with null_server_ set, the name and size are still
  // recorded.
  _s_state.server_allocator_ = _T_CurrentName();
  if (_s_state.null_server_) {
    aServer->ptr = nullptr;
    return 0;
  }
  auto* server = new _T_Server{aName};
  _s_servers.insert(server);
  ++_s_state.live_servers_;
  aServer->ptr = server;
  return 0;
}

int vnxvideo_rawproc_set_format(vnxvideo_rawproc_t aProc, EColorspace aFormat, int aWidth, int aHeight) {
  const int forced = _T_Enter("vnxvideo_rawproc_set_format");
  // The format is recorded before the handle check, so set_formats_ also holds calls on unknown
  // handles.
  _s_state.set_formats_.push_back({int(aFormat), aWidth, aHeight});
  if (!_T_LiveServer(aProc.ptr, "vnxvideo_rawproc_set_format")) return vnxvideo_err_invalid_parameter;
  return forced;
}

int vnxvideo_rawproc_process(vnxvideo_rawproc_t aProc, vnxvideo_raw_sample_t aSample, uint64_t aTimestamp) {
  const int forced = _T_Enter("vnxvideo_rawproc_process");
  if (!_T_LiveServer(aProc.ptr, "vnxvideo_rawproc_process")) return vnxvideo_err_invalid_parameter;
  _T_Sample* sample = _T_LiveSample(aSample.ptr, "vnxvideo_rawproc_process");
  if (!sample) return vnxvideo_err_invalid_parameter;
  // The pixels are copied at this moment, so later writes to the caller's planes do not change the
  // record; answer_ is the forced code.
  _s_state.processed_.push_back({aSample.ptr, aTimestamp, forced,
                                 {sample->format_, sample->width_, sample->height_},
                                 sample->wrapped_, sample->allocator_, _T_Pixels(*sample)});
  return forced;
}

int vnxvideo_rawproc_flush(vnxvideo_rawproc_t aProc) {
  const int forced = _T_Enter("vnxvideo_rawproc_flush");
  if (!_T_LiveServer(aProc.ptr, "vnxvideo_rawproc_flush")) return vnxvideo_err_invalid_parameter;
  return forced;
}

void vnxvideo_rawproc_free(vnxvideo_rawproc_t aProc) {
  _T_Enter("vnxvideo_rawproc_free");
  if (!aProc.ptr) return;
  _T_Server* server = _T_LiveServer(aProc.ptr, "vnxvideo_rawproc_free");
  if (!server) return;
  _s_servers.erase(server);
  --_s_state.live_servers_;
  delete server;
}

int vnxvideo_raw_sample_wrap(EColorspace aFormat, int aWidth, int aHeight, int aStrides[3], uint8_t* aPlanes[3],
                             vnxvideo_raw_sample_t* aSample) {
  const int forced = _T_Enter("vnxvideo_raw_sample_wrap");
  // The arguments are recorded before the forced answer and the checks, so refused wraps appear in
  // wraps_ too.
  Tarn::Testing::vnx_double_wrap wrap{{int(aFormat), aWidth, aHeight}, {0, 0, 0}, {nullptr, nullptr, nullptr}};
  if (aStrides && aPlanes) {
    for (int i = 0; i < 3; ++i) {
      wrap.strides_[i] = aStrides[i];
      wrap.planes_[i] = aPlanes[i];
    }
  }
  _s_state.wraps_.push_back(wrap);
  if (forced != 0) return forced;
  const auto planes = Tarn::Testing::VnxDouble__Planes(aFormat, aWidth, aHeight);
  if (planes.empty() || aWidth <= 0 || aHeight <= 0 || !aStrides || !aPlanes || !aSample) {
    return vnxvideo_err_invalid_parameter;
  }
  for (size_t i = 0; i < planes.size(); ++i) {
    // Only the planes the format uses are checked, and each stride must cover a packed row: GRAY
    // width 64 needs stride 64 or more.
    if (!aPlanes[i] || aStrides[i] < planes[i].second) return vnxvideo_err_invalid_parameter;
  }
  // Nothing is copied: the sample points at the caller's planes, which must stay valid until it is
  // freed.
  auto* sample = new _T_Sample{aFormat, aWidth, aHeight, {0, 0, 0}, {nullptr, nullptr, nullptr}, true, "", {}};
  for (size_t i = 0; i < planes.size(); ++i) {
    sample->strides_[i] = aStrides[i];
    sample->planes_[i] = aPlanes[i];
  }
  _s_samples.insert(sample);
  ++_s_state.live_samples_;
  aSample->ptr = sample;
  return 0;
}

int vnxvideo_raw_sample_allocate(EColorspace aFormat, int aWidth, int aHeight, vnxvideo_raw_sample_t* aSample) {
  const int forced = _T_Enter("vnxvideo_raw_sample_allocate");
  if (forced != 0) return forced;
  if (!aSample) return vnxvideo_err_invalid_parameter;
  _T_Sample* sample = _T_NewPackedSample(aFormat, aWidth, aHeight);
  if (!sample) return vnxvideo_err_invalid_parameter;
  aSample->ptr = sample;
  return 0;
}

int vnxvideo_raw_sample_copy(vnxvideo_raw_sample_t aSource, vnxvideo_raw_sample_t* aCopy) {
  const int forced = _T_Enter("vnxvideo_raw_sample_copy");
  if (forced != 0) return forced;
  _T_Sample* source = _T_LiveSample(aSource.ptr, "vnxvideo_raw_sample_copy");
  if (!source || !aCopy) return vnxvideo_err_invalid_parameter;
  // The copy is packed whatever the source strides are, and it belongs to the allocator current at
  // this call.
  _T_Sample* copy = _T_NewPackedSample(source->format_, source->width_, source->height_);
  if (!copy) return vnxvideo_err_invalid_parameter;
  const std::vector<uint8_t> pixels = _T_Pixels(*source);
  // The sizes match, since both come from VnxDouble__Planes for the same format and size.
  std::memcpy(copy->memory_.data(), pixels.data(), pixels.size());
  ++_s_state.copies_;
  aCopy->ptr = copy;
  return 0;
}

void vnxvideo_raw_sample_free(vnxvideo_raw_sample_t aSample) {
  _T_Enter("vnxvideo_raw_sample_free");
  if (!aSample.ptr) return;
  _T_Sample* sample = _T_LiveSample(aSample.ptr, "vnxvideo_raw_sample_free");
  if (!sample) return;
  _s_samples.erase(sample);
  --_s_state.live_samples_;
  ++_s_state.sample_frees_;
  // Freeing a wrapper releases only the record, never the caller's planes.
  _s_state.freed_wrapped_.push_back(sample->wrapped_);
  delete sample;
}

int vnxvideo_raw_sample_get_data(vnxvideo_raw_sample_t aSample, int* aFormat, int* aWidth, int* aHeight,
                                 int aStrides[3], uint8_t* aPlanes[3]) {
  // The forced code is ignored here. Every out pointer is optional, and the planes a format does
  // not use come back as stride 0 and null.
  _T_Enter("vnxvideo_raw_sample_get_data");
  _T_Sample* sample = _T_LiveSample(aSample.ptr, "vnxvideo_raw_sample_get_data");
  if (!sample) return vnxvideo_err_invalid_parameter;
  if (aFormat) *aFormat = sample->format_;
  if (aWidth) *aWidth = sample->width_;
  if (aHeight) *aHeight = sample->height_;
  for (int i = 0; i < 3; ++i) {
    if (aStrides) aStrides[i] = sample->strides_[i];
    if (aPlanes) aPlanes[i] = sample->planes_[i];
  }
  return 0;
}

}  // extern "C"
