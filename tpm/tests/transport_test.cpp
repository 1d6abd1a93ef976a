/*
 * Drives tpm::Transport against a fake operating system that plays the TPM, the lock files and the
 * clock, so timeouts and pauses take no real time. A test sets what the fake answers or refuses,
 * calls the transport, then looks at the result and at what the fake recorded: commands sent,
 * connections made, descriptors closed, locks held. Deadlines for exchange must come from the
 * fake's clock, which starts at zero, and not from the real one. The tests go from exchanging
 * commands to locking, and then to connecting and opening.
 */
#include <gtest/gtest.h>

#include "fake_tpm.hpp"
#include "tpm/transport.hpp"

namespace {

using namespace tpm_test;
using namespace std::chrono_literals;

// The transport and the test share `os`, so a test can still change the script after opening and
// read the records afterwards. socket() and node() take the value at once; tests of a failing open
// or connect call Transport directly.
struct Rig {
  std::shared_ptr<FakeTpm> os = std::make_shared<FakeTpm>();
  tpm::Transport socket() { return tpm::Transport::connect_socket("/run/tpm.sock", os).value(); }
  tpm::Transport node() { return tpm::Transport::open_node("/dev/tpm0", os).value(); }
  std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) { return os->now() + d; }
};

// A plain command whose good answer has no parameters, so plain({}) is a complete response to it.
const tpm::Command flush = tpm::flush_context(0x80000000);

TEST(Transport, AssemblesAResponseThatArrivesInPieces) {
  Rig rig;
  const Bytes whole = plain({});
  rig.os->answer = [&](const Bytes&) {
    // The cut after 3 bytes falls inside the size field: 2 bytes of tag, then 1 of the 4 size
    // bytes. The transport cannot know the length from the first piece and has to keep reading.
    return Answer{{Bytes(whole.begin(), whole.begin() + 3), Bytes(whole.begin() + 3, whole.end())}};
  };
  auto t = rig.socket();
  auto response = t.exchange(flush, rig.in(1s));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->code, 0u);
  // Sent once: a partial answer must not lead to the command being repeated.
  EXPECT_EQ(rig.os->commands, std::vector<Bytes>{flush.bytes});
}

TEST(Transport, StreamFaultsAreErrorsNotHangs) {
  struct Case {
    const char* name;
    Answer answer;
    std::function<bool(const tpm::Error&)> expected;
  };
  // The header still gives the old size, so one byte is left over after the response it describes.
  Bytes extra = plain({});
  extra.push_back(0);
  const Bytes huge{0x80, 0x01, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0};  // claims 65536 bytes
  const Bytes tiny{0x80, 0x01, 0x00, 0x00, 0x00, 0x09, 0, 0, 0, 0};  // claims 9 bytes
  // The lambdas take `auto`, which makes `e` a dependent type; hence the `template` before as<>.
  // An Answer without pieces is a TPM that stays silent.
  const Case cases[] = {
      {"silence", Answer{}, [](const auto& e) { return e.template as<tpm::NoResponse>() != nullptr; }},
      {"half a header, then silence", Answer{{Bytes{0x80, 0x01}}},
       [](const auto& e) { return e.template as<tpm::NoResponse>() != nullptr; }},
      {"closed midway", Answer{{Bytes{0x80, 0x01, 0, 0}}, true},
       [](const auto& e) { return e.template as<tpm::ConnectionClosed>() != nullptr; }},
      {"a byte more than the header says", Answer{{extra}},
       [](const auto& e) { return e.template as<tpm::Malformed>() != nullptr; }},
      {"a size beyond any TPM buffer", Answer{{huge}},
       [](const auto& e) { return e.template as<tpm::Malformed>() != nullptr; }},
      {"a size below the header", Answer{{tiny}},
       [](const auto& e) { return e.template as<tpm::Malformed>() != nullptr; }},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so that the clock and the records start afresh.
    Rig rig;
    rig.os->answer = [&](const Bytes&) { return c.answer; };
    auto t = rig.socket();
    const auto start = rig.os->now();
    auto response = t.exchange(flush, rig.in(2s));
    ASSERT_FALSE(response) << c.name;
    EXPECT_TRUE(c.expected(response.error())) << c.name << ": " << response.error().message();
    // Silence may use up the whole 2 s but no more, even when part of a header has already
    // arrived.
    EXPECT_LE(rig.os->now() - start, 2s) << c.name;
  }
}

