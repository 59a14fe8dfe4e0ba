// The read-only TFTP server of updatectl: it hands one package file to the cameras
// being updated and to no one else. Plain RFC 1350 transfers in octet mode, block
// numbers wrapping past 65535, and the blksize and tsize options (RFC 2347-2349) when
// a client asks for them.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/os.h"

namespace updatectl {

enum TftpOpcode : std::uint16_t {
  kTftpRrq = 1,
  kTftpWrq = 2,
  kTftpData = 3,
  kTftpAck = 4,
  kTftpError = 5,
  kTftpOack = 6,
};

enum TftpErrorCode : std::uint16_t {
  kTftpErrUndefined = 0,
  kTftpErrNotFound = 1,
  kTftpErrAccess = 2,
  kTftpErrIllegal = 4,
  kTftpErrUnknownTid = 5,
  kTftpErrOption = 8,
};

inline constexpr int kTftpDefaultBlockSize = 512;
inline constexpr int kTftpMinBlockSize = 8;
inline constexpr int kTftpMaxBlockSize = 65464;
// Room for any packet a peer may send or we may build.
inline constexpr int kTftpMaxPacket = kTftpMaxBlockSize + 4;

// A read or write request: opcode, file name, mode, then option name/value pairs.
struct TftpRequest {
  std::uint16_t opcode = 0;
  std::string filename;
  std::string mode;                                          // lower-cased
  std::vector<std::pair<std::string, std::string>> options;  // names lower-cased
};

// 0 and *out filled for a well-formed RRQ or WRQ; -1 for anything else (short, no
// terminator, empty name or mode, an option without its value).
int Tftp_ParseRequest(std::span<const std::uint8_t> packet, TftpRequest *out);
// 0 and *block for an ACK (4 bytes or more, opcode 4); -1 otherwise.
int Tftp_ParseAck(std::span<const std::uint8_t> packet, std::uint16_t *block);
// 0 with code and message (printable text, cut at the first zero byte or the end of
// the packet) for an ERROR packet; -1 otherwise.
int Tftp_ParseError(std::span<const std::uint8_t> packet, std::uint16_t *code,
                    std::string *message);
// Packet builders; each returns the packet.
std::vector<std::uint8_t> Tftp_MakeError(std::uint16_t code, const std::string &message);
std::vector<std::uint8_t> Tftp_MakeOack(
    const std::vector<std::pair<std::string, std::string>> &options);
std::vector<std::uint8_t> Tftp_MakeRequest(
    std::uint16_t opcode, const std::string &filename, const std::string &mode,
    const std::vector<std::pair<std::string, std::string>> &options = {});
std::vector<std::uint8_t> Tftp_MakeAck(std::uint16_t block);

// What the server answers to a request: the option values it takes (blksize 8..65464
// and tsize), or an error. Pure, so that it can be tested and fuzzed on its own.
struct TftpDecision {
  bool refused = false;
  std::uint16_t errorCode = 0;
  std::string errorText;
  int blockSize = kTftpDefaultBlockSize;
  std::vector<std::pair<std::string, std::string>> oack;  // empty: no OACK, DATA 1 first
};
TftpDecision Tftp_Decide(const TftpRequest &request, const std::string &servedName,
                         std::uint64_t fileSize, bool peerAllowed);

// How one camera's download goes, as the server sees it.
struct TftpPeerStats {
  int transfers = 0;                // transfers started by this peer
  bool active = false;              // a transfer is running
  bool complete = false;            // the last transfer sent and had acknowledged every byte
  bool failed = false;              // the last transfer was given up
  std::string error;                // why, when failed
  std::uint64_t bytesAcked = 0;     // of the current (or last) transfer
  std::uint64_t size = 0;           // of the file
  std::int64_t lastActivityMs = 0;  // monotonic ms of the last packet from the peer
  int refused = 0;                  // requests refused (wrong file, wrong mode)
};

class TftpServer {
 public:
  struct Config {
    in_addr bindAddr{};      // INADDR_ANY or the address that routes to the cameras
    std::uint16_t port = 0;  // 0: the kernel picks
    std::string path;        // file served
    std::string name;        // the only name it is served under
    int timeoutMs = 1000;    // wait for an ACK before sending again
    int retries = 5;         // resends of one packet before the transfer is given up
  };

  TftpServer() = default;
  ~TftpServer();
  TftpServer(const TftpServer &) = delete;
  TftpServer &operator=(const TftpServer &) = delete;

  // Opens the file and the socket and starts serving. 0, or -1 with *error.
  int Start(const Config &config, std::string *error);
  // Lets peer fetch the file; requests from any other address are refused.
  void Allow(in_addr peer);
  // The port the server listens on (after Start).
  std::uint16_t Port() const { return port_; }
  // Ends the peer's transfer (the client is told with an error packet) and refuses it
  // from now on: a cancelled job must not keep downloading.
  void Revoke(in_addr peer);
  TftpPeerStats Stats(in_addr peer) const;
  // Ends every transfer and the listener, and waits for the serving thread.
  void Stop();

 private:
  struct Transfer;
  void Loop();
  void Wake();
  void HandleRequest(const std::uint8_t *packet, int length, const sockaddr_in &from,
                     std::int64_t now);
  void OnPacket(Transfer &t, std::int64_t now);
  bool SendBlock(Transfer &t, std::int64_t now);
  bool Resend(Transfer &t, std::int64_t now);
  void Finish(Transfer &t, bool ok, const std::string &failure);

  Config config_;
  CommonFd fileFd_;
  std::uint64_t fileSize_ = 0;
  CommonFd sock_;
  CommonFd epoll_;
  CommonFd wake_;  // eventfd: Revoke and Stop have something for the loop
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cancelled_{false};  // some transfer was told to end
  std::thread loop_;
  mutable std::mutex lock_;
  std::map<std::uint32_t, TftpPeerStats> peers_;  // by address, network order
  std::map<std::uint32_t, std::shared_ptr<Transfer>> current_;
  std::set<std::uint32_t> revoked_;
  // Transfers the loop is running; only the loop touches this list.
  std::vector<std::shared_ptr<Transfer>> running_;
};

}  // namespace updatectl
