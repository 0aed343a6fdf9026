#include "platform/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

// More than a pipe holds at once: the writes come back short and the loop
// has to go on until the reader has taken everything.
TEST(WriteAll, DeliversABufferLargerThanOneWriteTakesAndReportsTheFailingCall) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd rd(p[0]), wr(p[1]);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(rd.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(WriteAll(wr.get(), data), 0);
  EXPECT_EQ(wr.Close(), 0);
  reader.join();
  EXPECT_EQ(got, data);

  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (full.ok()) {
    EXPECT_EQ(WriteAll(full.get(), "x"), ENOSPC);
  }
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(WriteAll(-1, ""), 0);  // nothing to write: no call made
}

TEST(Fd, ClosesOnceWhicheverWayItGoes) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int a = p[0], b = p[1];
  {
    Fd x(a);
    Fd y(std::move(x));
    EXPECT_FALSE(x.ok());
    EXPECT_EQ(y.get(), a);
    Fd z(b);
    z = std::move(y);  // b is closed here, a moves on
    EXPECT_EQ(::fcntl(b, F_GETFD), -1);
    EXPECT_EQ(z.get(), a);
    EXPECT_NE(::fcntl(a, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(a, F_GETFD), -1);

  ASSERT_EQ(::pipe(p), 0);
  Fd kept(p[0]);
  const int raw = kept.release();
  EXPECT_FALSE(kept.ok());
  EXPECT_EQ(kept.Close(), 0);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // released, so still open
  ::close(raw);
  Fd w(p[1]);
  EXPECT_EQ(w.Close(), 0);
  EXPECT_EQ(w.Close(), 0);  // a second close has nothing to do
}

}  // namespace
}  // namespace platform
