// Operating-system helpers: network-interface information, address texts, the
// executable's name, directory creation, a per-executable instance lock, and thin
// file and socket wrappers that log their failures through the default logger.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <memory>

// The owners of an open stream and of an open descriptor, for every part of the
// service: each closes what it holds once, when it goes or is reset.
struct CommonFileCloser {
  void operator()(FILE *stream) const { (void)std::fclose(stream); }
};
using CommonFilePtr = std::unique_ptr<FILE, CommonFileCloser>;

class CommonFd {
 public:
  CommonFd() = default;
  explicit CommonFd(int fd) : fd_(fd) {}
  ~CommonFd() { reset(); }
  CommonFd(CommonFd &&other) noexcept : fd_(other.release()) {}
  CommonFd &operator=(CommonFd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  CommonFd(const CommonFd &) = delete;
  CommonFd &operator=(const CommonFd &) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Size of the address and MAC texts handed out below (64 characters and the NUL);
// the caller releases them with Common_Free.
inline constexpr int kCommonAddrTextSize = 65;

// Address, netmask, default gateway and MAC address of an interface. Each output may
// be null; only the requested values are read, each into a new text. 0, or -1 when
// the query socket cannot be opened or the netmask or MAC query fails. An interface
// without an IPv4 address leaves *address untouched and the call goes on. The gateway
// comes from the "default" line of "ip route"; without one it is the empty text.
int Common_GetLocalNetInfo(const char *ifname, int reserved, char **address, char **netmask,
                           char **gateway, char **mac);

// 1 when text is an IPv4 dotted quad (version 0) or an IPv6 address (otherwise) as
// inet_pton takes it, 0 otherwise and for null.
int Common_IsIpAddress(const char *text, int version);

// Local (getsockname) or peer (getpeername) address of a connected socket. 0, or -1
// for a negative socket or a failed call. The port is in host byte order; *isV6 is 0
// for IPv4. When address is given it receives a new text.
int Common_GetLocalIP(int sock, char **address, int *port, int *isV6);
int Common_GetRemoteIP(int sock, char **address, int *port, int *isV6);

// The running executable's file name (after the last "/" of /proc/self/exe), at most
// size - 2 characters. Returns buffer, or null (buffer untouched).
char *Common_GetExeName(char *buffer, int size);

// Creates every missing directory along path (mode 0755); "/" and "\" both separate.
// 0, or -1 (after perror "mkdir   error") as soon as one cannot be created, or for null.
int Common_MakeDirs(const char *path);

// 1 when another process of this executable holds "/tmp/modules/instances/<name>.run",
// else 0 (the lock is then ours for the life of the process, or could not be taken).
int Common_InstanceLock();

// Logged wrappers. Sockets are opened close-on-exec: the commands the service starts
// must not inherit them.
int Common_Socket_Open(int family, int type, int protocol);
int Common_Socket_Close(int fd);  // -1 for descriptors below 2
int Common_File_Open(const char *path, int flags, int mode);
int Common_File_Close(int fd);  // -1 for descriptors below 2
FILE *Common_File_fOpen(const char *path, const char *mode);
int Common_File_fClose(FILE *stream);
// 1 when the descriptor is 2 or more and listed in /proc/<pid>/fd, else 0.
int Common_File_fIsValid(FILE *stream);
int Common_Socket_IsValid(int fd);
int Common_File_IsValid(int fd);

enum CommonFileLockType : int {
  kCommonFileReadLock = 0,
  kCommonFileWriteLock = 1,
  kCommonFileUnlock = 2,
};
// A blocking record lock (F_SETLKW) over [start, start + length) from whence. Failed
// attempts are logged and repeated while they were interrupted; other failures (a bad
// descriptor, a deadlock) return -1, as does an unknown type.
int Common_File_Lock(int fd, int type, int whence, off_t start, off_t length);

// Unlogged wrappers.
ssize_t Common_File_Read(int fd, void *buffer, size_t size);
ssize_t Common_File_Write(int fd, const void *buffer, size_t size);
off_t Common_File_Lseek(int fd, off_t offset, int whence);
size_t Common_File_fRead(void *buffer, size_t size, size_t count, FILE *stream);
size_t Common_File_fWrite(const void *buffer, size_t size, size_t count, FILE *stream);
int Common_File_fSeek(FILE *stream, long offset, int whence);
long Common_File_fTell(FILE *stream);
int Common_File_fEof(FILE *stream);
int Common_File_fFlush(FILE *stream);
// 1 when the path exists (access F_OK), else 0.
int Common_File_Exist(const char *path);
