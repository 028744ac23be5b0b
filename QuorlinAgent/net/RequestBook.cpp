#include "QuorlinAgent/net/RequestBook.h"

#include <utility>

namespace quorlin::net {

std::shared_ptr<DispatchedRequest> RequestBook::add(std::shared_ptr<DispatchedRequest> request) {
  requests_[request->key] = Entry{request, State::waiting, false};
  unstarted_ += request->bytes;
  return request;
}

RequestBook::Begin RequestBook::begin(std::uint64_t key, const std::function<bool()>& letRun) {
  auto found = requests_.find(key);
  if (found == requests_.end() || found->second.state != State::waiting) return Begin::skip;
  Entry& entry = found->second;
  if (!entry.letRun && !letRun()) {
    entry.state = State::parked;
    return Begin::park;
  }
  entry.state = State::running;
  entry.letRun = false;
  ++running_;
  unstarted_ -= entry.request->bytes;
  return Begin::run;
}

std::shared_ptr<DispatchedRequest> RequestBook::unpark(std::uint64_t key) {
  auto found = requests_.find(key);
  if (found == requests_.end() || found->second.state != State::parked) return nullptr;
  found->second.state = State::waiting;
  found->second.letRun = true;
  return found->second.request;
}

bool RequestBook::finish(std::uint64_t key) {
  auto found = requests_.find(key);
  if (found == requests_.end()) return false;
  bool wasRunning = found->second.state == State::running;
  if (wasRunning) --running_;
  else unstarted_ -= found->second.request->bytes;
  requests_.erase(found);
  return wasRunning;
}

RequestBook::Cancel RequestBook::cancel(std::uint64_t key) {
  auto found = requests_.find(key);
  if (found == requests_.end()) return Cancel::unknown;
  if (found->second.state == State::running) return Cancel::stopRunning;
  unstarted_ -= found->second.request->bytes;
  requests_.erase(found);
  return Cancel::neverRuns;
}

bool RequestBook::resumeOwed(bool room) {
  if (!refused_ || !room) return false;
  refused_ = false;
  resumeOwed_ = true;
  return true;
}

RequestBook::State RequestBook::state(std::uint64_t key) const {
  auto found = requests_.find(key);
  return found == requests_.end() ? State::finished : found->second.state;
}

std::shared_ptr<DispatchedRequest> RequestBook::find(std::uint64_t key) const {
  auto found = requests_.find(key);
  return found == requests_.end() ? nullptr : found->second.request;
}

std::size_t RequestBook::reserved() const {
  std::size_t bytes = 0;
  for (const auto& [key, entry] : requests_) bytes += entry.request->reservation.bytes;
  return bytes;
}

std::size_t RequestBook::letRun() const {
  std::size_t count = 0;
  for (const auto& [key, entry] : requests_)
    if (entry.state == State::running || (entry.state == State::waiting && entry.letRun)) ++count;
  return count;
}

std::vector<std::shared_ptr<DispatchedRequest>> RequestBook::all() const {
  std::vector<std::shared_ptr<DispatchedRequest>> requests;
  requests.reserve(requests_.size());
  for (const auto& [key, entry] : requests_) requests.push_back(entry.request);
  return requests;
}

}  // namespace quorlin::net
