// Umbrella header: every family of nvrkit.
#ifndef NVRKIT_NVRKIT_H
#define NVRKIT_NVRKIT_H

// Core objects and process utilities
#include "nvrkit/object.h"
#include "nvrkit/process.h"
#include "nvrkit/reason.h"
#include "nvrkit/result_name.h"
#include "nvrkit/settings.h"
#include "nvrkit/version.h"
// Network sessions
#include "nvrkit/address.h"
#include "nvrkit/http_auth.h"
#include "nvrkit/http_exchange.h"
#include "nvrkit/http_session.h"
#include "nvrkit/resolve.h"
#include "nvrkit/rest.h"
#include "nvrkit/session_list.h"
#include "nvrkit/tcp_session.h"
#include "nvrkit/tls.h"
#include "nvrkit/udp_session.h"
#include "nvrkit/wait_set.h"
// Encoding, digest and data tokens
#include "nvrkit/base64.h"
#include "nvrkit/md5.h"
#include "nvrkit/token.h"
// Windows compatibility layer
#include "nvrkit/event.h"
#include "nvrkit/msg_queue.h"
#include "nvrkit/thread.h"
// Strings, collections and text parsing
#include "nvrkit/arrays.h"
#include "nvrkit/cstring.h"
#include "nvrkit/location_info.h"
#include "nvrkit/text_parse.h"
// Inter-process communication
#include "nvrkit/global_lock.h"
#include "nvrkit/pipe.h"
#include "nvrkit/shared_memory.h"
// Network diagnostics and discovery
#include "nvrkit/async_socket.h"
#include "nvrkit/discovery.h"
#include "nvrkit/mac_lookup.h"
#include "nvrkit/nic_info.h"
#include "nvrkit/ping.h"
// Camera device and video helpers
#include "nvrkit/device_info.h"
#include "nvrkit/video.h"

#endif
