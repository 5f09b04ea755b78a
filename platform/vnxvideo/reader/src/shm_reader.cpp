/*
 * Reads a vnxvideo segment from another process and saves what it reads. Attach maps the whole
 * object read-only and checks its header, keeping the descriptor so the writer's lock can be
 * probed later. ReadNewest checks the writer, then reads the published description under the
 * sequence lock, bounds-checks every plane against the mapping, copies the planes packed into a
 * frame and validates again. ListSegments and RemoveIfDead work on /dev/shm entries by decoding
 * their names and applying the same lock-then-state rule as Writer. WritePicture turns a frame
 * into gray or RGB bytes and writes them to a side file, which is then renamed into place.
 */
#include "shm_reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vnxshm {
namespace {

// False when the text is shorter than the suffix, so the compare below never starts before the
// text.
bool _T_EndsWith(const std::string& aText, const char* aSuffix) {
  const size_t n = std::strlen(aSuffix);
  return aText.size() >= n && aText.compare(aText.size() - n, n, aSuffix) == 0;
}

// The fixed-point YUV to RGB sums in WritePicture can fall below 0 or above 255 (a bright Y with a
// large Cr, say), so each channel is clamped here rather than wrapped.
uint8_t _T_Clamp(int aValue) { return static_cast<uint8_t>(std::min(255, std::max(0, aValue))); }

}  // namespace

// Planes sit packed one after another, so a plane starts at the sum of the earlier planes' rows
// times bytes per row: I420 640x480 puts plane 1 at 307200 and plane 2 at 384000. Null when aIndex
// is out of range, and also for an empty or unknown description, where PlaneGeometry gives 0
// planes.
const uint8_t* frame::Plane(int aIndex, int* aRows, int* aRowBytes) const {
  int rows[3] = {0, 0, 0}, rowBytes[3] = {0, 0, 0};
  const int planes = PlaneGeometry(desc_.format_, static_cast<int>(desc_.width_), static_cast<int>(desc_.height_),
                                   rows, rowBytes);
  if (aIndex < 0 || aIndex >= planes) return nullptr;
  size_t offset = 0;
  for (int i = 0; i < aIndex; ++i) offset += static_cast<size_t>(rows[i]) * static_cast<size_t>(rowBytes[i]);
  if (aRows != nullptr) *aRows = rows[aIndex];
  if (aRowBytes != nullptr) *aRowBytes = rowBytes[aIndex];
  return pixels_.data() + offset;
}

std::unique_ptr<reader> reader::Attach(const std::string& aEndpoint, std::string& aError) {
  const std::string shmName = SegmentName(aEndpoint);
  int fd = shm_open(shmName.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    aError = "shm_open " + shmName + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  // An object smaller than the header page cannot hold a header, so it is reported the same way as
  // one still being set up.
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < kHEADER_SIZE) {
    aError = "segment " + shmName + " is not set up (yet)";
    close(fd);
    return nullptr;
  }
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    aError = "mmap " + shmName + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  // From here a failure returns null and drops r, whose destructor unmaps the view and closes fd.
  std::unique_ptr<reader> r(new reader());
  r->endpoint_ = aEndpoint;
  r->shm_name_ = shmName;
  r->fd_ = fd;
  r->base_ = static_cast<const uint8_t*>(map);
  r->size_ = static_cast<uint64_t>(st.st_size);
  // Inode and device identify the object itself, so Replaced and AttachSuccessor can tell whether
  // the name later points at a different object.
  r->inode_ = st.st_ino;
  r->device_ = st.st_dev;
  const header* hdr = r->Header();
  // INIT is checked before the layout, because during set-up the other header fields are not valid
  // yet.
  if (hdr->state_.load(std::memory_order_acquire) == kSTATE_INIT) {
    aError = "segment " + shmName + " is not set up (yet)";
    return nullptr;
  }
  // segment_size_ must equal the mapped size, and the arena must start inside the mapping, because
  // ReadNewest bounds plane offsets by arena_offset_ and size_.
  if (std::memcmp(hdr->magic_, kMAGIC, sizeof kMAGIC) != 0 || hdr->version_ != kVERSION ||
      hdr->segment_size_ != r->size_ || hdr->arena_offset_ < kHEADER_SIZE || hdr->arena_offset_ > r->size_) {
    aError = "segment " + shmName + " has an unknown layout";
    return nullptr;
  }
  return r;
}

