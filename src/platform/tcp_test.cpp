/*
 * Runs real loopback connections with both ends held in one process, so what is done at one end
 * can be checked at the other. Each test listens on a port the system picks and reads that number
 * back for the client.
 */
#include "platform/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

std::string ReadUpTo(TcpStream& s, std::size_t n) {
  std::string got(n, '\0');
  // A failed read also gives an empty string, so "" below means an end or an error.
  got.resize(s.Read(got.data(), n).value_or(0));
  return got;
}

TEST(Tcp, ConnectionsCarryBothWaysAndTheListenerWakesOnShutdown) {
  auto listener = TcpListener::ListenLoopback();
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  ASSERT_GT(listener->port(), 0);
  auto client = TcpStream::ConnectLoopback(listener->port());
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto server = listener->Accept();
  ASSERT_TRUE(server.ok());

  std::vector<TcpStream*> both = {&*client, &*server};
  EXPECT_EQ(WaitStreamsReadable(both, 20ms).value(), (std::vector<bool>{false, false}));
  ASSERT_TRUE(client->Write("ping").ok());
  EXPECT_EQ(WaitStreamsReadable(both, 5s).value(), (std::vector<bool>{false, true}));
  EXPECT_EQ(ReadUpTo(*server, 16), "ping");
  ASSERT_TRUE(server->Write("pong").ok());
  EXPECT_EQ(ReadUpTo(*client, 16), "pong");
  server->Close();
  EXPECT_EQ(ReadUpTo(*client, 16), "");  // the peer's close
  // The first write after the peer closed may still be taken into the socket's buffer, so only
  // both writes succeeding counts as a failure.
  EXPECT_FALSE(client->Write(std::string(1 << 20, 'x')).ok() && client->Write("more").ok());

  std::thread waiting([&] { EXPECT_FALSE(listener->Accept().ok()); });
  // Gives the thread time to block in Accept, so that Shutdown has to wake it.
  std::this_thread::sleep_for(50ms);
  listener->Shutdown();
  waiting.join();
}

TEST(Tcp, AConnectionIsShutDownByItsPorts) {
  auto listener = TcpListener::ListenLoopback();
  ASSERT_TRUE(listener.ok());
  auto client = TcpStream::ConnectLoopback(listener->port());
  ASSERT_TRUE(client.ok());
  auto server = listener->Accept();
  ASSERT_TRUE(server.ok());
  const int remote = client->LocalPort().value_or(-1);
  ASSERT_GT(remote, 0);
  // The server's end has the listener's port as local and the client's as remote; one port off
  // must match nothing.
  EXPECT_EQ(ShutdownTcpConnection(listener->port(), remote + 1).kind(), "not_found");
  // The server's end of the connection, found by its ports.
  ASSERT_TRUE(ShutdownTcpConnection(listener->port(), remote).ok());
  EXPECT_EQ(ReadUpTo(*client, 16), "");  // the client sees it end
  EXPECT_EQ(ReadUpTo(*server, 16), "");  // and so does its owner
}

TEST(Tcp, ATakenPortIsRefused) {
  auto first = TcpListener::ListenLoopback();
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(TcpListener::ListenLoopback(first->port()).ok());
  EXPECT_FALSE(TcpStream::ConnectLoopback(1).ok());
}

}  // namespace
}  // namespace platform
