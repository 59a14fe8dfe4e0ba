// The packet reading of updatectl's TFTP server: every datagram a peer may send.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/updatectl/tftp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  updatectl::TftpRequest request;
  // Only a request that parses (returns 0) is decided; the parity of the size picks the last
  // argument of Tftp_Decide, so both settings are exercised across inputs.
  if (updatectl::Tftp_ParseRequest(packet, &request) == 0) {
    const auto d = updatectl::Tftp_Decide(request, "update-1234.pkg", 123456789, size % 2 == 0);
    // An accepted request must get a block size within kTftpMinBlockSize..kTftpMaxBlockSize;
    // anything else traps as a crash.
    if (!d.refused &&
        (d.blockSize < updatectl::kTftpMinBlockSize || d.blockSize > updatectl::kTftpMaxBlockSize))
      __builtin_trap();
    if (!d.oack.empty()) (void)updatectl::Tftp_MakeOack(d.oack);
  }
  // Every packet is also read as an ACK and as an ERROR, whatever its parse as a request; the
  // results are ignored, and only faults count.
  std::uint16_t block = 0, code = 0;
  std::string message;
  (void)updatectl::Tftp_ParseAck(packet, &block);
  (void)updatectl::Tftp_ParseError(packet, &code, &message);
  return 0;
}
