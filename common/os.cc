// Files, directories, the executable's name and the instance lock.
#include "common/os.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/log.h"

// Wraps process-level system calls: the executable's file name, directory-tree creation, a
// one-instance-per-executable lock, and wrappers for descriptors and streams. Common_InstanceLock
// builds on the first two: it takes the name and creates the lock directory, then locks a file
// named after the executable. Every opening wrapper adds close-on-exec. The two close wrappers
// share CloseLogged, the validity checks share DescriptorListed, which consults /proc, and the
// remaining wrappers pass the system result through unlogged.
char *Common_GetExeName(char *buffer, int size) {
  if (buffer == nullptr || size <= 0) return nullptr;
  char target[512];
  // readlink writes no terminator, so one byte is kept for the NUL set below; a longer target is
  // cut to 511 bytes.
  const ssize_t length = readlink("/proc/self/exe", target, sizeof(target) - 1);
  if (length <= 0) return nullptr;
  target[length] = '\0';
  const char *slash = std::strrchr(target, '/');
  if (slash == nullptr) return nullptr;
  // Two bytes of size are held back, so size 5 gives room 3 and "common_test" becomes "com"; size
  // 1 gives room 0 and an empty name.
  const std::size_t room = size >= 2 ? static_cast<std::size_t>(size - 2) : 0;
  const std::size_t count = strnlen(slash + 1, room);
  std::memcpy(buffer, slash + 1, count);
  buffer[count] = '\0';
  return buffer;
}

int Common_MakeDirs(const char *path) {
  // A path of up to 258 characters is handled; strnlen reads at most one byte more, so a longer
  // path is detected without scanning all of it.
  constexpr std::size_t kMaxPath = 258;
  if (path == nullptr) return -1;
  const std::size_t length = strnlen(path, kMaxPath + 1);
  if (length > kMaxPath) {
    // Longer paths were never handled; cutting one short would create the wrong tree.
    errno = ENAMETOOLONG;
    perror("mkdir   error");
    return -1;
  }
  // Backslashes separate directories too; on this system they become slashes.
  char work[kMaxPath + 2];
  std::memcpy(work, path, length);
  work[length] = '\0';
  for (char *p = work; *p != '\0'; ++p) {
    if (*p == '\\') *p = '/';
  }
  // A trailing slash makes the loop below create the last level too: "a/b" becomes "a/b/". An
  // empty path becomes "/", which creates nothing and returns 0.
  if (length == 0 || work[length - 1] != '/') {
    work[length] = '/';
    work[length + 1] = '\0';
  }
  // Each single slash is cut to a NUL in turn, so "/s/a/b/" calls mkdir on "/s", "/s/a" and
  // "/s/a/b". Starting after the first byte keeps a leading slash from giving an empty path, and a
  // slash after a slash is skipped so doubled separators add no call.
  for (char *p = work + 1; *p != '\0'; ++p) {
    if (*p != '/' || p[-1] == '/') continue;
    *p = '\0';
    // EEXIST is accepted, so levels already present pass and a repeated call returns 0.
    if (mkdir(work, 0755) != 0 && errno != EEXIST) {
      perror("mkdir   error");
      return -1;
    }
    *p = '/';
  }
  return 0;
}

int Common_InstanceLock() {
  char name[128];
  // Without a name or a lock directory the process cannot tell, and it is reported as the only
  // instance (0).
  if (Common_GetExeName(name, sizeof(name)) == nullptr) return 0;
  const char *directory = "/tmp/modules/instances/";
  if (Common_MakeDirs(directory) != 0) return 0;
  const std::string path = std::string(directory) + name + ".run";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return 0;

  // Zero start and length with SEEK_SET cover the whole file, however long it grows.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &whole) == 0) return 0;  // fd stays open: the lock lasts with us
  const int error = errno;
  // These are the errors F_SETLK gives when another process holds a conflicting lock; any other
  // failure closes the file and returns 0.
  if (error == EACCES || error == EAGAIN) {
    printf("%s already locked, error: %s\n", path.c_str(), strerror(error));
    (void)fflush(stdout);
    close(fd);
    return 1;
  }
  close(fd);
  return 0;
}

int Common_Socket_Open(int family, int type, int protocol) {
  // Close-on-exec throughout: a command started meanwhile (Common_Exe_Cmd, the
  // command server's children) must not hold our sockets and files open.
  const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) LOG_ERR("socket fail! %s\n", strerror(errno));
  return fd;
}

