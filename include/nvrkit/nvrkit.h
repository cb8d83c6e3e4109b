// Umbrella header: every family of nvrkit.
#ifndef NVRKIT_NVRKIT_H
#define NVRKIT_NVRKIT_H

// Core objects and process utilities
#include "nvrkit/object.h"
#include "nvrkit/process.h"
#include "nvrkit/reason.h"
#include "nvrkit/result_name.h"
#include "nvrkit/settings.h"
// Network sessions
#include "nvrkit/resolve.h"
#include "nvrkit/tcp_session.h"
#include "nvrkit/session_list.h"
#include "nvrkit/udp_session.h"
#include "nvrkit/http_session.h"
#include "nvrkit/rest.h"
// Encoding, digest and data tokens
#include "nvrkit/base64.h"
#include "nvrkit/md5.h"
#include "nvrkit/token.h"
// Windows compatibility layer
#include "nvrkit/event.h"
#include "nvrkit/thread.h"
#include "nvrkit/msg_queue.h"
// Strings, collections and text parsing
#include "nvrkit/cstring.h"
#include "nvrkit/arrays.h"
#include "nvrkit/location_info.h"
#include "nvrkit/text_parse.h"
// Inter-process communication
#include "nvrkit/pipe.h"
#include "nvrkit/shared_memory.h"
#include "nvrkit/global_lock.h"
// Network diagnostics and discovery
#include "nvrkit/nic_info.h"
#include "nvrkit/ping.h"
#include "nvrkit/mac_lookup.h"
#include "nvrkit/async_socket.h"
#include "nvrkit/discovery.h"
// Camera device and video helpers
#include "nvrkit/device_info.h"
#include "nvrkit/video.h"

#endif
