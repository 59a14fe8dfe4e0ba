// Reads the board's identity from whichever chip driver the board carries: the
// enciphered "/dev/hi_encry" first, then the plain "/dev/alpu_encry" and
// "/dev/hi_encry_ex".
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "secchip/internal.h"

namespace secchip {
namespace {

constexpr const char *kHiEncry = "/dev/hi_encry";
constexpr const char *kAlpuEncry = "/dev/alpu_encry";
constexpr const char *kHiEncryEx = "/dev/hi_encry_ex";
constexpr const char *kHiSwitchMac = "/dev/hi_switchmac";

// _IO(type, number) requests of the drivers, without size or direction bits.
constexpr unsigned long kHiUserInfo = 0x0E03;
constexpr unsigned long kAlpuUserInfo = 0x0F03;
constexpr unsigned long kHiLotNumber = 0x0E05;
constexpr unsigned long kAlpuLotNumber = 0x0F05;
constexpr unsigned long kSwitchMac = 0x0E06;

void Say(const char *line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

// One open driver node; closed through the seam when it goes out of scope.
class Node {
 public:
  explicit Node(const char *path) : fd_(Ops().pfnOpen(path, O_RDWR)) {}
  Node(const Node &) = delete;
  Node &operator=(const Node &) = delete;
  ~Node() { Close(); }

  bool IsOpen() const { return fd_ >= 0; }
  int Ioctl(unsigned long request, void *arg) const { return Ops().pfnIoctl(fd_, request, arg); }
  void Close() {
    if (fd_ >= 0) Ops().pfnClose(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int ReadEnciphered(Node &node, int area, unsigned char *out, unsigned length) {
  std::array<unsigned char, kRandDraws> draws{};
  for (auto &draw : draws) draw = static_cast<unsigned char>(std::rand());
  std::array<unsigned char, kPackedSize> packed{};
  Pack(BuildCommand(area, length), std::span(draws).first(kFillerCount), packed);

  std::array<unsigned char, kExchangeSize> exchange{};
  Encipher(deskey, packed, std::span(exchange).first(kPackedSize));
  int result = node.Ioctl(kHiUserInfo, exchange.data());
  if (result < 0) {
    node.Close();
    Say("ioctl fail \n");
    return result;
  }
  if (length == 0) return 0;

  const std::size_t n = AnswerLength(length);
  std::array<unsigned char, kExchangeSize> work{};
  std::memcpy(work.data(), exchange.data(), n);
  std::array<unsigned char, kExchangeSize> plain{};
  Decipher(deskey, std::span(work).first(n), std::span(plain).first(n));
  Unpack(plain, std::span(out, length));
  return 0;
}

// The plain drivers write their own whole user-information record, whatever length
// was asked; it lands in a buffer of the exchange's size and only the bytes asked
// for reach the caller, whose buffer may be just that long.
int ReadPlain(Node &node, unsigned long request, bool closeFirst, unsigned char *out,
              unsigned length) {
  std::array<unsigned char, kExchangeSize> record{};
  int result = node.Ioctl(request, record.data());
  if (closeFirst) node.Close();
  if (result < 0) {
    Say("get User info ioctl fail \n");
    return result;
  }
  std::memcpy(out, record.data(), length);
  return 0;
}

// How each driver orders the lot number: out[i] is answer byte kOrder[i], or the
// fixed byte kOrder[i] & 0xFF where kFixed is set.
constexpr int kFixed = 0x100;
struct LotVariant {
  const char *pszPath;
  unsigned long uRequest;
  std::array<int, 8> order;
};
constexpr std::array<LotVariant, 3> kLotVariants = {{
    {kHiEncry, kHiLotNumber, {7, 6, 5, 4, 3, 2, 1, 0}},
    {kAlpuEncry, kAlpuLotNumber, {0, 1, kFixed | 0x00, kFixed | 0x0C, kFixed | 0x69, 5, 6, 7}},
    {kHiEncryEx, kHiLotNumber, {0, 1, 7, 6, 5, 4, 3, 2}},
}};

}  // namespace
}  // namespace secchip

using namespace secchip;

int Encry_GetUserInfo(int area, unsigned char *out, unsigned length) {
  if ((area != 2 && area != 3) || length > kMaxUserInfo || out == nullptr) return -1;
  if (Node node(kHiEncry); node.IsOpen()) return ReadEnciphered(node, area, out, length);
  if (Node node(kAlpuEncry); node.IsOpen())
    return ReadPlain(node, kAlpuUserInfo, true, out, length);
  if (Node node(kHiEncryEx); node.IsOpen()) return ReadPlain(node, kHiUserInfo, false, out, length);
  Say("open encry file fail \n");
  return -1;
}

int Encry_GetLotNumber(unsigned char out[8]) {
  for (const LotVariant &variant : kLotVariants) {
    Node node(variant.pszPath);
    if (!node.IsOpen()) continue;
    std::array<unsigned char, 8> answer{};
    int result = node.Ioctl(variant.uRequest, answer.data());
    node.Close();
    if (result < 0) {
      Say("get lot ioctl fail \n");
      return result;
    }
    for (std::size_t i = 0; i < 8; ++i) {
      int from = variant.order[i];
      out[i] = (from & kFixed) != 0 ? static_cast<unsigned char>(from)
                                    : answer[static_cast<std::size_t>(from)];
    }
    return 0;
  }
  Say("open encry file fail \n");
  return -1;
}

int Encry_SwitchMac(const unsigned char mac[6], unsigned *out) {
  Node node(kHiSwitchMac);
  if (!node.IsOpen()) {
    // A missing node is a failure: out was not written.
    Say("open  hi_switchmac fail \n");
    return -1;
  }
  std::array<unsigned char, 8> buffer{};
  std::memcpy(buffer.data(), mac, 6);
  int result = node.Ioctl(kSwitchMac, buffer.data());
  if (result < 0) {
    node.Close();
    Say("ioctl fail \n");
    return result;
  }
  std::memcpy(out, buffer.data(), sizeof *out);
  return 0;
}
