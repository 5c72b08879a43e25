// Synth::init: whatever ran since the last start (events only, blocks through render or mixBlock
// directly, nothing), it leaves the state that clearing every byte and then starting every unit
// on its own leaves, and the output from there is the same.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "synth/synth.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

// The start of the engine as the whole state cleared and then every unit's own start.
void referenceInit(Synth& s, const PatchMap& map, int32_t rate) {
  s.speech.setSampleRate(static_cast<uint32_t>(rate));
  // The cast to SynthState limits the clear to that base, and every assignment below has to follow
  // it or it would be wiped again. speech.state and seeds.state are compared on their own in the
  // test.
  std::memset(static_cast<void*>(static_cast<SynthState*>(&s)), 0, sizeof(SynthState));
  s.sampleRate = rate;
  s.rates.setSampleRate(rate);
  s.patchMap = map;
  // The voices are reset in ascending order from the one shared seeds object, whose state the test
  // compares too. A voice's channel needs -1 because the zero left by the clear is a real channel
  // index.
  for (int v = 0; v < voiceCount; ++v) {
    s.voices[v].reset(s.seeds);
    s.voiceChannel[v] = -1;
  }
  for (int c = 0; c < channelCount; ++c) {
    // Controller 7 is the MIDI channel volume, so the cleared value would mean silence; full
    // volume has to be written after the clear.
    s.channelControls[c].controller[7] = 127;
    // The clear has also nulled the line pointers, so each delay is attached to its own engine's
    // memory again.
    s.channels[c].modDelay.attach(s.channelDelayLines[c][0], s.channelDelayLines[c][1], channelDelayLength - 1);
    s.channels[c].init();
  }
  s.reverb.clear();
  s.globalDelay.attach(s.globalDelayLines[0], s.globalDelayLines[1], globalDelayLength - 1);
  s.globalDelay.clear();
  s.speech.init();
  s.masterCompressor.init();
}

// The delay units' line pointers, the one part of the state that differs between two engines.
std::vector<float*> takeLinePointers(Synth& s) {
  // The order is fixed: each channel's left and right pointer, then the global delay's pair.
  // Channel 3 is at entries 6 and 7, for example, and the restore step in the test relies on this.
  // The pointers are nulled here so that two engines can be compared byte by byte, and must be put
  // back before either renders.
  std::vector<ModDelay*> units;
  for (Channel& ch : s.channels) units.push_back(&ch.modDelay);
  units.push_back(&s.globalDelay);
  std::vector<float*> p;
  for (ModDelay* d : units) {
    p.push_back(d->lineLeft);
    p.push_back(d->lineRight);
    d->lineLeft = d->lineRight = nullptr;
  }
  return p;
}

bool anyNonZero(const float* f, size_t n) {
  // The test is on the bits, so -0.0 counts as written although it compares equal to 0.
  for (size_t i = 0; i < n; ++i)
    if (floatBits(f[i]) != 0) return true;
  return false;
}

// Whether each kind of block memory holds something else than zeros.
void expectBlockMemoryWritten(const Synth& s) {
  // Without this check a start that clears nothing could pass, because the memory might never have
  // been touched. Channel 0 is the one examined because the notes are played there.
  EXPECT_TRUE(anyNonZero(s.channels[0].compressor.lookaheadRing, 2 * compressorLookaheadFrames));
  EXPECT_TRUE(anyNonZero(s.masterCompressor.lookaheadRing, 2 * compressorLookaheadFrames));
  EXPECT_TRUE(anyNonZero(s.reverb.lines, reverbLineTotal));
  EXPECT_TRUE(anyNonZero(s.channelDelayLines[0][0], channelDelayLength));
  EXPECT_TRUE(anyNonZero(s.globalDelayLines[0], globalDelayLength));
  EXPECT_TRUE(anyNonZero(s.voiceWork[0][0], maxBlockLength));
}

