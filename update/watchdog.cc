// The hardware watchdog is switched off while an update job runs: the job stops the
// modules that would otherwise feed it, and installing may take minutes.
#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "update/internal.h"

int Watchdog_Disable() {
  const int fd = open(update_detail::Seams().szWatchdog, O_WRONLY | O_CLOEXEC);
  // Only a descriptor above 0 counts as the device. Standard input is open from
  // start-up on, so a 0 means it had been closed and the open took its place; the
  // camera has always read that as an open that failed, and the update then goes on as
  // it does without a watchdog. The descriptor is still closed so that it does not stay
  // behind in standard input's place.
  if (fd > 0) {
    int options = WDIOS_DISABLECARD;
    ioctl(fd, WDIOC_SETOPTIONS, &options);
    close(fd);
  } else if (fd == 0) {
    close(fd);
  }
  return 0;
}

int Watchdog_Enable() {
  // Opening the device starts the watchdog; a driver with magic close keeps it running
  // after this close without the magic character.
  const int fd = open(update_detail::Seams().szWatchdog, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("watchdog open failed\n");
    std::fflush(stdout);
    return -1;
  }
  close(fd);
  return 0;
}
