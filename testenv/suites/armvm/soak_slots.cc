// soak_slots: the command table's slots as the camera sees them, for armvm_soak.
//
// The table lives in System V shared memory that any local process may attach (the
// service's clients and the command server do); the shell's ipcs only lists the
// segment, not its slots. This attaches it the way a client does, under the table's
// semaphore, and prints "free F busy B" (B counts slots taken or not idle). Exit 1
// when the table cannot be reached.
#include <sys/shm.h>

#include <cstdio>

#include "common/cmd.h"

int main() {
  SysCmdShm shm{};
  if (SystemSemIn(&shm) != 0) {
    std::puts("free - busy -");
    return 1;
  }
  int free = 0;
  int busy = 0;
  for (int k = 0; k < kSysCmdSlotCount; ++k) {
    const SysCmdSlot &slot = shm.pSlots[k];
    if (slot.iFree == 1) ++free;
    if (slot.iFree != 1 || slot.iState != kSysCmdIdle) ++busy;
  }
  SystemSemOut(shm.iSemId);
  shmdt(shm.pSlots);
  std::printf("free %d busy %d\n", free, busy);
  return 0;
}
