// Export responses built by hand: the JSON summary, the multipart body around
// it, the chunked transfer coding and stand-in video bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tarn { namespace Testing {

// A summary with one H264 track of this size and interval.
std::string Fixture__Summary(uint32_t aLength, uint16_t aWidth, uint16_t aHeight, const std::string& aMinTs,
                             const std::string& aMaxTs);

// A multipart export body: the video part, then the JSON summary part.
std::string Fixture__Multipart(const std::string& aBoundary, const std::string& aVideo, const std::string& aSummary);

// aBody in the chunked transfer coding, aChunkSize bytes a chunk, with the last chunk.
std::string Fixture__Chunked(const std::string& aBody, size_t aChunkSize);

// A deterministic stand-in for MP4 bytes, with CR LF and dashes in it so that a
// parser that cuts at the wrong place shows.
std::string Fixture__VideoBytes(size_t aSize);

}}  // namespace Tarn::Testing
