/*
 * Checks a song image from front to back and records in a SongIndex where its columns and blocks
 * lie, so that the sequencer can read them in place without bounds checks of its own. A Reader
 * carries the current offset past each field and block, which makes the order of the reads the
 * format itself. The index refers to the image rather than copying it, so the image must outlive
 * its use. The first failure ends the reading and may leave the index partly filled, which is why
 * load() passes in a fresh one.
 */
#include "player/song_image.h"

#include <cstdarg>
#include <cstdio>

namespace kalidor {

// Has static storage, so a slot pointing here does not depend on any image.
const char defaultSpeechText[] = " ";

namespace {

// Keeps p at or below size: a read or skip that would pass the end fails without moving p, so size
// - p cannot wrap.
struct Reader {
  const uint8_t* image;
  size_t size;
  size_t p = 0;
  ReadError* err;

  // Every message is a literal format: the attribute lets the compiler check its arguments.
  __attribute__((format(printf, 2, 3))) bool fail(const char* format, ...) {
    // The caller may pass no err and still get the false result. Text beyond 255 characters is cut
    // off.
    if (err != nullptr) {
      char text[256];
      std::va_list args;
      va_start(args, format);
      std::vsnprintf(text, sizeof text, format, args);
      va_end(args);
      err->message = text;
    }
    return false;
  }
  // Reads a 32-bit field called what, or fails when the image ends first.
  bool u32(uint32_t& value, const char* what) {
    // Testing size first keeps size - 4 from wrapping. With 10 bytes, a read at offset 6 succeeds
    // and one at 7 fails.
    if (size < 4 || p > size - 4)
      return fail("%s needs 4 bytes at offset %zu, the image ends at %zu", what, p, size);
    value = readU32(image + p);
    p += 4;
    return true;
  }
  // Skips a block of count × width bytes called what.
  bool skip(uint64_t count, uint64_t width, const char* what) {
    uint64_t bytes = count * width;
    if (bytes > size - p)
      return fail("%s needs %llu bytes at offset %zu, the image ends at %zu", what,
                  static_cast<unsigned long long>(bytes), p, size);
    p += static_cast<size_t>(bytes);
    return true;
  }
};

}  // namespace

bool readSongImage(const uint8_t* image, size_t size, SongIndex& index, ReadError* err) {
  Reader r{image, size, 0, err};
  uint32_t division = 0, tempoCount = 0;
  if (!r.u32(division, "time division")) return false;
  if (!r.u32(index.endTick, "end tick")) return false;
  if (!r.u32(tempoCount, "tempo count")) return false;
  index.timeDivision = division;
  // The product may wrap here, but the two checks below reject those divisions. 429496 gives
  // 4294960000, which still fits, and a zero would make render() divide by zero.
  index.timingDivisor = division * 10000u;
  if (division == 0) return r.fail("time division is 0: it must be at least 1");
  if (division > 429496)
    return r.fail("time division %u is too large: ticks per quarter note × 10000 must fit 32 bits", division);
  index.imageSize = static_cast<uint32_t>(size);
  index.tempoPosition = 12;
  index.tempoCount = tempoCount;
  // Ten bytes an entry: three delta planes, a whole 32-bit tempo and three single-byte planes, as
  // tick() reads them.
  if (!r.skip(tempoCount, 10, "tempo table")) return false;
  for (uint32_t i = 0; i < tempoCount; ++i) {
    uint32_t tempo = readU32(image + 12 + 3ull * tempoCount + 4ull * i);
    if (uint64_t(tempo) * 441u > 0xFFFFFFFFull)
      return r.fail("tempo entry %u: %u microseconds per quarter note is too slow (at most 9739154: × 441 must fit 32 bits)", i, tempo);
  }

  for (int c = 0; c < songChannels; ++c) {
    ChannelIndex& ch = index.channels[c];
    char what[64];
    std::snprintf(what, sizeof what, "channel %d: note count", c + 1);
    if (!r.u32(ch.notes.count, what)) return false;
    // A channel without notes consists of its zero count alone; the next channel's count follows
    // at once.
    if (ch.notes.count == 0) continue;
    ch.notes.position = static_cast<uint32_t>(r.p);
    std::snprintf(what, sizeof what, "channel %d: note column", c + 1);
    // Three delta planes and two value planes make 5 bytes an event; columns with one value take
    // 4.
    if (!r.skip(ch.notes.count, 5, what)) return false;
    std::snprintf(what, sizeof what, "channel %d: program count", c + 1);
    if (!r.u32(ch.programs.count, what)) return false;
    ch.programs.position = static_cast<uint32_t>(r.p);
    std::snprintf(what, sizeof what, "channel %d: program column", c + 1);
    if (!r.skip(ch.programs.count, 4, what)) return false;
    std::snprintf(what, sizeof what, "channel %d: pitch-bend count", c + 1);
    if (!r.u32(ch.bends.count, what)) return false;
    ch.bends.position = static_cast<uint32_t>(r.p);
    std::snprintf(what, sizeof what, "channel %d: pitch-bend column", c + 1);
    if (!r.skip(ch.bends.count, 5, what)) return false;
    for (int k = 0; k < controllerTracks; ++k) {
      std::snprintf(what, sizeof what, "channel %d: controller %d count", c + 1, k + 1);
      if (!r.u32(ch.controllers[k].count, what)) return false;
      ch.controllers[k].position = static_cast<uint32_t>(r.p);
      std::snprintf(what, sizeof what, "channel %d: controller %d column", c + 1, k + 1);
      if (!r.skip(ch.controllers[k].count, 4, what)) return false;
    }
  }

  uint32_t g = 0;
  if (!r.u32(g, "global parameter block size")) return false;
  if (static_cast<int32_t>(g) < 0 || g > maxGlobalBlock)
    return r.fail("global parameter block size %d at offset %zu is out of range (0..16384)",
                  static_cast<int32_t>(g), r.p - 4);
  index.globalsPosition = static_cast<uint32_t>(r.p);
  index.globalsSize = g;
  if (!r.skip(g, 1, "global parameter block")) return false;

  uint32_t m = 0;
  if (!r.u32(m, "patch map size")) return false;
  if (static_cast<int32_t>(m) < 0 || m > maxPatchMap)
    return r.fail("patch map size %d at offset %zu is out of range (0..1048576)", static_cast<int32_t>(m), r.p - 4);
  index.patchMapPosition = static_cast<uint32_t>(r.p);
  index.patchMapSize = m;
  if (!r.skip(m, 1, "patch map")) return false;
  // Every offset in the table must lead to a whole patch inside the map.
  if (m >= 4) {
    const uint8_t* map = image + index.patchMapPosition;
    // The first offset also gives the table's length, as the first patch follows the table: 40
    // means 10 programs. The cap below keeps the table reads inside the map.
    uint32_t programs = readU32(map) / 4;
    if (programs > m / 4) programs = m / 4;
    for (uint32_t prog = 0; prog < programs; ++prog) {
      uint32_t offset = readU32(map + 4ull * prog);
      // A patch has 86 fixed bytes, the last being its route count, then 3 bytes per route; 4
      // routes make 98. This check must come before the count is read.
      if (uint64_t(offset) + 86 > m)
        return r.fail("patch map: program %u starts at %u, past the map's %u bytes", prog, offset, m);
      uint32_t routes = map[offset + 85];
      if (uint64_t(offset) + 86 + 3ull * routes > m)
        return r.fail("patch map: program %u needs %u bytes at %u, past the map's %u bytes", prog,
                      86 + 3 * routes, offset, m);
    }
  }

  uint32_t s;
  if (!r.u32(s, "speech block size")) return false;
  index.speechSize = s;
  index.speechTextCount = 0;
  // Such a size counts as no speech: every slot gets the default text, and reading succeeds
  // without looking at what follows.
  if (s == 0 || s >= maxSpeechBlock) {
    for (int i = 0; i < speechSlots; ++i) index.texts[i] = defaultSpeechText;
    index.speechPosition = 0;
    return true;
  }
  index.speechPosition = static_cast<uint32_t>(r.p);
  size_t blockStart = r.p;
  if (!r.skip(s, 1, "speech block")) return false;
  if (s < 4) return r.fail("speech block at offset %zu holds %u bytes, too few for its text count", blockStart, s);
  uint32_t k = readU32(image + blockStart);
  if (k > speechSlots) return r.fail("speech block at offset %zu has %u texts, at most 256 are allowed", blockStart, k);
  if (4ull + 4ull * k > s) return r.fail("speech block at offset %zu: %u text offsets do not fit its %u bytes", blockStart, k, s);
  for (uint32_t i = 0; i < k; ++i) {
    // Offsets count from the start of the block, including its text count and offset table.
    uint32_t offset = readU32(image + blockStart + 4 + 4 * i);
    if (offset >= s) return r.fail("speech text %u starts at %u, past the speech block's %u bytes", i, offset, s);
    bool terminated = false;
    for (uint32_t j = offset; j < s; ++j) {
      if (image[blockStart + j] == 0) {
        terminated = true;
        break;
      }
    }
    if (!terminated) return r.fail("speech text %u at %u has no NUL inside the speech block", i, offset);
  }
  // Slots are filled after all the texts have passed, so a failure leaves none pointing into the
  // image. Slots from k on keep what the caller put there.
  for (uint32_t i = 0; i < k; ++i)
    index.texts[i] = reinterpret_cast<const char*>(image + blockStart + readU32(image + blockStart + 4 + 4 * i));
  index.speechTextCount = k;
  return true;
}

}  // namespace kalidor
