/*
 * Turns the note-on and note-off lists of a song into spans with a start and an end, then paints
 * them as coloured bars on a grid of pitch against time. The first pass pairs the events and also
 * finds the pitch range and the last tick; the layout numbers follow from these, so it must run
 * before the picture is made. Drawing goes from back to front: key rows, bar lines, notes, speech
 * lane, legend. Two small lambdas turn ticks and notes into pixels for every layer.
 */
#include "tools/lib/pianoroll.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "tools/lib/picture.h"
#include "tools/lib/song_source.h"

namespace kalidor {

namespace {

const Rgb channelColours[16] = {
    {230, 80, 80},   {240, 160, 60},  {230, 220, 70},  {140, 220, 80},  {70, 200, 140},  {70, 200, 220},
    {80, 140, 240},  {150, 110, 240}, {220, 100, 220}, {240, 130, 170}, {190, 190, 190}, {170, 140, 90},
    {120, 230, 200}, {250, 200, 150}, {160, 200, 255}, {255, 255, 140},
};

// off equals on until the matching note-off is found, or until the end of the channel's events
// closes the span.
struct Span {
  uint32_t on, off;
  int note, velocity;
};

}  // namespace

bool writePianoRoll(const SongData& song, const std::string& title, const std::string& path, std::string& error) {
  std::array<std::vector<Span>, 16> spans;
  // Starting at 1 keeps the song length above zero for a song without notes.
  uint32_t lastTick = 1;
  int low = 127, high = 0;
  for (int c = 0; c < 16; ++c) {
    // Per pitch, the indices of spans still sounding, oldest first. A note-off (velocity 0) closes
    // the oldest one, so two overlapping notes of one pitch end in the order they began. A
    // note-off with nothing open is ignored.
    std::map<int, std::vector<size_t>> open;
    for (const NoteEvent& e : song.channels[c].notes) {
      lastTick = std::max(lastTick, e.tick);
      if (e.velocity > 0) {
        open[e.note].push_back(spans[c].size());
        spans[c].push_back(Span{e.tick, e.tick, e.note, e.velocity});
        low = std::min(low, int(e.note));
        high = std::max(high, int(e.note));
      } else if (!open[e.note].empty()) {
        spans[c][open[e.note].front()].off = e.tick;
        open[e.note].erase(open[e.note].begin());
      }
    }
    // Notes without a note-off reach to the last tick seen so far.
    for (auto& [note, list] : open)
      for (size_t i : list) spans[c][i].off = lastTick;
  }
  // Without notes low stays 127 and high 0, so a two-octave range is shown instead.
  if (high < low) {
    low = 48;
    high = 72;
  }
  low = std::max(0, low - 2);
  high = std::min(127, high + 2);
  const int rows = high - low + 1;
  // The fallback range gives 29 rows after padding: 640 / 29 = 22, clamped to 10 pixels. All 128
  // notes give 5.
  const int rowHeight = std::clamp(640 / rows, 3, 10);
  const uint32_t division = song.timeDivision ? song.timeDivision : 128;
  const double quarters = double(lastTick) / division;
  // Aims at 3000 pixels for the song: 500 quarters get 6 pixels each, 125 or fewer get the full
  // 24.
  const double pxPerQuarter = std::clamp(3000.0 / std::max(quarters, 1.0), 1.0, 24.0);
  const int plotWidth = std::max(200, static_cast<int>(std::ceil(quarters * pxPerQuarter)) + 1);
  const int left = 40, right = 12, top = 44, speechLane = 22, bottom = 22;
  const int plotHeight = rows * rowHeight;
  Picture pic(left + plotWidth + right, top + plotHeight + speechLane + bottom, Rgb{22, 22, 26});
  auto xOf = [&](uint32_t tick) { return left + static_cast<int>(std::lround(tick / double(division) * pxPerQuarter)); };
  auto yOf = [&](int note) { return top + (high - note) * rowHeight; };
  const Rgb ink{210, 210, 210};

  // background: black keys darker, C lines and labels
  for (int n = low; n <= high; ++n) {
    int pc = n % 12;
    bool black = pc == 1 || pc == 3 || pc == 6 || pc == 8 || pc == 10;
    pic.fill(left, yOf(n), left + plotWidth, yOf(n) + rowHeight, black ? Rgb{30, 30, 36} : Rgb{38, 38, 46});
    if (pc == 0) {
      pic.hline(left, left + plotWidth - 1, yOf(n) + rowHeight - 1, Rgb{70, 70, 84});
      std::string name = pitchName(n);
      pic.text(left - 4 - Picture::textWidth(name), yOf(n) + rowHeight - 7, name, ink);
    }
  }
  // bar lines from the meter of each tempo entry
  std::vector<TempoEvent> meters = song.tempos;
  // The loop below reads meters[0] at tick 0, so an entry must exist there.
  if (meters.empty() || meters[0].tick != 0) meters.insert(meters.begin(), TempoEvent{0, 500000});
  {
    uint32_t tick = 0;
    int bar = 1;
    size_t m = 0;
    double lastLabel = -1e9;
    while (tick <= lastTick) {
      while (m + 1 < meters.size() && meters[m + 1].tick <= tick) ++m;
      int num = std::max<int>(1, meters[m].numerator), den = std::max<int>(1, meters[m].denominator);
      // 6/8 at 128 ticks per quarter gives 128 * 4 * 6 / 8 = 384. The lower limit of 1 keeps the
      // loop moving.
      uint32_t barTicks = std::max<uint32_t>(1, division * 4 * num / den);
      int x = xOf(tick);
      pic.vline(x, top, top + plotHeight + speechLane - 1, (bar - 1) % 4 == 0 ? Rgb{95, 95, 115} : Rgb{58, 58, 70});
      if (x - lastLabel >= 28) {
        pic.text(x + 2, top + plotHeight + speechLane + 6, std::to_string(bar), ink);
        lastLabel = x;
      }
      tick += barTicks;
      ++bar;
      if (bar > 100000) break;
    }
  }
  // notes, brighter for higher velocities
  for (int c = 0; c < 16; ++c)
    for (const Span& s : spans[c]) {
      // At least two pixels wide, so that very short notes stay visible.
      int x0 = xOf(s.on), x1 = std::max(xOf(s.off), x0 + 2);
      int y = yOf(s.note);
      float a = 0.45f + 0.55f * s.velocity / 127.0f;
      // Rows higher than 4 pixels leave their top line free, which separates neighbouring pitches.
      for (int yy = y + (rowHeight > 4 ? 1 : 0); yy < y + rowHeight; ++yy)
        for (int xx = x0; xx < x1; ++xx) pic.blend(xx, yy, channelColours[c], a);
      pic.vline(x0, y, y + rowHeight - 1, Rgb{255, 255, 255});
    }
  // speech lane: note-ons of channel 16 (each "!" of a text waits for one) and text selections
  int laneTop = top + plotHeight;
  pic.fill(left, laneTop, left + plotWidth, laneTop + speechLane, Rgb{30, 26, 34});
  pic.text(2, laneTop + 8, "SAY", ink);
  for (const NoteEvent& e : song.channels[15].notes)
    if (e.velocity > 0) pic.vline(xOf(e.tick), laneTop + 14, laneTop + speechLane - 2, channelColours[15]);
  for (const ValueEvent& e : song.channels[15].controllers[3]) {
    int x = xOf(e.tick);
    // Index 3 is controller 4: 0..62 selects a text, larger values set the speech step, so 64 is
    // labelled S1.
    std::string label = e.value <= 62 ? "T" + std::to_string(e.value) : "S" + std::to_string(e.value - 63);
    pic.fill(x, laneTop + 2, x + 2, laneTop + 12, Rgb{255, 255, 255});
    pic.text(x + 4, laneTop + 3, label, Rgb{255, 255, 255});
  }
  // title and legend
  pic.text(left, 6, title, ink);
  int lx = left;
  for (int c = 0; c < 16; ++c) {
    if (spans[c].empty()) continue;
    std::string label = "CH" + std::to_string(c + 1);
    if (!song.channels[c].programs.empty()) label += " P" + std::to_string(song.channels[c].programs.front().value);
    pic.fill(lx, 24, lx + 10, 34, channelColours[c]);
    pic.text(lx + 14, 26, label, ink);
    lx += 24 + Picture::textWidth(label);
  }
  return writePng(pic, path, error);
}

}  // namespace kalidor
