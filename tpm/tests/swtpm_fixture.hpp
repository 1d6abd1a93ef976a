#pragma once

// A fresh swtpm for each test: on a Unix socket in a state folder of its own, started already
// started (as a kernel node's TPM is), its control socket beside the data socket where
// tpm2-tools' swtpm transport looks for it. Tests that use it skip where swtpm is not installed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tpm/system.hpp"

extern char** environ;

namespace tpm_test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

class SwtpmFixture : public testing::Test {
 protected:
  void SetUp() override {
    if (!have("swtpm")) GTEST_SKIP() << "swtpm is not installed";
    char pattern[] = "/tmp/tpm-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    dir_ = pattern;
    socket_ = (dir_ / "s").string();
    fs::create_directory(dir_ / "state");
    const std::string state = "dir=" + (dir_ / "state").string();
    const std::string server = "type=unixio,path=" + socket_;
    const std::string ctrl = "type=unixio,path=" + socket_ + ".ctrl";
    std::vector<std::string> args = {"swtpm",    "socket",  "--tpm2", "--tpmstate", state,
                                     "--server", server,    "--ctrl", ctrl,         "--flags",
                                     "not-need-init,startup-clear"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its chatter ("Data client disconnected") goes to a log beside the state.
    const std::string log = (dir_ / "swtpm.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = ::posix_spawnp(&pid_, "swtpm", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    // The socket file appears at bind, a moment before swtpm listens: wait for a connection.
    const auto os = tpm::linux_system();
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      if (auto fd = os->connect_socket(socket_)) {
        os->close(*fd);
        up = true;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_TRUE(up) << "swtpm did not open its socket";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace tpm_test_support
