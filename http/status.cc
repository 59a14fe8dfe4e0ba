// Status codes and reason phrases (HTTP, and the RTSP codes 250, 451 to 462 and 551
// that other modules of the camera answer with), and the mapping of the message
// document's result codes to statuses.
#include <cstring>

#include "http/internal.h"

// Lookups scan this array from the front and stop at the first match, so each code should appear
// once; the test checks 73 distinct codes, all from 100 to 599. 425 carries the phrase
// "Unassigned", which StatusOfResultCode cannot tell apart from an unknown code.
const HttpStatus g_tHttpStatus[HTTP_STATUS_COUNT] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {250, "Low on Storage Space"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Unassigned"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Parameter Not Understood"},
    {452, "Conference Not Found"},
    {453, "Not Enough Bandwidth"},
    {454, "Session Not Found"},
    {455, "Method Not Valid in This State"},
    {456, "Header Field Not Valid for Resource"},
    {457, "Invalid Range"},
    {458, "Parameter Is Read-Only"},
    {459, "Aggregate operation not allowed"},
    {460, "Only aggregate operation allowed"},
    {461, "Unsupported transport"},
    {462, "Destination unreachable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "Version not supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {551, "Option not supported"},
};

namespace {
// Returned for every code the table does not hold. StatusOfResultCode compares phrases against
// this text with strcmp, not by pointer.
constexpr const char *kUnassigned = "Unassigned";
}

// Linear search over the whole table. No code below 100 is listed, so result codes such as 0 or -1
// always get kUnassigned.
const char *Common_Http_StatusDescribe(int code) {
  for (const HttpStatus &status : g_tHttpStatus) {
    if (status.nCode == code) return status.szDescribe;
  }
  return kUnassigned;
}

namespace http_detail {

// Maps a handler result to a status. Zero and the listed negative codes have fixed statuses, and
// -8 and -9 both give 404. Any other value is kept only if the table gives it a phrase other than
// "Unassigned".
int StatusOfResultCode(int code) {
  switch (code) {
    case 0:
      return 200;
    case -1:
      return 400;
    case -2:
      return 500;
    case -3:
      return 408;
    case -4:
      return 102;
    case -5:
      return 503;
    case -6:
      return 400;
    case -7:
      return 403;
    case -8:
    case -9:
      return 404;
    case -17:
      return 206;
    default:
      break;
  }
  // A handler may answer with an HTTP status of its own; anything the table does not
  // name is a plain failure.
  const char *phrase = Common_Http_StatusDescribe(code);
  // For example, 503 stays 503, while 418 and -10 become 400, and so does 425 because its listed
  // phrase equals kUnassigned.
  return std::strcmp(phrase, kUnassigned) == 0 ? 400 : code;
}

}  // namespace http_detail
