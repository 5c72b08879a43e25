// The engine frame: derived constants, math helpers, the block grid and the master tone filter.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "player/song_writer.h"
#include "synth/synth.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

TEST(Engine, SampleRateConstants) {
  struct Case {
    int rate, block;
  } cases[] = {{44100, 128}, {48000, 140}, {22050, 64}, {96000, 279}};
  for (const Case& c : cases) {
    SynthRates r;
    r.setSampleRate(c.rate);
    // The expected lengths are 128 × rate / 44100 rounded up: 48000 gives 139.3, so 140; 96000
    // gives 278.6, so 279; 22050 gives exactly 64.
    EXPECT_EQ(r.blockLength, c.block) << c.rate;
  }
  SynthRates r;
  r.setSampleRate(44100);
  EXPECT_EQ(r.middleCIncrement, 12740060.0f);
  EXPECT_EQ(r.rateScale, 1.0f);
  EXPECT_NEAR(r.boostSin, 0.0213697515f, 1e-9f);
  EXPECT_NEAR(r.boostCos, 0.999771655f, 1e-7f);
}

TEST(Engine, FastSinAndAtan) {
  // The expected value is that of the approximation, not of the true sine: 1 would miss 0.9999935
  // by 6.5e-6, far beyond the tolerance. The arctangent values below are pinned in the same way,
  // so replacing either helper by the standard function fails here.
  EXPECT_NEAR(fastSin(1.57079637f), 0.9999935f, 1e-7f);
  EXPECT_NEAR(fastSin(3.14159274f), 0.0f, 1e-6f);
  struct Case {
    float x, expected;
  } atans[] = {{1.0f, 0.7853946f}, {0.5f, 0.4636495f}, {10.0f, 1.4711272f}, {-3.0f, -1.2490389f}};
  for (const Case& c : atans) EXPECT_NEAR(fastAtan(c.x), c.expected, 2e-7f) << c.x;
  EXPECT_NEAR(fastAtan(1e6f), 1.5707963f, 1e-6f);
  // The sweep covers a little over three periods, so arguments beyond the first one are tested
  // against the true sine, with a wider bound.
  for (float x = 0; x < 20; x += 0.37f) EXPECT_NEAR(fastSin(x), std::sin(x), 2e-4f) << x;
}

struct Engine {
  // The map is declared before the synth, so it is built before init is given its address and
  // destroyed after the synth. No globals are set here; tests that want sound call setGlobals
  // themselves.
  std::vector<uint8_t> map = writePatchMap({test::sinePatch()});
  std::unique_ptr<Synth> synth = std::make_unique<Synth>();
  Engine() { synth->init(PatchMap{map.data(), uint32_t(map.size())}, 44100); }
};

TEST(Engine, AfterInit) {
  Engine e;
  int32_t counts[17];
  // The -5 shows up any of the 17 entries that getVoiceUsage leaves unwritten.
  for (auto& c : counts) c = -5;
  e.synth->getVoiceUsage(counts);
  for (int c : counts) EXPECT_EQ(c, 0);
  int32_t programs[16];
  e.synth->getChannelPrograms(programs);
  for (int p : programs) EXPECT_EQ(p, 0);
  EXPECT_EQ(e.synth->getBlockLength(), 128);
  EXPECT_EQ(e.synth->lowCutCoeff, 0.0f);
  EXPECT_EQ(e.synth->highCutCoeff, 0.0f);
}

TEST(Engine, ToneFilterCoefficients) {
  Engine e;
  auto g = test::neutralGlobals();
  g[11] = 127;
  g[12] = 127;
  e.synth->setGlobals(g.data());
  // The expected coefficients are ((v + 1) / 128)²: 127 gives 1, 126 gives 16129 / 16384 and 0
  // gives 1 / 16384, not zero. All are exact in a float, hence the comparisons for equality.
  EXPECT_EQ(e.synth->lowCutCoeff, 1.0f);
  EXPECT_EQ(e.synth->highCutCoeff, 1.0f);
  g[12] = 126;
  g[11] = 0;
  e.synth->setGlobals(g.data());
  EXPECT_EQ(e.synth->highCutCoeff, 0.98443603515625f);
  EXPECT_EQ(e.synth->lowCutCoeff, 0.00006103515625f);
}