std::unique_ptr<reader> reader::AttachSuccessor(const reader& aOld, std::string& aError) {
  std::unique_ptr<reader> r = Attach(aOld.endpoint_, aError);
  if (!r) return nullptr;
  // Same inode and device means the name still refers to the old segment, so no other writer has
  // taken it over.
  if (r->inode_ == aOld.inode_ && r->device_ == aOld.device_) {
    aError = "no writer has taken the endpoint over";
    return nullptr;
  }
  if (r->Writer() != kWRITER_LIVE) {
    aError = "the segment now under the endpoint has no live writer";
    return nullptr;
  }
  return r;
}

reader::~reader() {
  if (base_ != nullptr) munmap(const_cast<uint8_t*>(base_), static_cast<size_t>(size_));
  if (fd_ >= 0) close(fd_);
}

bool reader::Begin(uint64_t& aSeq) const {
  // An odd value means the writer is in the middle of an update, so the caller must not read under
  // it.
  aSeq = Header()->seq_.load(std::memory_order_acquire);
  return (aSeq & 1) == 0;
}

bool reader::Validate(uint64_t aSeq) const {
  // The acquire fence keeps the plain reads done since Begin (description and pixels) ahead of
  // this reload, so a relaxed load is enough here.
  std::atomic_thread_fence(std::memory_order_acquire);
  return Header()->seq_.load(std::memory_order_relaxed) == aSeq;
}

reader::writer_state reader::Writer() const {
  // Only a writer's lock conflicts with a read probe (a cleanup's read lock
  // does not).
  const bool locked = HeldLock(fd_, F_RDLCK) == F_WRLCK;
  // Read after the lock: a writer marks a clean close before its lock goes,
  // so a close is never taken for a death.
  const uint32_t state = Header()->state_.load(std::memory_order_acquire);
  // A closed state wins over the lock probe. Without a writer's lock, or with the segment marked
  // abandoned, the writer counts as dead.
  if (state == kSTATE_CLOSED) return kWRITER_CLOSED;
  if (state == kSTATE_ABANDONED || !locked) return kWRITER_DEAD;
  return kWRITER_LIVE;
}

// Reads only the state word and probes no lock, so a dead writer reads as not closed.
bool reader::Closed() const { return Header()->state_.load(std::memory_order_acquire) == kSTATE_CLOSED; }

std::string reader::DeadWriterText() const {
  return "the writer of endpoint <" + endpoint_ + "> (pid " + std::to_string(WriterPid()) + ") died";
}

