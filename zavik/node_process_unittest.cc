// Nodes in separate processes: the test process is the broker; children
// are non-broker nodes that reach it over Unix sockets and share memory
// with it through descriptors.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "zavik/api.h"
#include "zavik/node.h"
#include "zavik/node_connector.h"
#include "zavik/node_link.h"
#include "zavik/test/portal_util.h"
#include "zavik/test/test_driver.h"

namespace zavik {
namespace {

using test::CloseHandle;
using test::PortalStatusFlags;
using test::PutString;
using test::WaitAndGetString;
using test::WaitUntil;

const ZavikApi* Api() { return GetZavikApi(); }

class NodeProcessTest : public ::testing::Test {
 protected:
  struct Child {
    pid_t pid = -1;
    Handle control = 0;
  };

  void SetUp() override {
    ASSERT_EQ(Api()->table->CreateNode(Api(), driver_.driver(),
                                       kCreateNodeAsBroker, nullptr, &broker_),
              kResultOk);
  }
  void TearDown() override {
    for (Child& child : children_) {
      if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
      }
      if (child.control) CloseHandle(child.control);
    }
    CloseHandle(broker_);
  }

  Node* broker() { return static_cast<Node*>(ApiObject::FromHandle(broker_)); }

  // Starts a child node and connects it to the broker.
  Child& StartChild() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
      dup2(fds[1], 3);  // Without close-on-exec.
      execl(ZAVIK_NODE_CHILD_PATH, ZAVIK_NODE_CHILD_PATH, "3", nullptr);
      _exit(127);
    }
    close(fds[1]);
    EXPECT_EQ(Api()->table->ConnectNode(Api(), broker_,
                                        driver_.AdoptSocketTransport(fds[0]), 1,
                                        0, nullptr, &child.control),
              kResultOk);
    children_.push_back(child);
    return children_.back();
  }

  // Starts a child node over a socket to |referrer|, a non-broker of this
  // process, which refers it to the broker.
  Child& StartReferredChild(Handle referrer) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
      dup2(fds[1], 3);
      execl(ZAVIK_NODE_CHILD_PATH, ZAVIK_NODE_CHILD_PATH, "3", "referred",
            nullptr);
      _exit(127);
    }
    close(fds[1]);
    EXPECT_EQ(Api()->table->ConnectNode(
                  Api(), referrer, driver_.AdoptSocketTransport(fds[0]), 1,
                  kConnectShareBroker, nullptr, &child.control),
              kResultOk);
    children_.push_back(child);
    return children_.back();
  }

  std::string Ask(Child& child, const std::string& command,
                  std::vector<Handle> handles = {}) {
    EXPECT_EQ(PutString(child.control, command, std::move(handles)), kResultOk);
    return Answer(child);
  }
  std::string Answer(Child& child) {
    std::string answer;
    EXPECT_EQ(WaitAndGetString(child.control, &answer), kResultOk);
    return answer;
  }

  size_t NumSublinksToChildren() {
    size_t total = 0;
    for (Ref<NodeLink> link : LinksToChildren()) {
      total += link->num_sublinks_for_testing();
    }
    return total;
  }
  std::vector<Ref<NodeLink>> LinksToChildren() {
    std::vector<Ref<NodeLink>> links;
    // The children's names are the broker's to give; find them through the
    // links the broker holds.
    for (uint64_t i = 0; i < names_.size(); ++i) {
      if (Ref<NodeLink> link = broker()->GetLink(names_[i])) {
        links.push_back(link);
      }
    }
    return links;
  }
  void LearnNames() {
    names_.clear();
    // Every child link routes its control portal over sublink 0; the
    // broker's connections are all children.
    for (const NodeName& name : broker()->ConnectedNamesForTesting()) {
      names_.push_back(name);
    }
  }

  test::TestDriver driver_{
      test::TestDriver::Options{.socket_transports = true}};
  Handle broker_ = 0;
  std::vector<Child> children_;
  std::vector<NodeName> names_;
};

