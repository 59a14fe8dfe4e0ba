// Datagrams of the module framing: splitting one into its parts, reassembling a
// fragmented message, and sending a message as one datagram or as fragments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "common/base.h"
#include "transport/internal.h"

namespace transport_detail {
namespace {

// This is a ceiling division by the 1372-byte fragment payload: a total of 1372 gives 1 fragment,
// 1373 gives 2, and 0 gives 0.
int FragmentCount(int total) {
  return (total + MODULE_UDP_FRAG_PAYLOAD - 1) / MODULE_UDP_FRAG_PAYLOAD;
}

// Payload bytes the sender puts into fragment index of a message of total bytes.
int FragmentSize(int total, int index) {
  // Every fragment but the last is full, and the last takes the remainder. For example, a total of
  // 3000 gives 3 fragments: indices 0 and 1 carry 1372 bytes each, and index 2 carries 3000 − 2744
  // = 256.
  int count = FragmentCount(total);
  return index < count - 1 ? MODULE_UDP_FRAG_PAYLOAD
                           : total - MODULE_UDP_FRAG_PAYLOAD * (count - 1);
}

// A fragment fits the message when its extension repeats the first one's and its
// payload is exactly what the sender of this framing puts at its index; so no
// fragment can reach beyond the announced total.
bool Fits(const ModuleClient *p, const ModuleFragExt &ext, int index, int size) {
  // FragOpen stores the first extension before calling this, so for fragment 0 the total and count
  // comparisons always hold, and only the index and size decide.
  return ext.nTotalLen == p->tFragExt.nTotalLen && ext.uFragNum == p->tFragExt.uFragNum &&
         index < ext.uFragNum && size == FragmentSize(ext.nTotalLen, index);
}

}  // namespace

bool SplitDatagram(const char *data, int length, ModuleHead *head, ModuleFragExt *ext,
                   std::span<const char> *payload) {
  // A datagram longer than head, extension and payload is accepted; only a shorter one is refused.
  if (data == nullptr || length < MODULE_HEAD_SIZE || !HasMagic(data, length)) return false;
  std::memcpy(head, data, MODULE_HEAD_SIZE);
  std::memset(ext, 0, sizeof *ext);
  // The sum is formed in long long, so a length near INT_MAX plus an extension cannot overflow
  // before it is compared with length.
  long long need = static_cast<long long>(MODULE_HEAD_SIZE) + head->uExtLen + head->nPayloadLen;
  if (head->nPayloadLen < 0 || need > length) return false;
  // An extension shorter than ModuleFragExt is skipped without being read, so ext stays zeroed and
  // uIsFrag stays 0.
  if (head->uExtLen >= MODULE_FRAG_EXT_SIZE) {
    std::memcpy(ext, data + MODULE_HEAD_SIZE, MODULE_FRAG_EXT_SIZE);
  }
  *payload = std::span<const char>(data + MODULE_HEAD_SIZE + head->uExtLen,
                                   static_cast<size_t>(head->nPayloadLen));
  return true;
}

// Only the buffer and its counters are reset; tHead and tFragExt keep their values.
void FragClear(ModuleClient *p) {
  COMMON_FREE(p->pRecvData);
  p->pRecvData = nullptr;
  p->nRecvCount = p->nRecvTotal = 0;
}

// A first fragment always drops any partial message held in p. The return is -1 when the fragment
// is refused, 0 when more fragments are needed, and 1 when the message is complete and
// zero-terminated. maxTotal can only narrow MODULE_MAX_UDP_MESSAGE.
int FragOpen(ModuleClient *p, const ModuleHead &head, const ModuleFragExt &ext,
             std::span<const char> payload, int maxTotal) {
  FragClear(p);
  int total = ext.nTotalLen;
  if (ext.uFragIndex != 0 || total < 1 || total > std::min(maxTotal, MODULE_MAX_UDP_MESSAGE) ||
      ext.uFragNum != FragmentCount(total)) {
    return -1;
  }
  // This is stored before Fits, because Fits compares against it. Its uFragIndex of 0 becomes the
  // last index taken, which FragAdd reads.
  p->tFragExt = ext;
  if (!Fits(p, ext, 0, static_cast<int>(payload.size()))) return -1;
  // The extra byte holds the terminating zero written once the message is complete.
  p->pRecvData = static_cast<char *>(COMMON_MALLOC(total + 1));
  if (p->pRecvData == nullptr) return -1;
  p->nRecvTotal = total;
  std::memcpy(p->pRecvData, payload.data(), payload.size());
  p->nRecvCount = static_cast<int>(payload.size());
  p->tHead = head;
  // A message of at most 1372 bytes has one fragment and is complete at once.
  if (p->nRecvCount < total) return 0;
  p->pRecvData[total] = '\0';
  return 1;
}

int FragAdd(ModuleClient *p, const ModuleHead &head, const ModuleFragExt &ext,
            std::span<const char> payload) {
  // When FragAdd returns -1, p is left unchanged, and giving the message up is left to the caller.
  if (p->pRecvData == nullptr) return -1;
  // Fragments are taken in order only: the next index with the next sequence
  // number, so a duplicate or a gap gives the message up.
  int index = p->tFragExt.uFragIndex + 1;
  if (ext.uFragIndex != index ||
      (head.uSeqFlag & MODULE_SEQ_MASK) != NextSeq(p->tHead.uSeqFlag & MODULE_SEQ_MASK) ||
      head.uRequestId != p->tHead.uRequestId ||
      !Fits(p, ext, index, static_cast<int>(payload.size()))) {
    return -1;
  }
  long long offset = static_cast<long long>(index) * MODULE_UDP_FRAG_PAYLOAD;
  // Fits already makes the last fragment end exactly at nRecvTotal, and this check bounds the copy
  // again in long long.
  if (offset + static_cast<long long>(payload.size()) > p->nRecvTotal) return -1;
  std::memcpy(p->pRecvData + offset, payload.data(), payload.size());
  p->nRecvCount += static_cast<int>(payload.size());
  p->tFragExt.uFragIndex = static_cast<std::uint16_t>(index);
  // The first fragment's reply bit is kept, and the new sequence number becomes the one the next
  // fragment must follow.
  p->tHead.uSeqFlag = static_cast<std::uint16_t>((p->tHead.uSeqFlag & MODULE_REPLY_FLAG) |
                                                 (head.uSeqFlag & MODULE_SEQ_MASK));
  // Fragments arrive in order and with exact sizes, so by the last index nRecvCount equals
  // nRecvTotal.
  if (index + 1 < p->tFragExt.uFragNum) return 0;
  p->pRecvData[p->nRecvTotal] = '\0';
  return 1;
}

}  // namespace transport_detail