namespace {

// Descriptors 0 and 1 are never ours to close: closing them would let the next
// socket or file take over standard input or output.
int CloseLogged(int fd, const char *function, int line) {
  if (fd < 2) {
    // The wrapper's own function name and line come in as arguments, so the log names
    // Common_Socket_Close or Common_File_Close rather than this helper.
    Common_Log_Print(Common_Log_Default(), kLogError, line, function, "[ERROR]", "socket fd < 2\n");
    return -1;
  }
  const int result = close(fd);
  if (result != 0) {
    Common_Log_Print(Common_Log_Default(), kLogError, line, function, "[ERROR]",
                     "close failed %s\n", strerror(errno));
  }
  return result;
}

int DescriptorListed(int fd) {
  if (fd < 2) return 0;
  char path[64];
  (void)snprintf(path, sizeof(path), "/proc/%d/fd/%d", static_cast<int>(getpid()), fd);
  // An entry under /proc/<pid>/fd exists while the descriptor is open, whatever its kind, so files
  // and sockets share this check.
  return access(path, F_OK) == 0 ? 1 : 0;
}

}  // namespace

int Common_Socket_Close(int fd) { return CloseLogged(fd, __func__, __LINE__); }

int Common_File_Open(const char *path, int flags, int mode) {
  const int fd = open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    LOG_ERR("open %s, flags = 0x%x, mode = 0x%x fail! %s\n", path != nullptr ? path : "(null)",
            static_cast<unsigned int>(flags), static_cast<unsigned int>(mode), strerror(errno));
  }
  return fd;
}

int Common_File_Close(int fd) { return CloseLogged(fd, __func__, __LINE__); }

FILE *Common_File_fOpen(const char *path, const char *mode) {
  if (path == nullptr || mode == nullptr) {
    LOG_ERR("param error\n");
    return nullptr;
  }
  // Close-on-exec as well ("e" after the caller's mode).
  const std::string cloexec = std::string(mode) + "e";
  FILE *stream = fopen(path, cloexec.c_str());
  if (stream == nullptr) LOG_ERR("fopen failed %s\n", strerror(errno));
  return stream;
}

int Common_File_fClose(FILE *stream) {
  if (stream == nullptr) {
    LOG_ERR("param error\n");
    return -1;
  }
  const int result = fclose(stream);
  if (result != 0) LOG_ERR("fclose failed %s\n", strerror(errno));
  return result;
}

int Common_File_fIsValid(FILE *stream) {
  if (stream == nullptr) {
    LOG_ERR("param error\n");
    return 0;
  }
  return DescriptorListed(fileno(stream));
}

int Common_Socket_IsValid(int fd) { return DescriptorListed(fd); }
int Common_File_IsValid(int fd) { return DescriptorListed(fd); }

int Common_File_Lock(int fd, int type, int whence, off_t start, off_t length) {
  struct flock range {};
  switch (type) {
    case kCommonFileReadLock:
      range.l_type = F_RDLCK;
      break;
    case kCommonFileWriteLock:
      range.l_type = F_WRLCK;
      break;
    case kCommonFileUnlock:
      range.l_type = F_UNLCK;
      break;
    default:
      // An unknown type is refused before fcntl and without a log line.
      return -1;
  }
  range.l_whence = static_cast<short>(whence);
  range.l_start = start;
  range.l_len = length;
  // F_SETLKW waits until the range is granted; a length of 0 reaches to the end of the file,
  // however far it grows.
  while (fcntl(fd, F_SETLKW, &range) != 0) {
    const int error = errno;
    LOG_ERR("lock failed %s\n", strerror(error));
    // Only an interrupted wait is worth repeating; a bad descriptor or a deadlock
    // would fail the same way for ever.
    if (error != EINTR) return -1;
  }
  return 0;
}

// These return the system or stdio result unchanged, leave errno for the caller and log nothing.
ssize_t Common_File_Read(int fd, void *buffer, size_t size) { return read(fd, buffer, size); }
ssize_t Common_File_Write(int fd, const void *buffer, size_t size) {
  return write(fd, buffer, size);
}
off_t Common_File_Lseek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }
size_t Common_File_fRead(void *buffer, size_t size, size_t count, FILE *stream) {
  return fread(buffer, size, count, stream);
}
size_t Common_File_fWrite(const void *buffer, size_t size, size_t count, FILE *stream) {
  return fwrite(buffer, size, count, stream);
}
int Common_File_fSeek(FILE *stream, long offset, int whence) {
  return fseek(stream, offset, whence);
}
long Common_File_fTell(FILE *stream) { return ftell(stream); }
int Common_File_fEof(FILE *stream) { return feof(stream); }
int Common_File_fFlush(FILE *stream) { return fflush(stream); }
int Common_File_Exist(const char *path) {
  return path != nullptr && access(path, F_OK) == 0 ? 1 : 0;
}