TEST_F(NodeProcessTest, TwoClientsIntroducedThroughTheBrokerTalkDirectly) {
  children_.reserve(2);
  Child& first = StartChild();
  Child& second = StartChild();
  Handle x, y;
  ASSERT_EQ(Api()->table->OpenPortals(Api(), broker_, 0, nullptr, &x, &y),
            kResultOk);
  ASSERT_EQ(PutString(first.control, "take", {x}), kResultOk);
  ASSERT_TRUE(WaitUntil([&] {
    LearnNames();
    return names_.size() == 2 && NumSublinksToChildren() == 3;
  }));
  ASSERT_EQ(PutString(second.control, "take", {y}), kResultOk);

  EXPECT_EQ(Ask(first, "drive 50"), "driven 50");
  // The proxy the broker kept for the second portal is gone: both links
  // carry the control routes only, so the children talk over a link of
  // their own.
  EXPECT_TRUE(WaitUntil([&] { return NumSublinksToChildren() == 2; }))
      << NumSublinksToChildren();
  EXPECT_EQ(Ask(first, "drive 50"), "driven 50");

  // Closure reaches the other end.
  EXPECT_EQ(PutString(second.control, "watch"), kResultOk);
  EXPECT_EQ(Ask(first, "close"), "closed");
  EXPECT_EQ(Answer(second), "peer closed");
}

TEST_F(NodeProcessTest, DeathOfAProcessDisconnectsItsRoutes) {
  children_.reserve(2);
  Child& first = StartChild();
  Child& second = StartChild();
  Handle x, y;
  ASSERT_EQ(Api()->table->OpenPortals(Api(), broker_, 0, nullptr, &x, &y),
            kResultOk);
  ASSERT_EQ(PutString(first.control, "take", {x}), kResultOk);
  ASSERT_EQ(PutString(second.control, "take", {y}), kResultOk);
  EXPECT_EQ(Ask(first, "drive 20"), "driven 20");
  EXPECT_EQ(PutString(second.control, "watch"), kResultOk);

  kill(first.pid, SIGKILL);
  waitpid(first.pid, nullptr, 0);
  first.pid = -1;
  // The broker's own route to the dead child, and the route between the
  // two children, both see the peer gone.
  EXPECT_TRUE(WaitUntil(
      [&] { return PortalStatusFlags(first.control) & kPortalStatusDead; }));
  EXPECT_EQ(Answer(second), "peer closed");
  EXPECT_EQ(Ask(second, "drive 0"), "driven 0");
}

