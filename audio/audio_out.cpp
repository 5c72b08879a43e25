#include "audio/audio_out.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "audio/pcm.h"
#include "audio/sdl_sound_device.h"
#include "audio/sound_device.h"

namespace kalidor {

static_assert(std::endian::native == std::endian::little, "the ring holds little-endian samples");
static_assert(ringBytes == int32_t(deviceRingBytes));

// A play cursor this far or farther past the last fill is not trusted: the position stays put.
constexpr int32_t positionWindowBytes = 16384;
// The device's play cursor moves in whole buffers: each step must be trusted as it comes.
static_assert(4 * sdlBufferFrames < positionWindowBytes);
static_assert(sdlBufferFrames % 8 == 0, "cursor steps are whole multiples of 32 bytes");

struct AudioOutImpl {
  std::unique_ptr<SdlSoundDevice> ownDevice;
  SoundDevice* device = nullptr;
  bool threadWanted = true;
  bool deviceOpen = false;
  bool ringCreated = false;
  bool running = false;  // the ring plays: from a successful start to shutdown

  RenderCallback callback = nullptr;
  void* user = nullptr;
  std::atomic<float> scale{0.0f};  // float sample to 16-bit value: 32 768 × volume
  std::atomic<int32_t> quit{0};
  std::thread thread;
  RingRegion region;         // the two parts of the current lock
  uint32_t threadCursor = 0; // play cursor as read by the thread
  uint32_t fillPosition = 0; // ring offset up to which the ring was last filled

  // The wake event: auto-reset, not signalled at start.
  std::mutex wakeMutex;
  std::condition_variable wakeCond;
  bool wakeSignalled = false;

  std::mutex lock;             // the output's lock: held by the thread for each whole fill
  uint32_t positionCursor = 0; // play cursor as read by playPosition
  int32_t bytesPlayedTotal = -ringBytes;
  int32_t previousPosition = -ringBytes;
  StreamFormat format;
  StereoFrame floatBuffer[ringFrames];  // the largest request of one fill: a whole ring
};

namespace {

// The highest priority the system grants: a real-time policy at its top priority, or as high as
// the real-time limit allows; otherwise the thread keeps the default.
void raisePriority(std::thread& t) {
  pthread_t handle = t.native_handle();
  for (int policy : {SCHED_FIFO, SCHED_RR}) {
    sched_param p{};
    p.sched_priority = sched_get_priority_max(policy);
    if (pthread_setschedparam(handle, policy, &p) == 0) return;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
      if (limit.rlim_cur < rlim_t(p.sched_priority)) p.sched_priority = int(limit.rlim_cur);
      if (pthread_setschedparam(handle, policy, &p) == 0) return;
    }
  }
}

void threadBody(AudioOut* out) {
  AudioOutImpl& a = *out->impl;
  for (;;) {
    if (a.quit.load() != 0) return;
    {
      std::unique_lock<std::mutex> w(a.wakeMutex);
      a.wakeCond.wait_for(w, std::chrono::milliseconds(outputWakeMs), [&] { return a.wakeSignalled; });
      a.wakeSignalled = false;
    }
    out->fill();
  }
}

}  // namespace

AudioOut::AudioOut(SoundDevice* device, bool outputThread) : impl(new AudioOutImpl) {
  if (device == nullptr) {
    impl->ownDevice = std::make_unique<SdlSoundDevice>();
    device = impl->ownDevice.get();
  }
  impl->device = device;
  impl->threadWanted = outputThread;
}

AudioOut::~AudioOut() {
  shutdown();
  delete impl;
}

bool AudioOut::start(RenderCallback callback, void* user, void*) {
  AudioOutImpl& a = *impl;
  shutdown();
  // A cleared record; the position count begins again at -65 536, which is also what a failed
  // start leaves for playPosition.
  a.callback = callback;
  a.user = user;
  a.scale.store(0.0f);
  a.quit.store(0);
  a.region = RingRegion{};
  a.threadCursor = 0;
  a.fillPosition = 0;
  a.wakeSignalled = false;
  a.positionCursor = 0;
  a.bytesPlayedTotal = -ringBytes;
  a.previousPosition = -ringBytes;
  std::memset(a.floatBuffer, 0, sizeof a.floatBuffer);

  auto fail = [this] {
    shutdown();
    return false;
  };
  a.format = StreamFormat{};
  if (!a.device->open(a.format)) return fail();
  a.deviceOpen = true;
  if (!a.device->createRing()) return fail();
  a.ringCreated = true;

  RingRegion all;
  if (a.device->lock(0, 0, true, all) != DeviceResult::ok) return fail();
  if (all.first != nullptr) std::memset(all.first, 0, all.firstBytes);
  if (all.second != nullptr) std::memset(all.second, 0, all.secondBytes);
  if (a.device->unlock(all) != DeviceResult::ok) return fail();

  if (a.device->play() != DeviceResult::ok) return fail();
  a.scale.store(32768.0f);
  a.running = true;
  if (a.threadWanted) {
    try {
      a.thread = std::thread(threadBody, this);
    } catch (const std::system_error&) {
      return fail();
    }
    raisePriority(a.thread);
    // Named, so that top -H and the jukebox's CPU measurement tell it from the control loop.
    pthread_setname_np(a.thread.native_handle(), "kalidor-output");
  }
  return true;
}

