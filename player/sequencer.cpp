// The sequencing core: walks the planar event columns tick by tick and hands each pass of due events
// to the engine exactly at its frame.
#include <algorithm>
#include <cstring>

#include "player/song_player.h"
#include "synth/synth.h"

namespace kalidor {

namespace {

// The three bytes of a delta lie in separate planes, count bytes apart. Callers add i to plane0 to
// read entry i: with 5 entries, entry 1 takes bytes 1, 6 and 11.
uint32_t delta24(const uint8_t* plane0, uint32_t count) {
  return uint32_t(plane0[0]) | (uint32_t(plane0[count]) << 8) | (uint32_t(plane0[2 * count]) << 16);
}

}  // namespace

// Puts the cursors back on their first events and makes nextEventTick the earliest of them. It
// reads the image directly, so image and songIndex must already belong to a song that passed
// readSongImage().
void SongPlayer::rewind() {
  currentTick = 0;
  nextEventTick = noEvent;
  tempoIndex = 0;
  const SongIndex& ix = songIndex;
  if (ix.tempoCount > 0) {
    nextTempoTick = delta24(image + ix.tempoPosition, ix.tempoCount);
    nextEventTick = nextTempoTick;
  }
  for (int c = 0; c < songChannels; ++c) {
    const ChannelIndex& ch = ix.channels[c];
    ChannelCursors& cur = cursors[c];
    if (ch.notes.count == 0) continue;
    // The first delta counts from tick 0, so it serves as the absolute tick. An empty column
    // leaves cursor.tick as it was; tick() tests index against count before looking at it.
    auto start = [&](ColumnCursor& cursor, const ColumnInfo& column) {
      cursor.position = column.position;
      cursor.index = 0;
      cursor.value[0] = cursor.value[1] = 0;
      if (column.count > 0) {
        cursor.tick = delta24(image + column.position, column.count);
        nextEventTick = std::min(nextEventTick, cursor.tick);
      }
    };
    start(cur.programs, ch.programs);
    for (int k = 0; k < controllerTracks; ++k) start(cur.controllers[k], ch.controllers[k]);
    start(cur.bends, ch.bends);
    start(cur.notes, ch.notes);
  }
  // Tempo until the first tempo entry: 500000 microseconds per quarter note × 441, which is 120
  // quarter notes a minute.
  tempoFactor = 220500000u;
  timeSignature[0] = 4;
  timeSignature[1] = 4;
  timeSignature[2] = 8;
  carriedRemainder = 0;
}

// Plays one pass: jumps to nextEventTick, gathers what is due there into eventBuffer and
// recomputes nextEventTick as the earliest event still to come. render() calls it when
// framesToNextEvent reaches 0.
void SongPlayer::tick() {
  if (playing.load() == 0) return;
  currentTick = nextEventTick;
  nextEventTick = noEvent;
  int lastStatus = -1;
  size_t w = 0;
  const SongIndex& ix = songIndex;
  Synth& synth = *engine;

  auto handOver = [&]() {
    eventBuffer[w++] = 0xFD;
    if (passObserver != nullptr)
      passObserver(passObserverUser, framesRendered.load() - static_cast<uint32_t>(startByteOffset.load()) / 4,
                   currentTick, eventBuffer, w);
    synth.processEvents(eventBuffer, eventBuffer + w);
  };
  // Writes one message. A pass that would overflow the buffer is handed over as it stands and
  // continued in a further pass of the same tick.
  auto message = [&](int status, const uint8_t* data, int count) {
    // Room is kept for a status byte, the data and the closing 0xFD. Clearing lastStatus makes the
    // new pass open with its own status byte.
    if (w + 1 + count + 1 > eventBufferSize) {
      handOver();
      w = 0;
      lastStatus = -1;
    }
    if (status != lastStatus) {
      eventBuffer[w++] = static_cast<uint8_t>(status);
      lastStatus = status;
    }
    for (int i = 0; i < count; ++i) eventBuffer[w++] = data[i];
  };

  if (tempoIndex < ix.tempoCount) {
    const uint8_t* table = image + ix.tempoPosition;
    uint32_t t = ix.tempoCount;
    // One tempo entry is taken per pass. If the next has delta 0, nextEventTick stays on this tick
    // and render() calls tick() again 0 frames later.
    if (currentTick == nextTempoTick) {
      uint32_t i = tempoIndex;
      tempoFactor = readU32(table + 3 * t + 4 * i) * 441u;
      timeSignature[0] = table[7 * t + i];
      timeSignature[1] = table[8 * t + i];
      timeSignature[2] = table[9 * t + i];
      tempoIndex += 1;
      if (tempoIndex < t) {
        nextTempoTick = currentTick + delta24(table + tempoIndex, t);
        nextEventTick = nextTempoTick;
      }
    } else {
      nextEventTick = nextTempoTick;
    }
  }

  for (int c = 0; c < songChannels; ++c) {
    const ChannelIndex& ch = ix.channels[c];
    if (ch.notes.count == 0) continue;
    ChannelCursors& cur = cursors[c];
    // One event of a single-valued column (program or controller), when due.
    auto single = [&](ColumnCursor& cursor, const ColumnInfo& column, int status, int controller) {
      // At most one event per column goes into a pass; a further one with delta 0 waits for
      // another pass of the same tick. The notes below are drained in a loop instead, so a chord
      // leaves together.
      if (cursor.index < column.count && cursor.tick == currentTick) {
        const uint8_t* plane0 = image + column.position;
        // Values are stored as differences modulo 256: after 64, a stored 246 gives 54.
        // cursor.value therefore has to survive from one event to the next.
        cursor.value[0] = static_cast<uint8_t>(cursor.value[0] + plane0[3 * column.count + cursor.index]);
        if (controller > 0) {
          uint8_t data[2] = {static_cast<uint8_t>(controller), cursor.value[0]};
          message(status, data, 2);
        } else {
          message(status, cursor.value, 1);
        }
        cursor.index += 1;
        cursor.position += 1;
        if (cursor.index < column.count) cursor.tick = currentTick + delta24(plane0 + cursor.index, column.count);
      }
      if (cursor.index < column.count) nextEventTick = std::min(nextEventTick, cursor.tick);
    };
    // Within a pass, programs, controllers and bends precede the channel's notes, so a note
    // follows the settings made on its tick.
    single(cur.programs, ch.programs, 0xC0 | c, 0);
    for (int k = 0; k < controllerTracks; ++k) single(cur.controllers[k], ch.controllers[k], 0xB0 | c, k + 1);

    {
      ColumnCursor& cursor = cur.bends;
      const ColumnInfo& column = ch.bends;
      if (cursor.index < column.count && cursor.tick == currentTick) {
        const uint8_t* plane0 = image + column.position;
        cursor.value[0] = static_cast<uint8_t>(cursor.value[0] + plane0[3 * column.count + cursor.index]);
        cursor.value[1] = static_cast<uint8_t>(cursor.value[1] + plane0[4 * column.count + cursor.index]);
        message(0xE0 | c, cursor.value, 2);
        cursor.index += 1;
        cursor.position += 1;
        if (cursor.index < column.count) cursor.tick = currentTick + delta24(plane0 + cursor.index, column.count);
      }
      if (cursor.index < column.count) nextEventTick = std::min(nextEventTick, cursor.tick);
    }
    {
      ColumnCursor& cursor = cur.notes;
      const ColumnInfo& column = ch.notes;
      const uint8_t* plane0 = image + column.position;
      while (cursor.index < column.count && cursor.tick == currentTick) {
        cursor.value[0] = static_cast<uint8_t>(cursor.value[0] + plane0[3 * column.count + cursor.index]);
        cursor.value[1] = static_cast<uint8_t>(cursor.value[1] + plane0[4 * column.count + cursor.index]);
        message(0x90 | c, cursor.value, 2);
        cursor.index += 1;
        cursor.position += 1;
        if (cursor.index < column.count) cursor.tick = currentTick + delta24(plane0 + cursor.index, column.count);
      }
      if (cursor.index < column.count) nextEventTick = std::min(nextEventTick, cursor.tick);
    }
  }
  handOver();
  // stopped stays 0 here, which lets render() keep running the engine so the last notes ring out.
  if (nextEventTick == noEvent) playing.store(0);
}

int32_t SongPlayer::render(StereoFrame* frames, uint32_t count) {
  Synth& synth = *engine;
  if (playing.load() == 0) {
    if (stopped.load() == 1) {
      std::memset(frames, 0, sizeof(StereoFrame) * count);
    } else {
      synth.render(&frames[0].left, static_cast<int32_t>(count));
    }
    framesRendered.fetch_add(count);
    return 0;
  }
  // stop() can fall between the two loads, so playing may have read 1 while stopped is already 1.
  if (stopped.load() == 1) {
    std::memset(frames, 0, sizeof(StereoFrame) * count);
    framesRendered.fetch_add(count);
    return 0;
  }
  // Cuts the buffer at event frames: with count 512 and 200 frames to go, 200 are rendered, tick()
  // runs, and the rest follows with the new events in force.
  while (count > 0) {
    uint32_t n = std::min(count, framesToNextEvent);
    if (n > 0) synth.render(&frames[0].left, static_cast<int32_t>(n));
    count -= n;
    framesToNextEvent -= n;
    framesRendered.fetch_add(n);
    frames += n;
    if (framesToNextEvent == 0) {
      tick();
      if (playing.load() == 1) {
        uint64_t delta = uint64_t(nextEventTick - currentTick);
        // Frames are ticks × microseconds × 44100 / (division × 1000000), reduced by 100. At
        // division 96 and 500000 microseconds, one tick is 220500000 / 960000: q is 229 and r is
        // 660000.
        uint64_t product = delta * tempoFactor;
        uint32_t d = songIndex.timingDivisor;
        uint64_t q = product / d;
        uint32_t r = static_cast<uint32_t>(product % d);
        uint64_t carried = uint64_t(carriedRemainder) + r;
        // Both parts are below d, so one subtraction is enough. Two such ticks carry 1320000,
        // giving 230 frames and leaving 360000, so rounding does not add up over the song.
        if (carried >= d) {
          carried -= d;
          q += 1;
        }
        carriedRemainder = static_cast<uint32_t>(carried);
        // A gap longer than 32 bits of frames is held just short of "no event".
        framesToNextEvent = q > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<uint32_t>(q);
      } else {
        framesToNextEvent = noEvent;
      }
    }
  }
  return 0;
}

int32_t SongPlayer::renderCallback(void* user, StereoFrame* frames, uint32_t count) {
  return static_cast<SongPlayer*>(user)->render(frames, count);
}

}  // namespace kalidor
