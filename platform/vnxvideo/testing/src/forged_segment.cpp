/*
 * Sets up a test segment as a POSIX shared memory object, created exclusively under the name
 * vnxshm::SegmentName derives from the endpoint, sized, write-locked through vnxshm::TryLock, then
 * mapped and filled with a header and one frame. Any failure stops the constructor with error_ set
 * and header_ left null. The destructor undoes whatever was reached: it unmaps, then unlinks and
 * closes.
 */
#include <tarn/testing/forged_segment.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace Tarn { namespace Testing {

forged_segment::forged_segment(const std::string& aEndpoint, uint64_t aSize, int aW, int aH)
    : shm_name_(vnxshm::SegmentName(aEndpoint)), size_(aSize) {
  // O_EXCL makes the constructor fail with errno set, rather than reuse the object, when a segment
  // of that name already exists.
  fd_ = shm_open(shm_name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  // When ftruncate or the lock fails, fd_ stays open, so the destructor still unlinks the name.
  if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size_)) != 0 || !vnxshm::TryLock(fd_, F_WRLCK)) {
    error_ = "cannot set up " + shm_name_ + ": " + std::strerror(errno);
    return;
  }
  void* map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) {
    error_ = "cannot map " + shm_name_ + ": " + std::strerror(errno);
    return;
  }
  map_ = map;
  // Placement new constructs the header in the mapped memory, so its atomic members are
  // initialised before the stores below.
  vnxshm::header* hdr = new (map_) vnxshm::header();
  std::memcpy(hdr->magic_, vnxshm::kMAGIC, sizeof vnxshm::kMAGIC);
  hdr->version_ = vnxshm::kVERSION;
  hdr->header_size_ = static_cast<uint32_t>(vnxshm::kHEADER_SIZE);
  hdr->segment_size_ = size_;
  hdr->arena_offset_ = vnxshm::kHEADER_SIZE;
  hdr->arena_size_ = size_ - vnxshm::kHEADER_SIZE;
  hdr->writer_pid_ = getpid();
  hdr->announced_format_ = vnxshm::kFMT_GRAY;
  hdr->announced_width_ = static_cast<uint32_t>(aW);
  hdr->announced_height_ = static_cast<uint32_t>(aH);
  hdr->frame_ = vnxshm::frame_desc{vnxshm::kFMT_GRAY, static_cast<uint32_t>(aW), static_cast<uint32_t>(aH), 1,
                                   {aW, 0, 0}, 0, {vnxshm::kHEADER_SIZE, 0, 0}, 1, 1};
  std::memset(static_cast<uint8_t*>(map_) + vnxshm::kHEADER_SIZE, 0x80, static_cast<size_t>(aW) * aH);
  // The counter is stored even, before state_ is published with release order. A reader that loads
  // state_ with acquire and sees LIVE then also sees the header fields and the pixels.
  hdr->seq_.store(2);
  hdr->state_.store(vnxshm::kSTATE_LIVE, std::memory_order_release);
  header_ = hdr;
}

forged_segment::~forged_segment() {
  if (map_ != nullptr) munmap(map_, size_);
  if (fd_ >= 0) {
    shm_unlink(shm_name_.c_str());
    close(fd_);
  }
}

}}  // namespace Tarn::Testing
