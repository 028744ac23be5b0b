/*
 * Finished job ids queue oldest first, so both the age limit and the count cap only ever trim from
 * the front.
 */
#include "QuorlinAgent/render/FinishedJobs.h"

namespace quorlin::render {

void FinishedJobs::add(std::string id, TimePoint at) { order_.emplace_back(at, std::move(id)); }

bool FinishedJobs::answerable(TimePoint finishedAt, TimePoint now) const {
  return now - finishedAt <= retention_.keepFinishedFor;
}

std::vector<std::string> FinishedJobs::takeDue(TimePoint now) {
  std::vector<std::string> due;
  // Times never go backwards, so once the front is young enough and within the cap nothing behind
  // it is due; with a cap of 10,000 and 10,002 noted jobs, the two oldest go.
  while (!order_.empty() && (order_.size() > retention_.maxFinishedJobs || !answerable(order_.front().first, now))) {
    due.push_back(std::move(order_.front().second));
    order_.pop_front();
  }
  return due;
}

}  // namespace quorlin::render
