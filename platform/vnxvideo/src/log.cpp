// The library's own log lines: stored sink, level check before formatting.
#include "vnxvideo_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace vnxvideo_impl {
namespace {

struct log_config {
  vnxvideo_log_t fn_ = nullptr;
  void* usrptr_ = nullptr;
  ELogLevel max_level_ = VNXLOG_NONE;
};

std::mutex _s_logMutex;
log_config _s_log;

}  // namespace

// The cause of this thread's last refused call: every refusal is logged at
// VNXLOG_ERROR, so that line, less its "fail: ", is the cause in words.
thread_local std::string _t_refusal;

void Log(ELogLevel aLevel, const char* aSubsystem, const char* aFmt, ...) {
  log_config config;
  {
    std::lock_guard<std::mutex> lock(_s_logMutex);
    config = _s_log;
  }
  const bool refusal = aLevel == VNXLOG_ERROR;
  const bool delivered = config.fn_ != nullptr && aLevel <= config.max_level_ && aLevel != VNXLOG_NONE;
  if (!refusal && !delivered) return;
  char message[1024];
  va_list args;
  va_start(args, aFmt);
  std::vsnprintf(message, sizeof message, aFmt, args);
  va_end(args);
  if (refusal) {
    const char* cause = message;
    if (std::strncmp(cause, "fail: ", 6) == 0) cause += 6;
    _t_refusal = cause;
  }
  if (delivered) config.fn_(config.usrptr_, aLevel, aSubsystem, message);
}

void Refusal__Clear() { _t_refusal.clear(); }

}  // namespace vnxvideo_impl

using namespace vnxvideo_impl;

extern "C" const char* vnxvideo_last_refusal(void) { return _t_refusal.c_str(); }

extern "C" int vnxvideo_init(vnxvideo_log_t aLog, void* aUsrPtr, ELogLevel aMaxLevel) {
  Refusal__Clear();
  {
    std::lock_guard<std::mutex> lock(_s_logMutex);
    _s_log.fn_ = aLog;
    _s_log.usrptr_ = aUsrPtr;
    _s_log.max_level_ = aMaxLevel;
  }
  Log(VNXLOG_INFO, "vnxvideo", "initialised (log level %d)", static_cast<int>(aMaxLevel));
  return vnxvideo_err_ok;
}
