// The TFTP server: a listener that checks every request and one thread per transfer,
// sending block after block in lock-step with the client's acknowledgements.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base.h"
#include "tools/updatectl/tftp.h"

namespace updatectl {

struct TftpServer::Transfer {
  sockaddr_in peer{};
  int sock = -1;
  TftpDecision decision;
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
  ~Transfer() {
    if (sock >= 0) close(sock);
  }
};

namespace {

std::string Errno(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

TftpServer::~TftpServer() { Stop(); }

int TftpServer::Start(const Config &config, std::string *error) {
  config_ = config;
  fileFd_ = open(config.path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fileFd_ < 0 || fstat(fileFd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = fileFd_ < 0 ? Errno(config.path.c_str()) : config.path + ": not a regular file";
    Stop();
    return -1;
  }
  fileSize_ = static_cast<std::uint64_t>(st.st_size);
  sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = config.bindAddr;
  addr.sin_port = htons(config.port);
  socklen_t len = sizeof addr;
  if (sock_ < 0 || bind(sock_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      getsockname(sock_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
      pipe2(stopPipe_, O_CLOEXEC) != 0) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &config.bindAddr, text, sizeof text);
    *error =
        Errno(("TFTP server on " + std::string(text) + ":" + std::to_string(config.port)).c_str());
    Stop();
    return -1;
  }
  port_ = ntohs(addr.sin_port);
  stop_ = false;
  listener_ = std::thread(&TftpServer::Listen, this);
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
  return it == peers_.end() ? TftpPeerStats{} : it->second;
}

void TftpServer::Revoke(in_addr peer) {
  std::lock_guard guard(lock_);
  revoked_.insert(peer.s_addr);
  auto it = current_.find(peer.s_addr);
  if (it != current_.end() && !it->second->done) {
    it->second->cancel = true;
    shutdown(it->second->sock, SHUT_RD);
  }
}

void TftpServer::Update(in_addr peer, const std::function<void(TftpPeerStats &)> &change) {
  std::lock_guard guard(lock_);
  auto it = peers_.find(peer.s_addr);
  if (it != peers_.end()) change(it->second);
}

void TftpServer::Stop() {
  stop_ = true;
  if (stopPipe_[1] >= 0) (void)!write(stopPipe_[1], "x", 1);
  if (listener_.joinable()) listener_.join();
  std::vector<std::pair<std::thread, std::shared_ptr<Transfer>>> workers;
  {
    std::lock_guard guard(lock_);
    for (auto &[addr, transfer] : current_) {
      transfer->cancel = true;
      shutdown(transfer->sock, SHUT_RDWR);
    }
    workers.swap(workers_);
  }
  for (auto &worker : workers) worker.first.join();
  {
    std::lock_guard guard(lock_);
    current_.clear();
  }
  for (int *fd : {&sock_, &fileFd_, &stopPipe_[0], &stopPipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void TftpServer::Listen() {
  std::vector<std::uint8_t> buf(kTftpMaxPacket);
  while (!stop_) {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(sock_, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &fromLen);
    if (n > 0) HandleRequest(buf.data(), static_cast<int>(n), from);
  }
}

void TftpServer::HandleRequest(const std::uint8_t *packet, int length, const sockaddr_in &from) {
  auto reply = [&](const std::vector<std::uint8_t> &out) {
    sendto(sock_, out.data(), out.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&from),
           sizeof from);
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
    Update(from.sin_addr, [](TftpPeerStats &s) { ++s.refused; });
    return;
  }
  // A request repeated from the same port is a retransmission: the transfer it asked
  // for is already under way. From another port it is a new attempt, which replaces
  // the old one: one transfer per camera.
  if (old) {
    if (old->peer.sin_port == from.sin_port) return;
    old->cancel = true;
    shutdown(old->sock, SHUT_RDWR);
  }
  auto transfer = std::make_shared<Transfer>();
  transfer->peer = from;
  transfer->decision = std::move(decision);
  transfer->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = config_.bindAddr;
  const timeval tv{config_.timeoutMs / 1000, (config_.timeoutMs % 1000) * 1000};
  if (transfer->sock < 0 ||
      bind(transfer->sock, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      connect(transfer->sock, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0 ||
      setsockopt(transfer->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    reply(Tftp_MakeError(kTftpErrUndefined, "server out of sockets"));
    return;
  }
  std::lock_guard guard(lock_);
  auto &stats = peers_[from.sin_addr.s_addr];
  ++stats.transfers;
  stats.active = true;
  stats.complete = stats.failed = false;
  stats.error.clear();
  stats.bytesAcked = 0;
  stats.lastActivityMs = Common_MonotonicMs();
  current_[from.sin_addr.s_addr] = transfer;
  // Threads of ended transfers are joined here so that a long fleet run keeps few.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->second->done) {
      it->first.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  workers_.emplace_back(std::thread(&TftpServer::Serve, this, transfer), transfer);
}

void TftpServer::Serve(std::shared_ptr<Transfer> t) {
  const in_addr peer = t->peer.sin_addr;
  const int blockSize = t->decision.blockSize;
  std::vector<std::uint8_t> out(4 + static_cast<std::size_t>(blockSize));
  std::vector<std::uint8_t> in(kTftpMaxPacket);
  std::string failure;

  // Sends out[0..length) and waits for the ACK of block, sending again after each
  // silent time-out. True when acknowledged.
  auto exchange = [&](std::size_t length, std::uint16_t block) -> bool {
    for (int attempt = 0; attempt <= config_.retries; ++attempt) {
      if (t->cancel || stop_) {
        failure = "transfer cancelled";
        return false;
      }
      if (send(t->sock, out.data(), length, MSG_NOSIGNAL) < 0 && errno != EINTR) {
        failure = errno == ECONNREFUSED ? "the camera closed the transfer" : Errno("send");
        return false;
      }
      const std::int64_t deadline = Common_MonotonicMs() + config_.timeoutMs;
      while (!t->cancel && !stop_) {
        const ssize_t n = recv(t->sock, in.data(), in.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // time-out: send again
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failure = errno == ECONNREFUSED ? "the camera closed the transfer" : Errno("recv");
          return false;
        }
        if (n == 0) break;  // shut down by Stop or by a newer transfer
        const std::span<const std::uint8_t> packet(in.data(), static_cast<std::size_t>(n));
        std::uint16_t acked = 0, code = 0;
        std::string message;
        if (Tftp_ParseAck(packet, &acked) == 0) {
          Update(peer, [](TftpPeerStats &s) { s.lastActivityMs = Common_MonotonicMs(); });
          if (acked == block) return true;
          // An ACK of an earlier block is a duplicate; answering it with a resend
          // would double every later packet (the "Sorcerer's Apprentice" fault).
        } else if (Tftp_ParseError(packet, &code, &message) == 0) {
          failure = "the camera ended the transfer: " + message;
          return false;
        }
        if (Common_MonotonicMs() >= deadline) break;
      }
    }
    if (failure.empty())
      failure = t->cancel || stop_
                    ? "transfer cancelled"
                    : "download stalled: no acknowledgement from the camera for " +
                          std::to_string((config_.retries + 1) * config_.timeoutMs / 1000) + " s";
    return false;
  };

  bool ok = true;
  if (!t->decision.oack.empty()) {
    const auto oack = Tftp_MakeOack(t->decision.oack);
    out.assign(oack.begin(), oack.end());
    ok = exchange(oack.size(), 0);
    out.resize(4 + static_cast<std::size_t>(blockSize));
  }
  std::uint16_t block = 1;  // wraps from 65535 to 0, as clients expect
  std::uint64_t offset = 0;
  while (ok) {
    ssize_t n;
    do {
      n = pread(fileFd_, out.data() + 4, static_cast<std::size_t>(blockSize),
                static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      failure = Errno("read");
      const auto err = Tftp_MakeError(kTftpErrUndefined, "read error");
      send(t->sock, err.data(), err.size(), MSG_NOSIGNAL);
      ok = false;
      break;
    }
    out[0] = 0;
    out[1] = kTftpData;
    out[2] = static_cast<std::uint8_t>(block >> 8);
    out[3] = static_cast<std::uint8_t>(block & 0xFF);
    ok = exchange(4 + static_cast<std::size_t>(n), block);
    if (!ok) break;
    offset += static_cast<std::uint64_t>(n);
    {
      std::lock_guard guard(lock_);
      auto it = current_.find(peer.s_addr);
      if (it != current_.end() && it->second == t) peers_[peer.s_addr].bytesAcked = offset;
    }
    if (n < blockSize) break;  // the short (possibly empty) block ends the transfer
    ++block;
  }
  if (!ok && t->cancel) {
    // The client is told at once, so that its download command ends now instead of
    // after its own time-outs.
    const auto err = Tftp_MakeError(kTftpErrUndefined, "transfer cancelled");
    send(t->sock, err.data(), err.size(), MSG_NOSIGNAL);
  }
  {
    std::lock_guard guard(lock_);
    auto it = current_.find(peer.s_addr);
    // A transfer replaced by a newer one leaves the figures to its successor.
    if (it != current_.end() && it->second == t) {
      auto &stats = peers_[peer.s_addr];
      stats.active = false;
      stats.complete = ok;
      stats.failed = !ok;
      stats.error = ok ? "" : failure;
    }
  }
  t->done = true;
}

}  // namespace updatectl
