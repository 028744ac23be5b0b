// The cost of the local AI layer, each next to its floor: runAndLog with a provider that answers
// at once against calling that provider directly; the vision request body of a 1 MiB and a
// 10 MiB image against bare Base64 of the same bytes; a probe of 1 and of 50 models whose
// capability requests take 200 ms each (the fake services' Ollama stand-in) against one such
// request.
//
//   bench_localai                              every benchmark
//   bench_localai --benchmark_filter=Probe

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "QuorlinAgent/localai/LocalAIProviders.h"
#include "QuorlinAgent/localai/OllamaLoopback.h"
#include "QuorlinAgent/localai/OllamaProbe.h"
#include "QuorlinAgent/localai/OllamaVisionProvider.h"
#include "QuorlinAgent/platform/Base64.h"
#include "QuorlinAgent/platform/Json.h"
#include "support/FakeServicesProcess.h"

namespace {

using namespace quorlin;
using namespace quorlin::localai;
using platform::Json;

class InstantProvider : public LocalAIProvider {
 public:
  const std::string& id() const override { return id_; }
  const std::set<AICapability>& capabilities() const override { return capabilities_; }
  AIResult run(const AICall& call) const override { return AIResult{call.prompt, "instant", id_, 1, 1}; }

 private:
  std::string id_ = "ollama_text:instant";
  std::set<AICapability> capabilities_{AICapability::textGenerate};
};

class PickInstant : public AIPreferencesProviding {
 public:
  std::optional<std::string> preferredProviderID(AITask) const override { return "ollama_text:instant"; }
  bool cloudFallbackEnabled() const override { return true; }
};

void ProviderDirectly(benchmark::State& state) {
  InstantProvider provider;
  auto call = AICall::text("hello", AITask::generate, 16);
  for (auto _ : state) benchmark::DoNotOptimize(provider.run(call));
}
BENCHMARK(ProviderDirectly);

void RunAndLog(benchmark::State& state) {
  auto provider = std::make_shared<InstantProvider>();
  // The call log writes each line through its log function; a function that drops the line
  // keeps the diagnostic file out of the figure.
  LocalAIProviders registry(
      std::make_shared<PickInstant>(), nullptr, std::make_shared<AICallLog>(10, [](const std::string&) {}),
      [] { return LocalAIProviders::ProbeResults{}; }, nullptr, 11434);
  LocalAISnapshot snapshot;
  snapshot.providers = {provider};
  snapshot.probedAt = platform::systemNow() + std::chrono::hours(1);
  registry.installSnapshotForTesting(snapshot);
  auto call = AICall::text("hello", AITask::generate, 16);
  for (auto _ : state) benchmark::DoNotOptimize(registry.runAndLog(call));
}
BENCHMARK(RunAndLog);

void BareBase64(benchmark::State& state) {
  std::string image(static_cast<std::size_t>(state.range(0)) << 20, '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(platform::base64Encode(image));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BareBase64)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void VisionBody(benchmark::State& state) {
  std::string image(static_cast<std::size_t>(state.range(0)) << 20, '\x5a');
  for (auto _ : state)
    benchmark::DoNotOptimize(
        OllamaVisionProvider::buildRequestBody("llava:7b", "Describe the diagram.", image, 1024, false));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(VisionBody)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// The built fake services with their Ollama stand-in, for the probe benchmarks.
class FakeOllama {
 public:
  FakeOllama() { fake_.control("ollama/script", {{"path", "/api/show"}, {"delayMs", 200}}); }
  void models(int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) list.push_back({{"name", "model-" + std::to_string(i)}});
    fake_.control("ollama/models", {{"models", list}});
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(fake_.ollamaPort()); }

 private:
  quorlin::testing::FakeServicesProcess fake_;
};

FakeOllama& fakeOllama() {
  static FakeOllama fake;
  return fake;
}

void OneShowRoundTrip(benchmark::State& state) {
  auto session = OllamaLoopback::makeSession();
  fakeOllama().models(1);
  for (auto _ : state)
    benchmark::DoNotOptimize(OllamaProbe::fetchCapabilities("model-0", session, fakeOllama().port()));
}
BENCHMARK(OneShowRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(5);

void Probe(benchmark::State& state) {
  auto session = OllamaLoopback::makeSession();
  fakeOllama().models(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = OllamaProbe::probe(session, fakeOllama().port());
    if (result.models.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("models missing");
  }
}
BENCHMARK(Probe)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
