/*
 * Pins Validate's error texts and kind, and how device and task tiers merge.
 */
#include "vocab/scoped_perms.h"

#include <gtest/gtest.h>

namespace vocab {
namespace {

TEST(ScopedPerms, Validate) {
  ScopedPerms p;
  p.Task = {{"write", true}};
  EXPECT_EQ(p.Validate().message(), "syncv1: 带了任务级授权却没有任务 id —— 那等于把它当成了设备级永久授权");
  p.TaskID = "t1";
  EXPECT_TRUE(p.Validate().ok());
  p.Task = {{"danger", false}};
  base::Error err = p.Validate();
  EXPECT_TRUE(err.Is(kDangerNotPerTaskKind));
  EXPECT_EQ(err.message(), "syncv1: 删除 / 迁移数据这一档不能按任务授权，只能在那台机器上显式授予");
  ScopedPerms blank;
  blank.TaskID = "  ";
  // A blank id passes while Task is empty; it fails only together with task tiers.
  EXPECT_TRUE(blank.Validate().ok());
}

TEST(ScopedPerms, EffectiveAndFromTask) {
  ScopedPerms p;
  p.TaskID = "t";
  p.Device = {{"read", true}, {"write", true}, {"web", false}};
  p.Task = {{"write", true}, {"exec", true}, {"danger", true}, {"push", false}};
  EXPECT_EQ(p.Effective(), (GrantedTiers{{"read", true}, {"write", true}, {"exec", true}}));
  // write is already on the device and push is off, which leaves exec and danger, in tier order.
  EXPECT_EQ(p.FromTask(), (std::vector<PermKey>{"exec", "danger"}));
  EXPECT_FALSE(p.Validate().ok());
}

}  // namespace
}  // namespace vocab
