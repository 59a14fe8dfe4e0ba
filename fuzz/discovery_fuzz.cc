// updatectl's reading of discovery answers: framed datagrams from anyone on the
// network, fragments reassembled, JSON parsed, camera records made.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/updatectl/updatectl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The input is a series of datagrams, each preceded by a 2-byte length.
  updatectl::AnswerCollector collector(0x4242);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(updatectl::kServicePort);
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t n = static_cast<std::size_t>(data[at] | data[at + 1] << 8);
    at += 2;
    if (n > size - at) n = size - at;
    from.sin_addr.s_addr = htonl(0xC0000200u | (data[at - 1] & 3));
    JsonPtr doc = collector.Take(std::span<const std::uint8_t>(data + at, n), from);
    updatectl::Camera camera;
    (void)updatectl::CameraFromAnswer(std::move(doc), "192.0.2.1", &camera);
    at += n;
  }
  return 0;
}
