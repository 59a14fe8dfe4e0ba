// The package is checked on this side before anything is sent: a damaged or foreign
// file is refused here with the inspector's words, not by the camera minutes later.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/md5.h"
#include "package/package.h"
#include "tools/updatectl/updatectl.h"

namespace updatectl {

// Runs four steps in order: open, stat, hash the whole file, then let Package_Inspect read it. The
// first failing step fills info->error and returns false. info->path is set even on failure.
bool CheckPackage(const std::string &path, PackageInfo *info) {
  info->path = path;
  CommonFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // A directory opens with O_RDONLY but fails S_ISREG, giving "not a regular file". A failed fstat
  // gives the same words.
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // errno is read here, right after the failed open, before anything else can change it.
    info->error = path + ": " + (!fd ? std::strerror(errno) : "not a regular file");
    return false;
  }
  info->size = static_cast<std::uint64_t>(st.st_size);
  Md5Context *md5 = nullptr;
  Common_Md5_Create(&md5);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[1 << 16]);
  ssize_t n;
  while ((n = read(fd.get(), buf.get(), 1 << 16)) > 0)
    Common_Md5_Update(md5, buf.get(), static_cast<int>(n));
  // errno is saved before the descriptor is closed and the MD5 calls run, since those may
  // overwrite it.
  const int readErrno = n < 0 ? errno : 0;
  fd.reset();
  char hex[33] = {};
  unsigned char digest[16];
  // The context is finished and destroyed even after a read error, so it is released on every
  // path. hex holds 32 digits and a terminator.
  Common_Md5_Final(md5, digest, hex);
  Common_Md5_Destroy(&md5);
  if (readErrno != 0) {
    info->error = path + ": " + std::strerror(readErrno);
    return false;
  }
  info->md5 = hex;

  char *text = nullptr;
  std::size_t length = 0;
  // Package_Inspect writes its report to this in-memory stream, which is then split into lines.
  CommonFilePtr out(open_memstream(&text, &length));
  if (out == nullptr) {
    info->error = "out of memory";
    return false;
  }
  const int rc = Package_Inspect(path, out.get());
  // The text and its length are complete only once the stream is closed.
  out.reset();
  std::string report(text != nullptr ? text : "", length);
  std::free(text);
  std::size_t at = 0;
  while (at < report.size()) {
    std::size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(at, end - at);
    // Keeps only lines that start with "error: ", with those seven characters removed. Other
    // report lines are discarded.
    if (line.rfind("error: ", 0) == 0) info->problems.push_back(line.substr(7));
    at = end + 1;
  }
  if (rc != 0) {
    // The first collected error stands for the whole failure, with a generic sentence when the
    // inspector printed none.
    info->error = info->problems.empty() ? "the package is not valid" : info->problems.front();
    return false;
  }
  return true;
}

bool CheckSignature(const std::string &path, const std::string &publicKey, PackageInfo *info) {
  std::string reason;
  // Package_Verify returning 0 means the signature holds; any other value fails.
  if (Package_Verify(path, publicKey, &reason) == 0) return true;
  info->error = reason.empty() ? "the signature could not be checked" : reason;
  // The reason also goes into problems, so both places name it.
  info->problems.push_back(info->error);
  return false;
}

}  // namespace updatectl