bool reader::Replaced() const {
  int fd = shm_open(shm_name_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  // A name that cannot be opened any more counts as replaced.
  if (fd < 0) return true;
  struct stat st {};
  const bool same = fstat(fd, &st) == 0 && st.st_ino == inode_ && st.st_dev == device_;
  close(fd);
  return !same;
}

pid_t reader::WriterPid() const { return static_cast<pid_t>(Header()->writer_pid_); }

reader::result reader::ReadNewest(uint64_t aAfterSequence, frame& aFrame) {
  // Liveness comes first, so a dead writer's last frame is never returned as kFRAME.
  switch (Writer()) {
    case kWRITER_CLOSED: return kCLOSED;
    case kWRITER_DEAD: return kDEAD;
    case kWRITER_LIVE: break;
  }
  uint64_t seq = 0;
  if (!Begin(seq)) return kTORN;
  frame_desc desc;
  std::memcpy(&desc, &Header()->frame_, sizeof desc);
  // Even an empty or old frame is validated. If seq moved, the description just read may be
  // half-written, and kTORN makes the caller retry instead of wrongly hearing that nothing is new.
  if (desc.plane_count_ == 0 || desc.sequence_ <= aAfterSequence) return Validate(seq) ? kNO_NEW_FRAME : kTORN;

  // The description comes from another process: check that every plane lies
  // inside the arena before touching it.
  int rows[3] = {0, 0, 0}, rowBytes[3] = {0, 0, 0};
  const int planes =
      PlaneGeometry(desc.format_, static_cast<int>(desc.width_), static_cast<int>(desc.height_), rows, rowBytes);
  bool sane = planes != 0 && static_cast<uint32_t>(planes) == desc.plane_count_;
  size_t total = 0;
  for (int i = 0; sane && i < planes; ++i) {
    const uint64_t stride = static_cast<uint64_t>(desc.strides_[i]);
    // The last row starts at (rows-1)*stride and runs rowBytes. For 480 rows, a stride of 704 and
    // 640 bytes per row, that is 479*704+640 = 337856. Writing the test as span <= size_ - offset,
    // after offset <= size_, avoids overflowing offset+span. A negative stride fails strides >=
    // rowBytes.
    const uint64_t span = static_cast<uint64_t>(rows[i] - 1) * stride + static_cast<uint64_t>(rowBytes[i]);
    sane = desc.strides_[i] >= rowBytes[i] && desc.offsets_[i] >= Header()->arena_offset_ &&
           desc.offsets_[i] <= size_ && span <= size_ - desc.offsets_[i];
    // total counts only packed bytes: stride padding is not copied.
    total += static_cast<size_t>(rows[i]) * static_cast<size_t>(rowBytes[i]);
  }
  // An inconsistent description under a changed seq is only a torn read. Only under an unchanged
  // seq is it reported as kBAD.
  if (!sane) return Validate(seq) ? kBAD : kTORN;

  // A segment cut short since attach (by its writer, or anyone who may
  // write it) leaves pages of the mapping that fault (SIGBUS) when read: one
  // smaller than at attach is not read at all. A cut between this look and
  // the copy below still faults; the check narrows that window, it cannot
  // close it.
  struct stat st {};
  if (fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < size_) return kBAD;

  // Rows are copied one at a time to drop the stride padding, in the plane order that frame::Plane
  // expects.
  aFrame.pixels_.resize(total);
  uint8_t* to = aFrame.pixels_.data();
  for (int i = 0; i < planes; ++i) {
    const uint8_t* from = base_ + desc.offsets_[i];
    for (int r = 0; r < rows[i]; ++r) {
      std::memcpy(to, from, static_cast<size_t>(rowBytes[i]));
      to += rowBytes[i];
      from += desc.strides_[i];
    }
  }
  if (!Validate(seq)) return kTORN;
  // desc_ is set only after the final check, so it never describes pixels that failed validation.
  aFrame.desc_ = desc;
  return kFRAME;
}

namespace {

// Objects made by shm_open show up as files in this directory. kPREFIX is SegmentName's prefix
// without its leading slash.
constexpr const char* kSHM_DIR = "/dev/shm";
constexpr const char* kPREFIX = "vnxvideo.";

// The endpoint of an object name written by SegmentName (without its "/").
bool _T_DecodeName(const std::string& aName, std::string& aEndpoint) {
  // Rejects any name that SegmentName would not have produced, by encoding the result again and
  // comparing. For example, "vnxvideo.a%2Eb" decodes to "a.b", which encodes back to
  // "vnxvideo.a.b", so that entry is skipped.
  const size_t prefix = std::strlen(kPREFIX);
  if (aName.compare(0, prefix, kPREFIX) != 0) return false;
  aEndpoint.clear();
  for (size_t i = prefix; i < aName.size(); ++i) {
    if (aName[i] != '%') {
      aEndpoint += aName[i];
      continue;
    }
    unsigned value = 0;
    // The escape needs two characters after the '%', and the second one is at index i+2.
    if (i + 2 >= aName.size() || std::sscanf(aName.c_str() + i + 1, "%2x", &value) != 1) return false;
    aEndpoint += static_cast<char>(value);
    i += 2;
  }
  return !aEndpoint.empty() && SegmentName(aEndpoint) == "/" + aName;
}

// The header of the object at aFd, copied, when it is a vnxvideo segment.
bool _T_ReadHeader(int aFd, uint64_t& aSize, header& aHeader) {
  // Maps only the header page. Fields are copied one by one because header holds atomics and
  // cannot be assigned whole. aSize is set even when the object turns out not to be a segment.
  struct stat st {};
  if (fstat(aFd, &st) != 0) return false;
  aSize = static_cast<uint64_t>(st.st_size);
  if (aSize < kHEADER_SIZE) return false;
  void* map = mmap(nullptr, kHEADER_SIZE, PROT_READ, MAP_SHARED, aFd, 0);
  if (map == MAP_FAILED) return false;
  const auto* hdr = static_cast<const header*>(map);
  const bool ours = std::memcmp(hdr->magic_, kMAGIC, sizeof kMAGIC) == 0 && hdr->version_ == kVERSION;
  if (ours) {
    std::memcpy(aHeader.magic_, hdr->magic_, sizeof aHeader.magic_);
    aHeader.state_.store(hdr->state_.load(std::memory_order_acquire), std::memory_order_relaxed);
    aHeader.writer_pid_ = hdr->writer_pid_;
    aHeader.announced_format_ = hdr->announced_format_;
    aHeader.announced_width_ = hdr->announced_width_;
    aHeader.announced_height_ = hdr->announced_height_;
  }
  munmap(map, kHEADER_SIZE);
  return ours;
}

// "live", "closed" or "dead", by the same rule as reader::Writer.
const char* _T_State(int aFd) {
  // The lock is probed before the header is read, as in reader::Writer. A locked object without a
  // readable header is reported live, and an INIT segment is "starting" if locked and "dead" if
  // not.
  const bool locked = HeldLock(aFd, F_RDLCK) == F_WRLCK;
  uint64_t size = 0;
  header hdr{};
  if (!_T_ReadHeader(aFd, size, hdr)) return locked ? "live" : "not a segment";
  const uint32_t state = hdr.state_.load(std::memory_order_relaxed);
  if (state == kSTATE_CLOSED) return "closed";
  if (state == kSTATE_ABANDONED || !locked) return "dead";
  return state == kSTATE_INIT ? "starting" : "live";
}

}  // namespace

// Entries that cannot be opened are still listed, with the errno text as their state. Unreadable
// headers leave pid, format and size fields at 0.
bool ListSegments(std::vector<segment_entry>& aEntries, std::string& aError) {
  aEntries.clear();
  DIR* dir = opendir(kSHM_DIR);
  if (dir == nullptr) {
    aError = std::string("opendir ") + kSHM_DIR + ": " + std::strerror(errno);
    return false;
  }
  while (const dirent* item = readdir(dir)) {
    segment_entry e;
    const std::string name = item->d_name;
    if (!_T_DecodeName(name, e.endpoint_)) continue;
    const int fd = shm_open(("/" + name).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
      e.state_ = errno == EACCES ? "no access" : std::strerror(errno);
      aEntries.push_back(e);
      continue;
    }
    header hdr{};
    if (_T_ReadHeader(fd, e.size_, hdr)) {
      e.writer_pid_ = hdr.writer_pid_;
      e.format_ = hdr.announced_format_;
      e.width_ = hdr.announced_width_;
      e.height_ = hdr.announced_height_;
    }
    e.state_ = _T_State(fd);
    close(fd);
    aEntries.push_back(e);
  }
  closedir(dir);
  std::sort(aEntries.begin(), aEntries.end(),
            [](const segment_entry& a, const segment_entry& b) { return a.endpoint_ < b.endpoint_; });
  return true;
}

bool RemoveIfDead(const std::string& aEndpoint, std::string& aWhy) {
  const std::string shmName = SegmentName(aEndpoint);
  const int fd = shm_open(shmName.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    aWhy = std::strerror(errno);
    return false;
  }
  // The read lock keeps any writer out while this decides; a live writer's
  // lock keeps this out.
  if (!TryLock(fd, F_RDLCK)) {
    aWhy = "live";
    close(fd);
    return false;
  }
  uint64_t size = 0;
  header hdr{};
  // Holding the read lock, no writer holds the segment: unless it closed it,
  // its writer is dead (whether it died live, setting up, or was taken over).
  bool removed = false;
  // Removes a segment in INIT or LIVE state only when no writer holds its lock. Closed segments
  // are kept. The name is unlinked only after NameRefersTo confirms it still names the locked
  // object.
  if (!_T_ReadHeader(fd, size, hdr)) {
    aWhy = "not a segment";
  } else if (hdr.state_.load(std::memory_order_relaxed) == kSTATE_CLOSED) {
    aWhy = "closed";
  } else if (!NameRefersTo(shmName, fd)) {
    aWhy = "taken over meanwhile";
  } else if (shm_unlink(shmName.c_str()) != 0) {
    aWhy = std::strerror(errno);
  } else {
    removed = true;
  }
  // The read lock belongs to this open file description, so closing it is what releases the lock.
  close(fd);  // drops the read lock
  return removed;
}

namespace {

// Computes the CRC-32 that PNG chunks need, using the standard reflected polynomial. The table is
// built once, on the first call. Passing an earlier result as aCrc continues the sum over more
// data.
uint32_t _T_Crc32(const uint8_t* aData, size_t aSize, uint32_t aCrc = 0) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = ~aCrc;
  for (size_t i = 0; i < aSize; ++i) c = table[(c ^ aData[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

// Writes the value big-endian, the byte order PNG uses for lengths, sizes and checksums.
void _T_Put32(std::string& aOut, uint32_t aValue) {
  for (int shift = 24; shift >= 0; shift -= 8) aOut += static_cast<char>((aValue >> shift) & 0xFF);
}

// The length counts only the data, while the CRC covers the type and the data.
void _T_Chunk(std::string& aOut, const char aType[4], const std::string& aData) {
  _T_Put32(aOut, static_cast<uint32_t>(aData.size()));
  const std::string body = std::string(aType, 4) + aData;
  aOut += body;
  _T_Put32(aOut, _T_Crc32(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

// A PNG of 8-bit gray (aChannels 1) or RGB (3) rows. The image data is a
// zlib stream of stored (uncompressed) deflate blocks: any decoder reads it,
// and the writer needs no compression library.
std::string _T_Png(const std::vector<uint8_t>& aPixels, int aW, int aH, int aChannels) {
  const size_t rowBytes = static_cast<size_t>(aW) * static_cast<size_t>(aChannels);
  std::string raw;
  raw.reserve((rowBytes + 1) * static_cast<size_t>(aH));
  for (int row = 0; row < aH; ++row) {
    // Each PNG row starts with its filter byte. Using filter 0 leaves the pixels unchanged.
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<const char*>(aPixels.data()) + row * rowBytes, rowBytes);
  }
  std::string z = "\x78\x01";  // deflate, 32 KiB window, no dictionary
  uint32_t a = 1, b = 0;  // Adler-32 of the raw data
  // Both Adler-32 sums are reduced modulo 65521 at every byte, so they never overflow.
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  size_t at = 0;
  // A stored block holds at most 65535 bytes: a header byte (1 only on the last block), then LEN
  // and its complement NLEN, both little-endian. A 640x480 gray image gives 481*480 = 230880 raw
  // bytes, which makes three full blocks and a last one of 34275.
  do {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  // The zlib stream ends with the Adler-32 sum in big-endian order.
  _T_Put32(z, (b << 16) | a);

  std::string ihdr;
  _T_Put32(ihdr, static_cast<uint32_t>(aW));
  _T_Put32(ihdr, static_cast<uint32_t>(aH));
  ihdr += '\x08';                            // bit depth
  ihdr += aChannels == 1 ? '\x00' : '\x02';  // gray or RGB
  ihdr += std::string(3, '\0');              // deflate, adaptive filtering, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  _T_Chunk(png, "IHDR", ihdr);
  _T_Chunk(png, "IDAT", z);
  _T_Chunk(png, "IEND", "");
  return png;
}

std::string _T_Lower(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

}  // namespace

picture_kind PictureKind(const std::string& aPath) {
  // Extensions are compared in lower case, so "SHOT.PNG" asks for a PNG.
  const std::string path = _T_Lower(aPath);
  if (_T_EndsWith(path, ".png")) return kPICTURE_PNG;
  if (_T_EndsWith(path, ".pgm")) return kPICTURE_PGM;
  if (_T_EndsWith(path, ".ppm")) return kPICTURE_PPM;
  return kPICTURE_NONE;
}

bool WritePicture(const std::string& aPath, const frame& aFrame, std::string& aError) {
  const picture_kind kind = PictureKind(aPath);
  if (kind == kPICTURE_NONE) {
    aError = "cannot tell the picture format of " + aPath + ": name it .png, .pgm or .ppm";
    return false;
  }
  const frame_desc& d = aFrame.desc_;
  const int w = static_cast<int>(d.width_), h = static_cast<int>(d.height_);
  const uint8_t* y = aFrame.Plane(0);
  if (y == nullptr) {
    aError = "no frame to save";
    return false;
  }
  // Gray pixels for a PGM, and for a PNG of a gray frame; RGB otherwise.
  const bool gray = kind == kPICTURE_PGM || (kind == kPICTURE_PNG && d.format_ == kFMT_GRAY);
  std::vector<uint8_t> out;
  if (gray) {
    out.assign(y, y + static_cast<size_t>(w) * static_cast<size_t>(h));
  } else if (d.format_ == kFMT_GRAY) {
    out.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    for (size_t i = 0; i < static_cast<size_t>(w) * static_cast<size_t>(h); ++i)
      out[i * 3] = out[i * 3 + 1] = out[i * 3 + 2] = y[i];
  } else {
    out.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    const uint8_t* u = aFrame.Plane(1);
    const uint8_t* v = d.format_ == kFMT_I420 ? aFrame.Plane(2) : nullptr;
    for (int row = 0; row < h; ++row) {
      for (int col = 0; col < w; ++col) {
        int cb, cr;
        if (d.format_ == kFMT_I420) {
          // One chroma sample covers 2x2 luma pixels. In I420 a chroma row is w/2 bytes, so row 5,
          // column 7 of a 640-wide frame reads index 2*320+3 = 643. NV12 rows are w bytes of U,V
          // pairs.
          const size_t at = static_cast<size_t>(row / 2) * static_cast<size_t>(w / 2) + static_cast<size_t>(col / 2);
          cb = u[at], cr = v[at];
        } else {  // NV12: interleaved U, V
          const size_t at = static_cast<size_t>(row / 2) * static_cast<size_t>(w) + static_cast<size_t>(col / 2) * 2;
          cb = u[at], cr = u[at + 1];
        }
        // BT.601 studio range in fixed point, with the coefficients scaled by 256 and +128
        // rounding before the shift. Y=16 with Cb=Cr=128 gives 0 (black), and Y=235 gives
        // (219*298+128)>>8 = 255.
        const int c = (y[static_cast<size_t>(row) * w + col] - 16) * 298;
        const int e = cb - 128, f = cr - 128;
        uint8_t* px = &out[(static_cast<size_t>(row) * w + col) * 3];
        px[0] = _T_Clamp((c + 409 * f + 128) >> 8);
        px[1] = _T_Clamp((c - 100 * e - 208 * f + 128) >> 8);
        px[2] = _T_Clamp((c + 516 * e + 128) >> 8);
      }
    }
  }
  std::string file;
  if (kind == kPICTURE_PNG) {
    file = _T_Png(out, w, h, gray ? 1 : 3);
  } else {
    char head[64];
    // A binary PNM header such as "P6\n640 480\n255\n", followed directly by the raw pixel bytes.
    std::snprintf(head, sizeof head, "%s\n%d %d\n255\n", gray ? "P5" : "P6", w, h);
    file = head;
    file.append(reinterpret_cast<const char*>(out.data()), out.size());
  }
  // Writing to a ".part" file and renaming it leaves aPath complete or untouched. The fclose
  // result counts too, because buffered data can fail to write at close. On failure the side file
  // is removed.
  const std::string aside = aPath + ".part";
  FILE* stream = std::fopen(aside.c_str(), "wb");
  if (stream == nullptr) {
    aError = "open " + aside + ": " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(file.data(), 1, file.size(), stream) == file.size();
  ok = (std::fclose(stream) == 0) && ok;
  if (!ok || std::rename(aside.c_str(), aPath.c_str()) != 0) {
    aError = "write " + aPath + ": " + std::strerror(errno);
    std::remove(aside.c_str());
    return false;
  }
  return true;
}

}  // namespace vnxshm
