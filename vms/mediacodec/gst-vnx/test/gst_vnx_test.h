// Helpers of the element tests: test frames in any row layout, a pipeline
// with its bus, and writer processes to kill.
#pragma once

#include "shm_reader.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <memory>

#include <cstdint>
#include <string>

// Pixel value of a test frame: depends on position, plane and frame number,
// so a wrong stride, offset, plane or frame shows as a wrong byte.
inline uint8_t _T_Pattern(int aX, int aY, int aPlane, uint64_t aFrame) {
  return static_cast<uint8_t>(aX * 7 + aY * 13 + aPlane * 51 + aFrame * 3);
}

// Bytes per row of plane aPlane of a packed frame.
int _T_RowBytes(const GstVideoInfo& aInfo, int aPlane);
int _T_Rows(const GstVideoInfo& aInfo, int aPlane);

// A frame of aFrame's pattern in aInfo's layout. With aExtraStride > 0 the
// rows are aExtraStride bytes longer than aInfo says and each plane starts
// 64 bytes after the previous one ends; a GstVideoMeta says so. Padding is
// filled with 0xEE, so a gap read as pixels shows.
GstBuffer* _T_Frame(const GstVideoInfo& aInfo, uint64_t aFrame, int aExtraStride = 0);

// FNV-1a of the pattern plane aPlane of frame aFrame at aInfo's size.
uint64_t _T_PatternSum(const GstVideoInfo& aInfo, int aPlane, uint64_t aFrame);

// Empty when the sample holds frame aFrame of the pattern at the size of
// aInfo (format, width, height, and a checksum per plane), else what differs.
std::string _T_CheckSample(GstSample* aSample, const GstVideoInfo& aInfo, uint64_t aFrame);
// Empty when a frame read from shared memory is frame aFrame of the pattern
// at the size of aInfo, else the first pixel that differs.
std::string _T_CheckPublished(const vnxshm::frame& aPublished, const GstVideoInfo& aInfo, uint64_t aFrame);
// The pattern frame number of a sample (from its first byte), for readers
// that skip frames.
uint64_t _T_FrameOf(GstSample* aSample);

GstVideoInfo _T_Info(const char* aFormat, int aW, int aH);
GstCaps* _T_Caps(const GstVideoInfo& aInfo);

// A pipeline from a description, its bus, and waiting on it.
struct pipeline_t {
  GstElement* pipeline_ = nullptr;
  GstBus* bus_ = nullptr;
  explicit pipeline_t(const std::string& aDescription);
  ~pipeline_t();
  GstElement* Get(const char* aName);  // a borrowed reference
  // Sets the caps of element aName (an appsrc) to aInfo's.
  void SetCaps(const char* aName, const GstVideoInfo& aInfo);
  GstStateChangeReturn Play();
  // The next sample of appsink aName, null after a bounded wait.
  GstSample* Pull(const char* aName = "out");
  // The next message of one of aTypes within aSeconds (null if none): an
  // upper bound for a failing run, never what a test measures.
  GstMessage* Wait(int aTypes, double aSeconds = 20);
  // The first error's message text (and debug text) within aSeconds, or "".
  std::string WaitError(double aSeconds = 20);
  // Empty when the next message of EOS and aOthers is EOS, else what came.
  std::string WaitEos(int aOthers = GST_MESSAGE_ERROR);
};

// Empty when the next sample of aPipeline's appsink "out" holds frame aFrame
// of the pattern at the size of aInfo, else what differs.
std::string _T_PullFrame(pipeline_t& aPipeline, const GstVideoInfo& aInfo, uint64_t aFrame);

// The frames published under an endpoint, read in this process as they come
// (the endpoint may appear only after the first tries).
struct published_t {
  explicit published_t(const std::string& aEndpoint) : endpoint_(aEndpoint) {}
  // The newest frame published after the last one Next gave, polled every
  // millisecond up to aTries times; false when none came (error_ may say
  // why).
  bool Next(vnxshm::frame& aFrame, int aTries);
  std::string endpoint_;
  std::unique_ptr<vnxshm::reader> reader_;
  uint64_t seen_ = 0;
  std::string error_;
};

// A writer in a process of its own (this program, run with --writer), which
// publishes pattern frames through vnxsink on command.
struct writer_t {
  std::string endpoint_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  writer_t(const std::string& aEndpoint, const char* aFormat, int aW, int aH, uint64_t aFirstFrame);
  ~writer_t();
  // Publishes the next frame; true once it is in shared memory.
  bool Publish();
  // Closes the endpoint cleanly and ends the process; its exit status.
  int Close();
  // Kills the process: its segment stays, dead, until the writer goes
  // (which removes it unless another writer took the endpoint over).
  void Kill();
};

// Entry of the writer process.
int _T_WriterMain(int argc, char** argv);
