// The stream an item's data is installed from: it hands the writer the package bytes
// and digests them on the way, so what is installed is exactly what was checked.
#include <cerrno>
#include <cstring>
#include <new>

#include "package/internal.h"

namespace updata_detail {

ItemStream::~ItemStream() {
  if (md5_ != nullptr) Common_Md5_Destroy(&md5_);
}

FILE *ItemStream::Open(FILE *package, std::uint64_t length, std::size_t window,
                       std::size_t buffer) {
  package_ = package;
  length_ = length;
  if (window > 0) {
    window_.reset(new (std::nothrow) unsigned char[window]);
    if (!window_) return nullptr;
    windowSize_ = window;
  }
  if (buffer > 0) {
    // Given, not left to the C library, which would choose its own size.
    buffer_.reset(new (std::nothrow) char[buffer]);
    if (!buffer_) return nullptr;
  }
  if (Common_Md5_Create(&md5_) != 0) return nullptr;
  static const cookie_io_functions_t kIo{Read, nullptr, Seek, nullptr};
  stream_.reset(fopencookie(this, "r", kIo));
  // The C library reads a cookie stream through its buffer only: unbuffered, a writer's
  // page comes through Read one byte at a time, each digested and copied on its own,
  // which made installing an image many times slower than writing it.
  if (stream_) std::setvbuf(stream_.get(), buffer_.get(), buffer > 0 ? _IOFBF : _IONBF, buffer);
  return stream_.get();
}

bool ItemStream::Verified(const unsigned char expected[16]) {
  if (md5_ == nullptr || failed_ || hashed_ != length_) return false;
  unsigned char digest[16];
  Common_Md5_Final(md5_, digest, nullptr);
  Common_Md5_Destroy(&md5_);
  return std::memcmp(digest, expected, sizeof digest) == 0;
}

ssize_t ItemStream::Read(void *cookie, char *buf, std::size_t size) {
  auto *self = static_cast<ItemStream *>(cookie);
  if (self->failed_) return -1;
  std::uint64_t n = self->length_ - self->pos_;
  if (n > size) n = size;
  if (n == 0) return 0;
  if (self->pos_ < self->hashed_) {
    // A writer that went back (a bad block) gets again the bytes it was given, from
    // the window, never a second reading of a file that may have changed meanwhile.
    if (n > self->hashed_ - self->pos_) n = self->hashed_ - self->pos_;
    for (std::uint64_t done = 0; done < n;) {
      const std::size_t at = static_cast<std::size_t>((self->pos_ + done) % self->windowSize_);
      std::size_t piece = self->windowSize_ - at;
      if (piece > n - done) piece = static_cast<std::size_t>(n - done);
      std::memcpy(buf + done, self->window_.get() + at, piece);
      done += piece;
    }
    self->pos_ += n;
    return static_cast<ssize_t>(n);
  }
  const std::size_t got = std::fread(buf, 1, static_cast<std::size_t>(n), self->package_);
  if (got == 0) {
    self->failed_ = std::ferror(self->package_) != 0;
    return self->failed_ ? -1 : 0;
  }
  Common_Md5_Update(self->md5_, buf, static_cast<int>(got));
  // Only the last window's worth of a large read can ever be asked for again.
  const std::size_t skip = got > self->windowSize_ ? got - self->windowSize_ : 0;
  for (std::size_t done = skip; self->windowSize_ > 0 && done < got;) {
    const std::size_t at = static_cast<std::size_t>((self->hashed_ + done) % self->windowSize_);
    std::size_t piece = self->windowSize_ - at;
    if (piece > got - done) piece = got - done;
    std::memcpy(self->window_.get() + at, buf + done, piece);
    done += piece;
  }
  self->hashed_ += got;
  self->pos_ = self->hashed_;
  return static_cast<ssize_t>(got);
}

int ItemStream::Seek(void *cookie, off64_t *offset, int whence) {
  auto *self = static_cast<ItemStream *>(cookie);
  std::int64_t base = 0;
  if (whence == SEEK_CUR)
    base = static_cast<std::int64_t>(self->pos_);
  else if (whence == SEEK_END)
    base = static_cast<std::int64_t>(self->length_);
  else if (whence != SEEK_SET)
    base = -1;
  const std::int64_t target = base + *offset;
  // Only back into what was read and is still held: skipping ahead would leave bytes
  // undigested, and going further back than the window would mean reading them anew.
  if (base < 0 || target < 0 || static_cast<std::uint64_t>(target) > self->hashed_ ||
      self->hashed_ - static_cast<std::uint64_t>(target) > self->windowSize_) {
    errno = EINVAL;
    return -1;
  }
  self->pos_ = static_cast<std::uint64_t>(target);
  *offset = target;
  return 0;
}

}  // namespace updata_detail
