/*
 * Times signing, verifying, key text and name making, with Botan's own P-256 signer as a
 * yardstick. Each benchmark prepares its key and inputs before its loop, so only the operation
 * inside the loop is timed. The argument of a benchmark selects the key type through tag_of.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>

#include "animal_name/animal_name.hpp"
#include "keys/keypair.hpp"

namespace {

const std::vector<std::uint8_t> message(32, 0xA5);

// Argument 0 selects EccCompact and any other value Ed25519, so Arg(0) and Arg(1) cover both.
keys::KeyTag tag_of(const benchmark::State& state) {
  return {keys::Network::Main,
          state.range(0) == 0 ? keys::KeyType::EccCompact : keys::KeyType::Ed25519};
}

void sign(benchmark::State& state) {
  const auto keypair = keys::Keypair::generate(tag_of(state));
  state.SetLabel(std::string(keys::to_string(keypair.key_tag().key_type)));
  for (auto _ : state) {
    auto signature = keypair.sign(message);
    // Keeps the compiler from dropping a result that nothing else reads, and with it the work
    // being timed.
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(sign)->Arg(0)->Arg(1);

// Botan's own P-256 signer, built once and reused, signing as the key pair does (SHA-256, r || s).
// The key pair's P-256 signing (sign/0) should keep up with it.
void botan_reused_signer(benchmark::State& state) {
  Botan::System_RNG rng;
  const Botan::ECDSA_PrivateKey key(rng, Botan::EC_Group("secp256r1"));
  Botan::PK_Signer signer(key, rng, "EMSA1(SHA-256)", Botan::IEEE_1363);
  // Written out by hand, since there is no key tag here to take the label from.
  state.SetLabel("ecc_compact");
  for (auto _ : state) {
    auto signature = signer.sign_message(message, rng);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(botan_reused_signer);

void verify(benchmark::State& state) {
  const auto keypair = keys::Keypair::generate(tag_of(state));
  state.SetLabel(std::string(keys::to_string(keypair.key_tag().key_type)));
  const auto signature = keypair.sign(message).value();
  for (auto _ : state) {
    auto verdict = keypair.public_key().verify(message, signature);
    // A rejected signature turns the run into an error, so the time of a failing check is not
    // reported as the time of verifying.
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
    // The enclosing function is also called animal_name, but a name before :: is looked up only
    // among namespaces, types and templates, so this finds the namespace.
    auto name = animal_name::AnimalName::from_str(text).to_string();
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(animal_name);

}  // namespace

BENCHMARK_MAIN();