TEST(Engine, ToneFilterPaths) {
  float input[64];
  for (int i = 0; i < 64; ++i) input[i] = float((i * 7) % 11) * 0.1f - 0.5f;
  struct Case {
    uint8_t low, high;
  } cases[] = {{127, 127}, {0, 0}, {60, 100}};
  for (const Case& c : cases) {
    Engine e;
    auto g = test::neutralGlobals();
    g[11] = c.low;
    g[12] = c.high;
    e.synth->setGlobals(g.data());
    // Both sides get the same input, so both must come out as the one value computed below.
    for (int i = 0; i < 64; ++i) e.synth->masterBuffer[2 * i] = e.synth->masterBuffer[2 * i + 1] = input[i];
    e.synth->masterToneFilter(64);
    float a = e.synth->lowCutCoeff, b = e.synth->highCutCoeff, l = 0, h = 0;
    for (int i = 0; i < 64; ++i) {
      // The low cut subtracts the state from before this frame's update. At a high-cut coefficient
      // of 1 the difference passes through directly: h + (d - h) could round to something other
      // than d, and the comparison is exact.
      float d = input[i] - l;
      l = l + a * d;
      float y = b == 1.0f ? d : (h = h + b * (d - h));
      ASSERT_EQ(e.synth->masterBuffer[2 * i], y) << int(c.low) << " " << i;
      ASSERT_EQ(e.synth->masterBuffer[2 * i + 1], y);
      if (c.low == 127 && c.high == 127) {
        // With both coefficients at 1 the low-cut state is the previous input, up to rounding, so
        // the output is the step between inputs: -0.5 for the first frame, then 0.2 - (-0.5) =
        // 0.7.
        ASSERT_NEAR(y, input[i] - (i ? input[i - 1] : 0.0f), 1e-6f);
      }

    }
  }
}

TEST(Engine, SilentBetweenInitAndGlobals) {
  Engine e;
  std::vector<uint8_t> note = {0x90, 69, 127, 0xFD};
  e.synth->processEvents(note.data(), note.data() + note.size());
  // Filling with ones proves that this form of render overwrites the buffer. The silence fits the
  // zero high-cut coefficient after init, which holds the filter's output at its zero state.
  std::vector<float> out(2 * 1000, 1.0f);
  e.synth->render(out.data(), 1000);
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

// Renders the same song into one call, 1-frame calls and split left/right buffers.
TEST(Engine, RequestLengthsDoNotChangeTheSamples) {
  auto run = [](int mode) {
    Engine e;
    auto g = test::neutralGlobals();
    e.synth->setGlobals(g.data());
    std::vector<uint8_t> note = {0x90, 69, 127, 0xFD};
    e.synth->processEvents(note.data(), note.data() + note.size());
    std::vector<float> out(600, 0.0f);
    if (mode == 0) {
      e.synth->render(out.data(), 300);
    } else if (mode == 1) {
      // At 128 frames a block, these calls cross block borders after frames 128 and 256, and the
      // 300 frames end inside the third block.
      for (int i = 0; i < 300; ++i) e.synth->render(out.data() + 2 * i, 1);
    } else {
      // The split form adds to what the buffers hold, so they start at different offsets that are
      // subtracted afterwards. That costs low bits, hence the tolerance for this run only.
      std::vector<float> l(300, 0.5f), r(300, 0.25f);
      e.synth->render(l.data(), 300, r.data(), 1);
      for (int i = 0; i < 300; ++i) {
        out[2 * i] = l[i] - 0.5f;
        out[2 * i + 1] = r[i] - 0.25f;
      }
    }
    return out;
  };
  auto whole = run(0), single = run(1), split = run(2);
  EXPECT_EQ(whole, single);
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(split[i], whole[i], 1e-6f) << i;
}

// An event after 5 frames of a block does not touch the other 123 frames of that block.
TEST(Engine, EventsTakeEffectAtTheNextBlock) {
  auto run = [](bool withEvent) {
    Engine e;
    auto g = test::neutralGlobals();
    e.synth->setGlobals(g.data());
    std::vector<uint8_t> note = {0x90, 69, 127, 0xFD};
    e.synth->processEvents(note.data(), note.data() + note.size());
    std::vector<float> out(2 * 384);
    e.synth->render(out.data(), 128 + 5);
    if (withEvent) {
      std::vector<uint8_t> off = {0xB0, 120, 0, 0xFD};
      e.synth->processEvents(off.data(), off.data() + off.size());
    }
    // Both runs split their calls at frame 133, so the event is the only difference between them.
    e.synth->render(out.data() + 2 * 133, 384 - 133);
    return out;
  };
  auto a = run(false), b = run(true);
  // Frames 0 to 255 are the first two blocks; the third, where the event may be heard, is left
  // out.
  for (int i = 0; i < 2 * 256; ++i) ASSERT_EQ(a[i], b[i]) << i;
}

}  // namespace
}  // namespace kalidor

