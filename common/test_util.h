// Helper of the logging tests: what the logger prints to standard output, caught.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace log_test {

// Standard output redirected into an unlinked temporary file for the capture's life.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    char path[] = "/tmp/log_test_XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    dup2(file_, STDOUT_FILENO);
  }
  ~StdoutCapture() { Restore(); }
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &operator=(const StdoutCapture &) = delete;

  // What was written so far; may be called while other threads still print.
  std::string Text() const {
    std::fflush(stdout);
    std::string text;
    char chunk[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = pread(file_, chunk, sizeof(chunk), offset)) > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
      offset += n;
    }
    return text;
  }

  // What was written, with standard output given back before the capture ends.
  std::string Finish() {
    std::string text = Text();
    Restore();
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(file_);
    saved_ = -1;
  }
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace log_test
