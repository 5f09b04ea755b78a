// A segment written by hand in the stand-in's layout, for the tests of its
// readers (the segment reader, vnxsrc).
//
// It is held as a live writer holds it (the writer's lock), and publishes one
// GRAY8 frame of aW x aH at the start of its arena (frame sequence 1, every
// pixel 0x80) with the sequence counter at 2. Tests change header_ to play a
// writer caught mid-update (an odd counter), a description that lies, or cut
// the segment short through fd_. The segment goes with the object. When it
// cannot be set up, header_ is null and error_ says why.
#pragma once

#include "shm_layout.h"

#include <cstdint>
#include <string>

namespace Tarn { namespace Testing {

struct forged_segment {
  forged_segment(const std::string& aEndpoint, uint64_t aSize, int aW, int aH);
  ~forged_segment();
  forged_segment(const forged_segment&) = delete;
  forged_segment& operator=(const forged_segment&) = delete;

  const std::string shm_name_;
  const uint64_t size_;
  int fd_ = -1;
  void* map_ = nullptr;
  vnxshm::header* header_ = nullptr;
  std::string error_;
};

}}  // namespace Tarn::Testing
