#include "audio/sdl_sound_device.h"

#include <chrono>
#include <cstdio>

#include <SDL.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace kalidor {

namespace {

// SDL's audio subsystem is one per process: its start, its driver change and the opening and
// closing of devices are made one at a time.
std::mutex& sdlAudioMutex() {
  static std::mutex m;
  return m;
}

std::once_flag noDeviceReported;

void SDLCALL audioCallback(void* user, Uint8* stream, int len) {
  static_cast<SdlSoundDevice*>(user)->consume(stream, static_cast<uint32_t>(len));
}

extern "C" void silentAlsaError(const char*, int, const char*, int, const char*, ...) {}

// ALSA prints its failures to open a card on stderr by itself; the program says what matters in
// one line of its own instead. Only touches the library when SDL has already loaded it.
void silenceAlsa() {
  void* alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
  if (alsa == nullptr) return;
  using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
  using SetHandler = int (*)(Handler);
  auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"));
  if (set != nullptr) set(&silentAlsaError);
  dlclose(alsa);
}

}  // namespace

SdlSoundDevice::~SdlSoundDevice() { close(); }

bool SdlSoundDevice::open(const StreamFormat& format) {
  if (format.formatTag != 1 || format.channels != 2 || format.samplesPerSecond != 44100 ||
      format.bitsPerSample != 16 || format.blockAlign != 4)
    return false;
  std::lock_guard<std::mutex> guard(sdlAudioMutex());
  if (deviceId != 0) return false;

  auto openDefault = [this]() -> SDL_AudioDeviceID {
    SDL_AudioSpec want{};
    want.freq = 44100;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.samples = sdlBufferFrames;
    want.callback = &audioCallback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to whatever the hardware takes.
    SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (id != 0 && (have.freq != 44100 || have.format != AUDIO_S16LSB || have.channels != 2)) {
      SDL_CloseAudioDevice(id);
      id = 0;
    }
    return id;
  };

  playing.store(false);
  cursor.store(0);
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
    subsystemHeld = true;
    silenceAlsa();
    deviceId = openDefault();
  }
  if (deviceId == 0) {
    // No server, no card or a locked device: the dummy driver plays nothing at the real-time pace.
    SDL_AudioQuit();
    if (SDL_AudioInit("dummy") == 0) {
      driverHeld = !subsystemHeld;
      deviceId = openDefault();
    }
    if (deviceId != 0)
      std::call_once(noDeviceReported,
                     [] { std::fprintf(stderr, "%s: no sound device found\n", program_invocation_short_name); });
  }
  if (deviceId == 0) {
    close();
    return false;
  }
  return true;
}

bool SdlSoundDevice::createRing() {
  if (deviceId == 0) return false;
  playing.store(false);
  cursor.store(0);
  std::memset(ring, 0, sizeof ring);
  published.fetch_add(1, std::memory_order_release);
  return true;
}

DeviceResult SdlSoundDevice::lock(uint32_t offset, uint32_t bytes, bool entire, RingRegion& region) {
  region = RingRegion{};
  if (entire) {
    offset = 0;
    bytes = deviceRingBytes;
  }
  if (offset >= deviceRingBytes || bytes > deviceRingBytes) return DeviceResult::failed;
  uint32_t first = bytes < deviceRingBytes - offset ? bytes : deviceRingBytes - offset;
  region.first = staging + offset;
  region.firstBytes = first;
  if (bytes > first) {
    region.second = staging;
    region.secondBytes = bytes - first;
  }
  return DeviceResult::ok;
}

DeviceResult SdlSoundDevice::unlock(const RingRegion& region) {
  // SDL holds this lock around every callback, so the copy and the callback exclude each other;
  // the callback waits at most for this copy.
  if (deviceId != 0) SDL_LockAudioDevice(deviceId);
  auto copy = [&](const void* part, uint32_t bytes) {
    if (part == nullptr || bytes == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(part);
    if (p < staging || p + bytes > staging + deviceRingBytes) return;
    std::memcpy(ring + (p - staging), p, bytes);
  };
  copy(region.first, region.firstBytes);
  copy(region.second, region.secondBytes);
  published.fetch_add(1, std::memory_order_release);
  if (deviceId != 0) SDL_UnlockAudioDevice(deviceId);
  return DeviceResult::ok;
}

DeviceResult SdlSoundDevice::play() {
  if (deviceId == 0) return DeviceResult::failed;
  cursor.store(0);
  lost.store(false);
  playing.store(true, std::memory_order_release);
  SDL_PauseAudioDevice(deviceId, 0);
  return DeviceResult::ok;
}

void SdlSoundDevice::followClockWhenLost() {
  if (deviceId == 0 || !playing.load(std::memory_order_relaxed)) return;
  // A device that plays needs no clock (the common case, twice per 20 ms).
  const bool wasLost = lost.load(std::memory_order_relaxed);
  if (!wasLost && SDL_GetAudioDeviceStatus(deviceId) != SDL_AUDIO_STOPPED) return;
  uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  if (!wasLost) {
    // Under SDL's device lock: a callback under way finishes first, every later one sees the loss.
    SDL_LockAudioDevice(deviceId);
    lost.store(true, std::memory_order_release);
    SDL_UnlockAudioDevice(deviceId);
    lostClockNs = now;
    lostBytesCarried = 0;
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      std::fprintf(stderr, "%s: the sound device went away; playing on in silence\n", program_invocation_short_name);
    return;
  }
  // 176 400 bytes a second; whole 32-byte steps, the rest carried.
  uint64_t bytes = (now - lostClockNs) * 176400 / 1000000000 - lostBytesCarried;
  bytes -= bytes % 32;
  if (bytes == 0) return;
  lostBytesCarried += bytes;
  uint32_t c = cursor.load(std::memory_order_relaxed);
  cursor.store(static_cast<uint32_t>((c + bytes) % deviceRingBytes), std::memory_order_release);
}

DeviceResult SdlSoundDevice::playCursor(uint32_t& c) {
  followClockWhenLost();
  c = cursor.load(std::memory_order_acquire);
  return DeviceResult::ok;
}

DeviceResult SdlSoundDevice::restore() { return DeviceResult::ok; }

void SdlSoundDevice::releaseRing() {
  if (deviceId != 0) SDL_PauseAudioDevice(deviceId, 1);
  playing.store(false);
}

void SdlSoundDevice::close() {
  std::lock_guard<std::mutex> guard(sdlAudioMutex());
  // Closing waits for SDL's audio thread to end, so the callback is out of the ring afterwards.
  if (deviceId != 0) SDL_CloseAudioDevice(deviceId);
  deviceId = 0;
  playing.store(false);
  if (subsystemHeld) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (driverHeld) SDL_AudioQuit();
  subsystemHeld = false;
  driverHeld = false;
}

void SdlSoundDevice::consume(uint8_t* out, uint32_t bytes) {
  if (!playing.load(std::memory_order_acquire) || lost.load(std::memory_order_acquire)) {
    std::memset(out, 0, bytes);
    return;
  }
  published.load(std::memory_order_acquire);
  uint32_t c = cursor.load(std::memory_order_relaxed);
  while (bytes > 0) {
    uint32_t n = bytes < deviceRingBytes - c ? bytes : deviceRingBytes - c;
    std::memcpy(out, ring + c, n);
    out += n;
    bytes -= n;
    c = (c + n) % deviceRingBytes;
  }
  cursor.store(c, std::memory_order_release);
}

const char* SdlSoundDevice::driverName() const {
  if (deviceId == 0) return "";
  const char* name = SDL_GetCurrentAudioDriver();
  return name != nullptr ? name : "";
}

}  // namespace kalidor