TEST(EngineInit, LeavesTheStateOfAFullClearAndTheUnitsOwnStarts) {
  PatchDef p = test::sinePatch();
  p.bytes[60] = 64;  // reverb and delay sends
  p.bytes[61] = 64;
  p.bytes[68] = 100;  // chorus on
  p.bytes[70] = 20;
  p.bytes[71] = 30;
  p.bytes[72] = 64;
  p.bytes[73] = 40;
  p.bytes[75] = 1;  // compressor: peak, linked
  p.bytes[79] = 20;
  // The map is made from a pointer into this vector, which therefore has to outlive both engines'
  // use of it.
  const std::vector<uint8_t> bytes = writePatchMap({p});
  const PatchMap map{bytes.data(), uint32_t(bytes.size())};
  auto globals = test::builtinGlobals();
  globals[13] = 1;  // the master compressor on too
  globals[17] = 20;
  // Two note-ons on channel 0, then its volume moved from 127 to 90, so a later start has a
  // changed controller to set back.
  const uint8_t notes[] = {0x90, 60, 100, 0x90, 67, 90, 0xB0, 7, 90, 0xFD};

  enum How { Nothing, EventsOnly, Rendered, MixedDirectly, RenderedThenStarted };
  struct Case {
    const char* name;
    How how;
    bool writesBlockMemory;
  } cases[] = {
      {"nothing since the last start", Nothing, false},
      {"globals and events, no block", EventsOnly, false},
      {"blocks rendered", Rendered, true},
      {"blocks of updateBlock and mixBlock", MixedDirectly, true},
      {"blocks rendered, a start, events", RenderedThenStarted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tested = std::make_unique<Synth>();
    auto reference = std::make_unique<Synth>();
    std::vector<float> out(2 * 128 * 300), referenceOut(out.size());
    // Both engines go through the same history, so a difference found later comes from the last
    // start alone.
    for (Synth* s : {tested.get(), reference.get()}) {
      s->init(map, 44100);
      if (c.how == Nothing) continue;
      s->setGlobals(globals.data());
      s->processEvents(notes, notes + sizeof notes);
      if (c.how == Rendered || c.how == RenderedThenStarted) s->render(out.data(), 128 * 300);
      if (c.how == MixedDirectly) {
        for (int b = 0; b < 300; ++b) {
          s->updateBlock();
          s->mixBlock(s->getBlockLength());
        }
      }
      // Blocks ran before this inner start and only events after it, so the start under test
      // follows one that already had used memory to deal with.
      if (c.how == RenderedThenStarted) {
        s->init(map, 44100);
        s->setGlobals(globals.data());
        s->processEvents(notes, notes + sizeof notes);
      }
    }
    if (c.writesBlockMemory) expectBlockMemoryWritten(*tested);

    tested->init(map, 44100);
    referenceInit(*reference, map, 44100);

    // The pointers are about to be taken out of the byte comparison, so they are checked here
    // against the engine's own lines.
    for (int k = 0; k < channelCount; ++k) {
      ASSERT_EQ(tested->channels[k].modDelay.lineLeft, tested->channelDelayLines[k][0]);
      ASSERT_EQ(tested->channels[k].modDelay.lineRight, tested->channelDelayLines[k][1]);
    }
    ASSERT_EQ(tested->globalDelay.lineLeft, tested->globalDelayLines[0]);
    ASSERT_EQ(tested->globalDelay.lineRight, tested->globalDelayLines[1]);
    const std::vector<float*> testedLines = takeLinePointers(*tested);
    const std::vector<float*> referenceLines = takeLinePointers(*reference);
    const auto* a = reinterpret_cast<const uint8_t*>(static_cast<const SynthState*>(tested.get()));
    const auto* b = reinterpret_cast<const uint8_t*>(static_cast<const SynthState*>(reference.get()));
    // The size of the state stands for "no difference"; otherwise a failure reports the offset of
    // the first differing byte. Padding bytes take part in the comparison as well.
    size_t firstDifferent = sizeof(SynthState);
    for (size_t i = 0; i < sizeof(SynthState) && firstDifferent == sizeof(SynthState); ++i)
      if (a[i] != b[i]) firstDifferent = i;
    EXPECT_EQ(firstDifferent, sizeof(SynthState));
    EXPECT_EQ(std::memcmp(&tested->speech.state, &reference->speech.state, sizeof tested->speech.state), 0);
    EXPECT_EQ(tested->seeds.state, reference->seeds.state);

    // Both engines go on with their own lines; the same song from there gives the same frames.
    auto restore = [](Synth& s, const std::vector<float*>& lines) {
      for (int k = 0; k < channelCount; ++k) {
        s.channels[k].modDelay.lineLeft = lines[2 * k];
        s.channels[k].modDelay.lineRight = lines[2 * k + 1];
      }
      s.globalDelay.lineLeft = lines[2 * channelCount];
      s.globalDelay.lineRight = lines[2 * channelCount + 1];
    };
    // Rendering needs the lines again, and each engine must get its own back, not the other's.
    restore(*tested, testedLines);
    restore(*reference, referenceLines);
    for (Synth* s : {tested.get(), reference.get()}) {
      s->setGlobals(globals.data());
      s->processEvents(notes, notes + sizeof notes);
    }
    tested->render(out.data(), 128 * 300);
    reference->render(referenceOut.data(), 128 * 300);
    EXPECT_EQ(std::memcmp(out.data(), referenceOut.data(), out.size() * sizeof(float)), 0);
    // Two silent outputs would also be equal, so the song has to be heard.
    EXPECT_TRUE(anyNonZero(out.data(), out.size()));
  }
}

}  // namespace
}  // namespace kalidor
