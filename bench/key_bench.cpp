#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "animal_name/animal_name.hpp"
#include "keys/keypair.hpp"

namespace {

const std::vector<std::uint8_t> message(32, 0xA5);

keys::KeyTag tag_of(const benchmark::State& state) {
  return {keys::Network::Main,
          state.range(0) == 0 ? keys::KeyType::EccCompact : keys::KeyType::Ed25519};
}

void sign(benchmark::State& state) {
  const auto keypair = keys::Keypair::generate(tag_of(state));
  state.SetLabel(std::string(keys::to_string(keypair.key_tag().key_type)));
  for (auto _ : state) {
    auto signature = keypair.sign(message);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(sign)->Arg(0)->Arg(1);

void verify(benchmark::State& state) {
  const auto keypair = keys::Keypair::generate(tag_of(state));
  state.SetLabel(std::string(keys::to_string(keypair.key_tag().key_type)));
  const auto signature = keypair.sign(message).value();
  for (auto _ : state) {
    auto verdict = keypair.public_key().verify(message, signature);
    if (!verdict) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(verify)->Arg(0)->Arg(1);

void key_string(benchmark::State& state) {
  const auto keypair = keys::Keypair::generate(tag_of(state));
  state.SetLabel(std::string(keys::to_string(keypair.key_tag().key_type)));
  for (auto _ : state) {
    auto text = keypair.public_key().to_string();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(key_string)->Arg(0)->Arg(1);

void animal_name(benchmark::State& state) {
  const auto text = keys::Keypair::generate(keys::KeyTag{}).public_key().to_string();
  for (auto _ : state) {
    auto name = animal_name::AnimalName::from_str(text).to_string();
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(animal_name);

}  // namespace

BENCHMARK_MAIN();