TEST(Transport, AsksAgainWhileTheTpmSaysWaitThenReturnsItsAnswer) {
  for (const std::uint32_t wait : {0x922u, 0x908u, 0x90Au}) {
    Rig rig;
    int calls = 0;
    rig.os->answer = [&](const Bytes&) {
      // Calls 1 to 3 are told to wait and the fourth gets 0x14C, which makes four commands. That
      // last code is a refusal too, yet exchange succeeds: it reports the TPM's answer and leaves
      // judging it to the caller.
      return Answer{{++calls <= 3 ? refusal(wait) : refusal(0x14C)}};
    };
    auto t = rig.socket();
    auto response = t.exchange(flush, rig.in(5s));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->code, 0x14Cu) << std::hex << wait;
    EXPECT_EQ(rig.os->commands.size(), 4u);
    // Each repeat must carry the same bytes as the first attempt.
    for (const auto& sent : rig.os->commands) EXPECT_EQ(sent, flush.bytes);
  }
}

TEST(Transport, GivesUpAtTheDeadlineNamingTheLastWait) {
  Rig rig;
  rig.os->answer = [](const Bytes&) { return Answer{{refusal(0x90A)}}; };
  auto t = rig.socket();
  auto response = t.exchange(flush, rig.in(3s));
  ASSERT_FALSE(response);
  const auto* none = response.error().as<tpm::NoResponse>();
  ASSERT_TRUE(none) << response.error().message();
  // The error keeps the last wait code, which tells a TPM that kept putting the caller off from
  // one that said nothing.
  EXPECT_EQ(none->last_code, 0x90Au);
  // The pauses together must fit the deadline, so the last one may not run past it.
  EXPECT_LE(rig.os->slept, 3s);
  EXPECT_GT(rig.os->commands.size(), 5u);  // it did ask again, with pauses that grew
  EXPECT_EQ(tpm::kind_of(response.error()), error_kind::Kind::NoAnswer);
}

TEST(Transport, NeverSendsStartupToAKernelNode) {
  Rig rig;
  // A well-formed command: the size field 0x0C matches its 12 bytes. It is refused for what it is,
  // and before anything is written to the node.
  tpm::Command startup{tpm::cc::startup, {0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x44, 0, 0}};
  auto t = rig.node();
  auto response = t.exchange(startup, rig.in(1s));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().as<tpm::NotAllowed>());
  EXPECT_TRUE(rig.os->commands.empty());
}

TEST(Transport, LocksTheNodeItselfButAFileBesideASocket) {
  {
    Rig rig;
    auto t = rig.node();
    auto lock = t.lock(1s);
    ASSERT_TRUE(lock);
    // A node needs no extra file, but the lock still counts as held.
    EXPECT_TRUE(rig.os->opened_lock_files.empty());
    EXPECT_EQ(rig.os->locks_held, 1);
  }
  Rig rig;
  auto t = rig.socket();
  {
    auto lock = t.lock(1s);
    ASSERT_TRUE(lock);
    EXPECT_EQ(rig.os->opened_lock_files, std::vector<std::string>{"/run/tpm.sock.lock"});
    EXPECT_EQ(rig.os->locks_held, 1);
  }
  // Leaving the block released the lock while the transport lives on.
  EXPECT_EQ(rig.os->locks_held, 0);
  EXPECT_EQ(rig.os->closed, std::vector<int>{11});  // the lock file, not the socket
}

// swtpm serves one connection at a time: a process that waited for the lock with its connection
// open would keep the lock's holder from its answers until one of them timed out.
TEST(Transport, LetsASocketGoWhileWaitingForTheLock) {
  for (const bool gets_it : {true, false}) {
    SCOPED_TRACE(gets_it ? "gets the lock" : "gives up");
    Rig rig;
    rig.os->answer = [](const Bytes&) { return Answer{{plain({})}}; };
    auto t = rig.socket();
    // Three refusals pass well within the 500 ms; 1000 are more than the wait can use up, so the
    // second round gives up.
    rig.os->lock_refusals = gets_it ? 3 : 1000;
    auto lock = t.lock(500ms);
    EXPECT_EQ(static_cast<bool>(lock), gets_it);
    ASSERT_FALSE(rig.os->closed.empty());
    EXPECT_EQ(rig.os->closed.front(), FakeTpm::tpm_fd);  // the socket, before any lock file
    // One connection from rig.socket() and one after the wait. The transport reconnects even when
    // it did not get the lock, so the exchange below works in both rounds.
    EXPECT_EQ(rig.os->connects, 2);
    EXPECT_TRUE(t.exchange(flush, rig.in(1s)));  // over the new connection
  }
  Rig rig;
  auto t = rig.node();
  rig.os->lock_refusals = 3;
  EXPECT_TRUE(t.lock(500ms));
  EXPECT_TRUE(rig.os->closed.empty());  // a kernel node's flock is on the node itself
}

