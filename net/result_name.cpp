// One table per result family: the constant's name and a short description.
#include "nvrkit/result_name.h"

#include <cstddef>

#include "nvrkit/http_session.h"
#include "nvrkit/rest.h"
#include "nvrkit/tcp_session.h"

namespace {

struct Entry {
  int code;
  const char* name;
  const char* text;
};

#define NVRKIT_ENTRY(constant, text) \
  { constant, #constant, text }

const Entry kRest[] = {
    NVRKIT_ENTRY(kRestOk, "ok"),
    NVRKIT_ENTRY(kRestConnectFailed, "no connection"),
    NVRKIT_ENTRY(kRestSendFailed, "the request could not be sent"),
    NVRKIT_ENTRY(kRestNoStatus, "no status line in the reply"),
    NVRKIT_ENTRY(kRestBadStatus, "a status other than 200"),
    NVRKIT_ENTRY(kRestBodyFailed, "the body did not arrive whole"),
    NVRKIT_ENTRY(kRestHeadTooLong, "the request head is longer than 1,024 bytes"),
    NVRKIT_ENTRY(kRestReplyTooLarge, "the reply passes the reply cap or a head limit"),
    NVRKIT_ENTRY(kRestTlsFailed, "TLS unavailable or its handshake failed"),
    NVRKIT_ENTRY(kRestNotJson, "the reply is not JSON"),
    NVRKIT_ENTRY(kRestNoErrNo, "the JSON reply has no err_no"),
};

const Entry kHttpStates[] = {
    NVRKIT_ENTRY(kHttpIdle, "no connection"),
    NVRKIT_ENTRY(kHttpRequestBuilt, "request not sent"),
    NVRKIT_ENTRY(kHttpWaitingReply, "waiting for the reply"),
    NVRKIT_ENTRY(kHttpOk, "ok"),
    NVRKIT_ENTRY(kHttpNoContent, "no content (204)"),
    NVRKIT_ENTRY(kHttpUnauthorized, "credentials refused (401)"),
    NVRKIT_ENTRY(kHttpBadReply, "no reply or an unrecognised reply"),
    NVRKIT_ENTRY(kHttpGotText, "reply read"),
    NVRKIT_ENTRY(kHttpGotNothing, "empty reply"),
    NVRKIT_ENTRY(kHttpNotFound, "not found (404)"),
};

const Entry kHttpSend[] = {
    NVRKIT_ENTRY(kHttpSent, "sent"),
    NVRKIT_ENTRY(kHttpNoMemory, "the request text could not be allocated"),
    NVRKIT_ENTRY(kHttpSendFailed, "sending failed; the socket is closed"),
    NVRKIT_ENTRY(kHttpCredentialTooLong, "the credential is too long; nothing was sent"),
};

const Entry kReadLine[] = {
    NVRKIT_ENTRY(kReadLineNoLine, "no whole line yet"),
    NVRKIT_ENTRY(kReadLineError, "bad arguments, no socket or the line does not fit"),
    NVRKIT_ENTRY(kReadLineInterrupted, "interrupted waits in a row"),
    NVRKIT_ENTRY(kReadLineTimedOut, "the wait timed out or failed"),
    NVRKIT_ENTRY(kReadLineReadFailed, "read failure; the socket is closed"),
    NVRKIT_ENTRY(kReadLinePollReadFailed, "read failure on a polling session; the socket is closed"),
};

#undef NVRKIT_ENTRY

template <std::size_t N>
const Entry* find(const Entry (&table)[N], int code) {
  for (const Entry& e : table)
    if (e.code == code) return &e;
  return nullptr;
}

const Entry* lookup(NvrResultFamily family, int code) {
  switch (family) {
    case NvrResultFamily::kRest:
      return find(kRest, code);
    case NvrResultFamily::kHttpState:
      return find(kHttpStates, code);
    case NvrResultFamily::kHttpSend:
      return find(kHttpSend, code);
    case NvrResultFamily::kReadLine:
      return find(kReadLine, code);
  }
  return nullptr;
}

}  // namespace

const char* nvrkit_result_name(NvrResultFamily family, int code) {
  const Entry* e = lookup(family, code);
  return e ? e->name : "unknown";
}

const char* nvrkit_strerror(NvrResultFamily family, int code) {
  const Entry* e = lookup(family, code);
  return e ? e->text : "unknown result";
}
