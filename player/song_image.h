// The song image: one song in one contiguous block of little-endian bytes with planar event
// columns. readSongImage walks an image once, in place, and fills a SongIndex.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kalidor {

constexpr int songChannels = 16;
constexpr int controllerTracks = 7;
constexpr int speechSlots = 256;
constexpr uint32_t maxGlobalBlock = 16384;
constexpr uint32_t maxPatchMap = 1048576;
constexpr uint32_t maxSpeechBlock = 8192;

struct ColumnInfo {
  uint32_t count;
  uint32_t position;  // byte offset of the column in the image
};

struct ChannelIndex {
  ColumnInfo notes;
  ColumnInfo programs;
  ColumnInfo bends;
  ColumnInfo controllers[controllerTracks];
};

struct SongIndex {
  uint32_t patchMapPosition;
  uint32_t globalsPosition;
  uint32_t timeDivision;
  uint32_t timingDivisor;  // time division × 10 000
  uint32_t endTick;
  uint32_t tempoPosition;
  uint32_t tempoCount;
  ChannelIndex channels[songChannels];
  uint32_t speechPosition;
  const char* texts[speechSlots];  // SpeechTexts

  // Sizes of the blocks, kept for the tools and for the bound checks of later readers.
  uint32_t globalsSize;
  uint32_t patchMapSize;
  uint32_t speechSize;
  uint32_t speechTextCount;
  uint32_t imageSize;  // bytes the image occupies
};

// Why an image was rejected, with where.
struct ReadError {
  std::string message;
};

// Returns true when the image is accepted. Every count, column, block and text offset is checked
// against size before it is used; a rejection fills err (when given) with what is wrong and where.
// Fields ahead of the point of rejection are already written.
bool readSongImage(const uint8_t* image, size_t size, SongIndex& index, ReadError* err = nullptr);

// The text of one space that stands in for a missing speech block.
extern const char defaultSpeechText[];

inline uint32_t readU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace kalidor
