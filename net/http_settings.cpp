// The HTTP and REST settings of nvrkit/settings.h: plain atomics, read at
// the start of each call.
#include <atomic>

#include "nvrkit/settings.h"

namespace {
std::atomic<std::size_t> g_reply_cap{kNvrDefaultReplyCap};
std::atomic<bool> g_legacy_auth{false};
std::atomic<bool> g_basic_unasked{true};
std::atomic<bool> g_rest_pool{true};
std::atomic<bool> g_allow_downgrade{false};
std::atomic<bool> g_unframed_to_close{false};
}  // namespace

void nvrkit_set_reply_cap(std::size_t bytes) { g_reply_cap.store(bytes == 0 ? kNvrDefaultReplyCap : bytes); }
std::size_t nvrkit_reply_cap() { return g_reply_cap.load(); }
void nvrkit_set_http_legacy_auth(bool on) { g_legacy_auth.store(on); }
bool nvrkit_http_legacy_auth() { return g_legacy_auth.load(); }
void nvrkit_set_http_basic_unasked(bool on) { g_basic_unasked.store(on); }
bool nvrkit_http_basic_unasked() { return g_basic_unasked.load(); }
void nvrkit_set_rest_pool(bool on) { g_rest_pool.store(on); }
bool nvrkit_rest_pool() { return g_rest_pool.load(); }
void nvrkit_set_http_allow_downgrade(bool on) { g_allow_downgrade.store(on); }
bool nvrkit_http_allow_downgrade() { return g_allow_downgrade.load(); }
void nvrkit_set_http_unframed_body_to_close(bool on) { g_unframed_to_close.store(on); }
bool nvrkit_http_unframed_body_to_close() { return g_unframed_to_close.load(); }
