// Shared by the manager's source files only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/md5.h"
#include "common/os.h"
#include "package/package.h"

// The manager prints straight to standard output, each message preceded by its kind,
// the operation's name and the source line, so a field log shows where it came from.
#define UPDATA_PRINT(kind, op, fmt, ...) \
  std::printf("[" kind ".%s.%d]" fmt, (op), __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define UPDATA_ERR(op, fmt, ...) UPDATA_PRINT("ERR", op, fmt __VA_OPT__(, ) __VA_ARGS__)
#define UPDATA_INF(op, fmt, ...) UPDATA_PRINT("INF", op, fmt __VA_OPT__(, ) __VA_ARGS__)
#define UPDATA_DBG(op, fmt, ...) UPDATA_PRINT("DBG", op, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace updata_detail {
// Runs a command through the environment's runner; the result is not examined by the
// callers (a failed sync or removal does not fail an item).
int RunCommand(const std::string &command);
// A path as one shell word that cannot be mistaken for an option.
std::string PathWord(const std::string &path);

// A read-only stream over one item's data in the package stream, from its current
// position for length bytes, that digests every byte the first time it hands it out.
// A writer may seek back over at most window bytes (a NAND writer going back over a
// bad block) and then gets the same bytes again from memory; every other seek fails.
// With a buffer the stream takes up to that many bytes from the package ahead of the
// writer (they are digested then), and the window counts from the last byte taken.
// Without one, each read of the writer reaches the package with its own size, but the
// C library then hands the bytes over one call at a time: tests only.
class ItemStream {
 public:
  ItemStream() = default;
  ~ItemStream();
  ItemStream(const ItemStream &) = delete;
  ItemStream &operator=(const ItemStream &) = delete;

  // The stream, or null when it cannot be set up. The package stream must stay open
  // and untouched by others while this one is in use.
  FILE *Open(FILE *package, std::uint64_t length, std::size_t window, std::size_t buffer);
  // True when all length bytes were handed out and their digest equals expected.
  bool Verified(const unsigned char expected[16]);

 private:
  static ssize_t Read(void *cookie, char *buf, std::size_t size);
  static int Seek(void *cookie, off64_t *offset, int whence);

  FILE *package_ = nullptr;
  std::unique_ptr<char[]> buffer_;  // outlives stream_, which reads through it
  CommonFilePtr stream_;
  Md5Context *md5_ = nullptr;
  std::unique_ptr<unsigned char[]> window_;
  std::size_t windowSize_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t pos_ = 0;     // next byte the writer reads
  std::uint64_t hashed_ = 0;  // bytes taken from the package and digested
  bool failed_ = false;
};

// The signature check of a build with a signing key: the covered bytes, handed over by
// validation through Walk() in its one read pass, hashed with SHA-512, and at the end
// the verdict against the build's key.
class SignatureCheck {
 public:
  virtual ~SignatureCheck() = default;
  SignatureCheck(const SignatureCheck &) = delete;
  SignatureCheck &operator=(const SignatureCheck &) = delete;

  // A fresh check for one validation in *check; null there in a build without a key,
  // where nothing is checked. 0, or -1 when a key build cannot have its check (the
  // package is then refused, never let through unchecked).
  static int Create(std::unique_ptr<SignatureCheck> *check);

  UpdataSignedWalk &Walk() { return walk_; }
  // Empty when the package is signed by the build's key, else the reason.
  virtual std::string Finish() = 0;

 protected:
  SignatureCheck(UpdataSignedWalk::Sink sink, void *context) : walk_(sink, context) {}
  UpdataSignedWalk walk_;
};

// The install stream's buffer: what it reads from the package at a time.
inline constexpr std::size_t kUpdataItemStreamBuffer = 8192;
// What a NAND writer may go back over: one erase block (up to 512 KiB here) and the
// page it was writing, behind what the stream's buffer has taken ahead of it.
inline constexpr std::size_t kUpdataRereadWindow = 512 * 1024 + 8192 + kUpdataItemStreamBuffer;
}  // namespace updata_detail
