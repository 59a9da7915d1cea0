#include "kvo_testing/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>

#include "kvo_testing/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using kvo_testing::ChildOptions;
using kvo_testing::ChildProcess;
using kvo_testing::Redirect;

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Each descriptor is given as the other's number: the child must not
// overwrite one source with the other on the way.
TEST(ChildProcess, PassesDescriptorsAtTheirNumbersEvenCrosswise) {
  int first[2], second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  const int a = first[1], b = second[1];
  ChildOptions options;
  options.argv = {"/bin/bash", "-c",
                  "echo into-first >&" + std::to_string(b) + "; echo into-second >&" + std::to_string(a)};
  options.pass = {{a, b}, {b, a}};
  auto child = ChildProcess::start(options);
  ::close(a);
  ::close(b);
  EXPECT_EQ(read_all(first[0]), "into-first\n");
  EXPECT_EQ(read_all(second[0]), "into-second\n");
  ::close(first[0]);
  ::close(second[0]);
  const auto status = child.wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
}

TEST(ChildProcess, RefusesStandardOrRepeatedNumbers) {
  ChildOptions options;
  options.argv = {"/bin/true"};
  options.pass = {{0, 2}};
  EXPECT_THROW(ChildProcess::start(options), std::invalid_argument);
  options.pass = {{0, 5}, {1, 5}};
  EXPECT_THROW(ChildProcess::start(options), std::invalid_argument);
}

// Gone, or a zombie waiting for whoever adopted it.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// The leader leaves a process of its own behind and exits: kill() must end it too.
TEST(ChildProcess, OwnGroupEndsWhatTheChildLeftBehind) {
  ChildOptions options;
  options.argv = {"/bin/bash", "-c", "sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"};
  options.out = Redirect::capture();
  options.own_group = true;
  auto child = ChildProcess::start(options);
  const std::string out = read_all(child.out_fd());
  ASSERT_FALSE(out.empty());
  const pid_t left_behind = std::stoi(out);
  ASSERT_TRUE(child.wait_for(30s));
  EXPECT_FALSE(ended(left_behind));
  child.kill();
  EXPECT_TRUE(kvo_testing::wait_until([&] { return ended(left_behind); }, 30s));
  if (!ended(left_behind)) ::kill(left_behind, SIGKILL);
}

}  // namespace
