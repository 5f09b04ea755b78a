// The statistics text a vnx streamer unit reports for aCount frames of the
// given format and size: what the unit tests expect it to say, written once.
#pragma once

#include <cstdint>
#include <string>

inline std::string UnitStats__Text(uint64_t aCount, const char* aFormat, int aW, int aH) {
  return std::string(R"({"type":"vnx-streamer","name": "mediagrabber.0~vnx-streamer.0","stat": {"frame-count": )") +
         std::to_string(aCount) + R"(,"format": ")" + aFormat + R"(","wh": [)" + std::to_string(aW) + "," +
         std::to_string(aH) + "]}}";
}
