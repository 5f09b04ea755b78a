/*
 * Runs code while one of the video library's shared-memory allocators is current, which the
 * library offers only as a C callback. Each call puts a vnx_allocator_call_data on its stack and
 * passes VnxAllocator__CallNothrow with its address to a library call that runs fn_ inside the
 * allocator scope; fn_'s code comes back in rc_ and results leave through captured variables.
 * Creation, allocation and copying then check the answer, log it with the library's refusal cause
 * and throw internal_error; vnx_log_throttle paces the copy failure line.
 */
#include <tarn/support/vnxvideo/allocator.h>

#include <exception>

#include <tarn/support/log.h>
#include <tarn/support/vnxvideo/refusal.h>
#include <tarn/support/vnxvideo/sample.h>
#include <tarn/types/exceptions.h>

namespace Tarn { namespace Support {

namespace {

// Keeps a null name from reaching the log format.
const char* _T_Text(const char* aText) { return aText ? aText : "(null)"; }

}  // namespace

// Each exception becomes vnxvideo_err_external_api so that nothing unwinds through the library's C
// frames; with null user data there is no record to report into, so only a line is logged.
void VnxAllocator__CallNothrow(void* aUserData) {
  auto* record = static_cast<vnx_allocator_call_data*>(aUserData);
  if (!record) {
    LOG(1, "fail: user-data:null");
    return;
  }
  try {
    record->rc_ = record->fn_();
  } catch (const std::exception& e) {
    record->rc_ = vnxvideo_err_external_api;
    LOG(1, "fail: exception <%s>", e.what());
  } catch (...) {
    record->rc_ = vnxvideo_err_external_api;
    LOG(1, "fail: uncaught exception");
  }
}

int VnxAllocator__With(const vnx_allocator_sp_t& aShmAllocator, const vnx_allocator_scope_fn& aScopeFn) {
  // rc_ starts at 0; a library answer other than 0 wins over it, so if the library refuses, fn_'s
  // code is ignored, and if the library answers 0 and fn_ returned vnxvideo_err_invalid_parameter,
  // that code is returned.
  vnx_allocator_call_data record{aScopeFn, 0};
  const auto handle = VnxObject__MapPtrToHandle<vnxvideo_allocator_t>(aShmAllocator);
  const int answer = vnxvideo_with_shm_allocator_ptr(handle, VnxAllocator__CallNothrow, &record);
  return answer != vnxvideo_err_ok ? answer : record.rc_;
}

vnx_allocator_sp_t VnxAllocator__CreateShm(const char* aName, const int aMaxSizeMb) {
  vnx_allocator_sp_t result;
  // The current allocator is reachable only inside the scope, so a duplicate is taken there and
  // wrapped in result, which lives on after the call returns.
  vnx_allocator_call_data record{[&result]() {
                                   vnxvideo_allocator_t handle{nullptr};
                                   const int answer = vnxvideo_shm_allocator_duplicate(&handle);
                                   if (answer != vnxvideo_err_ok) {
                                     return answer;
                                   }
                                   result = VnxObject__MapHandleToPtr<vnxvideo_allocator_t,
                                                                      vnxvideo_shm_allocator_free>(handle);
                                   return static_cast<int>(vnxvideo_err_ok);
                                 },
                                 0};
  // The allocator is named by a string here, so the call-data record is passed to the library
  // directly instead of through VnxAllocator__With, which needs an allocator object.
  const int answer = vnxvideo_with_shm_allocator_str(aName, aMaxSizeMb, VnxAllocator__CallNothrow, &record);
  if (answer != vnxvideo_err_ok) {
    // VnxRefusal__Cause must be asked before any other library call, since it reports this
    // thread's last refused call.
    LOG(1, "fail: uncaught vnxvideo_with_shm_allocator_str (answer:%d)%s", answer, VnxRefusal__Cause().c_str());
    throw internal_error();
  }
  // The library answered 0 but the scope produced nothing (it threw, the
  // duplicate was refused, or it never ran): a unit must not run without its
  // allocator, so this is a failure like a refusal.
  if (!result) {
    LOG(1, "fail: vnxvideo_with_shm_allocator_str gave no allocator (name:<%s>, rc:%d)", _T_Text(aName), record.rc_);
    throw internal_error();
  }
  return result;
}

vnx_sample_sp_t VnxAllocator__AllocSample(const vnx_allocator_sp_t& aShmAllocator, const EColorspace aFrameFormat,
                                          const int aFrameW, const int aFrameH) {
  vnx_sample_sp_t result;
  // The sample is allocated inside the scope, so its memory comes from aShmAllocator.
  const int rc = VnxAllocator__With(aShmAllocator, [&]() {
    vnxvideo_raw_sample_t handle{nullptr};
    const int answer = vnxvideo_raw_sample_allocate(aFrameFormat, aFrameW, aFrameH, &handle);
    if (answer != vnxvideo_err_ok) {
      return answer;
    }
    result = VnxSample__MapHandleToPtr(handle);
    return static_cast<int>(vnxvideo_err_ok);
  });
  if (rc != vnxvideo_err_ok) {
    LOG(1, "fail: vnxvideo_raw_sample_allocate (answer:%d)%s", rc, VnxRefusal__Cause().c_str());
    throw internal_error();
  }
  return result;
}

// The first call always passes; later ones pass once a second has gone by since the last passing
// call. Failures at 0, 300, 600 and 1000 ms pass at 0 with a count of 1, return false at 300 and
// 600, and pass at 1000 with a count of 3. aCount is left unchanged when the call returns false.
bool vnx_log_throttle::Pass(clock::time_point aNow, uint64_t& aCount) {
  ++pending_;
  if (passed_ && aNow - last_ < std::chrono::seconds(1)) return false;
  passed_ = true;
  last_ = aNow;
  aCount = pending_;
  pending_ = 0;
  return true;
}

namespace {

// Both public overloads in one, under their name, so that the failure line
// names the function the caller called.
vnx_sample_sp_t VnxAllocator__DeepCopySample(const vnx_allocator_sp_t& aShmAllocator,
                                             const vnx_sample_sp_t& aSourcePtr, vnx_log_throttle* aThrottle) {
  vnx_sample_sp_t result;
  const int rc = VnxAllocator__With(aShmAllocator, [&]() {
    // The null check runs inside the scope so that it comes out through rc like a library refusal
    // and takes the same log-and-throw path.
    const vnxvideo_raw_sample_t source = VnxSample__MapPtrToHandle(aSourcePtr);
    // A missing source is the caller's mistake; refuse it like the library
    // refuses a bad argument instead of handing it a null handle.
    if (!source.ptr) {
      return static_cast<int>(vnxvideo_err_invalid_parameter);
    }
    vnxvideo_raw_sample_t copy{nullptr};
    const int answer = vnxvideo_raw_sample_copy(source, &copy);
    if (answer != vnxvideo_err_ok) {
      return answer;
    }
    result = VnxSample__MapHandleToPtr(copy);
    return static_cast<int>(vnxvideo_err_ok);
  });
  if (rc != vnxvideo_err_ok) {
    // Without a throttle count stays 1, so every failure logs the plain line; the suffix appears
    // only when a passing throttle line stands for several failures.
    uint64_t count = 1;
    if (!aThrottle || aThrottle->Pass(vnx_log_throttle::clock::now(), count)) {
      const std::string cause = VnxRefusal__Cause();
      if (count <= 1) {
        LOG(1, "fail: vnxvideo_raw_sample_copy (answer:%d)%s", rc, cause.c_str());
      } else {
        LOG(1, "fail: vnxvideo_raw_sample_copy (answer:%d)%s; %llu failures since the last line", rc, cause.c_str(),
            static_cast<unsigned long long>(count));
      }
    }
    // The throw does not depend on logging: a failure whose line the throttle suppresses still
    // throws.
    throw internal_error();
  }
  return result;
}

}  // namespace

vnx_sample_sp_t VnxAllocator__DeepCopySample(const vnx_allocator_sp_t& aShmAllocator,
                                             const vnx_sample_sp_t& aSourcePtr) {
  // Forwards with no throttle, so each failure gets its own log line.
  return VnxAllocator__DeepCopySample(aShmAllocator, aSourcePtr, static_cast<vnx_log_throttle*>(nullptr));
}

vnx_sample_sp_t VnxAllocator__DeepCopySample(const vnx_allocator_sp_t& aShmAllocator,
                                             const vnx_sample_sp_t& aSourcePtr, vnx_log_throttle& aThrottle) {
  return VnxAllocator__DeepCopySample(aShmAllocator, aSourcePtr, &aThrottle);
}

}}  // namespace Tarn::Support
