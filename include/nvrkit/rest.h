// REST requests to the recorder's services: one HTTP/1.1 exchange per call,
// JSON replies carrying "err_no" and "err_str".
#ifndef NVRKIT_REST_H
#define NVRKIT_REST_H

#include <string>

#include "nvrkit/export.h"

// json-c's document type; include <json-c/json.h> to use it.
typedef struct json_object json_object;

/// Results of generic_send_RESTful_req and generic_parse_json_result.
enum TRestResult {
  kRestOk = 0,
  kRestConnectFailed = -102,  ///< no connection (unresolved, unreachable, time-out)
  kRestSendFailed = -103,     ///< sending the request head failed (also a refused connection)
  kRestNoStatus = -104,       ///< no status line could be read
  kRestBadStatus = -105,      ///< status other than 200
  kRestBodyFailed = -106,     ///< the body did not arrive whole: error, time-out or peer closed early
  kRestHeadTooLong = -107,    ///< the request head block would not fit its 1,024-byte area; nothing sent
  kRestNotJson = -201,        ///< the reply text is not JSON
  kRestNoErrNo = -202,        ///< stored in *err_no when the JSON has no "err_no" member
};

/// Sends `method_and_target` (e.g. "GET /path") as an HTTP/1.1 request with
/// Host, User-Agent, Accept and, for a non-empty `body`, Content-Length
/// headers, to `host` (null: "127.0.0.1") on `port`, over a connection of its
/// own. Waits up to `timeout` seconds (0: 5) for the connection and for each
/// piece of the reply. Accepts only status 200 and then replaces `reply` with
/// the body read by Content-Length (a chunk is cut at its first NUL byte).
/// On -106 `reply` holds what arrived before the failure; on -102..-105 and
/// -107 it is untouched. With a non-null `host`, a non-null `local_ip` (at
/// least 16 bytes) receives the local dotted address on success ("N/A" when
/// unknown). Returns TRestResult; failures are written to the debug log.
NVRKIT_API int generic_send_RESTful_req(char* method_and_target, std::string& body, std::string& reply,
                                        int port, int timeout, char* host, char* local_ip);

/// Parses `reply` with json-c. On success stores the document in *root (the
/// caller owns it and releases it with json_object_put), sets *err_no to the
/// "err_no" member read as a decimal number (-202 when absent), replaces
/// `err_str` with the "err_str" member's text when present, and returns 0.
/// Returns -201 with *root null (err_no, err_str untouched) when the text is
/// not JSON.
NVRKIT_API int generic_parse_json_result(std::string& reply, json_object** root, int* err_no,
                                         std::string& err_str);

#endif
