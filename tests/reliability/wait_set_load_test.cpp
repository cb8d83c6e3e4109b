// Load: ten thousand TCP sessions served by one thread through a wait set,
// while another thread takes sessions out and puts them back. The clients
// are a forked process, so each side holds its own ten thousand descriptors:
// it connects every session, sends a request line on each, then reads every
// reply, for several rounds. Every reply must be the right one, and nothing
// may be left open afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvrkit/tcp_session.h"
#include "nvrkit/wait_set.h"
#include "support/listener.h"
#include "support/peer_netns.h"
#include "support/sandbox.h"

namespace {

constexpr int kSessions = 10000;
constexpr int kRounds = 3;

std::string request_line(int i, int round) {
  return "req " + std::to_string(i) + " " + std::to_string(round) + "\n";
}
std::string reply_for(const std::string& request) { return "rep " + request.substr(4); }

bool read_line(int fd, std::string* line) {
  line->clear();
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    *line += c;
    if (c == '\n') return true;
  }
  return false;
}

// The client process: connects every session once told to go, then runs
// the rounds and writes "<answered> <wrong>" to `report`.
[[noreturn]] void run_clients(int port, int go, int report) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  char c;
  if (read(go, &c, 1) != 1) _exit(2);
  std::vector<int> fds;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kSessions; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    fds.push_back(fd);
  }
  int answered = 0, wrong = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Every request first, so that thousands of sessions are ready at once.
    for (int i = 0; i < kSessions; ++i) {
      std::string req = request_line(i, round);
      if (send(fds[i], req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) _exit(4);
    }
    for (int i = 0; i < kSessions; ++i) {
      std::string line;
      if (!read_line(fds[i], &line)) _exit(5);
      if (line == reply_for(request_line(i, round)))
        ++answered;
      else
        ++wrong;
    }
  }
  std::string summary = std::to_string(answered) + " " + std::to_string(wrong) + "\n";
  (void)!write(report, summary.data(), summary.size());
  for (int fd : fds) close(fd);
  _exit(0);
}

TEST(WaitSetLoad, TenThousandSessionsServedByOneThread) {
  const long need = kSessions + 256;
  const long limit = nvrtest::raise_nofile_limit();
  if (limit < need)
    GTEST_SKIP() << "needs " << need << " open files per process; the hard limit is " << limit;
  NvrWaitSet set;
  ASSERT_TRUE(set.ok());
  const int fds_before = nvrtest::open_fd_count();

  auto listener = std::make_unique<TTCPSession>(0);
  ASSERT_GE(listener->sock, 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(0, getsockname(listener->sock, reinterpret_cast<sockaddr*>(&bound), &len));
  const int port = ntohs(bound.sin_port);
  // Accepting until nothing is queued must not block.
  ASSERT_EQ(0, fcntl(listener->sock, F_SETFL, O_NONBLOCK));

  // The clients are forked before any thread starts.
  int go[2], report[2];
  ASSERT_EQ(0, pipe(go));
  ASSERT_EQ(0, pipe(report));
  pid_t clients = fork();
  ASSERT_GE(clients, 0);
  if (clients == 0) {
    close(listener->sock);
    close(go[1]);
    close(report[0]);
    run_clients(port, go[0], report[1]);
  }
  close(go[0]);
  close(report[1]);

  ASSERT_TRUE(set.add(listener.get(), kNvrWaitReadable));
  std::mutex sessions_lock;  // the accepted sessions, shared with the churn thread
  std::vector<TTCPSession*> sessions;
  std::atomic<bool> serving{true};
  std::atomic<int> accepted{0}, served{0}, errors{0}, most_in_one_wait{0};

  std::thread server([&] {
    std::vector<NvrWaitEvent> events(kSessions + 1);
    int gone = 0;
    while (gone < kSessions) {
      int n = set.wait(events.data(), static_cast<int>(events.size()), 30000);
      if (n <= 0) {
        ++errors;  // half a minute without anything to do
        break;
      }
      if (n > most_in_one_wait) most_in_one_wait = n;
      for (int k = 0; k < n; ++k) {
        TTCPSession* s = events[k].session;
        if (s == listener.get()) {
          while (TTCPSession* c = listener->AcceptRequest(true)) {
            c->blocking = false;
            {
              std::lock_guard<std::mutex> hold(sessions_lock);
              sessions.push_back(c);
            }
            if (!set.add(c, kNvrWaitReadable)) ++errors;
            ++accepted;
          }
          continue;
        }
        if ((events[k].events & kNvrWaitClosed) != 0) {
          ++errors;
          continue;
        }
        unsigned char line[128];
        int got;
        while ((got = s->ReadLine(line, sizeof line)) > 0) {
          std::string reply = reply_for(std::string(reinterpret_cast<char*>(line), static_cast<size_t>(got)));
          if (!s->SendPacket(reinterpret_cast<unsigned char*>(&reply[0]), static_cast<int>(reply.size())))
            ++errors;
          ++served;
        }
        char probe;
        if (got < 0 || recv(s->sock, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
          // The client has gone.
          std::lock_guard<std::mutex> hold(sessions_lock);
          set.remove(s);
          for (auto& p : sessions) {
            if (p == s) {
              p = sessions.back();
              sessions.pop_back();
              break;
            }
          }
          delete s;
          ++gone;
        }
      }
    }
    serving = false;
  });

  // Takes sessions out and puts them back while the server waits.
  std::atomic<int> churned{0};
  std::thread churn([&] {
    unsigned seed = 12345;
    while (serving) {
      {
        std::lock_guard<std::mutex> hold(sessions_lock);
        if (!sessions.empty()) {
          seed = seed * 1103515245u + 12345u;
          TTCPSession* s = sessions[(seed >> 8) % sessions.size()];
          if (set.remove(s) && set.add(s, kNvrWaitReadable)) ++churned;
        }
      }
      std::this_thread::yield();
    }
  });

  ASSERT_EQ(1, write(go[1], "g", 1));
  std::string summary = nvrtest::read_line(report[0], 240000);
  int status = -1;
  waitpid(clients, &status, 0);
  server.join();
  churn.join();
  close(go[1]);
  close(report[0]);
  set.remove(listener.get());
  listener.reset();

  int answered = -1, wrong = -1;
  sscanf(summary.c_str(), "%d %d", &answered, &wrong);
  printf("Wait-set load: %d sessions, %d requests served, at most %d handed back by one wait, %d churned\n",
         accepted.load(), served.load(), most_in_one_wait.load(), churned.load());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client status " << status;
  EXPECT_EQ(kSessions, accepted.load());
  EXPECT_EQ(kSessions * kRounds, answered);
  EXPECT_EQ(0, wrong);
  EXPECT_EQ(0, errors.load());
  EXPECT_EQ(kSessions * kRounds, served.load());
  EXPECT_GT(most_in_one_wait.load(), 1) << "every wait handed back one session";
  EXPECT_EQ(0, set.size());
  EXPECT_EQ(fds_before, nvrtest::open_fd_count());
}

}  // namespace
