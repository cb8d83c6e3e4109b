// The multiplexed wait over the process-wide SessionList, and the session
// address getters. The operations are members of TTCPSession
// (InsertSelectList, DeleteSelectList, Select, get_ip_address,
// get_ip_address_string); SessionList itself is declared in nvrkit/object.h.
//
// Usage: a server keeps its listening and accepted sessions on SessionList
// and loops on TTCPSession::Select(which) on one thread; every session must
// hold a descriptor while listed and leave the list (DeleteSelectList)
// before it is destroyed.
#ifndef NVRKIT_SESSION_LIST_H
#define NVRKIT_SESSION_LIST_H

#include "nvrkit/export.h"
#include "nvrkit/object.h"
#include "nvrkit/tcp_session.h"

/// Seconds Select waits for a listed session.
enum : int { kSelectWaitSeconds = 60 };

#endif
