// ML-KEM-1024 through the OQS entry points. Besides time per call, "cycles" counts TSC ticks
// per call and "vs_target" relates them to the cycle counts of the algorithm authors' portable C
// code on this class of machine (150k keypair and encaps, 200k decaps): below 1 is faster.
#include <benchmark/benchmark.h>
#include <oqs/oqs.h>

#include <cstdint>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
static uint64_t ticks() { return __rdtsc(); }
#else
#include <chrono>
static uint64_t ticks() { return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()); }
#endif

namespace {

struct Fixture {
  Fixture() : kem(OQS_KEM_new(OQS_KEM_alg_ml_kem_1024)) {
    ek.resize(kem->length_public_key);
    dk.resize(kem->length_secret_key);
    c.resize(kem->length_ciphertext);
    k.resize(kem->length_shared_secret);
    OQS_KEM_keypair(kem, ek.data(), dk.data());
    OQS_KEM_encaps(kem, c.data(), k.data(), ek.data());
  }
  ~Fixture() { OQS_KEM_free(kem); }
  OQS_KEM* kem;
  std::vector<uint8_t> ek, dk, c, k;
};

template <typename Op>
void run(benchmark::State& state, double target_cycles, Op op) {
  uint64_t total = 0;
  for (auto _ : state) {
    const uint64_t start = ticks();
    op();
    total += ticks() - start;
  }
  const double per_call = static_cast<double>(total) / static_cast<double>(state.iterations());
  state.counters["cycles"] = per_call;
  state.counters["vs_target"] = per_call / target_cycles;
}

void BM_MlKem1024_Keypair(benchmark::State& state) {
  Fixture f;
  run(state, 150000, [&] { benchmark::DoNotOptimize(OQS_KEM_keypair(f.kem, f.ek.data(), f.dk.data())); });
}

void BM_MlKem1024_Encaps(benchmark::State& state) {
  Fixture f;
  run(state, 150000, [&] { benchmark::DoNotOptimize(OQS_KEM_encaps(f.kem, f.c.data(), f.k.data(), f.ek.data())); });
}

void BM_MlKem1024_Decaps(benchmark::State& state) {
  Fixture f;
  run(state, 200000, [&] { benchmark::DoNotOptimize(OQS_KEM_decaps(f.kem, f.k.data(), f.c.data(), f.dk.data())); });
}

}  // namespace

BENCHMARK(BM_MlKem1024_Keypair);
BENCHMARK(BM_MlKem1024_Encaps);
BENCHMARK(BM_MlKem1024_Decaps);
