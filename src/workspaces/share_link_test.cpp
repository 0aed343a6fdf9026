#include "workspaces/share_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "front/config.h"
#include "front/test_env.h"
#include "platform/file.h"
#include "tests/support/os_helpers.h"

namespace workspaces {
namespace {

using front::testing::Slurp;
using front::testing::Spit;
using ::testing::HasSubstr;

const std::string kWs = "aaaaaaaa-1111-4000-8000-000000000001";
const std::string kOther = "bbbbbbbb-2222-4000-8000-000000000002";
const std::string kTok = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(PairingLink, Forms) {
  EXPECT_EQ(PairingLink("http://gw:18091//", kWs, "tok", ""), "http://gw:18091/?ws=" + kWs + "#t=tok");
  EXPECT_EQ(PairingLink("http://gw:18091", "w s", "a+b/c", "cli-my box"),
            "http://gw:18091/?device=cli-my+box&ws=w+s#t=a%2Bb%2Fc");
}

TEST(ParseShareLink, ReadsWhatPairingLinkWrites) {
  for (const std::string& tok : {kTok, std::string("Zx9"), std::string("a-b_c.d~e")}) {
    auto l = ParseShareLink(PairingLink("https://gw.example:8443/", kWs, tok, "cli-host"));
    ASSERT_TRUE(l.ok()) << l.error().message();
    EXPECT_EQ(l->origin, "https://gw.example:8443");
    EXPECT_EQ(l->ws, kWs);
    EXPECT_EQ(l->token, tok);
    EXPECT_EQ(l->removed, 0);
  }
}

TEST(ParseShareLink, Cases) {
  struct Case {
    std::string link;
    std::string origin;  // empty: must fail
    std::string error;   // part of the error text
    int removed = 0;
  } cases[] = {
      {"http://gw:18091/?ws=" + kWs + "#t=ab\r\ncd", "http://gw:18091", "", 2},
      {"  http://gw:18091/?ws=" + kWs + "#t=abcd\t", "http://gw:18091", "", 1},
      {"?ws=" + kWs + "#t=abcd", "http://localhost:18091", "", 0},
      {"http://gw:18091/some/path?x=1&ws=" + kWs + "#t=abcd&z=2", "http://gw:18091", "", 0},
      {"http://user:pw@gw:18091/?ws=" + kWs + "#t=abcd", "http://gw:18091", "", 0},
      {"http://gw:18091/#t=abcd", "", "链接里没有 ?ws=<工作区 uuid>"},
      {"http://gw:18091/?t=abcd", "", "链接里没有 ?ws="},
      {"http://gw:18091/?ws=" + kWs, "", "完整形态是 http://gw:18091/?ws=" + kWs + "#t=<64 位令牌>"},
      {"http://gw:18091/?ws=" + kWs + "#x=1", "", "链接里没有 #t="},
      // A pair with ";" or a bad escape leaves no token at all.
      {"http://gw:18091/?ws=" + kWs + "#t=abcd;x", "", "链接里没有 #t="},
      {"http://gw:18091/?ws=" + kWs + "#t=abcd&y=%zz", "", "链接里没有 #t="},
      // Hostile addresses and ids.
      {"javascript:alert(1)//?ws=" + kWs + "#t=abcd", "", "只认 http:// 或 https://"},
      {"file:///etc/passwd?ws=" + kWs + "#t=abcd", "", "只认 http:// 或 https://"},
      {"http://gw/evil\">x?ws=" + kWs + "#t=abcd", "http://gw", "", 0},
      {"http://g w:1/?ws=" + kWs + "#t=abcd", "", "不是主机名"},
      {"http://gw/?ws=..#t=abcd", "", "工作区 ID"},
      {"http://gw/?ws=%2e%2e%2f..%2fx#t=abcd", "", "工作区 ID"},
      {"http://gw/?ws=a%2Fb#t=abcd", "", "工作区 ID"},
      {"http://gw/?ws=" + kWs + "#t=ab+cd", "", "令牌"},
      {"http://gw/?ws=" + kWs + "#t=ab%0d%0aX-Evil:1", "", "令牌"},
      {"http://gw/?ws=" + kWs + "&q=" + std::string(10 * 1024, 'x') + "#t=abcd", "", "字节"},
      {"http://gw/?ws=" + kWs + "\x1b[2J#t=abcd", "", "控制字符"},
  };
  for (const auto& c : cases) {
    auto l = ParseShareLink(c.link);
    std::string shown = c.link.substr(0, 120);
    if (c.origin.empty()) {
      ASSERT_FALSE(l.ok()) << shown;
      EXPECT_THAT(l.error().message(), HasSubstr(c.error)) << shown;
      continue;
    }
    ASSERT_TRUE(l.ok()) << shown << ": " << l.error().message();
    EXPECT_EQ(l->origin, c.origin) << shown;
    EXPECT_EQ(l->ws, kWs) << shown;
    EXPECT_EQ(l->removed, c.removed) << shown;
  }
}

TEST(PasteWrapNotice, WidthAndSystem) {
  std::string l118(118, 'x'), l119(119, 'x');
  EXPECT_EQ(PasteWrapNotice("windows", 2, l118, "vantrel"), "");
  std::string w = PasteWrapNotice("windows", 2, l119, "vtrl");
  EXPECT_THAT(w, HasSubstr("这条链接连缩进 121 列，而 Windows 控制台只有 120 列宽"));
  EXPECT_THAT(w, HasSubstr("vtrl qr --json 取 link 字段。"));
  EXPECT_EQ(PasteWrapNotice("linux", 2, l119, "vtrl"), "");
}

TEST(StripPasteLineBreaks, CountsAndTrims) {
  auto s = StripPasteLineBreaks(" a\tb\r\nc d ");
  EXPECT_EQ(s.text, "abc d");
  EXPECT_EQ(s.removed, 3);
}

class InitTest : public ::testing::Test {
 protected:
  InitTest() {
    vt_test::SetEnv("MARROWBAY_FIXTURE", "0");  // no fixture stamp in these runs
    vt_test::SetEnv("MARROWBAY_DEVICE", "cli-test");
    project = env.dir() + "/proj";
    std::filesystem::create_directories(project);
  }
  base::Error Init(const std::string& link, bool quiet = true) {
    out.str("");
    err.str("");
    return InitFromShareLinkQuiet(link, project + "/./", quiet, io);
  }
  std::string Cfg() const { return Slurp(front::ConfigPath()); }
  front::testing::TempEnv env;
  std::string project;
  std::ostringstream out, err;
  front::Io io{out, err};
};

TEST_F(InitTest, WritesConfigAndReportsIt) {
  ASSERT_FALSE(Init("http://gw:18091/x?ws=" + kWs + "#t=" + kTok, false));
  EXPECT_EQ(Cfg(), "{\n  \"api\": \"http://gw:18091\",\n  \"device\": \"cli-test\",\n  \"path\": \"" + project +
                       "\",\n  \"token\": \"" + kTok + "\",\n  \"workspace\": \"" + kWs + "\"\n}\n");
  auto st = platform::StatPath(front::ConfigPath());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->mode & 0777, 0600u);
  EXPECT_EQ(out.str(), "✓ 已写入 " + front::ConfigPath() + "\n  网关     http://gw:18091\n  工作区   " + kWs +
                           "\n  令牌     01234567…（已保存，权限 0600）\n  工作目录 " + project +
                           "\n\n接下来：vantrel run     （长驻，等手机上的命令）\n"
                           "        vantrel status  （看这是哪个项目、Agent 恢复成什么样）\n");
  // A short token is shown whole; the same workspace again archives nothing.
  ASSERT_FALSE(Init("http://gw:18091/?ws=" + kWs + "#t=abcde"));
  EXPECT_THAT(out.str(), HasSubstr("  令牌     abcde…（已保存"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("已存档")));
  EXPECT_FALSE(std::filesystem::exists(env.root() + "/workspaces/" + kWs + ".json"));
}

TEST_F(InitTest, KeepsMachineSettingsAndArchivesTheOtherWorkspace) {
  Spit(front::ConfigPath(), R"({"api":"http://old:1","workspace":")" + kOther +
                                R"(","token":"oldtok","device":"dev-kept","runtime":"claude","runtime_kind":"claude",)"
                                R"("max_parallel":2,"watch_every":5000000000})");
  ASSERT_FALSE(Init("http://gw:18091/?ws=" + kWs + "#t=" + kTok));
  auto cfg = nlohmann::json::parse(Cfg());
  EXPECT_EQ(cfg["device"], "dev-kept");
  EXPECT_EQ(cfg["runtime"], "claude");
  EXPECT_EQ(cfg["runtime_kind"], "claude");
  EXPECT_EQ(cfg["max_parallel"], 2);
  EXPECT_EQ(cfg["watch_every"], 5000000000LL);
  EXPECT_EQ(cfg["workspace"], kWs);
  auto archived = nlohmann::json::parse(Slurp(env.root() + "/workspaces/" + kOther + ".json"));
  EXPECT_EQ(archived["token"], "oldtok");
  EXPECT_FALSE(archived["archived_at"].get<std::string>().empty());
  EXPECT_THAT(out.str(), HasSubstr("上一个工作区 bbbbbbbb 已存档，随时可以切回去（vantrel use bbbbbbbb）"));
}