int Update_udp_SendPkt(int sock, const char *addr, int port, int replyFlag, int requestId, int *seq,
                       const void *data, int length) {
  // Port 0 passes this check, and a length of 0 sends a head-only datagram.
  if (addr == nullptr || data == nullptr || length < 0 || length > MODULE_MAX_UDP_MESSAGE ||
      port < 0 || port > 65535) {
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, addr, &to.sin_addr) != 1) return -1;
  CommonPtr<char> buf(static_cast<char *>(COMMON_MALLOC(MODULE_UDP_MAX_DATAGRAM)));
  if (buf == nullptr) return -1;
  int counter = seq != nullptr ? *seq : 0;
  // Each call hands out the current masked number and advances the counter, going from 32767 to 0.
  // The caller's *seq is written only once all datagrams are sent.
  auto take = [&counter]() {
    auto number = static_cast<std::uint16_t>(counter & MODULE_SEQ_MASK);
    counter = number >= MODULE_SEQ_MASK ? 0 : number + 1;
    return number;
  };
  ModuleHead head{};
  std::memcpy(head.uMagic, MODULE_MAGIC, 4);
  const std::uint16_t flag = replyFlag != 0 ? MODULE_REPLY_FLAG : 0;
  head.uRequestId = static_cast<std::uint16_t>(requestId);
  const auto *bytes = static_cast<const char *>(data);
  auto *to_addr = reinterpret_cast<const sockaddr *>(&to);
  // Up to 1384 bytes go out as one datagram with no extension. For example, 1385 bytes become 2
  // fragments of 1372 and 13 bytes, each within 1400 bytes including head and extension.
  if (length + MODULE_HEAD_SIZE <= MODULE_UDP_MAX_DATAGRAM) {
    head.uSeqFlag = static_cast<std::uint16_t>(flag | take());
    head.nPayloadLen = length;
    std::memcpy(buf.get(), &head, MODULE_HEAD_SIZE);
    std::memcpy(buf.get() + MODULE_HEAD_SIZE, bytes, static_cast<size_t>(length));
    // The sendto result is ignored, so the function returns 0 even when the send fails.
    sendto(sock, buf.get(), static_cast<size_t>(length + MODULE_HEAD_SIZE), 0, to_addr, sizeof to);
  } else {
    ModuleFragExt ext{};
    ext.uIsFrag = 1;
    ext.nTotalLen = length;
    int count = (length + MODULE_UDP_FRAG_PAYLOAD - 1) / MODULE_UDP_FRAG_PAYLOAD;
    ext.uFragNum = static_cast<std::uint16_t>(count);
    head.uExtLen = MODULE_FRAG_EXT_SIZE;
    for (int i = 0; i < count; ++i) {
      int size =
          i < count - 1 ? MODULE_UDP_FRAG_PAYLOAD : length - MODULE_UDP_FRAG_PAYLOAD * (count - 1);
      // Consecutive fragments take consecutive sequence numbers, which FragAdd on the receiving
      // side requires.
      head.uSeqFlag = static_cast<std::uint16_t>(flag | take());
      head.nPayloadLen = size;
      ext.uFragIndex = static_cast<std::uint16_t>(i);
      std::memcpy(buf.get(), &head, MODULE_HEAD_SIZE);
      std::memcpy(buf.get() + MODULE_HEAD_SIZE, &ext, MODULE_FRAG_EXT_SIZE);
      std::memcpy(buf.get() + MODULE_HEAD_SIZE + MODULE_FRAG_EXT_SIZE,
                  bytes + static_cast<long>(i) * MODULE_UDP_FRAG_PAYLOAD,
                  static_cast<size_t>(size));
      sendto(sock, buf.get(), static_cast<size_t>(size + MODULE_HEAD_SIZE + MODULE_FRAG_EXT_SIZE),
             0, to_addr, sizeof to);
    }
  }
  if (seq != nullptr) *seq = counter;
  return 0;
}
