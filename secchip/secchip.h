// Throw-away stand-in for the security chip reader until the real one lands.
#pragma once

int Encry_GetUserInfo(int area, unsigned char *out, unsigned length);
int Encry_GetLotNumber(unsigned char out[8]);

struct SecChipOps {
  int (*pfnOpen)(const char *path, int flags);
  int (*pfnIoctl)(int fd, unsigned long request, void *arg);
  int (*pfnClose)(int fd);
};
void SecChip_SetOps(const SecChipOps *ops);