TEST_F(NodeProcessTest, ReferredProcessReachesTheBrokerThroughItsReferrer) {
  // The referrer is a second node of this process, a client of the broker.
  Handle referrer = 0;
  ASSERT_EQ(
      Api()->table->CreateNode(Api(), driver_.driver(), 0, nullptr, &referrer),
      kResultOk);
  auto [tb, tr] = driver_.CreateSocketTransportPair();
  Handle bp = 0, rp = 0;
  ASSERT_EQ(Api()->table->ConnectNode(Api(), broker_, tb, 1, 0, nullptr, &bp),
            kResultOk);
  ASSERT_EQ(Api()->table->ConnectNode(Api(), referrer, tr, 1, kConnectToBroker,
                                      nullptr, &rp),
            kResultOk);
  Node* r = static_cast<Node*>(ApiObject::FromHandle(referrer));
  ASSERT_TRUE(WaitUntil([&] { return r->GetBrokerLink() != nullptr; }));

  Child& child = StartReferredChild(referrer);
  NodeName child_name;
  ASSERT_TRUE(WaitUntil([&] {
    for (const NodeName& name : broker()->ConnectedNamesForTesting()) {
      if (name != r->GetAssignedName()) child_name = name;
    }
    return child_name.is_valid() && r->GetLink(child_name) != nullptr;
  }));

  // A route from the broker to the referrer, handed on to the child; the
  // broker's end echoes what the child sends.
  Handle x = 0, y = 0;
  ASSERT_EQ(Api()->table->OpenPortals(Api(), broker_, 0, nullptr, &x, &y),
            kResultOk);
  ASSERT_EQ(PutString(bp, "pass on", {y}), kResultOk);
  std::string note;
  std::vector<Handle> taken;
  ASSERT_EQ(WaitAndGetString(rp, &note, &taken), kResultOk);
  ASSERT_EQ(taken.size(), 1u);
  ASSERT_EQ(PutString(child.control, "take", taken), kResultOk);
  auto drive = [&](int n) {
    ASSERT_EQ(PutString(child.control, "drive " + std::to_string(n)),
              kResultOk);
    std::string answer;
    ASSERT_TRUE(WaitUntil([&] {
      std::string ping;
      if (test::GetString(x, &ping) == kResultOk) {
        EXPECT_EQ(PutString(x, "echo:" + ping), kResultOk);
      }
      return test::GetString(child.control, &answer) == kResultOk;
    }));
    EXPECT_EQ(answer, "driven " + std::to_string(n));
  };
  drive(30);
  // The referrer's proxy is bypassed: the route runs over the child's own
  // link to the broker, and the referrer's links keep their first routes.
  EXPECT_TRUE(WaitUntil([&] {
    Ref<NodeLink> to_child = broker()->GetLink(child_name);
    Ref<NodeLink> to_referrer = broker()->GetLink(r->GetAssignedName());
    Ref<NodeLink> referrer_to_child = r->GetLink(child_name);
    return to_child && to_child->num_sublinks_for_testing() == 1 &&
           to_referrer->num_sublinks_for_testing() == 1 &&
           referrer_to_child->num_sublinks_for_testing() == 1;
  }));
  drive(30);

  // The child's death reaches both the broker's route and the referrer.
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  child.pid = -1;
  EXPECT_TRUE(WaitUntil(
      [&] { return PortalStatusFlags(x) & kPortalStatusPeerClosed; }));
  EXPECT_TRUE(WaitUntil(
      [&] { return PortalStatusFlags(child.control) & kPortalStatusDead; }));
  EXPECT_TRUE(WaitUntil([&] { return !r->GetLink(child_name); }));
  CloseHandle(x);
  CloseHandle(bp);
  CloseHandle(rp);
  CloseHandle(referrer);
}

// Two nodes of this process over a socket pair: parcels of every size,
// from empty to several times what one read takes, arrive whole and in
// order, while block buffers (whose memory travels as descriptors) are
// announced between them and the socket fills up.
TEST_F(NodeProcessTest, ParcelsOfEverySizeCrossASocketLinkWholeAndInOrder) {
  Handle client = 0;
  ASSERT_EQ(
      Api()->table->CreateNode(Api(), driver_.driver(), 0, nullptr, &client),
      kResultOk);
  auto [tb, tc] = driver_.CreateSocketTransportPair();
  Handle bp = 0, cp = 0;
  ASSERT_EQ(Api()->table->ConnectNode(Api(), broker_, tb, 1, 0, nullptr, &bp),
            kResultOk);
  ASSERT_EQ(Api()->table->ConnectNode(Api(), client, tc, 1, kConnectToBroker,
                                      nullptr, &cp),
            kResultOk);
  const std::vector<size_t> sizes = {0,         1,     16,    4096,
                                     4096,      65535, 65536, 65537,
                                     (1 << 20), 4096,  7,     (3 << 20) + 5};
  std::vector<size_t> all;
  for (int round = 0; round < 2; ++round) {
    all.insert(all.end(), sizes.begin(), sizes.end());
  }
  all.insert(all.end(), 300, 4096);
  // Bytes that differ from place to place; each parcel starts at a place of
  // its own.
  std::string pattern((4 << 20) + 64, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = static_cast<char>(i * 7 % 251);
  }
  std::vector<std::string> sent;
  for (size_t size : all) {
    std::string data = pattern.substr(sent.size() % 64, size);
    ASSERT_EQ(PutString(bp, data), kResultOk);
    sent.push_back(std::move(data));
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    std::string received;
    ASSERT_EQ(WaitAndGetString(cp, &received), kResultOk) << i;
    ASSERT_EQ(received.size(), sent[i].size()) << i;
    ASSERT_TRUE(received == sent[i]) << i;
  }
  CloseHandle(bp);
  CloseHandle(cp);
  CloseHandle(client);
}

}  // namespace
}  // namespace zavik