TEST_F(InitTest, BadLinkOrUnwritableConfigLosesNothing) {
  const std::string old = R"({"workspace":")" + kOther + R"(","token":"oldtok"})";
  Spit(front::ConfigPath(), old);
  EXPECT_TRUE(Init("javascript:alert(1)"));
  EXPECT_TRUE(Init("http://gw/?ws=../../x#t=abc"));
  EXPECT_EQ(Cfg(), old);
  EXPECT_FALSE(std::filesystem::exists(env.root() + "/workspaces"));
  // config.json is a folder: a clear error, and the folder stays.
  std::filesystem::remove(front::ConfigPath());
  std::filesystem::create_directories(front::ConfigPath());
  EXPECT_TRUE(Init("http://gw/?ws=" + kWs + "#t=abc"));
  EXPECT_TRUE(std::filesystem::is_directory(front::ConfigPath()));
}

TEST_F(InitTest, PasteBreaksAreWarnedAbout) {
  ASSERT_FALSE(Init("http://gw:18091/?ws=" + kWs + "#t=ab\r\ncd"));
  EXPECT_EQ(err.str(),
            "⚠️  这条链接里夹着 2 个换行/制表符（多半是从 Windows 终端里框选复制的，控制台在第 120 列折了行）。"
            "已按浏览器的做法剥掉后再解析。\n");
  EXPECT_EQ(nlohmann::json::parse(Cfg())["token"], "abcd");
}

}  // namespace
}  // namespace workspaces
