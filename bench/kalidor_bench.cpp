// Benchmarks of the engine's block operations (one block of 128 frames each unless named
// otherwise), of a whole engine block with 32 voices busy, and of the sequencer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "data/builtin.h"
#include "player/song_player.h"
#include "speech/speech.h"
#include "synth/synth.h"

namespace kalidor {
namespace {

constexpr int block = 128;
const SynthRates rates{};

// A deterministic test signal in -0.5..0.5.
void fillSignal(float* x, int n, uint32_t seed) {
  for (int i = 0; i < n; ++i) {
    seed = nextRandom(seed);
    x[i] = frac23(seed) - 0.5f;
  }
}

// One oscillator block at a note; Narrow: the 128-bit forms only (Oscillator::renderNarrow).
template <bool Narrow>
void oscillatorBlock(benchmark::State& state, float note) {
  SeedSource seeds = SeedSource::fixed();
  Oscillator o{};
  o.reset(seeds);
  o.note = note;
  // mode, ring, coarse, fine, colour, level
  const float p[6] = {static_cast<float>(state.range(0)), 0.0f, 64.0f, 64.0f, 40.0f, 100.0f};
  o.setParams(p, rates);
  float buffer[block];
  fillSignal(buffer, block, 7);
  for (auto _ : state) {
    Narrow ? o.renderNarrow(buffer, block) : o.render(buffer, block);
    benchmark::DoNotOptimize(buffer);
    for (float& b : buffer) b *= 0.25f;  // keeps the phase-modulation input in range
  }
  state.SetItemsProcessed(state.iterations() * block);
}

void BM_Oscillator(benchmark::State& state) { oscillatorBlock<false>(state, 57.0f); }
BENCHMARK(BM_Oscillator)->ArgName("mode")->DenseRange(1, 5);

// renderNoiseJobs on `jobs` noise oscillators (settings as the songs' noise has them, each its
// own cutoff and damping), their samples into separate buffers.
void BM_NoiseJobs(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  SeedSource seeds = SeedSource::fixed();
  std::vector<Oscillator> oscs(static_cast<size_t>(count));
  std::vector<float> out(static_cast<size_t>(count) * block);
  std::vector<NoiseJob> jobs;
  for (int k = 0; k < count; ++k) {
    Oscillator& o = oscs[static_cast<size_t>(k)];
    o.reset(seeds);
    o.note = 48.0f + 3.0f * static_cast<float>(k);
    // mode, ring, coarse, fine, colour, level
    const float p[6] = {4.0f, 0.0f, 64.0f, 64.0f, 20.0f + 9.0f * static_cast<float>(k % 10), 100.0f};
    o.setParams(p, rates);
    jobs.push_back({&o, out.data() + static_cast<size_t>(k) * block});
  }
  for (auto _ : state) {
    renderNoiseJobs(jobs.data(), count, block);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * block * count);
}
BENCHMARK(BM_NoiseJobs)->ArgName("jobs")->Arg(1)->Arg(4)->Arg(6)->Arg(8)->Arg(9)->Arg(16);

// Note 93 (880 Hz, 50 samples a cycle; note 57 has 400): an edge or the cycle start in about one
// group of four samples in six, where Triangle and Pulse take their every-case form.
void BM_OscillatorHigh(benchmark::State& state) { oscillatorBlock<false>(state, 93.0f); }
BENCHMARK(BM_OscillatorHigh)->ArgName("mode")->DenseRange(1, 3);

void BM_OscillatorNarrow(benchmark::State& state) { oscillatorBlock<true>(state, 57.0f); }
BENCHMARK(BM_OscillatorNarrow)->ArgName("mode")->DenseRange(1, 5);

void BM_OscillatorNarrowHigh(benchmark::State& state) { oscillatorBlock<true>(state, 93.0f); }
BENCHMARK(BM_OscillatorNarrowHigh)->ArgName("mode")->DenseRange(1, 3);

void BM_Filter(benchmark::State& state) {
  StateVariableFilter f{};
  f.reset();
  const float p[3] = {static_cast<float>(state.range(0)), 80.0f, 60.0f};
  f.setParams(p, rates);
  float in[block], out[block];
  fillSignal(in, block, 11);
  for (auto _ : state) {
    f.process(in, out, block);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_Filter)->ArgName("mode")->DenseRange(1, 5);

// A voice's filters of the benchmarks below: modes 1..5 in turn, cutoff and resonance spread.
struct BenchVoiceFilters {
  StateVariableFilter filter[3];
  float signal[block], work[block];
};

std::vector<BenchVoiceFilters> benchVoiceFilters(int count) {
  std::vector<BenchVoiceFilters> voices(static_cast<size_t>(count));
  for (int v = 0; v < count; ++v) {
    for (int j = 0; j < 3; ++j) {
      StateVariableFilter& f = voices[v].filter[j];
      f = StateVariableFilter{};
      f.reset();
      const float p[3] = {static_cast<float>(1 + (v + j) % 5), 50.0f + 3.0f * static_cast<float>(v), 20.0f + 5.0f * static_cast<float>(j)};
      f.setParams(p, rates);
    }
    fillSignal(voices[v].signal, block, 100 + static_cast<uint32_t>(v));
  }
  return voices;
}

// processFilterJobs on `jobs` independent filters in place.
void BM_FilterJobs(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<BenchVoiceFilters> voices = benchVoiceFilters(count);
  std::vector<FilterJob> jobs;
  for (BenchVoiceFilters& v : voices) jobs.push_back({&v.filter[0], v.work, v.work});
  for (auto _ : state) {
    for (BenchVoiceFilters& v : voices) std::memcpy(v.work, v.signal, sizeof v.work);
    processFilterJobs(jobs.data(), count, block);
    benchmark::DoNotOptimize(voices.data());
  }
  state.SetItemsProcessed(state.iterations() * block * count);
}
BENCHMARK(BM_FilterJobs)->ArgName("jobs")->Arg(1)->Arg(8)->Arg(24)->Arg(32);

// processVoiceFilters on `jobs` voices: routings single, serial, parallel in turn, every fourth
// voice with a distortion filter.
void BM_VoiceFilters(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<BenchVoiceFilters> voices = benchVoiceFilters(count);
  std::vector<VoiceFilterJob> jobs;
  std::vector<float> amplitudes(count, 0.5f);  // a flat ramp (step 0) costs what a sloped one does
  for (int v = 0; v < count; ++v) {
    BenchVoiceFilters& b = voices[v];
    const int route = v % 3;
    jobs.push_back({b.work, b.work, &b.filter[0], route == 0 ? nullptr : &b.filter[1], v % 4 == 3 ? &b.filter[2] : nullptr,
                    route == 2 ? 1 : 0, 0.75f, 1.0f, v % 8 == 7 ? nullptr : &amplitudes[v], 0.0f});
  }
  for (auto _ : state) {
    for (BenchVoiceFilters& v : voices) std::memcpy(v.work, v.signal, sizeof v.work);
    processVoiceFilters(jobs.data(), count, block);
    benchmark::DoNotOptimize(voices.data());
  }
  state.SetItemsProcessed(state.iterations() * block * count);
}
BENCHMARK(BM_VoiceFilters)->ArgName("jobs")->Arg(1)->Arg(8)->Arg(16)->Arg(24)->Arg(32);

void BM_DistortionMono(benchmark::State& state) {
  Distortion d{};
  d.reset();
  const float p[4] = {static_cast<float>(state.range(0)), 40.0f, 70.0f, 60.0f};
  d.setParams(p, rates);
  float signal[block], x[block];
  fillSignal(signal, block, 13);
  for (auto _ : state) {
    std::memcpy(x, signal, sizeof x);
    d.processMono(x, block);
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_DistortionMono)->ArgName("type")->DenseRange(1, 9);

void BM_DistortionStereo(benchmark::State& state) {
  Distortion d{};
  d.reset();
  const float p[4] = {static_cast<float>(state.range(0)), 40.0f, 70.0f, 60.0f};
  d.setParams(p, rates);
  float signal[2 * block], x[2 * block];
  fillSignal(signal, 2 * block, 17);
  for (auto _ : state) {
    std::memcpy(x, signal, sizeof x);
    d.processStereo(x, block);
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_DistortionStereo)->ArgName("type")->DenseRange(1, 9);

// One control-rate step of an envelope that cycles through its stages.
void BM_EnvelopeTick(benchmark::State& state) {
  Envelope e{};
  e.reset();
  const float p[6] = {20.0f, 60.0f, 90.0f, 60.0f, 70.0f, 127.0f};
  e.setParams(p);
  int32_t n = 0;
  for (auto _ : state) {
    e.tick((n++ & 255) < 200 ? 1 : 0);
    benchmark::DoNotOptimize(e.output);
  }
}
BENCHMARK(BM_EnvelopeTick);

void BM_LfoTick(benchmark::State& state) {
  SeedSource seeds = SeedSource::fixed();
  Lfo l{};
  l.reset(seeds);
  // wave, key sync, one-shot, rate, start phase, polarity, amount
  const float p[7] = {static_cast<float>(state.range(0)), 0.0f, 0.0f, 90.0f, 0.0f, 2.0f, 40.0f};
  l.setParams(p);
  for (auto _ : state) {
    l.tick();
    benchmark::DoNotOptimize(l.output);
  }
}
BENCHMARK(BM_LfoTick)->ArgName("wave")->DenseRange(0, 4);

void BM_BassBoost(benchmark::State& state) {
  BassBoost b{};
  b.set(60.0f, rates);
  float x[2 * block];
  fillSignal(x, 2 * block, 19);
  for (auto _ : state) {
    b.process(x, block);
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_BassBoost);

// bassBoostLanes over `units` enabled units, one block each; items are unit frames.
void BM_BassBoostLanes(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<BassBoost> units(count);
  std::vector<float> x(static_cast<size_t>(count) * 2 * block);
  std::vector<BassBoost*> u;
  std::vector<float*> b;
  for (int k = 0; k < count; ++k) {
    units[k] = BassBoost{};
    units[k].set(40.0f + 5.0f * static_cast<float>(k), rates);
    fillSignal(x.data() + static_cast<size_t>(k) * 2 * block, 2 * block, 19 + k);
    u.push_back(&units[k]);
    b.push_back(x.data() + static_cast<size_t>(k) * 2 * block);
  }
  for (auto _ : state) {
    bassBoostLanes(u.data(), b.data(), count, block);
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * block * count);
}
BENCHMARK(BM_BassBoostLanes)->ArgName("units")->Arg(1)->Arg(2)->Arg(8)->Arg(16);

struct DelayLines {
  float left[2048], right[2048];
};

void BM_ModDelayInsert(benchmark::State& state) {
  auto lines = std::make_unique<DelayLines>();
  ModDelay d{};
  d.attach(lines->left, lines->right, 2047);
  d.clear();
  // mix, feedback, time left, time right, rate, depth, stereo phase
  const float m[7] = {90.0f, 80.0f, 40.0f, 50.0f, 60.0f, 40.0f, 96.0f};
  d.set(m, rates);
  float x[2 * block];
  fillSignal(x, 2 * block, 23);
  for (auto _ : state) {
    d.processInsert(x, block);
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_ModDelayInsert);

// Chorus settings of the songs: delay left/right in steps of 8 samples (3/4: 24 and 32 samples,
// taps in stretches of 23 frames; 24/30: 192 and 240, the whole block), depth, rate.
void BM_ModDelayInsertSongs(benchmark::State& state) {
  auto lines = std::make_unique<DelayLines>();
  ModDelay d{};
  d.attach(lines->left, lines->right, 2047);
  d.clear();
  const bool shortDelays = state.range(0) == 0;
  // mix, feedback, time left, time right, rate, depth, stereo phase
  const float m[7] = {90.0f, 80.0f, shortDelays ? 3.0f : 24.0f, shortDelays ? 4.0f : 30.0f, 60.0f, 6.0f, 96.0f};
  d.set(m, rates);
  float x[2 * block];
  fillSignal(x, 2 * block, 23);
  for (auto _ : state) {
    d.processInsert(x, block);
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_ModDelayInsertSongs)->ArgName("long")->DenseRange(0, 1);

void BM_ModDelaySend(benchmark::State& state) {
  std::vector<float> left(32768), right(32768);
  ModDelay d{};
  d.attach(left.data(), right.data(), 32767);
  d.clear();
  const float m[7] = {100.0f, 80.0f, 62.0f, 66.0f, 0.0f, 0.0f, 64.0f};
  d.set(m, rates);
  float send[block], master[2 * block];
  fillSignal(send, block, 29);
  fillSignal(master, 2 * block, 31);
  for (auto _ : state) {
    d.processSend(send, master, block);
    benchmark::DoNotOptimize(master);
  }
  state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_ModDelaySend);

// Detector 0 peak linked, 1 RMS linked, 2 peak per side, 3 RMS per side.
// quiet:1 plays the signal at 1/64 below the threshold, after enough blocks for the gains to
// settle (the songs' compressors spend most blocks so).
void BM_Compressor(benchmark::State& state) {
  auto k = std::make_unique<Compressor>();
  k->init();
  const int detector = static_cast<int>(state.range(0));
  const bool quiet = state.range(1) != 0;
  // mode, stereo, auto gain, lookahead, threshold, ratio, attack, release, output gain
  const float c[9] = {static_cast<float>(1 + (detector & 1)), static_cast<float>(detector >> 1), 1.0f, 10.0f,
                      90.0f, 100.0f, 20.0f, 60.0f, 64.0f};
  k->set(c);
  float signal[2 * block], x[2 * block], work[2 * block];
  fillSignal(signal, 2 * block, 37);
  if (quiet) {
    for (float& v : signal) v *= 0.015625f;
    for (int b = 0; b < 2000; ++b) {
      std::memcpy(x, signal, sizeof x);
      k->process(x, block, work);
    }
  }
  for (auto _ : state) {
    std::memcpy(x, signal, sizeof x);
    k->process(x, block, work);
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_Compressor)->ArgNames({"detector", "quiet"})->ArgsProduct({{0, 1, 2, 3}, {0, 1}});

// Two units with the same settings, one after the other (together:0) or in one loop
// (compressorsTogether, together:1); loud:1 with a threshold the signal crosses (the gains move
// every block), loud:0 below it (the gains settled).
void BM_CompressorPair(benchmark::State& state) {
  auto a = std::make_unique<Compressor>();
  auto b = std::make_unique<Compressor>();
  a->init();
  b->init();
  const float threshold = state.range(1) != 0 ? 30.0f : 90.0f;
  const float c[9] = {1.0f, 0.0f, 1.0f, 10.0f, threshold, 100.0f, 20.0f, 60.0f, 64.0f};
  a->set(c);
  b->set(c);
  const bool together = state.range(0) != 0;
  float signal[2 * block], x[2 * block], y[2 * block], work[2 * block];
  fillSignal(signal, 2 * block, 37);
  Compressor* units[2] = {a.get(), b.get()};
  float* buffers[2] = {x, y};
  for (auto _ : state) {
    std::memcpy(x, signal, sizeof x);
    std::memcpy(y, signal, sizeof y);
    if (together) {
      compressorsTogether(units, buffers, 2, block, work);
    } else {
      a->process(x, block, work);
      b->process(y, block, work);
    }
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
  }
  state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_CompressorPair)->ArgNames({"together", "loud"})->ArgsProduct({{0, 1}, {0, 1}});

// compressorsTogether of two units with the gains settled (below the threshold), the second one
// peak linked, the first with the detector `first` (0 peak linked, 1 RMS linked, 2 peak per
// side, 3 RMS per side).
void BM_CompressorPairDetectors(benchmark::State& state) {
  auto a = std::make_unique<Compressor>();
  auto b = std::make_unique<Compressor>();
  a->init();
  b->init();
  const int detector = static_cast<int>(state.range(0));
  const float ca[9] = {static_cast<float>(1 + (detector & 1)), static_cast<float>(detector >> 1), 1.0f, 10.0f,
                       90.0f, 100.0f, 20.0f, 60.0f, 64.0f};
  const float cb[9] = {1.0f, 0.0f, 1.0f, 10.0f, 90.0f, 100.0f, 20.0f, 60.0f, 64.0f};
  a->set(ca);
  b->set(cb);
  float signal[2 * block], x[2 * block], y[2 * block], work[2 * block];
  fillSignal(signal, 2 * block, 37);
  Compressor* units[2] = {a.get(), b.get()};
  float* buffers[2] = {x, y};
  for (auto _ : state) {
    std::memcpy(x, signal, sizeof x);
    std::memcpy(y, signal, sizeof y);
    compressorsTogether(units, buffers, 2, block, work);
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
  }
  state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_CompressorPairDetectors)->ArgName("first")->DenseRange(0, 3);

// One compressor (peak, linked) and the bass boosts of `boosts` other channels: one after the
// other (together:0: compressorsTogether, then bassBoostLanes) or in one loop (dynamicsTogether,
// together:1); loud as in BM_CompressorPair.
void BM_CompressorWithBoosts(benchmark::State& state) {
  const bool together = state.range(0) != 0;
  const int boostCount = static_cast<int>(state.range(1));
  const int count = 1 + boostCount;
  std::vector<std::unique_ptr<Compressor>> comps;
  std::vector<BassBoost> boosts(count);
  std::vector<float> signal(static_cast<size_t>(count) * 2 * block), x(signal.size());
  float work[2 * block];
  std::vector<Compressor*> cu;
  std::vector<BassBoost*> bu;
  std::vector<float*> buf;
  const float threshold = state.range(2) != 0 ? 30.0f : 90.0f;
  const float on[9] = {1.0f, 0.0f, 1.0f, 10.0f, threshold, 100.0f, 20.0f, 60.0f, 64.0f};
  const float off[9] = {0.0f, 0.0f, 1.0f, 10.0f, threshold, 100.0f, 20.0f, 60.0f, 64.0f};
  for (int k = 0; k < count; ++k) {
    comps.push_back(std::make_unique<Compressor>());
    comps[k]->init();
    comps[k]->set(k == 0 ? on : off);
    boosts[k] = BassBoost{};
    boosts[k].set(k == 0 ? 0.0f : 40.0f + 5.0f * static_cast<float>(k), rates);
    fillSignal(signal.data() + static_cast<size_t>(k) * 2 * block, 2 * block, 23 + k);
    cu.push_back(comps[k].get());
    bu.push_back(&boosts[k]);
    buf.push_back(x.data() + static_cast<size_t>(k) * 2 * block);
  }
  for (auto _ : state) {
    std::memcpy(x.data(), signal.data(), sizeof(float) * x.size());
    if (together) {
      dynamicsTogether(cu.data(), bu.data(), buf.data(), count, block, work);
    } else {
      compressorsTogether(cu.data(), buf.data(), count, block, work);
      bassBoostLanes(bu.data(), buf.data(), count, block);
    }
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_CompressorWithBoosts)->ArgNames({"together", "boosts", "loud"})->ArgsProduct({{0, 1}, {1, 2}, {0, 1}});

// narrow:1 runs the 128-bit form (Reverb::processNarrow), as on processors without AVX2.
void BM_Reverb(benchmark::State& state) {
  auto r = std::make_unique<Reverb>();
  r->clear();
  const float g[4] = {42.0f, 112.0f, 32.0f, 63.0f};
  r->set(g, rates);
  float send[block], master[2 * block];
  fillSignal(send, block, 41);
  const bool narrow = state.range(0) != 0;
  for (auto _ : state) {
    std::memset(master, 0, sizeof master);
    if (narrow) {
      r->processNarrow(send, master, block);
    } else {
      r->process(send, master, block);
    }
    benchmark::DoNotOptimize(master);
  }
  state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_Reverb)->ArgName("narrow")->DenseRange(0, 1);

// The reverb with the master tail (the global delay's frames added, then the tone filter with its
// high cut on, as in the songs), as Synth::mixBlock runs it.
void BM_ReverbWithTail(benchmark::State& state) {
  auto r = std::make_unique<Reverb>();
  r->clear();
  const float g[4] = {42.0f, 112.0f, 32.0f, 63.0f};
  r->set(g, rates);
  float send[block], master[2 * block], added[2 * block];
  fillSignal(send, block, 41);
  fillSignal(added, 2 * block, 43);
  MasterTail t{added, 6.10352e-05f, 0.908447f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (auto _ : state) {
    std::memset(master, 0, sizeof master);
    r->processWithTail(send, master, block, t);
    benchmark::DoNotOptimize(master);
  }
  state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_ReverbWithTail);

void BM_SpeechRender(benchmark::State& state) {
  auto s = std::make_unique<SpeechSynth>();
  s->setSampleRate(44100);
  s->init();
  float x[2 * block];
  fillSignal(x, 2 * block, 43);
  for (auto _ : state) {
    s->updateBlock();
    s->render(x, block);
    benchmark::DoNotOptimize(x);
    for (float& v : x) v *= 0.5f;
  }
  state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_SpeechRender);

// Song 1's engine with its 32 voices held on all 16 channels (two notes each, programs spread
// over the song's patches): one updateBlock plus one mixBlock per iteration.
void BM_EngineBlock(benchmark::State& state) {
  BuiltinBlob song = builtinSongImage(1);
  if (song.size == 0) {
    state.SkipWithError("song 1 is not built in");
    return;
  }
  auto player = std::make_unique<SongPlayer>();
  if (!player->load(song.data, song.size)) {
    state.SkipWithError("song 1 does not load");
    return;
  }
  player->play();
  Synth& synth = player->synth();
  uint32_t programs = synth.patchMap.programCount();
  std::vector<uint8_t> events;
  for (int c = 0; c < 16; ++c) {
    events.push_back(static_cast<uint8_t>(0xC0 | c));
    events.push_back(static_cast<uint8_t>(programs == 0 ? 0 : c % programs));
    events.push_back(static_cast<uint8_t>(0x90 | c));
    events.push_back(static_cast<uint8_t>(48 + c));
    events.push_back(100);
    events.push_back(static_cast<uint8_t>(55 + c));
    events.push_back(90);
  }
  events.push_back(0xFD);
  int32_t usage[17];
  auto retrigger = [&] {
    synth.processEvents(events.data(), events.data() + events.size());
    synth.getVoiceUsage(usage);
  };
  retrigger();
  int64_t voices = 0, blocks = 0;
  for (auto _ : state) {
    synth.updateBlock();
    synth.mixBlock(synth.getBlockLength());
    benchmark::DoNotOptimize(synth.masterBuffer);
    if ((++blocks & 1023) == 0) {
      state.PauseTiming();
      retrigger();
      state.ResumeTiming();
    }
    synth.getVoiceUsage(usage);
    voices += usage[16];
  }
  state.counters["voices"] = benchmark::Counter(static_cast<double>(voices) / static_cast<double>(blocks));
  state.SetItemsProcessed(state.iterations() * synth.getBlockLength());
}
BENCHMARK(BM_EngineBlock);

// The control-rate step alone on BM_EngineBlock's engine (32 voices held): each iteration one
// Synth::updateBlock (parameters of every sounding voice and channel, envelopes, LFOs). fresh:1
// converts and sets every parameter again every block (Synth::recomputeAllParams), fresh:0 keeps
// what did not change.
void BM_UpdateBlock(benchmark::State& state) {
  BuiltinBlob song = builtinSongImage(1);
  if (song.size == 0) {
    state.SkipWithError("song 1 is not built in");
    return;
  }
  auto player = std::make_unique<SongPlayer>();
  if (!player->load(song.data, song.size)) {
    state.SkipWithError("song 1 does not load");
    return;
  }
  player->play();
  Synth& synth = player->synth();
  synth.recomputeAllParams = state.range(0) != 0;
  uint32_t programs = synth.patchMap.programCount();
  std::vector<uint8_t> events;
  for (int c = 0; c < 16; ++c) {
    events.push_back(static_cast<uint8_t>(0xC0 | c));
    events.push_back(static_cast<uint8_t>(programs == 0 ? 0 : c % programs));
    events.push_back(static_cast<uint8_t>(0x90 | c));
    events.push_back(static_cast<uint8_t>(48 + c));
    events.push_back(100);
    events.push_back(static_cast<uint8_t>(55 + c));
    events.push_back(90);
  }
  events.push_back(0xFD);
  synth.processEvents(events.data(), events.data() + events.size());
  int64_t voices = 0, blocks = 0;
  int32_t usage[17];
  for (auto _ : state) {
    synth.updateBlock();
    benchmark::DoNotOptimize(synth.voices);
    if ((++blocks & 1023) == 0) {
      state.PauseTiming();
      synth.processEvents(events.data(), events.data() + events.size());
      state.ResumeTiming();
    }
    synth.getVoiceUsage(usage);
    voices += usage[16];
  }
  state.counters["voices"] = benchmark::Counter(static_cast<double>(voices) / static_cast<double>(blocks));
}
BENCHMARK(BM_UpdateBlock)->ArgName("fresh")->DenseRange(0, 1);

// The sequencer: each iteration makes the player hand over one event pass (and render one frame).
void BM_SequencerPass(benchmark::State& state) {
  BuiltinBlob song = builtinSongImage(1);
  if (song.size == 0) {
    state.SkipWithError("song 1 is not built in");
    return;
  }
  auto player = std::make_unique<SongPlayer>();
  player->load(song.data, song.size);
  player->play();
  StereoFrame frame[1];
  for (auto _ : state) {
    if (player->playing.load() == 0) {
      state.PauseTiming();
      player->play();
      state.ResumeTiming();
    }
    player->framesToNextEvent = 0;
    player->render(frame, 1);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_SequencerPass);

// The price of one sleep and wake of a thread on this machine, the floor under the jukebox's playback
// cost: its control loop sleeps 20 ms a turn and its output thread waits at most 21 ms, so both
// wake about 50 times a second whatever they do. CPU time per iteration is the cost of one wake.
void BM_SleepWake(benchmark::State& state) {
  const timespec pause{0, long(state.range(0)) * 1000000L};
  for (auto _ : state) {
    timespec left = pause;
    while (nanosleep(&left, &left) != 0) {
    }
  }
}
BENCHMARK(BM_SleepWake)->ArgName("ms")->Arg(20)->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kalidor

BENCHMARK_MAIN();
