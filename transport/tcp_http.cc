// One HTTP step of a connection: read what has arrived, and for every complete
// request call the handler and write its answer as an HTTP response.
#include <sys/socket.h>

#include "common/base.h"
#include "transport/internal.h"

namespace transport_detail {
namespace {

// Releases an HttpMessage on every path out.
struct HttpOwner {
  HttpMessage msg;
  HttpOwner() { Common_Http_Init(&msg); }
  ~HttpOwner() { Common_Http_Free(&msg); }
  HttpOwner(const HttpOwner &) = delete;
  HttpOwner &operator=(const HttpOwner &) = delete;
};

// Answers the complete request in tHttpReq. False when the connection is to end.
bool ServeRequest(ModuleClient *c) {
  JsonNode *tree = nullptr;
  if (Common_Http_Http2Json(&c->tHttpReq, &tree) != 0) return false;
  JsonPtr request(tree);
  ModuleServer *server = c->pServer;
  JsonNode *slot = nullptr;
  int rc = (server != nullptr && server->pfnHandler != nullptr)
               ? server->pfnHandler(c, request.get(), &slot, server->pUserData)
               : -1;
  JsonPtr reply(slot);
  if (rc != 0) {
    reply.reset(MakeCodeReply(-6));
  } else if (reply == nullptr) {
    reply.reset(MakeCodeReply(400));
  }
  bool keep = true;
  if (reply == nullptr) {
    keep = false;  // no memory for even the failure answer
  } else {
    HttpOwner response;
    if (Common_Http_Json2Http(reply.get(), &response.msg) != 0 ||
        Common_Http_Http2String(&response.msg, nullptr) == nullptr) {
      keep = false;
    } else {
      // Common_Http_Send gives up when the socket is full; a large answer to a
      // slow reader must still arrive whole, so the rest waits for room.
      int sent = 0;
      if (SendAll(c->nSock, response.msg.pSendBuf, response.msg.nSendLen, &sent, server) != 0) {
        keep = false;
      }
      response.msg.nSentLen = sent;
      if (keep) response.msg.nState = HTTP_STATE_COMPLETE;
      if (response.msg.nKeepAlive == 0) keep = false;
    }
  }
  if (c->tHttpReq.nKeepAlive == 0) keep = false;
  return keep;
}

}  // namespace

void HttpStep(ModuleClient *c) {
  if (Common_Http_RecvLimit(c->nSock, &c->tHttpReq, MODULE_MAX_REQUEST) != 0) {
    CloseClient(c);
    return;
  }
  while (c->tHttpReq.nState == HTTP_STATE_COMPLETE) {
    if (!ServeRequest(c)) {
      CloseClient(c);
      return;
    }
    // A pipelined request may already sit in the read buffer; the socket will not
    // turn readable for it again, so it is parsed now.
    if (c->tHttpReq.nParsePos >= c->tHttpReq.nRecvLen) break;
    static const char kNothing = 0;
    if (Common_Http_ParseLimit(&kNothing, 0, &c->tHttpReq, MODULE_MAX_REQUEST) < 0) {
      CloseClient(c);
      return;
    }
  }
}

}  // namespace transport_detail
