// The multiplexed wait over SessionList and the session address getters.
#include "nvrkit/session_list.h"

#include <cstring>

#include "core/host.h"
#include "net/fd_wait.h"
#include "net/stream.h"

// The entry is stored as an untyped pointer that Select casts straight back to TTCPSession, so
// nothing else may go in. The session destructor does not take itself off the list; call
// DeleteSelectList before deleting a session.
int TTCPSession::InsertSelectList(TTCPSession* s) {
  SessionList.insert(static_cast<void*>(s));
  return 0;
}

int TTCPSession::DeleteSelectList(TTCPSession* s) {
  SessionList.del(static_cast<void*>(s));
  return 0;
}

TTCPSession* TTCPSession::Select(int& which) {
  which = kSelectNothing;
  // The thread's own sets (about 48 KB each), shared with the single
  // descriptor waits: nothing below waits on a session in between.
  nvrkit::net::ThreadSets* sets = nvrkit::net::thread_sets();
  if (sets == nullptr) return nullptr;  // no memory: a failed wait
  fdwatch_set& read_set = sets->first;
  fdwatch_set& except_set = sets->second;
  FDWATCH_ZERO(&read_set);
  FDWATCH_ZERO(&except_set);
  struct timeval limit = {kSelectWaitSeconds, 0};

  int largest = -1;
  for (SessionList.cursor = SessionList.head; SessionList.cursor != nullptr;
       SessionList.cursor = SessionList.cursor->next) {
    auto* s = static_cast<TTCPSession*>(SessionList.cursor->data);
    if (s == nullptr) break;
    // Decrypted bytes already held show nothing on the descriptor.
    if (nvrkit::net::Stream::make(&s->sock).pending()) {
      SessionList.cursor = nullptr;
      which = kSelectReadable;
      return s;
    }
    FDWATCH_SET_R(s->sock, &read_set);
    FDWATCH_SET_E(s->sock, &except_set);
    if (s->sock > largest) largest = s->sock;
  }
  SessionList.cursor = nullptr;

  if (fdwatch_select(largest + 1, &read_set, nullptr, &except_set, &limit) <= 0) return nullptr;

  for (SessionList.cursor = SessionList.head; SessionList.cursor != nullptr;
       SessionList.cursor = SessionList.cursor->next) {
    auto* s = static_cast<TTCPSession*>(SessionList.cursor->data);
    if (s == nullptr) break;
    if (FDWATCH_ISSET(s->sock, &except_set)) {
      SessionList.cursor = nullptr;
      which = kSelectException;
      return s;
    }
    if (FDWATCH_ISSET(s->sock, &read_set)) {
      SessionList.cursor = nullptr;
      which = kSelectReadable;
      return s;
    }
  }
  SessionList.cursor = nullptr;
  return nullptr;
}

unsigned int TTCPSession::get_ip_address() { return remote_addr.sin_addr.s_addr; }

bool TTCPSession::get_ip_address_string(char* out, int size) {
  if (out == nullptr || size <= 0) return false;
  memset(out, 0, static_cast<size_t>(size));
  size_t n = strnlen(ip_text, sizeof(ip_text));
  if (n == 0 || n >= static_cast<size_t>(size)) return false;
  memcpy(out, ip_text, n + 1);
  return true;
}