TEST(Transport, WaitsForALockHeldElsewhereThenGivesUp) {
  Rig rig;
  // The refusals are used up by the first lock, so the count is set anew for the second part.
  rig.os->lock_refusals = 3;
  auto t = rig.socket();
  EXPECT_TRUE(t.lock(1s));

  rig.os->lock_refusals = 1000;
  const auto start = rig.os->now();
  auto held = t.lock(500ms);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().as<tpm::LockHeld>());
  // It must not give up early: the full wait passes on the fake clock first.
  EXPECT_GE(rig.os->now() - start, 500ms);
  EXPECT_EQ(tpm::kind_of(held.error()), error_kind::Kind::DeviceBusy);
}

// A simulator serves one connection; while another client holds it and the queue behind it is
// full, connect answers EAGAIN at once. It is tried again until the deadline, never for ever.
TEST(Transport, ConnectsOnceTheQueueHasRoomAndGivesUpAtTheDeadline) {
  {
    Rig rig;
    // Five refusals, then room in the queue: the sixth attempt connects.
    rig.os->connect_errors.assign(5, std::errc::resource_unavailable_try_again);
    auto t = tpm::Transport::connect_socket("/run/tpm.sock", rig.os, 2s);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(rig.os->connects, 6);
    // The fake clock starts at the epoch, so the distance from time_point{} is the time spent.
    EXPECT_LT(rig.os->now() - std::chrono::steady_clock::time_point{}, 2s);
  }
  Rig rig;
  rig.os->connect_errors.assign(100000, std::errc::resource_unavailable_try_again);
  auto t = tpm::Transport::connect_socket("/run/tpm.sock", rig.os, 2s);
  ASSERT_FALSE(t);
  // Exactly 2 s: the last pause ends at the deadline, neither before nor after it.
  EXPECT_EQ(rig.os->now() - std::chrono::steady_clock::time_point{}, 2s);
  EXPECT_TRUE(t.error().as<tpm::ConnectionsFull>());
  EXPECT_EQ(tpm::kind_of(t.error()), error_kind::Kind::DeviceBusy);
  EXPECT_EQ(t.error().causes(),
            std::vector<std::string>{
                "EAGAIN (Resource temporarily unavailable) on every attempt for 2 s"});
}

TEST(Transport, ConnectFailuresTellWhatToDo) {
  struct Case {
    std::errc error;
    error_kind::Kind kind;
    std::vector<std::string> causes;
  };
  const Case cases[] = {
      {std::errc::connection_refused, error_kind::Kind::NoAnswer,
       {"ECONNREFUSED (Connection refused)",
        "nothing listens on the socket: the simulator is not running"}},
      {std::errc::not_a_socket, error_kind::Kind::NoDevice,
       {"ENOTSOCK (Socket operation on non-socket)"}},
      {std::errc::no_such_file_or_directory, error_kind::Kind::NoDevice,
       {"ENOENT (No such file or directory)"}},
      {std::errc::permission_denied, error_kind::Kind::Permission,
       {"EACCES (Permission denied)"}},
  };
  // These errors end the attempt at once, and each maps to its own kind: a refused connection is
  // no answer, a wrong or absent path is no device.
  for (const auto& c : cases) {
    Rig rig;
    rig.os->connect_errors.push_back(c.error);
    auto t = tpm::Transport::connect_socket("/run/tpm.sock", rig.os);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "cannot connect the TPM at /run/tpm.sock");
    EXPECT_EQ(t.error().causes(), c.causes);
    EXPECT_EQ(tpm::kind_of(t.error()), c.kind) << t.error().causes().front();
    EXPECT_EQ(rig.os->connects, 1);  // only a full queue is waited for
  }
}

// A station retries what may pass later; a lock file it may not open never will.
TEST(Transport, ALockFileTheUserMayNotOpenIsPermissionWithItsPath) {
  Rig rig;
  rig.os->lock_file_error = std::errc::permission_denied;
  // Connecting succeeds; the failure comes only when lock() opens the file beside the socket.
  auto t = rig.socket();
  auto lock = t.lock(1s);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "cannot open the TPM's lock file /run/tpm.sock.lock");
  EXPECT_EQ(lock.error().causes(),
            (std::vector<std::string>{
                "EACCES (Permission denied)",
                "every user of this TPM must be able to open it for reading and writing"}));
  EXPECT_EQ(tpm::kind_of(lock.error()), error_kind::Kind::Permission);
}

TEST(Transport, WritesNothingToANodeThatIsNoCharacterDevice) {
  Rig rig;
  rig.os->character_device = false;
  auto t = tpm::Transport::open_node("/dev/tpm0", rig.os);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().as<tpm::NotADevice>());
  EXPECT_EQ(tpm::kind_of(t.error()), error_kind::Kind::NoDevice);
  EXPECT_TRUE(rig.os->commands.empty());
  // The node is opened before its type is known, and on this path no Transport is left to own the
  // descriptor, so open_node has to close it itself.
  EXPECT_EQ(rig.os->closed, std::vector<int>{FakeTpm::tpm_fd});
}

}  // namespace
