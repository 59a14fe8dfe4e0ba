// The TFTP server: one thread serves the listener and every transfer from one epoll
// set. A camera's download is lock-step (one block, then its ACK), so each transfer
// costs a send and a receive per block whatever the design; what a fleet of cameras
// adds is the switching between them. With a thread per transfer every block meant
// waking that thread; here one wake-up handles every ACK that has arrived meanwhile,
// and the file is read ahead in large pieces instead of once per block.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/base.h"
#include "tools/updatectl/tftp.h"

namespace updatectl {
namespace {

// Bytes read from the file at once for a transfer: 128 blocks of 512 bytes.
constexpr std::size_t kReadAhead = 64 * 1024;
constexpr int kMaxEvents = 128;

std::string Errno(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

struct TftpServer::Transfer {
  sockaddr_in peer{};
  CommonFd sock;
  TftpDecision decision;
  std::vector<std::uint8_t> out;  // the packet in flight
  std::size_t outLength = 0;
  std::uint16_t block = 0;   // the block in flight
  bool oack = false;         // the packet in flight is the OACK (acknowledged as block 0)
  std::uint64_t offset = 0;  // file offset behind the packet in flight
  bool last = false;         // the packet in flight is the short block that ends it
  int sends = 0;             // of the packet in flight
  std::int64_t deadlineMs = 0;
  std::vector<std::uint8_t> ahead;  // file bytes from aheadStart on
  std::uint64_t aheadStart = 0;
  std::atomic<std::uint64_t> bytesAcked{0};
  std::atomic<std::int64_t> lastActivityMs{0};
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
};

TftpServer::~TftpServer() { Stop(); }

int TftpServer::Start(const Config &config, std::string *error) {
  config_ = config;
  fileFd_.reset(open(config.path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fileFd_ || fstat(fileFd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = !fileFd_ ? Errno(config.path.c_str()) : config.path + ": not a regular file";
    Stop();
    return -1;
  }
  fileSize_ = static_cast<std::uint64_t>(st.st_size);
  sock_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = config.bindAddr;
  addr.sin_port = htons(config.port);
  socklen_t len = sizeof addr;
  if (!sock_ || bind(sock_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      getsockname(sock_.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &config.bindAddr, text, sizeof text);
    *error =
        Errno(("TFTP server on " + std::string(text) + ":" + std::to_string(config.port)).c_str());
    Stop();
    return -1;
  }
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event listen{EPOLLIN, {.ptr = nullptr}};
  epoll_event wake{EPOLLIN, {.ptr = &wake_}};
  if (!epoll_ || !wake_ || epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, sock_.get(), &listen) != 0 ||
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &wake) != 0) {
    *error = Errno("TFTP server");
    Stop();
    return -1;
  }
  port_ = ntohs(addr.sin_port);
  stop_ = false;
  loop_ = std::thread(&TftpServer::Loop, this);
  return 0;
}

void TftpServer::Allow(in_addr peer) {
  std::lock_guard guard(lock_);
  auto &stats = peers_[peer.s_addr];
  stats.size = fileSize_;
}

TftpPeerStats TftpServer::Stats(in_addr peer) const {
  std::lock_guard guard(lock_);
  auto it = peers_.find(peer.s_addr);
  if (it == peers_.end()) return TftpPeerStats{};
  TftpPeerStats stats = it->second;
  // A running transfer's figures move with every block; the loop keeps them in the
  // transfer itself, so that it never waits for this lock.
  auto cur = current_.find(peer.s_addr);
  if (stats.active && cur != current_.end()) {
    stats.bytesAcked = cur->second->bytesAcked;
    stats.lastActivityMs = std::max(stats.lastActivityMs, cur->second->lastActivityMs.load());
  }
  return stats;
}

void TftpServer::Wake() {
  if (!wake_) return;
  const std::uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
}

void TftpServer::Revoke(in_addr peer) {
  {
    std::lock_guard guard(lock_);
    revoked_.insert(peer.s_addr);
    auto it = current_.find(peer.s_addr);
    if (it == current_.end() || it->second->done) return;
    it->second->cancel = true;
  }
  cancelled_ = true;
  Wake();
}

void TftpServer::Stop() {
  stop_ = true;
  Wake();
  if (loop_.joinable()) loop_.join();
  {
    std::lock_guard guard(lock_);
    current_.clear();
  }
  running_.clear();
  for (CommonFd *fd : {&sock_, &fileFd_, &epoll_, &wake_}) fd->reset();
}

void TftpServer::Loop() {
  std::vector<std::uint8_t> buf(kTftpMaxPacket);
  epoll_event events[kMaxEvents];
  while (!stop_) {
    std::int64_t now = Common_MonotonicMs();
    std::int64_t next = now + 1000;
    for (const auto &t : running_) next = std::min(next, t->deadlineMs);
    const int n = epoll_wait(epoll_.get(), events, kMaxEvents,
                             static_cast<int>(std::clamp<std::int64_t>(next - now, 0, 1000)));
    if (n < 0 && errno != EINTR) break;
    now = Common_MonotonicMs();
    for (int i = 0; i < n; ++i) {
      void *what = events[i].data.ptr;
      if (what == &wake_) {
        std::uint64_t count;
        (void)!read(wake_.get(), &count, sizeof count);
      } else if (what == nullptr) {
        // Requests are few; take all that wait.
        for (;;) {
          sockaddr_in from{};
          socklen_t fromLen = sizeof from;
          const ssize_t got = recvfrom(sock_.get(), buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr *>(&from), &fromLen);
          if (got < 0) break;
          if (got > 0) HandleRequest(buf.data(), static_cast<int>(got), from, now);
        }
      } else {
        Transfer &t = *static_cast<Transfer *>(what);
        if (!t.done) OnPacket(t, now);
      }
    }
    if (cancelled_.exchange(false)) {
      for (const auto &t : running_)
        if (t->cancel && !t->done) Finish(*t, false, "transfer cancelled");
    }
    for (const auto &t : running_) {
      if (t->done || t->deadlineMs > now) continue;
      if (t->sends > config_.retries)
        Finish(*t, false,
               "download stalled: no acknowledgement from the camera for " +
                   std::to_string((config_.retries + 1) * config_.timeoutMs / 1000) + " s");
      else if (!Resend(*t, now))
        Finish(*t, false, "the camera closed the transfer");
    }
    std::erase_if(running_, [](const auto &t) { return t->done.load(); });
  }
  for (const auto &t : running_) {
    t->cancel = true;
    Finish(*t, false, "transfer cancelled");
  }
  running_.clear();
}

void TftpServer::HandleRequest(const std::uint8_t *packet, int length, const sockaddr_in &from,
                               std::int64_t now) {
  auto reply = [&](const std::vector<std::uint8_t> &out) {
    sendto(sock_.get(), out.data(), out.size(), MSG_DONTWAIT,
           reinterpret_cast<const sockaddr *>(&from), sizeof from);
  };
  TftpRequest request;
  if (Tftp_ParseRequest({packet, static_cast<std::size_t>(length)}, &request) != 0) {
    // Stray ACKs and errors for a listener port are not requests; answering them
    // would only start an exchange of errors.
    if (length >= 2 && packet[0] == 0 && (packet[1] == kTftpAck || packet[1] == kTftpError)) return;
    reply(Tftp_MakeError(kTftpErrIllegal, "Illegal TFTP operation"));
    return;
  }
  bool allowed;
  std::shared_ptr<Transfer> old;
  {
    std::lock_guard guard(lock_);
    allowed = peers_.count(from.sin_addr.s_addr) != 0 && revoked_.count(from.sin_addr.s_addr) == 0;
    auto it = current_.find(from.sin_addr.s_addr);
    if (it != current_.end() && !it->second->done) old = it->second;
  }
  TftpDecision decision = Tftp_Decide(request, config_.name, fileSize_, allowed);
  if (decision.refused) {
    reply(Tftp_MakeError(decision.errorCode, decision.errorText));
    std::lock_guard guard(lock_);
    auto it = peers_.find(from.sin_addr.s_addr);
    if (it != peers_.end()) ++it->second.refused;
    return;
  }
  // A request repeated from the same port is a retransmission: the transfer it asked
  // for is already under way. From another port it is a new attempt, which replaces
  // the old one: one transfer per camera. The old port is abandoned by its client,
  // so it is closed without a word.
  if (old) {
    if (old->peer.sin_port == from.sin_port) return;
    old->done = true;
    old->sock.reset();  // also leaves the epoll set
  }
  auto t = std::make_shared<Transfer>();
  t->peer = from;
  t->decision = std::move(decision);
  t->sock.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = config_.bindAddr;
  epoll_event ev{EPOLLIN, {.ptr = t.get()}};
  if (!t->sock || bind(t->sock.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      connect(t->sock.get(), reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0 ||
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, t->sock.get(), &ev) != 0) {
    reply(Tftp_MakeError(kTftpErrUndefined, "server out of sockets"));
    return;
  }
  t->lastActivityMs = now;
  {
    std::lock_guard guard(lock_);
    auto &stats = peers_[from.sin_addr.s_addr];
    ++stats.transfers;
    stats.active = true;
    stats.complete = stats.failed = false;
    stats.error.clear();
    stats.bytesAcked = 0;
    stats.lastActivityMs = now;
    current_[from.sin_addr.s_addr] = t;
  }
  running_.push_back(t);
  if (!t->decision.oack.empty()) {
    t->out = Tftp_MakeOack(t->decision.oack);
    t->outLength = t->out.size();
    t->oack = true;
    if (!Resend(*t, now)) Finish(*t, false, "the camera closed the transfer");
    return;
  }
  t->block = 1;
  SendBlock(*t, now);
}

// Builds the DATA packet of t.block from t.offset and sends it. False when the
// transfer had to end (read or send error; it is finished then).
bool TftpServer::SendBlock(Transfer &t, std::int64_t now) {
  const std::size_t blockSize = static_cast<std::size_t>(t.decision.blockSize);
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(blockSize, fileSize_ - std::min(t.offset, fileSize_)));
  if (t.offset < t.aheadStart || t.offset + want > t.aheadStart + t.ahead.size()) {
    // The next piece of the file, whole blocks of it.
    const std::size_t piece = std::max<std::size_t>(1, kReadAhead / blockSize) * blockSize;
    t.ahead.resize(piece);
    std::size_t got = 0;
    while (got < piece) {
      const ssize_t n = pread(fileFd_.get(), t.ahead.data() + got, piece - got,
                              static_cast<off_t>(t.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const std::string failure = Errno("read");
        const auto err = Tftp_MakeError(kTftpErrUndefined, "read error");
        send(t.sock.get(), err.data(), err.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        Finish(t, false, failure);
        return false;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    t.ahead.resize(got);
    t.aheadStart = t.offset;
  }
  const std::size_t have = static_cast<std::size_t>(
      std::min<std::uint64_t>(want, t.aheadStart + t.ahead.size() - t.offset));
  t.out.resize(4 + blockSize);
  t.out[0] = 0;
  t.out[1] = kTftpData;
  t.out[2] = static_cast<std::uint8_t>(t.block >> 8);
  t.out[3] = static_cast<std::uint8_t>(t.block & 0xFF);
  // An empty file has nothing read ahead (and no buffer to copy from).
  if (have > 0) std::memcpy(t.out.data() + 4, t.ahead.data() + (t.offset - t.aheadStart), have);
  t.outLength = 4 + have;
  t.last = have < blockSize;  // the short (possibly empty) block ends the transfer
  t.sends = 0;
  if (!Resend(t, now)) {
    Finish(t, false, "the camera closed the transfer");
    return false;
  }
  return true;
}

// Sends the packet in flight (again). False when the camera's port is closed.
bool TftpServer::Resend(Transfer &t, std::int64_t now) {
  ++t.sends;
  t.deadlineMs = now + config_.timeoutMs;
  // A full socket buffer loses this packet as the network might; the time-out sends
  // it again.
  if (send(t.sock.get(), t.out.data(), t.outLength, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
    return errno != ECONNREFUSED;
  return true;
}

void TftpServer::OnPacket(Transfer &t, std::int64_t now) {
  std::uint8_t in[kTftpMaxPacket];
  const ssize_t n = recv(t.sock.get(), in, sizeof in, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    Finish(t, false, errno == ECONNREFUSED ? "the camera closed the transfer" : Errno("recv"));
    return;
  }
  const std::span<const std::uint8_t> packet(in, static_cast<std::size_t>(n));
  std::uint16_t acked = 0, code = 0;
  std::string message;
  if (Tftp_ParseAck(packet, &acked) == 0) {
    t.lastActivityMs = now;
    // An ACK of an earlier block is a duplicate; answering it with a resend would
    // double every later packet (the "Sorcerer's Apprentice" fault).
    if (acked != t.block) return;
    if (t.oack) {
      t.oack = false;
    } else {
      t.offset += t.outLength - 4;
      t.bytesAcked = t.offset;
      if (t.last) {
        Finish(t, true, "");
        return;
      }
    }
    ++t.block;  // wraps from 65535 to 0, as clients expect
    SendBlock(t, now);
  } else if (Tftp_ParseError(packet, &code, &message) == 0) {
    Finish(t, false, "the camera ended the transfer: " + message);
  }
}

void TftpServer::Finish(Transfer &t, bool ok, const std::string &failure) {
  if (t.done) return;
  if (!ok && t.cancel) {
    // The client is told at once, so that its download command ends now instead of
    // after its own time-outs.
    const auto err = Tftp_MakeError(kTftpErrUndefined, "transfer cancelled");
    send(t.sock.get(), err.data(), err.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Closed at once: a late duplicate from the camera is nobody's business any more,
  // and a closed socket can report nothing for a transfer that is gone.
  t.sock.reset();
  std::lock_guard guard(lock_);
  t.done = true;
  auto it = current_.find(t.peer.sin_addr.s_addr);
  // A transfer replaced by a newer one leaves the figures to its successor.
  if (it != current_.end() && it->second.get() == &t) {
    auto &stats = peers_[t.peer.sin_addr.s_addr];
    stats.active = false;
    stats.complete = ok;
    stats.failed = !ok;
    stats.error = ok ? "" : failure;
    stats.bytesAcked = t.bytesAcked;
    stats.lastActivityMs = std::max(stats.lastActivityMs, t.lastActivityMs.load());
  }
}

}  // namespace updatectl
