// generic_send_RESTful_req against scripted loopback peers, and
// generic_parse_json_result on JSON texts.
#include "nvrkit/rest.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>

#include "nvrkit/settings.h"
#include "support/http_test_util.h"
#include "support/log_capture.h"
#include "support/script_server.h"
#include "support/timing.h"

using nvrtest::ScriptServer;
using nvrtest::W;

namespace {

// These cases each look at one exchange on a connection of its own; the
// connection pool has tests of its own.
class PoolOff : public ::testing::Environment {
 public:
  void SetUp() override { nvrkit_set_rest_pool(false); }
};
const auto* const kPoolOff = ::testing::AddGlobalTestEnvironment(new PoolOff);

// A reply line as the log shows it: line ends escaped.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r')
      out += "\\x0D";
    else if (c == '\n')
      out += "\\x0A";
    else
      out += c;
  }
  return out;
}

ScriptServer::Script replies(const std::string& reply) {
  return [reply](int fd, const std::string&) {
    ScriptServer::send_all(fd, reply);
    ScriptServer::wait_peer_close(fd, 3000);
  };
}

std::string head_for(const std::string& target, const std::string& host, int port) {
  return target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
         "\r\nUser-Agent: NVR\r\nAccept: */*\r\n";
}

TEST(RestRequest, RequestTextAndLocalAddress) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  struct Case {
    const char* name;
    const char* host;
    std::string body;
    bool local_ip_reported;
  } cases[] = {
      {"default host, no body", nullptr, "", false},
      {"given host, no body", "127.0.0.1", "", true},
      {"given host with a body", "127.0.0.1", "{\"channel\":3}", true},
      {"host name", "localhost", "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(replies(ok));
    std::string body = c.body;
    std::string reply = "old";
    char local_ip[32] = "untouched";
    int rc =
        generic_send_RESTful_req(W("POST /api/v1/cmd"), body, reply, server.port(), 2, W(c.host), local_ip);
    ASSERT_EQ(rc, kRestOk);
    EXPECT_EQ(reply, "{}");
    EXPECT_EQ(body, c.body);
    EXPECT_STREQ(local_ip, c.local_ip_reported ? "127.0.0.1" : "untouched");
    ASSERT_TRUE(server.wait_handled(1, 3000));
    std::string expected = head_for("POST /api/v1/cmd", c.host ? c.host : "127.0.0.1", server.port());
    if (!c.body.empty()) expected += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    expected += "\r\n" + c.body;
    EXPECT_EQ(server.requests()[0], expected);
  }
}

// An IPv6 host goes into the Host field in brackets and without its zone
// (the zone names a link of this host only); the 16-byte local_ip stays
// empty for an IPv6 connection, and rest_request_local gives the address
// whole. IPv4 keeps its text as given.
TEST(RestRequest, Ipv6HostFieldAndLocalAddress) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  struct Case {
    const char* host;
    bool ipv6;  // the peer listens on ::1, else on 127.0.0.1
    const char* host_field;
    const char* local_ip;
    const char* local_address;
  } cases[] = {
      {"::1", true, "[::1]", "", "::1"},
      {"[::1]", true, "[::1]", "", "::1"},
      {"::1%lo", true, "[::1]", "", "::1"},
      {"[0:0::1]", true, "[0:0::1]", "", "::1"},
      {"127.0.0.1", false, "127.0.0.1", "127.0.0.1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ScriptServer server(replies(ok), 0, true, c.ipv6);
    ASSERT_TRUE(server.listening());
    std::string reply;
    char local_ip[16] = "untouched";
    RestRequestOptions o;
    o.host = c.host;
    o.local_ip = local_ip;
    RestRequestLocalResult r = rest_request_local("GET /api/v1/ping", "", reply, server.port(), o);
    ASSERT_EQ(r.request.result, kRestOk) << nvrkit_reason_name(r.request.reason);
    EXPECT_EQ(reply, "{}");
    EXPECT_STREQ(local_ip, c.local_ip);
    EXPECT_STREQ(r.local_address, c.local_address);
    EXPECT_GT(r.local_port, 0);
    ASSERT_TRUE(server.wait_handled(1, 3000));
    EXPECT_EQ(server.requests()[0], head_for("GET /api/v1/ping", c.host_field, server.port()) + "\r\n");
  }
  // A failed call gives no local address.
  std::string reply;
  RestRequestOptions o;
  o.host = "::1";
  o.timeout = 2;
  RestRequestLocalResult refused = rest_request_local("GET /x", "", reply, nvrtest::unused_port(), o);
  EXPECT_EQ(refused.request.result, kRestConnectFailed);
  EXPECT_STREQ(refused.local_address, "");
  EXPECT_EQ(refused.local_port, 0);
}

