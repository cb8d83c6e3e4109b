// The multiplexed wait over SessionList and the address getters. The binary
// interposes fdwatch_select to see the time-out Select passes and, for the
// empty list, to answer at once instead of waiting out the minute.
#include "nvrkit/session_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "core/host.h"
#include "support/interpose.h"
#include "support/sandbox.h"
#include "tests/net/net_helpers.h"

namespace {

// Drives TTCPSession::Select over the global SessionList with real sockets and checks the session
// returned, the kind of readiness in which, and the nfds and time-out handed to fdwatch_select.
// The hook leaves those last two in variables that outlive a test, so a test reads them right
// after its own Select. Sessions enter through InsertSelectList and leave before they die: the
// fixture drains the list for its own, and tests with sessions on the stack delete them by hand.
// The address getters are checked without the list.
int g_last_nfds = -2;
// -2 means no call has been seen yet, -1 stands for a null time-out, and other values are the
// whole seconds passed.
long g_last_timeout_sec = -2;
bool g_answer_empty_at_once = false;

}  // namespace

namespace {

int observe_select(nvrtest::SelectFn real, int nfds, fdwatch_set* r, fdwatch_set* w, fdwatch_set* e,
                   const struct timeval* t) {
  g_last_nfds = nfds;
  g_last_timeout_sec = t != nullptr ? static_cast<long>(t->tv_sec) : -1;
  // Both values are recorded before this return, so the empty-list test can still check them. 0 is
  // what select answers on a time-out.
  if (g_answer_empty_at_once && nfds == 0) return 0;
  return real(nfds, r, w, e, t);
}
// The initialiser runs during start-up, so the hook is in place before the first test.
const bool g_select_hooked = nvrtest::interpose_fdwatch_select(observe_select);

}  // namespace

namespace {

// Sessions over socketpairs; the far ends make them readable.
class SessionListTest : public ::testing::Test {
 protected:
  struct Listed {
    TTCPSession session;
    int far = -1;
  };
  // SessionList holds raw pointers to the sessions. Keeping each Listed on the heap fixes its
  // address when the vector grows.
  std::vector<std::unique_ptr<Listed>> listed;

