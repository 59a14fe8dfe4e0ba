// The cameras of fleet --all as their discovery answers arrive.
#include "tools/updatectl/updatectl.h"

namespace updatectl {

// Starts Discover on its own thread with a copy of the options, in which OnAnswer is installed as
// the stop check, so each newly listed camera is handed over while discovery is still running;
// when Discover returns, open_ goes false and any failure is kept in error_.
DiscoveryFeed::DiscoveryFeed(const DiscoverOptions &options) : options_(options) {
  options_.stopWhen = &DiscoveryFeed::OnAnswer;
  options_.stopData = this;
  thread_ = std::thread([this] {
    std::vector<Camera> cameras;
    std::string error;
    const int rc = Discover(options_, &cameras, &error);
    std::lock_guard guard(lock_);
    if (rc != 0) error_ = error.empty() ? "discovery failed" : error;
    open_ = false;
  });
}

// Setting stop_ ends discovery at the next answer, because OnAnswer then returns true; with no
// answer, the join waits out Discover's own time.
DiscoveryFeed::~DiscoveryFeed() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

// Called on the discovery thread once per camera, since Discover skips MACs it has already listed.
bool DiscoveryFeed::OnAnswer(const Camera &camera, void *self) {
  auto *feed = static_cast<DiscoveryFeed *>(self);
  std::lock_guard guard(feed->lock_);
  feed->arrived_.push_back(Target{camera.address, camera.serial, camera.mac});
  ++feed->found_;
  return feed->stop_;
}

// Appends and clears in one locked step, so a false return means no target is left to take.
bool DiscoveryFeed::Take(std::vector<Target> *out) {
  std::lock_guard guard(lock_);
  out->insert(out->end(), arrived_.begin(), arrived_.end());
  arrived_.clear();
  return open_;
}

// Counts every camera found, including ones already taken.
int DiscoveryFeed::Found() const {
  std::lock_guard guard(lock_);
  return found_;
}

std::string DiscoveryFeed::Error() const {
  std::lock_guard guard(lock_);
  return error_;
}

}  // namespace updatectl
