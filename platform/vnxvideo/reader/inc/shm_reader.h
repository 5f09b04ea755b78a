// Read-only access to a vnxvideo segment from another process: attach by
// endpoint name, take the newest published frame without locks, detect a
// torn read, save a frame as a picture. Used by vnx-shm-peek and tests.
//
// A reader never writes to the segment and never blocks its writer. It is
// used by one thread at a time.
#pragma once

#include "shm_layout.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vnxshm {

// A consistent copy of one published frame: its description and its planes,
// packed one after another (row length = bytes per row, no padding).
struct frame {
  frame_desc desc_{};
  std::vector<uint8_t> pixels_;
  // Start of plane aIndex in pixels_, with its rows and bytes per row.
  const uint8_t* Plane(int aIndex, int* aRows = nullptr, int* aRowBytes = nullptr) const;
};

class reader {
 public:
  enum result {
    kFRAME,         // aFrame holds a newer frame
    kNO_NEW_FRAME,  // nothing newer than asked for (or no frame at all)
    kTORN,          // the writer changed the frame during the copy: try again
    kCLOSED,        // the writer let the segment go: the end of the stream
    kBAD,           // the published description is inconsistent
    kDEAD,          // the writer died (nothing it published is current)
  };

  // Whether the segment's writer is there (see shm_layout.h: it holds the
  // segment's lock while it lives).
  enum writer_state {
    kWRITER_LIVE,
    kWRITER_CLOSED,  // it closed the segment: a clean end
    kWRITER_DEAD,    // it died, whether or not a new writer took the name over
  };

  // Attaches read-only to the segment of aEndpoint. Null, with a reason in
  // aError, when there is none or it is not a valid segment.
  static std::unique_ptr<reader> Attach(const std::string& aEndpoint, std::string& aError);
  ~reader();
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Attaches to the segment now under the endpoint of aOld when it is
  // another one than aOld's and its writer is live: the writer that took the
  // endpoint over after aOld's writer died. Null, with a reason, otherwise.
  static std::unique_ptr<reader> AttachSuccessor(const reader& aOld, std::string& aError);

  // Copies the newest frame when its sequence number is above aAfterSequence.
  // The writer's liveness is checked first, so a dead writer's frame is
  // never handed out as current.
  result ReadNewest(uint64_t aAfterSequence, frame& aFrame);

  // The two ends of a read, exposed for tests of the protocol: Begin gives
  // the sequence-lock value to read under (false while an update is under
  // way); Validate tells whether nothing was published since.
  bool Begin(uint64_t& aSeq) const;
  bool Validate(uint64_t aSeq) const;

  // The writer is live, closed the segment, or died. Costs one system call;
  // takes no lock, so it never stands in a writer's way.
  writer_state Writer() const;
  // The writer closed the segment (a clean end; not a death).
  bool Closed() const;
  // "the writer of endpoint <E> (pid N) died", for the error a reader reports.
  std::string DeadWriterText() const;
  const std::string& Endpoint() const { return endpoint_; }
  // The endpoint's name now refers to another segment (or to none).
  bool Replaced() const;
  pid_t WriterPid() const;
  uint64_t Size() const { return size_; }
  const header* Header() const { return reinterpret_cast<const header*>(base_); }

 private:
  reader() = default;
  std::string endpoint_;
  std::string shm_name_;
  int fd_ = -1;  // kept open to test the writer's lock
  const uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
  ino_t inode_ = 0;
  dev_t device_ = 0;
};

// One vnxvideo segment found under /dev/shm, as --list shows it.
struct segment_entry {
  std::string endpoint_;  // decoded from the object's name
  std::string state_;     // "live", "closed", "dead", or why it cannot tell
  int writer_pid_ = 0;    // 0 when unknown
  uint32_t format_ = 0;   // announced format (0: none), with its size
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint64_t size_ = 0;     // bytes of the object
};

// Every segment under /dev/shm, sorted by endpoint. Looking takes no lock and
// writes nothing. False, with a reason, when the directory cannot be read.
bool ListSegments(std::vector<segment_entry>& aEntries, std::string& aError);

// Removes the segment of aEndpoint when its writer is dead, never a live
// one: it takes the segment's read lock (which a live writer's lock
// excludes), checks that the writer is dead and that the name still refers
// to the object it locked, and only then unlinks the name. True when it
// removed it; otherwise aWhy says why not ("live", "closed", ...).
bool RemoveIfDead(const std::string& aEndpoint, std::string& aWhy);

// The picture format a file name asks for, by its extension (any case).
enum picture_kind { kPICTURE_NONE, kPICTURE_PNG, kPICTURE_PGM, kPICTURE_PPM };
picture_kind PictureKind(const std::string& aPath);

// Writes the frame as a picture of the kind its name asks for: PNG (gray
// for a gray frame, else RGB), PGM (gray, or the luma plane of a YUV frame)
// or PPM (RGB; YUV converted with BT.601 studio-range coefficients). Any
// other name is refused, never written. The file appears complete or not at
// all (written aside, then renamed).
bool WritePicture(const std::string& aPath, const frame& aFrame, std::string& aError);

}  // namespace vnxshm