void AudioOut::shutdown() {
  AudioOutImpl& a = *impl;
  a.quit.store(1);
  wake();
  // Nothing the thread uses is released before it has ended.
  if (a.thread.joinable()) a.thread.join();
  a.running = false;
  if (a.ringCreated) a.device->releaseRing();
  if (a.deviceOpen) a.device->close();
  a.ringCreated = false;
  a.deviceOpen = false;
}

void AudioOut::fill() {
  AudioOutImpl& a = *impl;
  if (!a.running) return;
  for (int attempt = 0; attempt < lostRingAttempts; ++attempt) {
    a.region = RingRegion{};
    std::unique_lock<std::mutex> held(a.lock);
    uint32_t cursor = 0;
    if (a.device->playCursor(cursor) == DeviceResult::lost) {
      held.unlock();
      a.device->restore();
      continue;
    }
    a.threadCursor = cursor % deviceRingBytes;
    uint32_t newPosition = a.threadCursor & ~31u;  // whole multiples of 8 frames
    int32_t n = int32_t(newPosition) - int32_t(a.fillPosition);
    if (n == 0) return;
    if (n < 0) n += ringBytes;
    a.bytesPlayedTotal += n;
    DeviceResult locked = a.device->lock(a.fillPosition, uint32_t(n), false, a.region);
    a.fillPosition = newPosition;
    if (locked == DeviceResult::lost) {
      // The stretch of this attempt counts as played and stays unfilled.
      held.unlock();
      a.device->restore();
      continue;
    }
    if (locked != DeviceResult::ok) a.region = RingRegion{};  // rendered and dropped

    a.callback(a.user, a.floatBuffer, uint32_t(n) / 4);

    float scale = a.scale.load();
    const float* samples = &a.floatBuffer[0].left;
    size_t left = size_t(n) / 2;
    if (a.region.first != nullptr) {
      size_t count = std::min<size_t>(a.region.firstBytes / 2, left);
      convertToPcm16(samples, reinterpret_cast<int16_t*>(a.region.first), count, scale);
      samples += count;
      left -= count;
    }
    if (a.region.second != nullptr) {
      size_t count = std::min<size_t>(a.region.secondBytes / 2, left);
      convertToPcm16(samples, reinterpret_cast<int16_t*>(a.region.second), count, scale);
    }
    a.device->unlock(a.region);
    return;
  }
}

int32_t AudioOut::playPosition() {
  AudioOutImpl& a = *impl;
  if (!a.running) return a.previousPosition;
  uint32_t fill;
  int32_t total;
  {
    std::lock_guard<std::mutex> held(a.lock);
    uint32_t cursor = 0;
    // A ring that reports itself lost keeps the cursor last read.
    if (a.device->playCursor(cursor) == DeviceResult::ok) a.positionCursor = cursor % deviceRingBytes;
    fill = a.fillPosition;
    total = a.bytesPlayedTotal;
  }
  int32_t d = int32_t(a.positionCursor) - int32_t(fill);
  if (d < 0) d += ringBytes;
  int32_t position = d < positionWindowBytes ? total + d : a.previousPosition;
  a.previousPosition = position;
  return position;
}

void AudioOut::setVolume(float volume) { impl->scale.store(volume * 32768.0f); }

void AudioOut::wake() {
  AudioOutImpl& a = *impl;
  {
    std::lock_guard<std::mutex> w(a.wakeMutex);
    a.wakeSignalled = true;
  }
  a.wakeCond.notify_one();
}

void AudioOut::waitForFill() { std::lock_guard<std::mutex> held(impl->lock); }

}  // namespace kalidor
