/*
 * Checks the service wrapper against the system's real service manager, and skips when full access
 * to it is refused. One service goes through a whole life here: absent, created, queried while
 * stopped, refused a stop, deleted and absent again. Each step builds on the one before, and
 * service objects opened inside a block are released at its end.
 */
#include "platform/service_manager.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ServiceManager, ThisProgramWasNotStartedAsAService) { EXPECT_FALSE(StartedByServiceManager()); }

// A service made, asked about with the least rights, given its restart
// actions and deleted again through the system's own manager.
TEST(ServiceManager, CreateQueryAndDeleteAService) {
  auto m = NewServiceManager();
  auto conn = m->Connect(ManagerRights::kFull);
  if (!conn.ok()) GTEST_SKIP() << "no full access to the service manager: " << conn.error().message();
  const std::string name = "VtTestService" + std::to_string(GetCurrentProcessId());
  auto missing = (*conn)->Open(name, ServiceRights::kQuery);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is("not_found")) << missing.error().message();

  NewService def{name, "VT test service", "made by the platform test", R"(C:\windows\system32\cmd.exe)", {"/c", "exit 0"}, "", ""};
  {
    auto made = (*conn)->Create(def);
    ASSERT_TRUE(made.ok()) << made.error().message();
    // An Error converts to true when it holds a failure, so EXPECT_FALSE asks for success here;
    // 86400 seconds is one day.
    EXPECT_FALSE((*made)->SetRestartActions({{std::chrono::seconds(5)}, std::chrono::seconds(86400)}));
    auto again = (*conn)->Create(def);
    EXPECT_FALSE(again.ok());
  }
  {
    auto s = (*conn)->Open(name, ServiceRights::kQuery);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ((*s)->QueryState().value_or(0), kServiceStopped);
    auto cfg = (*s)->QueryConfig();
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->start_type, kServiceAutoStart);
  }
  auto full = (*conn)->Open(name, ServiceRights::kFull);
  ASSERT_TRUE(full.ok()) << full.error().message();
  auto stop = (*full)->SendStop();
  ASSERT_FALSE(stop.ok());
  EXPECT_TRUE(stop.error().Is("refused")) << stop.error().message();
  EXPECT_FALSE((*full)->Delete());
  // Windows removes a deleted service once its last open handle is closed, so this object is
  // dropped before the final Open.
  full = base::Error::New("closed");
  auto gone = (*conn)->Open(name, ServiceRights::kQuery);
  EXPECT_FALSE(gone.ok());
}

}  // namespace
}  // namespace platform
