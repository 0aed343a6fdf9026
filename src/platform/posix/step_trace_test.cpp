/*
 * Checks that trace steps reach the given descriptor only between Enable(fd) and Enable(-1), using
 * a pipe to collect the lines.
 */
#include "platform/step_trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace {

std::string Drain(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(StepTrace, WritesOneLinePerStepOnlyWhileOn) {
  int p[2];
  // The write end is still open while Drain reads, so an empty blocking pipe would hang the test;
  // O_NONBLOCK makes read fail and end the loop.
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  platform::trace::Step("before");  // off by default
  platform::trace::Enable(p[1]);
  EXPECT_TRUE(platform::trace::Enabled());
  platform::trace::Step("claim");
  platform::trace::Step("gate ready");
  platform::trace::Enable(-1);
  EXPECT_FALSE(platform::trace::Enabled());
  platform::trace::Step("after");
  const std::string got = Drain(p[0]);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_TRUE(std::regex_match(got, std::regex("vt-trace \\d{16} \\d+ claim\nvt-trace \\d{16} \\d+ gate ready\n")))
      << got;
}

}  // namespace
