#include "QuorlinAgent/app/AgentBearerStore.h"

#include <cstdint>

#include "QuorlinAgent/platform/Digest.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Random.h"

namespace quorlin::app {
namespace {

constexpr std::size_t kSecretBytes = 32;

}  // namespace

AgentBearerStore::AgentBearerStore(std::shared_ptr<account::BearerSecretStorage> storage)
    : AgentBearerStore(std::move(storage), platform::randomBytes) {}

AgentBearerStore::AgentBearerStore(std::shared_ptr<account::BearerSecretStorage> storage, RandomSource random)
    : storage_(std::move(storage)), random_(std::move(random)) {}

std::string AgentBearerStore::currentToken() {
  if (auto stored = storage_->read()) return *stored;
  std::string secret = makeSecret(random_);
  storage_->write(secret);
  return secret;
}

void AgentBearerStore::regenerate() { storage_->write(makeSecret(random_)); }

bool AgentBearerStore::verify(std::string_view presented) {
  auto stored = storage_->read();
  // An empty stored secret would let "Bearer " with nothing after it in.
  if (!stored || stored->empty()) return false;
  return constantTimeEquals(*stored, presented);
}

std::string AgentBearerStore::makeSecret(const RandomSource& random) {
  std::string bytes = random(kSecretBytes);
  // A source that hands back less than asked is as broken as one that fails.
  if (bytes.size() != kSecretBytes) {
    throw platform::Error(platform::kRandomErrorDomain, 0, "the random source returned too few bytes");
  }
  return platform::hexText(bytes);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The loop never leaves early, so the time says nothing about where the texts differ.
  volatile std::uint8_t accumulator = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    accumulator =
        accumulator | static_cast<std::uint8_t>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  }
  return accumulator == 0;
}

}  // namespace quorlin::app