  Listed& add() {
    auto l = std::make_unique<Listed>();
    int fds[2];
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    l->session.sock = fds[0];
    l->far = fds[1];
    TTCPSession::InsertSelectList(&l->session);
    listed.push_back(std::move(l));
    return *listed.back();
  }
  void TearDown() override {
    // Sessions leave the list before they are destroyed.
    while (SessionList.remove() != nullptr) {
    }
    // The far ends belong to no session, so no destructor would close them.
    for (auto& l : listed) close(l->far);
  }
};

TEST_F(SessionListTest, EmptyListWaitsTheMinuteAndReportsNothing) {
  g_answer_empty_at_once = true;
  int which = 7;
  EXPECT_EQ(nullptr, TTCPSession::Select(which));
  EXPECT_EQ(kSelectNothing, which);
  EXPECT_EQ(0, g_last_nfds);
  EXPECT_EQ(60, g_last_timeout_sec);
  g_answer_empty_at_once = false;
}

TEST_F(SessionListTest, FirstReadySessionInListOrderWins) {
  Listed& a = add();
  Listed& b = add();
  Listed& c = add();
  ASSERT_EQ(1, write(c.far, "x", 1));
  // c becomes readable before b, so returning b shows that list order decides, not order of
  // arrival. a stays silent.
  ASSERT_EQ(1, write(b.far, "y", 1));
  int which = 0;
  EXPECT_EQ(&b.session, TTCPSession::Select(which));
  EXPECT_EQ(kSelectReadable, which);
  EXPECT_EQ(std::max({a.session.sock, b.session.sock, c.session.sock}) + 1, g_last_nfds);
  EXPECT_EQ(60, g_last_timeout_sec);
  EXPECT_EQ(nullptr, SessionList.cursor);
  // Unread data: the same session again.
  EXPECT_EQ(&b.session, TTCPSession::Select(which));
  char byte;
  // Draining b's only byte leaves c as the first readable session.
  ASSERT_EQ(1, read(b.session.sock, &byte, 1));
  EXPECT_EQ(&c.session, TTCPSession::Select(which));
  EXPECT_EQ(kSelectReadable, which);
}

TEST_F(SessionListTest, ExceptionalConditionComesBeforeData) {
  nvrtest::TcpPair first, second;
  TTCPSession plain, urgent;
  nvrtest::adopt(plain, first.near, true, 20);
  nvrtest::adopt(urgent, second.near, true, 20);
  TTCPSession::InsertSelectList(&plain);
  TTCPSession::InsertSelectList(&urgent);
  ASSERT_TRUE(nvrtest::send_text(second.far, "data"));
  ASSERT_EQ(1, send(second.far, "!", 1, MSG_OOB));
  ASSERT_TRUE(nvrtest::wait_unread(second.near, 4));
  int which = 0;
  EXPECT_EQ(&urgent, TTCPSession::Select(which));
  EXPECT_EQ(kSelectException, which);
  TTCPSession::DeleteSelectList(&plain);
  TTCPSession::DeleteSelectList(&urgent);
}

TEST_F(SessionListTest, ListeningSessionReportsAPendingConnection) {
  TTCPSession server(0);
  ASSERT_GE(server.sock, 0);
  TTCPSession::InsertSelectList(&server);
  struct sockaddr_in addr;
  socklen_t len = sizeof(addr);
  getsockname(server.sock, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port came from getsockname, since the server was opened on port 0; only the address is
  // replaced, to reach it over loopback.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  int which = 0;
  ASSERT_EQ(&server, TTCPSession::Select(which));
  EXPECT_EQ(kSelectReadable, which);
  std::unique_ptr<TTCPSession> accepted(server.AcceptRequest(false));
  EXPECT_NE(nullptr, accepted);
  TTCPSession::DeleteSelectList(&server);
  close(client);
}

TEST_F(SessionListTest, DeleteRemovesOneEntryOfASessionListedTwice) {
  Listed& a = add();
  Listed& b = add();
  TTCPSession::InsertSelectList(&a.session);
  ASSERT_EQ(3, SessionList.count());
  // The list is a, b, a. Deleting a takes out the first entry and leaves b, a.
  EXPECT_EQ(0, TTCPSession::DeleteSelectList(&a.session));
  EXPECT_EQ(2, SessionList.count());
  EXPECT_EQ(&b.session, SessionList.head->data);
  EXPECT_EQ(&a.session, SessionList.tail->data);
  TTCPSession stranger;
  // Deleting a session that was not listed also returns 0, so the result does not tell whether an
  // entry was removed.
  EXPECT_EQ(0, TTCPSession::DeleteSelectList(&stranger));
  EXPECT_EQ(2, SessionList.count());
  // a is still listed once and still reported.
  ASSERT_EQ(1, write(a.far, "x", 1));
  int which = 0;
  EXPECT_EQ(&a.session, TTCPSession::Select(which));
}

TEST_F(SessionListTest, FiveThousandSessionsAboveDescriptor1024) {
  ASSERT_GE(nvrtest::raise_nofile_limit(), 12000) << "needs room for 10,000 descriptors";
  // Each add opens two descriptors, so 5000 sessions need 10,000; the limit of 12,000 leaves room
  // for the rest of the process.
  for (int i = 0; i < 5000; ++i) add();
  ASSERT_GT(listed.back()->session.sock, 1024);
  ASSERT_EQ(1, write(listed[4321]->far, "x", 1));
  int which = 0;
  EXPECT_EQ(&listed[4321]->session, TTCPSession::Select(which));
  EXPECT_EQ(kSelectReadable, which);
  ASSERT_EQ(1, write(listed[4999]->far, "x", 1));
  ASSERT_EQ(1, write(listed[1200]->far, "x", 1));
  // 4321 still has its unread byte and 4999 is ready too, but 1200 comes first in the list.
  EXPECT_EQ(&listed[1200]->session, TTCPSession::Select(which));
}

TEST(AddressGetters, NumberAndTextOfTheRemoteAddress) {
  TTCPSession s;
  char host[] = "10.1.2.3";
  s.set_address(host, 80, nullptr, -1);
  EXPECT_EQ(inet_addr("10.1.2.3"), s.get_ip_address());
  struct Case {
    int size;
    bool ok;
  } cases[] = {{32, true}, {9, true}, {8, false}, {1, false}};
  for (const Case& c : cases) {
    char out[40];
    memset(out, '#', sizeof(out));
    EXPECT_EQ(c.ok, s.get_ip_address_string(out, c.size)) << c.size;
    if (c.ok) {
      EXPECT_STREQ("10.1.2.3", out);
    }
    // The unused rest of the buffer is zeroed on success, and the whole of it on failure; bytes
    // past the given size keep their '#'.
    for (int i = c.ok ? 9 : 0; i < c.size; ++i) EXPECT_EQ('\0', out[i]) << "size " << c.size << " byte " << i;
    for (int i = c.size; i < static_cast<int>(sizeof(out)); ++i) EXPECT_EQ('#', out[i]) << c.size;
  }
  TTCPSession none;
  char out[32];
  EXPECT_EQ(0u, none.get_ip_address());
  EXPECT_FALSE(none.get_ip_address_string(out, sizeof(out)));
  EXPECT_EQ(std::string(32, '\0'), std::string(out, 32));
}

}  // namespace
