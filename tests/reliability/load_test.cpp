// Load: many REST requests from many threads against a real nginx, and a
// single-threaded server that serves a thousand sessions through Select.
// Every reply must arrive whole and correct, and no descriptor may be left
// open afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nvrkit/rest.h"
#include "nvrkit/session_list.h"
#include "nvrkit/settings.h"
#include "nvrkit/tcp_session.h"
#include "support/nginx_fixture.h"
#include "support/sandbox.h"
#include "support/timing.h"

namespace {

using Clock = std::chrono::steady_clock;

using nvrtest::seconds_since;

TEST(Load, ThirtyTwoThreadsOfRestRequestsAgainstNginx) {
  NVRTEST_START_NGINX(nginx);
  constexpr int kThreads = 32;
  constexpr int kRequests = 2000;
  const int fds_before = nvrtest::open_fd_count();

  std::atomic<int> next{0}, failures{0}, wrong{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kRequests; i = next++) {
        // Alternate the two services, with and without a request body.
        bool busy = i % 2 == 1;
        std::string target = std::string(busy ? "POST /api_busy/" : "GET /api/") + std::to_string(i);
        std::string body = busy ? "{\"seq\":" + std::to_string(i) + "}" : "";
        std::string reply;
        char local_ip[32] = "";
        int rc = generic_send_RESTful_req(&target[0], body, reply, nginx.port(), 5,
                                          const_cast<char*>("127.0.0.1"), local_ip);
        if (rc != kRestOk) {
          ++failures;
          continue;
        }
        json_object* root = nullptr;
        int err_no = 0;
        std::string err_str;
        bool parsed = generic_parse_json_result(reply, &root, &err_no, err_str) == kRestOk;
        json_object_put(root);
        bool ok = parsed && strcmp(local_ip, "127.0.0.1") == 0 &&
                  (busy ? err_no == 12 && err_str == "busy" : err_no == 0 && err_str == "ok");
        if (!ok) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = seconds_since(start);
  const int fds_after = nvrtest::open_fd_count();

  printf(
      "REST load: %d requests from %d threads in %.2f s (%.0f/s), %d failed, %d wrong, descriptors %d -> "
      "%d\n",
      kRequests, kThreads, elapsed, kRequests / elapsed, failures.load(), wrong.load(), fds_before,
      fds_after);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // The connection pool keeps at most one idle connection per thread that
  // ran at once; turned off, it closes them, and nothing else stays open.
  EXPECT_LE(fds_after, fds_before + kThreads);
  nvrkit_set_rest_pool(false);
  std::string body, reply;
  EXPECT_EQ(generic_send_RESTful_req(const_cast<char*>("GET /api/last"), body, reply, nginx.port(), 5,
                                     const_cast<char*>("127.0.0.1"), nullptr),
            kRestOk);
  nvrkit_set_rest_pool(true);
  EXPECT_EQ(nvrtest::open_fd_count(), fds_before);
}

// The reply the server owes to one request line.
std::string reply_for(const std::string& request) { return "rep " + request.substr(4); }

TEST(Load, SelectServesAThousandSessions) {
  constexpr int kClients = 1000;
  constexpr int kRounds = 3;
  constexpr int kClientThreads = 8;
  ASSERT_GE(nvrtest::raise_nofile_limit(), 2 * kClients + 64);
  const int fds_before = nvrtest::open_fd_count();

  auto listener = std::make_unique<TTCPSession>(0);
  ASSERT_GE(listener->sock, 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(listener->sock, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  const int port = ntohs(bound.sin_port);

  // The server: one thread, every session on the list, one Select at a time.
  std::atomic<int> served{0}, listed_most{0}, server_errors{0}, accepted{0};
  std::thread server([&] {
    TTCPSession::InsertSelectList(listener.get());
    int listed = 0, gone = 0;
    while (gone < kClients) {
      int which = 0;
      TTCPSession* s = TTCPSession::Select(which);
      if (s == nullptr) {
        ++server_errors;  // a minute without anything to do
        break;
      }
      if (s == listener.get()) {
        TTCPSession* c = listener->AcceptRequest(true);
        if (c == nullptr) continue;
        TTCPSession::InsertSelectList(c);
        ++accepted;
        if (++listed > listed_most) listed_most = listed;
        if (accepted == kClients) {
          TTCPSession::DeleteSelectList(listener.get());
        }
        continue;
      }
      unsigned char line[256];
      int n = s->ReadLine(line, sizeof line);
      if (n > 0) {
        std::string reply = reply_for(std::string(reinterpret_cast<char*>(line), static_cast<size_t>(n)));
        if (!s->SendPacket(reinterpret_cast<unsigned char*>(&reply[0]), static_cast<int>(reply.size())))
          ++server_errors;
        ++served;
        continue;
      }
      char probe;
      if (n < 0 || recv(s->sock, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        // The client has gone (a partial line would still be readable).
        TTCPSession::DeleteSelectList(s);
        delete s;
        --listed;
        ++gone;
      }
    }
  });

  auto start = Clock::now();
  std::vector<std::unique_ptr<TTCPSession>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TTCPSession>(const_cast<char*>("127.0.0.1"), port, 0));
    ASSERT_GE(clients.back()->sock, 0) << "client " << i;
    clients.back()->recv_timeout = 10;
    // No pacing: the listener's backlog of SOMAXCONN queues the whole burst
    // while the server accepts.
  }
  std::atomic<int> bad{0}, lost{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kClientThreads; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        // Send on every session of this worker first, so that many sessions
        // are ready at once, then collect the replies.
        for (int i = w; i < kClients; i += kClientThreads) {
          std::string req = "req " + std::to_string(i) + " " + std::to_string(round) + " " +
                            std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)) + "\n";
          if (!clients[i]->SendPacket(reinterpret_cast<unsigned char*>(&req[0]),
                                      static_cast<int>(req.size())))
            ++lost;
        }
        for (int i = w; i < kClients; i += kClientThreads) {
          std::string req = "req " + std::to_string(i) + " " + std::to_string(round) + " " +
                            std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)) + "\n";
          unsigned char line[256];
          int n = clients[i]->ReadLine(line, sizeof line);
          if (n <= 0)
            ++lost;
          else if (std::string(reinterpret_cast<char*>(line), static_cast<size_t>(n)) != reply_for(req))
            ++bad;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  clients.clear();  // closes every client; the server drops each session
  server.join();
  double elapsed = seconds_since(start);
  listener.reset();
  const int fds_after = nvrtest::open_fd_count();

  printf(
      "Select load: %d sessions listed at most %d, %d requests served in %.2f s, %d lost, %d corrupted, "
      "descriptors %d -> %d\n",
      kClients, listed_most.load(), served.load(), elapsed, lost.load(), bad.load(), fds_before, fds_after);
  EXPECT_EQ(server_errors.load(), 0);
  EXPECT_EQ(listed_most.load(), kClients);
  EXPECT_EQ(served.load(), kClients * kRounds);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(fds_after, fds_before);
  EXPECT_TRUE(SessionList.is_empty());
}

}  // namespace
