// Test stand-ins for the chip drivers behind the device seam, and OpenSSL's triple
// DES as the reference the stand-ins encipher with.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "secchip/internal.h"

namespace secchip_test {

using namespace secchip;

// One block of DES-EDE3 (ECB, no padding) through OpenSSL.
inline void ReferenceEde3(std::span<const unsigned char, 24> key, const unsigned char in[8],
                          unsigned char out[8], bool encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  bool ok = ctx != nullptr &&
            EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr,
                              encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &written, in, 8) == 1 && written == 8;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::abort();
}

// The drivers a board carries: the paths that open, every call the reader made, and
// what each ioctl does (answer writes into arg and returns the driver's result).
class FakeDrivers {
 public:
  using Answer =
      std::function<int(const std::string &path, unsigned long request, unsigned char *arg)>;

  struct Ioctl {
    std::string path;
    unsigned long request;
    bool operator==(const Ioctl &) const = default;
  };

  FakeDrivers(std::set<std::string> present, Answer answer)
      : present_(std::move(present)), answer_(std::move(answer)) {
    current_ = this;
    static constexpr SecChipOps kOps = {Open, DoIoctl, Close};
    SecChip_SetOps(&kOps);
  }
  FakeDrivers(const FakeDrivers &) = delete;
  FakeDrivers &operator=(const FakeDrivers &) = delete;
  ~FakeDrivers() {
    SecChip_SetOps(nullptr);
    current_ = nullptr;
  }

  std::vector<std::string> tried;  // every path the reader tried to open, in order
  std::vector<int> flags;          // the open flags of each try
  std::vector<Ioctl> ioctls;
  std::map<int, std::string> open;  // descriptors not yet closed
  int closes = 0;

 private:
  static int Open(const char *path, int flags) {
    FakeDrivers &self = *current_;
    self.tried.emplace_back(path);
    self.flags.push_back(flags);
    if (self.present_.count(path) == 0) return -1;
    int fd = 40 + static_cast<int>(self.tried.size());
    self.open[fd] = path;
    return fd;
  }
  static int DoIoctl(int fd, unsigned long request, void *arg) {
    FakeDrivers &self = *current_;
    auto node = self.open.find(fd);
    if (node == self.open.end()) return -9;  // EBADF: the reader used a closed node
    self.ioctls.push_back({node->second, request});
    return self.answer_(node->second, request, static_cast<unsigned char *>(arg));
  }
  static int Close(int fd) {
    FakeDrivers &self = *current_;
    ++self.closes;
    return self.open.erase(fd) == 1 ? 0 : -1;
  }

  static inline FakeDrivers *current_ = nullptr;
  std::set<std::string> present_;
  Answer answer_;
};

// The enciphering chip behind "/dev/hi_encry": deciphers the command with the key,
// checks its access code and answers the asked bytes of its user area, packed and
// chained the same way. Written from the exchange's description, apart from the
// reader's own chaining code, so that a fault on one side does not cancel out.
class FakeEncipheringChip {
 public:
  std::array<unsigned char, 24> key{};
  std::array<unsigned char, 8> code1 = kAccessCode1;
  std::array<unsigned char, 8> code2 = kAccessCode2;
  std::array<std::array<unsigned char, 32>, 2> areas{};  // user areas 2 and 3

  // What the last command carried.
  std::array<unsigned char, 20> command{};
  std::array<unsigned char, 12> filler{};
  std::size_t answerSize = 0;

  FakeEncipheringChip() {
    std::memcpy(key.data(), deskey, key.size());
    for (std::size_t i = 0; i < 32; ++i) {
      areas[0][i] = static_cast<unsigned char>(0xA0 + i);
      areas[1][i] = static_cast<unsigned char>(0x30 + 3 * i);
    }
  }

  // The driver's ioctl on its 64-byte exchange buffer.
  int Exchange(unsigned char *buffer) {
    std::array<unsigned char, 32> packed{};
    Unchain(std::span<unsigned char>(buffer, 32), packed);
    for (std::size_t g = 0; g < 4; ++g) {
      for (std::size_t i = 0; i < 5; ++i)
        command[5 * g + i] = packed[8 * g + std::array{0, 2, 3, 5, 6}[i]];
      for (std::size_t i = 0; i < 3; ++i)
        filler[3 * g + i] = packed[8 * g + std::array{1, 4, 7}[i]];
    }
    int area = command[0];
    bool valid = (area == 2 && command[1] == 3 && command[10] == 0) ||
                 (area == 3 && command[1] == 2 && command[10] == 1);
    if (!valid || std::memcmp(&command[2], code1.data(), 8) != 0 ||
        std::memcmp(&command[11], code2.data(), 8) != 0 || command[19] > 32)
      return -13;  // EACCES

    std::size_t wanted = command[19];
    std::size_t groups = (wanted + 4) / 5;
    std::size_t size = 8;
    while (size < 8 * groups || (size - 8) % 6 != 0) ++size;
    answerSize = wanted == 0 ? 0 : size;
    std::array<unsigned char, 64> plain{};
    for (std::size_t i = 0; i < 64; ++i)
      plain[i] = static_cast<unsigned char>(0x5A ^ (i * 7));  // filler
    const auto &record = areas[static_cast<std::size_t>(area - 2)];
    for (std::size_t i = 0; i < wanted; ++i)
      plain[8 * (i / 5) + std::array{0, 2, 3, 5, 6}[i % 5]] = record[i];
    std::memset(buffer, 0xEE, 64);
    if (answerSize != 0) Chain(std::span<const unsigned char>(plain.data(), answerSize), buffer);
    return 0;
  }

 private:
  // Forward chain: each block's input starts with the previous block's last two
  // cipher bytes.
  void Chain(std::span<const unsigned char> plain, unsigned char *cipher) const {
    unsigned char previous[8] = {};
    for (std::size_t block = 0; 6 * block + 8 <= plain.size(); ++block) {
      unsigned char in[8];
      std::memcpy(in, &plain[6 * block], 8);
      if (block > 0) std::memcpy(in, &previous[6], 2);
      ReferenceEde3(key, in, previous, true);
      std::memcpy(&cipher[6 * block], previous, 8);
    }
  }
  // Rebuilds each block's full cipher text from the last block down.
  void Unchain(std::span<const unsigned char> cipher, std::span<unsigned char> plain) const {
    std::size_t last = (cipher.size() - 8) / 6;
    unsigned char block[8];
    std::memcpy(block, &cipher[6 * last], 8);
    for (std::size_t k = last + 1; k-- > 0;) {
      unsigned char in[8];
      ReferenceEde3(key, block, in, false);
      std::memcpy(&plain[6 * k + 2], &in[2], 6);
      if (k == 0) {
        std::memcpy(&plain[0], in, 2);
      } else {
        std::memcpy(block, &cipher[6 * (k - 1)], 6);
        std::memcpy(&block[6], in, 2);
      }
    }
  }
};

}  // namespace secchip_test
