/*
 * Tests get_os_var_string. Values come back byte for byte, including empty ones, padded ones and
 * ones holding unexpanded references. An unset variable gives a fixed message with no cause, and a
 * value that is not valid UTF-8 fails without its bytes in the message.
 */
#include "kvo_corvane/os_var.hpp"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kvo_corvane {
namespace {

// Each test uses variable names of its own, so tests may run in any order.
class OsVarTest : public ::testing::Test {
 protected:
  // Unsets every name set through set(), so no value leaks into another test.
  void TearDown() override {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }
  std::string set(const std::string& name, const std::string& value) {
    names_.push_back(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return name;
  }
  std::vector<std::string> names_;
};

TEST_F(OsVarTest, ReturnsTheValueExactlyAsSet) {
  const std::pair<const char*, const char*> cases[] = {
      {"KVO_OS_VAR_TEST_PLAIN", "/etc/kvo/server.pem"}, {"KVO_OS_VAR_TEST_EMPTY", ""},
      {"KVO_OS_VAR_TEST_BLANKS", "  padded value\t "},  {"KVO_OS_VAR_TEST_REFERENCE", "$HOME/${USER}"},
      {"KVO_OS_VAR_TEST_UNICODE", "caf\xC3\xA9"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    set(name, value);
    auto r = get_os_var_string(name);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // No trimming or expansion: the "$HOME/${USER}" and padded cases must match exactly.
    EXPECT_EQ(*r, value);
  }
}

TEST_F(OsVarTest, UnsetVariableNamesItWithFullStop) {
  ::unsetenv("KVO_NATS_BROKER_PORT");
  auto r = get_os_var_string("KVO_NATS_BROKER_PORT");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Environment variable 'KVO_NATS_BROKER_PORT' is not set.");
  EXPECT_EQ(r.error().cause(), nullptr);
}

TEST_F(OsVarTest, NonUnicodeValueIsNotShown) {
  set("KVO_OS_VAR_TEST_BYTES", "secret\xFF\xFE");
  auto r = get_os_var_string("KVO_OS_VAR_TEST_BYTES");
  ASSERT_FALSE(r.has_value());
  // The message names only the variable, never its value.
  EXPECT_EQ(r.error().message(), "Could not get string value from environment variable 'KVO_OS_VAR_TEST_BYTES'");
}

}  // namespace
}  // namespace kvo_corvane
