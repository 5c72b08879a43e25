// Nothing on the audio path allocates: every global operator new of this program is counted while
// the built-in songs (and a test song with speech) are rendered after start-up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "data/builtin.h"
#include "player/song_player.h"
#include "tests/support/fixtures.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* allocate(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kalidor {
namespace {

// Allocations made while f runs.
template <typename F>
long countAllocations(F&& f) {
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return allocations.load();
}

TEST(NoAllocation, TheCounterSeesAnAllocation) {
  long n = countAllocations([] {
    auto p = std::make_unique<int>(5);
    EXPECT_EQ(*p, 5);
  });
  EXPECT_EQ(n, 1);
}

// Renders frames in requests of varying length (as the output thread asks) and returns the
// allocations counted during the render; the player is loaded and started before counting.
long allocationsWhileRendering(const uint8_t* image, size_t size, uint32_t frames, double* energy) {
  auto player = std::make_unique<SongPlayer>();
  EXPECT_TRUE(player->load(image, size));
  player->play();
  std::vector<StereoFrame> buffer(4096);
  *energy = 0;
  return countAllocations([&] {
    const uint32_t lengths[4] = {4096, 1, 777, 128};
    for (uint32_t done = 0, k = 0; done < frames; ++k) {
      uint32_t n = std::min(lengths[k % 4], frames - done);
      player->render(buffer.data(), n);
      for (uint32_t i = 0; i < n; ++i) *energy += double(buffer[i].left) * buffer[i].left;
      done += n;
    }
  });
}

TEST(NoAllocation, RenderingTheBuiltInSongsAllocatesNothing) {
  int songs = 0;
  for (int number = 1; number <= 10; ++number) {
    BuiltinBlob song = builtinSongImage(number);
    if (song.size == 0) continue;
    ++songs;
    double energy = 0;
    EXPECT_EQ(allocationsWhileRendering(song.data, song.size, 20 * 44100, &energy), 0) << "song " << number;
    EXPECT_GT(energy, 1.0) << "song " << number << " is silent: nothing was rendered";
  }
  EXPECT_GT(songs, 0);
}

TEST(NoAllocation, SpeechOnChannel16AllocatesNothing) {
  PatchDef saw = test::neutralPatch();
  saw.bytes[2] = 1;   // triangle
  saw.bytes[6] = 0;   // colour 0: a saw
  saw.bytes[7] = 127;
  SongData s = test::basicSong({saw}, test::builtinGlobals());
  s.texts = {" ", "!ah_!iy_"};
  ChannelEvents& ch = s.channels[15];
  ch.programs.push_back({0, 0});
  ch.controllers[4 - 1].push_back({0, 1});
  ch.notes = {{4, 55, 100}, {344, 55, 0}, {360, 55, 100}, {700, 55, 0}};
  std::vector<uint8_t> image = test::buildImage(s);
  double energy = 0;
  EXPECT_EQ(allocationsWhileRendering(image.data(), image.size(), 100000, &energy), 0);
  EXPECT_GT(energy, 1.0);
}

}  // namespace
}  // namespace kalidor