TEST(RestRequest, StatusLine) {
  struct Case {
    const char* status;
    int result;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", kRestOk},
      {"HTTP/1.0 200 Fine\r\n", kRestOk},
      {"XXXX/9.9 200\n", kRestOk},
      {"HTTP/1.1 201 Created\r\n", kRestBadStatus},
      {"HTTP/1.1 204 No Content\r\n", kRestBadStatus},
      {"HTTP/1.1 404 Not Found\r\n", kRestBadStatus},
      {"HTTP/1.1 20\r\n", kRestBadStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptServer server(replies(std::string(c.status) + "Content-Length: 4\r\n\r\nbody"));
    nvrtest::LogCapture log;
    std::string body, reply = "keep";
    EXPECT_EQ(generic_send_RESTful_req(W("GET /s"), body, reply, server.port(), 2, nullptr, nullptr),
              c.result);
    if (c.result == kRestOk) {
      EXPECT_EQ(reply, "body");
    } else {
      EXPECT_EQ(reply, "keep");
      EXPECT_TRUE(log.contains(std::string("generic_send_RESTful_req(81) reply=[") + escaped(c.status) + "]"))
          << log.dump();
    }
  }
}

// A status code is exactly three digits, then a blank or the line's end;
// curl ("Unsupported response code") and http.client (BadStatusLine) refuse
// the longer ones too.
TEST(RestRequest, StatusCodeIsExactlyThreeDigits) {
  struct Case {
    const char* status;
    int result;
    int http_status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", kRestOk, 200},       {"HTTP/1.1 200\r\n", kRestOk, 200},
      {"HTTP/1.1 404\r\n", kRestBadStatus, 404},   {"HTTP/1.1 2001 OK\r\n", kRestBadStatus, 0},
      {"HTTP/1.1 1000 OK\r\n", kRestBadStatus, 0}, {"HTTP/1.1 200x OK\r\n", kRestBadStatus, 0},
      {"XXXX/9.9 2000\n", kRestBadStatus, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptServer server(replies(std::string(c.status) + "Content-Length: 2\r\n\r\n{}"));
    std::string reply = "keep";
    RestRequestOptions o;
    o.timeout = 2;
    RestRequestResult r = rest_request("GET /s", "", reply, server.port(), o);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.http_status, c.http_status);
    EXPECT_EQ(reply, c.result == kRestOk ? "{}" : "keep");
  }
}

// "100 Continue" before the final reply: read past, as curl and http.client
// do, so the final reply's status and body count.
TEST(RestRequest, InterimReplyBeforeTheFinalOne) {
  ScriptServer server(replies("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
  std::string reply;
  RestRequestOptions o;
  o.timeout = 2;
  RestRequestResult r = rest_request("POST /s", "{\"a\":1}", reply, server.port(), o);
  EXPECT_EQ(r.result, kRestOk);
  EXPECT_EQ(r.http_status, 200);
  EXPECT_EQ(reply, "{}");
}

// An HTTP/1.1 reply without a length, chunks or "Connection: close": the
// written rule reads no body but says so; with the setting the body runs to
// the close, as in curl and http.client, within the call's deadline.
TEST(RestRequest, UnframedBody) {
  const std::string reply_bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello world";
  struct Case {
    const char* name;
    bool to_close;
    bool peer_closes;
    int result;
    const char* reply;
    NvrReason reason;
  } cases[] = {
      {"no length, no body", false, true, kRestOk, "", NvrReason::kBodyNotFramed},
      {"to the close", true, true, kRestOk, "hello world", NvrReason::kNone},
      {"to a close that never comes", true, false, kRestBodyFailed, "hello world",
       NvrReason::kDeadlinePassed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvrkit_set_http_unframed_body_to_close(c.to_close);
    ScriptServer server([&](int fd, const std::string&) {
      ScriptServer::send_all(fd, reply_bytes);
      if (c.peer_closes) shutdown(fd, SHUT_WR);
      ScriptServer::wait_peer_close(fd, 3000);
    });
    nvrtest::LogCapture log;
    std::string reply = "old";
    RestRequestOptions o;
    o.timeout = 1;
    RestRequestResult r = rest_request("GET /t", "", reply, server.port(), o);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(nvrkit_last_reason(), c.reason);
    EXPECT_EQ(log.contains("frames no body"), c.reason == NvrReason::kBodyNotFramed) << log.dump();
  }
  nvrkit_set_http_unframed_body_to_close(false);
}

TEST(RestRequest, BodyByContentLength) {
  const std::string big(5000, 'j');
  std::string many;
  for (int i = 0; i < 99; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  std::string huge(200000, 'h');
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "X-Wide: " + std::string(200, 'w') + "\r\n";
  std::string chunked_big;
  for (int i = 0; i < 5; ++i)
    chunked_big += "3e8\r\n" + std::string(1000, static_cast<char>('a' + i)) + "\r\n";
  std::string chunked_big_body;
  for (int i = 0; i < 5; ++i) chunked_big_body += std::string(1000, static_cast<char>('a' + i));
  struct Case {
    const char* name;
    std::string head_and_body;
    std::string reply;
    int result;
    NvrReason reason;
  } cases[] = {
      {"lower-case header name", "content-length: 5\r\n\r\nhello", "hello", kRestOk, NvrReason::kNone},
      {"blanks before the number", "CONTENT-LENGTH:    3\r\n\r\nabcdef", "abc", kRestOk, NvrReason::kNone},
      {"no blank after the colon", "Content-Length:27\r\n\r\n{\"err_no\":0,\"err_str\":\"ok\"}",
       "{\"err_no\":0,\"err_str\":\"ok\"}", kRestOk, NvrReason::kNone},
      {"duplicate lengths that agree", "Content-Length: 2\r\nContent-Length: 2\r\n\r\nokay", "ok", kRestOk,
       NvrReason::kNone},
      // Lengths that are not plain digits, or that disagree, leave the
      // framing unknown: refused rather than guessed.
      {"lengths that disagree", "Content-Length: 9\r\nContent-Length: 2\r\n\r\nokay", "", kRestBodyFailed,
       NvrReason::kReplyMalformed},
      {"negative Content-Length", "Content-Length: -5\r\n\r\nignored", "", kRestBodyFailed,
       NvrReason::kReplyMalformed},
      {"signed Content-Length", "Content-Length: +5\r\n\r\nhello", "", kRestBodyFailed,
       NvrReason::kReplyMalformed},
      {"junk after the digits", "Content-Length: 5x\r\n\r\nhello", "", kRestBodyFailed,
       NvrReason::kReplyMalformed},
      {"overflowing Content-Length", "Content-Length: 99999999999999999999\r\n\r\nhello", "", kRestBodyFailed,
       NvrReason::kReplyMalformed},
      {"no Content-Length", "X-A: 1\r\n\r\nignored", "", kRestOk, NvrReason::kBodyNotFramed},
      {"Content-Length 0", "Content-Length: 0\r\n\r\nignored", "", kRestOk, NvrReason::kNone},
      {"longer than one chunk", "Content-Length: 5000\r\n\r\n" + big, big, kRestOk, NvrReason::kNone},
      {"NUL cuts its chunk", std::string("Content-Length: 5\r\n\r\nab\0cd", 26), "ab", kRestOk,
       NvrReason::kNone},
      {"99 fields and a length", many + "Content-Length: 6\r\n\r\nbody!!", "body!!", kRestOk,
       NvrReason::kNone},
      {"bare line feeds", "Content-Length: 2\n\nhi", "hi", kRestOk, NvrReason::kNone},
      {"NUL cuts only its own chunk",
       "Content-Length: 1027\r\n\r\n" + std::string(1023, 'a') + std::string("b\0cd", 4),
       std::string(1023, 'a') + "b", kRestOk, NvrReason::kNone},
      {"body larger than what has arrived at once", "Content-Length: 200000\r\n\r\n" + huge, huge, kRestOk,
       NvrReason::kNone},
      {"head larger than what has arrived at once", wide + "Content-Length: 4\r\n\r\nwide", "wide", kRestOk,
       NvrReason::kNone},
      {"header line longer than 1,023 bytes",
       "Content-Length: 5\r\nX-Long: " + std::string(1500, 'L') + "\r\n\r\nhello", "hello", kRestOk,
       NvrReason::kNone},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n",
       "hello world", kRestOk, NvrReason::kNone},
      {"chunked overrides Content-Length",
       "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\nhi\n0\nX-Trailer: 1\n\n", "hi", kRestOk,
       NvrReason::kNone},
      {"chunked and empty", "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "", kRestOk, NvrReason::kNone},
      {"chunked across many reads", "Transfer-Encoding: CHUNKED\r\n\r\n" + chunked_big + "0\r\n\r\n",
       chunked_big_body, kRestOk, NvrReason::kNone},
      {"chunk size not hexadecimal", "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "",
       kRestBodyFailed, NvrReason::kReplyMalformed},
      {"ended by the close with Connection: close", "Connection: close\r\n\r\nuntil the close",
       "until the close", kRestOk, NvrReason::kNone},
      {"head cut by the close", "Content-Length: 5\r\nX-Cut: ", "", kRestBodyFailed, NvrReason::kPeerClosed},
  };
  // Each reply once whole, and once with a pause after the status line, so
  // that the head is read both from what has already arrived and line by
  // line as it comes.
  for (bool pause_after_status : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pause_after_status ? ", paused" : ", whole"));
      const std::string status = "HTTP/1.1 200 OK\r\n";
      ScriptServer server([&](int fd, const std::string&) {
        if (pause_after_status)
          ScriptServer::send_split(fd, status + c.head_and_body, status.size());
        else
          ScriptServer::send_all(fd, status + c.head_and_body);
        // Writing ends here, so a body ended by the close ends.
        shutdown(fd, SHUT_WR);
        ScriptServer::wait_peer_close(fd, 3000);
      });
      std::string body, reply = "previous";
      EXPECT_EQ(generic_send_RESTful_req(W("GET /r"), body, reply, server.port(), 2, nullptr, nullptr),
                c.result);
      EXPECT_EQ(reply, c.reply);
      EXPECT_EQ(nvrkit_last_reason(), c.reason);
    }
  }
}

TEST(RestRequest, ReplySplitAtEveryPoint) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 27\r\n\r\n{\"err_no\":0,\"err_str\":\"ok\"}";
  for (size_t at = 1; at < reply.size(); ++at) {
    SCOPED_TRACE(at);
    ScriptServer server([&](int fd, const std::string&) {
      ScriptServer::send_split(fd, reply, at);
      ScriptServer::wait_peer_close(fd, 3000);
    });
    std::string body, got;
    ASSERT_EQ(generic_send_RESTful_req(W("GET /r"), body, got, server.port(), 2, nullptr, nullptr), kRestOk);
    EXPECT_EQ(got, "{\"err_no\":0,\"err_str\":\"ok\"}");
  }
}

TEST(RestRequest, PeerFailures) {
  struct Case {
    const char* name;
    ScriptServer::Script script;
    int result;
    const char* reply;  // expected reply; "old" means untouched
    const char* logged;
  } cases[] = {
      {"closes without a reply", [](int, const std::string&) {}, kRestNoStatus, "old",
       "generic_send_RESTful_req(62) read len=0"},
      {"stays silent", [](int fd, const std::string&) { ScriptServer::wait_peer_close(fd, 3000); },
       kRestNoStatus, "old", "generic_send_RESTful_req(62) read len=-3"},
      {"closes before the announced length",
       [](int fd, const std::string&) {
         ScriptServer::send_all(fd,
                                "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + std::string(1500, 'p'));
       },
       kRestBodyFailed, nullptr, "generic_send_RESTful_req(93) RecvPacket fail"},
      {"stops sending inside the body",
       [](int fd, const std::string&) {
         ScriptServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart");
         ScriptServer::wait_peer_close(fd, 3000);
       },
       kRestBodyFailed, "part", "generic_send_RESTful_req(93) RecvPacket fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.script);
    nvrtest::LogCapture log;
    std::string body, reply = "old";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(generic_send_RESTful_req(W("GET /r"), body, reply, server.port(), 1, nullptr, nullptr),
              c.result);
    EXPECT_LT(nvrtest::seconds_since(start), nvrtest::hang_guard_s(1));
    EXPECT_EQ(reply, c.reply ? c.reply : std::string(1500, 'p'));
    EXPECT_TRUE(log.contains(c.logged)) << log.dump();
  }
}

TEST(RestRequest, ConnectionFailures) {
  nvrtest::LogCapture log;
  std::string body = "x", reply = "old";
  // Neither an address nor a host name: no socket, and no resolver call.
  EXPECT_EQ(generic_send_RESTful_req(W("GET /"), body, reply, 80, 1, W("256.1.1.1"), nullptr),
            kRestConnectFailed);
  EXPECT_TRUE(log.contains("generic_send_RESTful_req(40) tcp connection failed ipaddr=[256.1.1.1] port=80"))
      << log.dump();
  const int closed = nvrtest::unused_port();
  // A refused connection fails the connection itself.
  EXPECT_EQ(generic_send_RESTful_req(W("GET /"), body, reply, closed, 1, nullptr, nullptr),
            kRestConnectFailed);
  EXPECT_TRUE(log.contains("generic_send_RESTful_req(40) tcp connection failed ipaddr=[127.0.0.1] port=" +
                           std::to_string(closed)))
      << log.dump();
  EXPECT_EQ(reply, "old");
}

TEST(RestRequest, HeadBlockMustFitItsArea) {
  // Without a body the block is 52 characters plus the host text and the
  // port; port 80 leaves 969 characters of host for 1,023 in all. A text of
  // digits is neither an address nor a host name, so the block that fits
  // ends at the connection step without any look-up.
  struct Case {
    size_t host_len;
    std::string body;
    int result;
  } cases[] = {
      {969, "", kRestConnectFailed}, {970, "", kRestHeadTooLong},
      {3000, "", kRestHeadTooLong},  {949, "ab", kRestConnectFailed},  // 70 + 949 + 2 + 1 = 1,022
      {951, "ab", kRestHeadTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_len);
    std::string host(c.host_len, '1');
    std::string body = c.body, reply = "old";
    nvrtest::LogCapture log;
    EXPECT_EQ(generic_send_RESTful_req(W("GET /"), body, reply, 80, 1, &host[0], nullptr), c.result);
    EXPECT_EQ(reply, "old");
    if (c.result == kRestHeadTooLong) {
      EXPECT_TRUE(log.contains("generic_send_RESTful_req(33) request head too long")) << log.dump();
    }
  }
}

TEST(RestParse, ErrNoAndErrStr) {
  struct Case {
    const char* text;
    int result;
    int err_no;
    const char* err_str;
  } cases[] = {
      {"{\"err_no\":0,\"err_str\":\"ok\"}", kRestOk, 0, "ok"},
      {"{}", kRestOk, kRestNoErrNo, "before"},
      {"{\"err_str\":\"busy\"}", kRestOk, kRestNoErrNo, "busy"},
      {"{\"err_no\":\"12\"}", kRestOk, 12, "before"},
      {"{\"err_no\":\"12abc\"}", kRestOk, 12, "before"},
      {"{\"err_no\":\"abc\"}", kRestOk, 0, "before"},
      {"{\"err_no\":-7,\"err_str\":5}", kRestOk, -7, "5"},
      {"{\"err_no\":3.9}", kRestOk, 3, "before"},
      {"{\"err_no\":null,\"err_str\":null}", kRestOk, kRestNoErrNo, "before"},
      {"[1,2]", kRestOk, kRestNoErrNo, "before"},
      {"not json", kRestNotJson, 99, "before"},
      {"{\"err_no\":", kRestNotJson, 99, "before"},
      {"", kRestNotJson, 99, "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string reply = c.text, err_str = "before";
    json_object* root = reinterpret_cast<json_object*>(&reply);  // must be overwritten
    int err_no = 99;
    nvrtest::LogCapture log;
    EXPECT_EQ(generic_parse_json_result(reply, &root, &err_no, err_str), c.result);
    EXPECT_EQ(err_no, c.err_no);
    EXPECT_EQ(err_str, c.err_str);
    if (c.result == kRestOk) {
      ASSERT_NE(root, nullptr);
      json_object_put(root);
    } else {
      EXPECT_EQ(root, nullptr);
      EXPECT_TRUE(
          log.contains(std::string("generic_parse_json_result(129) parse json content fail, ") + c.text))
          << log.dump();
    }
  }
}

}  // namespace
