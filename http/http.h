// The HTTP message layer: reading HTTP/1.1 messages incrementally from a socket or
// from memory, mapping them to and from the message document (a JsonNode tree with
// the members Header and Data), writing them, and the values HTTP authentication is
// made of (Base64, Digest, nonce and opaque).
#pragma once

#include <atomic>
#include <cstdint>

struct JsonNode;

// Room of the read buffer: 1024 bytes, of which the last always holds a zero.
inline constexpr int HTTP_RECV_BUF_SIZE = 1024;
inline constexpr int HTTP_RECV_BUF_ROOM = HTTP_RECV_BUF_SIZE - 1;
// Header lines held per message; later ones are dropped (their Content-Length and
// Connection meaning is still taken by the reader).
inline constexpr int HTTP_MAX_HEADERS = 64;
// Largest body the reader accepts. Bodies here are JSON requests and answers of a
// few hundred bytes; the bound keeps one announced Content-Length from reserving
// most of the camera's memory (and keeps nContentLength + 1 inside an int).
inline constexpr int HTTP_MAX_BODY_LEN = 16 * 1024 * 1024;
// Room the writer gives the start line, the headers and the empty line before the
// body; a head that needs more gets a larger buffer (Common_Http_Http2String).
inline constexpr int HTTP_SEND_HEAD_ROOM = 1024;

// nState
enum HttpState : int {
  HTTP_STATE_START_LINE = 0,
  HTTP_STATE_HEADERS = 1,
  HTTP_STATE_BODY = 2,
  HTTP_STATE_COMPLETE = 3,
};

// nMethod
enum HttpMethod : int {
  HTTP_METHOD_GET = 0,
  HTTP_METHOD_PUT = 1,
  HTTP_METHOD_POST = 2,
  HTTP_METHOD_DELETE = 3,
};

// Header/Auth/Method
enum HttpAuthMethod : int {
  HTTP_AUTH_BASIC = 1,
  HTTP_AUTH_DIGEST = 2,
};

// One header line; both texts are owned, zero-terminated copies.
struct HttpHeader {
  char *szName;
  char *szValue;
};

// One HTTP/1.1 message being read (Common_Http_Recv / Common_Http_Parse) or written
// (Common_Http_Json2Http, Common_Http_Http2String, Common_Http_Send). Every text is a
// separate allocation owned by the record; Common_Http_Free releases them all.
struct HttpMessage {
  int nState;        // HttpState; on the sending side 3 = everything sent
  int nKeepAlive;    // 1: the peer (reader) or the document (writer) keeps the connection
  int nIsResponse;   // 1 for a status line
  int nMethod;       // HttpMethod (requests)
  char *szMethod;    // method word as written by the peer
  char *szUri;       // request target
  int nCode;         // status code of a response
  char *szCode;      // status code as written
  char *szDescribe;  // reason phrase
  char *szHttpVer;   // protocol version
  HttpHeader tHeaders[HTTP_MAX_HEADERS];
  int nHeaderNum;
  // The body read so far. An owned body (nBodyAlloc 1) is zero-terminated at
  // pBody[nBodyLen]; a body in pRecvBuf is not when a pipelined message follows it
  // there (pBody[nBodyLen] is then that message's first byte): use nBodyLen.
  char *pBody;
  int nBodyLen;
  char *pRecvBuf;    // HTTP_RECV_BUF_SIZE bytes, made on first use
  int nRecvBufSize;  // HTTP_RECV_BUF_ROOM
  int nRecvLen;
  int nParsePos;   // first unparsed byte of pRecvBuf
  int nBodyAlloc;  // 1: pBody is owned; 0: pBody points into pRecvBuf
  int nContentLength;
  char *pSendBuf;  // serialised message
  int nSendBufSize;
  int nSendLen;
  int nSentLen;
};

// ---- Record life ---------------------------------------------------------------
// Both ignore a null record and return 0.
int Common_Http_Init(HttpMessage *msg);
int Common_Http_Free(HttpMessage *msg);