#if defined(__SSE__)
#include <xmmintrin.h>
namespace kalidor {
namespace {
float fromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// A caller's flush-to-zero mode neither reaches the engine nor is lost by it.
TEST(Engine, RendersInItsOwnFloatModeAndRestoresTheCallers) {
  struct Result {
    std::vector<float> out;
    uint32_t levelBits;
    int32_t stage, channel;
  };
  // A held note that decays into the subnormal range: envelope 1 with decay 20 and sustain 0.
  auto render = [](uint32_t csr) {
    Engine e;
    PatchDef p = test::sinePatch();
    p.bytes[33] = 20;
    p.bytes[34] = 0;
    e.map = writePatchMap({p});
    // The assignment above replaced the bytes that the constructor's init was given, so the engine
    // has to be started again on the new map.
    e.synth->init(PatchMap{e.map.data(), uint32_t(e.map.size())}, 44100);
    auto g = test::neutralGlobals();
    e.synth->setGlobals(g.data());
    std::vector<uint8_t> note = {0x90, 69, 127, 0xFD};
    uint32_t before = _mm_getcsr();
    _mm_setcsr(csr);
    e.synth->processEvents(note.data(), note.data() + note.size());
    Result r{std::vector<float>(2 * 60000), 0, 0, 0};
    e.synth->render(r.out.data(), 60000);
    uint32_t after = _mm_getcsr();
    // The saved mode returns before the checks, so neither they nor the next run work in the mode
    // under test.
    _mm_setcsr(before);
    EXPECT_EQ(after & ~0x3Fu, csr & ~0x3Fu);  // control bits; the low six are sticky status flags
    r.levelBits = floatBits(e.synth->voices[0].env[0].level);
    r.stage = e.synth->voices[0].env[0].stage;
    r.channel = e.synth->voiceChannel[0];
    return r;
  };
  // 0x1F80 is the processor's default: exceptions masked, rounding to nearest, subnormals kept.
  Result plain = render(0x1F80u);
  Result flushing = render(0x1F80u | 0x8040u);  // flush-to-zero and denormals-are-zero
  // The envelope has decayed to a subnormal level and is still in its decay.
  EXPECT_EQ(std::fpclassify(fromBits(plain.levelBits)), FP_SUBNORMAL);
  EXPECT_EQ(plain.stage, EnvDecay);
  EXPECT_EQ(plain.channel, 0);
  // If the caller's mode reached the engine, a subnormal level would turn into zero, which the
  // bits show even where the output might not.
  EXPECT_EQ(plain.levelBits, flushing.levelBits);
  EXPECT_EQ(plain.stage, flushing.stage);
  EXPECT_EQ(plain.channel, flushing.channel);
  EXPECT_EQ(plain.out, flushing.out);
}
}  // namespace
}  // namespace kalidor
#endif
