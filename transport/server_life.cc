// The life of a server record: which of its servers run, how many of its threads
// live, and the wake-up descriptor through which Update_Server_Stop reaches threads
// that sleep until their socket has something for them.
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "transport/internal.h"

namespace transport_detail {
namespace {

struct Life {
  int nLive = 0;   // accept, UDP and connection threads of the record
  int nWake = -1;  // eventfd, readable once the record is being stopped
};

struct Lives {
  std::mutex lock;
  std::condition_variable gone;
  std::unordered_map<const ModuleServer *, Life> records;
};

Lives &All() {
  static Lives *lives = new Lives;  // outlives every server thread
  return *lives;
}

}  // namespace

bool ClaimStart(ModuleServer *server, ThreadHandle *slot) {
  Lives &l = All();
  std::lock_guard guard(l.lock);
  if (*slot != nullptr) return false;
  Life &life = l.records[server];
  if (life.nLive == 0) {
    // Nothing of the record runs: a stop flag left from before belongs to no one.
    std::atomic_ref<int>(server->nStop).store(0);
    if (life.nWake < 0) life.nWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  if (life.nWake < 0 || std::atomic_ref<int>(server->nStop).load() != 0) {
    if (life.nLive == 0) l.records.erase(server);
    return false;
  }
  ++life.nLive;
  return true;
}

void ThreadEnter(const ModuleServer *server) {
  Lives &l = All();
  std::lock_guard guard(l.lock);
  ++l.records[server].nLive;
}

void ThreadLeave(const ModuleServer *server) {
  Lives &l = All();
  std::lock_guard guard(l.lock);
  auto it = l.records.find(server);
  if (it != l.records.end()) --it->second.nLive;
  l.gone.notify_all();
}

int StopDescriptor(const ModuleServer *server) {
  Lives &l = All();
  std::lock_guard guard(l.lock);
  auto it = l.records.find(server);
  return it == l.records.end() ? -1 : it->second.nWake;
}

}  // namespace transport_detail

using namespace transport_detail;

int Update_Server_Stop(ModuleServer *server) {
  if (server == nullptr) return -1;
  std::atomic_ref<int>(server->nStop).store(1);
  Lives &l = All();
  {
    std::unique_lock guard(l.lock);
    auto it = l.records.find(server);
    if (it != l.records.end()) {
      if (it->second.nWake >= 0) {
        std::uint64_t one = 1;
        // The counter stays above 0, so every thread that polls it wakes, now or later.
        (void)!write(it->second.nWake, &one, sizeof one);
      }
      l.gone.wait(guard, [&] { return l.records.find(server)->second.nLive <= 0; });
      if (it->second.nWake >= 0) close(it->second.nWake);
      l.records.erase(server);
    }
  }
  // The thread handles tell which servers were started: a record that never started
  // one holds 0 in its socket field, which is not ours to close.
  if (server->hTcpThread != nullptr && server->nTcpSock >= 0) close(server->nTcpSock);
  if (server->hUdpThread != nullptr && server->nUdpSock >= 0) close(server->nUdpSock);
  if (server->hTcpThread != nullptr) server->nTcpSock = -1;
  if (server->hUdpThread != nullptr) server->nUdpSock = -1;
  server->hTcpThread = server->hUdpThread = nullptr;
  ReleasePending(server);
  std::atomic_ref<int>(server->nStop).store(0);
  return 0;
}
