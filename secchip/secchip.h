// Security chip identity reader: the board's user information and lot number, read
// through whichever of the chip's three driver variants the board carries, and the
// DES / triple-DES block ciphers that protect the enciphered variant's exchange.
#pragma once

// The three DES keys (K1, K2, K3) of the "/dev/hi_encry" exchange; a build setting.
extern const unsigned char deskey[24];

// Reads length bytes (at most 32) of user area 2 or 3 into out. 0 on success,
// otherwise negative (-1 for bad arguments or no driver, else the driver's result).
int Encry_GetUserInfo(int area, unsigned char *out, unsigned length);
// Reads the 8-byte lot number. 0 on success; when no driver opens, -1 and out untouched.
int Encry_GetLotNumber(unsigned char out[8]);
// Hands a MAC address to "/dev/hi_switchmac"; *out receives the driver's 32-bit answer.
int Encry_SwitchMac(const unsigned char mac[6], unsigned *out);

// One block of three-key triple DES (EDE with K1, K2, K3 = key bytes 0-7, 8-15, 16-23).
void TripleDes_Encrypt(const unsigned char key[24], const unsigned char in[8],
                       unsigned char out[8]);
void TripleDes_Decrypt(const unsigned char key[24], const unsigned char in[8],
                       unsigned char out[8]);
// One block of DES (FIPS 46-3): mode 1 encrypts, mode 0 decrypts; key parity bits ignored.
void Des_Crypt(const unsigned char in[8], unsigned char out[8], const unsigned char key[8],
               int mode);

// Device calls of the chip reader; tests stand in for the drivers through it.
struct SecChipOps {
  int (*pfnOpen)(const char *path, int flags);
  int (*pfnIoctl)(int fd, unsigned long request, void *arg);
  int (*pfnClose)(int fd);
};
// Replaces the device calls; null restores the real open/ioctl/close.
void SecChip_SetOps(const SecChipOps *ops);