// ---- Reader --------------------------------------------------------------------
// One non-blocking recv and as much parsing as the bytes allow. 0: no error, call
// again while nState is not 3 (when the socket is readable, or at once when
// nParsePos < nRecvLen after a completed message: the next one may already be
// buffered). -1: peer closed, socket error, malformed message, line too long, no
// memory; the record is then only fit for Common_Http_Free.
int Common_Http_Recv(int sock, HttpMessage *msg);
// The same reader fed from memory. Returns the count of bytes taken from data
// (the caller passes the rest later) or -1. Null data: 0 and nothing changes; a
// length of 0 takes nothing but still parses what is buffered (a pipelined message).
int Common_Http_Parse(const void *data, int length, HttpMessage *msg);
// Both with a smaller bound on the body: a server takes requests of the size it
// serves, and refuses (-1) a longer Content-Length before any of the body is read.
int Common_Http_RecvLimit(int sock, HttpMessage *msg, int maxBody);
int Common_Http_ParseLimit(const void *data, int length, HttpMessage *msg, int maxBody);

// ---- Message document ----------------------------------------------------------
// *tree must be null; on success it holds a new document the caller deletes.
int Common_Http_Http2Json(const HttpMessage *msg, JsonNode **tree);
// msg must be freshly initialised; on failure the caller still frees it.
int Common_Http_Json2Http(JsonNode *tree, HttpMessage *msg);

// ---- Status table --------------------------------------------------------------
struct HttpStatus {
  std::int32_t nCode;
  char szDescribe[40];
};
inline constexpr int HTTP_STATUS_COUNT = 73;
extern const HttpStatus g_tHttpStatus[HTTP_STATUS_COUNT];
// Phrase of the first entry with that code, or "Unassigned".
const char *Common_Http_StatusDescribe(int code);

// ---- Writer --------------------------------------------------------------------
// Serialises msg into pSendBuf (owned by msg) and returns it, its length in *length
// when given; null for a null msg or no memory.
char *Common_Http_Http2String(HttpMessage *msg, int *length);
// Serialises on the first call, then one send(MSG_NOSIGNAL) of what is still unsent;
// nState becomes 3 when all has gone. -1: null msg, no memory, send failed (also
// when it would block).
int Common_Http_Send(int sock, HttpMessage *msg);

// ---- Base64 (RFC 4648 alphabet, "=" pad) ---------------------------------------
// New zero-terminated text (release with Common_Free); *length, when given, gets its
// character count. Null data encodes as the empty text. Null only without memory.
char *Common_Base64_Encode(const void *data, int length, int *outLength);
// New buffer of the decoded bytes, zero-terminated after them; *outLength gets the
// count (0 without memory, then null is returned). Non-alphabet characters are
// skipped.
char *Common_Base64_Decode(const char *text, int length, int *outLength);
// 1 when every character is a letter, digit, "+", "/" or "="; null gives 0.
int Common_Base64_Check(const char *text, int length);

// ---- Digest (RFC 2617) ---------------------------------------------------------
inline constexpr int HTTP_DIGEST_HEX_SIZE = 33;  // 32 hex digits and a zero
inline constexpr int HTTP_NONCE_LEN = 20;
inline constexpr int HTTP_OPAQUE_LEN = 8;

// Absent texts count as empty. Both return 0.
int Common_Http_DigestHA1(const char *algorithm, const char *userName, const char *realm,
                          const char *password, const char *nonce, const char *cnonce,
                          char out[HTTP_DIGEST_HEX_SIZE]);
int Common_Http_DigestResponse(const char *ha1, const char *nonce, const char *nc,
                               const char *cnonce, const char *qop, const char *method,
                               const char *digestUri, const char *entityDigest,
                               char out[HTTP_DIGEST_HEX_SIZE]);

// Nonces carry this counter in their middle four digits; the first is 51795 (0xca53).
// Connection threads make nonces concurrently, so the counter is atomic; it wraps
// from 65535 to 0.
extern std::atomic<std::uint16_t> g_nNonceCount;
// out: at least 21 / 9 bytes; return the characters written (20 / 8).
int Common_Http_MakeNonce(char *out);
int Common_Http_MakeOpaque(char *out);
