/*
 * Builds export test inputs as literal strings: a JSON summary naming one H264 track, a multipart
 * body that puts video then summary between boundary lines, the chunked transfer coding of any
 * body, and deterministic video-like bytes.
 */
#include <tarn/testing/export_bodies.h>

#include <cstdio>

namespace Tarn { namespace Testing {

std::string Fixture__Summary(uint32_t aLength, uint16_t aWidth, uint16_t aHeight, const std::string& aMinTs,
                             const std::string& aMaxTs) {
  // aMinTs and aMaxTs are placed between quotes exactly as given, with no escaping.
  return "{\"length\":" + std::to_string(aLength) + ",\"tracks\":[{\"codec\":\"H264\",\"width\":" +
         std::to_string(aWidth) + ",\"height\":" + std::to_string(aHeight) + ",\"interval\":[\"" + aMinTs + "\",\"" +
         aMaxTs + "\"]}]}";
}

std::string Fixture__Multipart(const std::string& aBoundary, const std::string& aVideo, const std::string& aSummary) {
  return "--" + aBoundary + "\r\nContent-Type: video/mp4\r\n\r\n" + aVideo + "\r\n--" + aBoundary +
         "\r\nContent-Type: application/json\r\n\r\n" + aSummary + "\r\n--" + aBoundary + "--\r\n";
}

// For a 10-byte body and aChunkSize 4 this gives "4\r\n" plus 4 bytes, again 4, then "2\r\n" plus
// 2 bytes, each followed by CR LF, then "0\r\n\r\n"; an empty body gives only the last chunk.
std::string Fixture__Chunked(const std::string& aBody, size_t aChunkSize) {
  std::string chunked;
  for (size_t at = 0; at < aBody.size(); at += aChunkSize) {
    const std::string chunk = aBody.substr(at, aChunkSize);
    char size[32];
    // Chunk sizes are written in hexadecimal, so a 4096-byte chunk is announced as "1000".
    std::snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
    chunked += size + chunk + "\r\n";
  }
  return chunked + "0\r\n\r\n";
}

// A fixed seed makes every call with the same aSize return the same bytes; each byte is the top
// byte of the generator's state, then some positions are overwritten. The dash rule runs last, so
// byte 0 is '-', byte 1 is '\n', bytes 97 and 98 are CR LF, and byte 89 is '-'.
std::string Fixture__VideoBytes(size_t aSize) {
  std::string bytes(aSize, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < aSize; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 24);
    if (i % 97 == 0) bytes[i] = '\r';
    if (i % 97 == 1) bytes[i] = '\n';
    if (i % 89 == 0) bytes[i] = '-';
  }
  return bytes;
}

}}  // namespace Tarn::Testing
