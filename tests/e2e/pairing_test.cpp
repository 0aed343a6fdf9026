// pair, qr, workspaces, init and the workspace verbs of the built program
// against the fake-gateway program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/direct_start.h"
#include "platform/file.h"
#include "platform/process_signal.h"
#include "run_vantrel.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string FakeGatewayBin() {
  // Climbs three levels from the program to reach the top of the build tree: /b/x/y/vantrel gives
  // /b/tests/fakes/gateway/fake-gateway.
  return (fs::path(VANTREL_BIN).parent_path().parent_path().parent_path() / "tests" / "fakes" / "gateway" /
          "fake-gateway")
      .string();
}

// Runs `vantrel <args>` on a terminal of 200 columns (a pty, made by
// script(1)), in the environment RunVantrel gives it plus `env`;
// everything it printed.
std::string OnATerminal(const std::string& dir, const std::vector<std::string>& env, const std::vector<std::string>& args) {
  // `env -i` starts from an empty environment, so settings such as NO_COLOR in the developer's
  // shell cannot change the result. The caller's variables are added last and win over these when
  // a name occurs twice.
  std::vector<std::string> argv = {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + dir,
                                   "MARROWBAY_CONFIG_DIR=" + dir + "/state", "TERM=xterm"};
  argv = e2e::WithSanitizerEnv(std::move(argv));
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(VANTREL_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  // The size is set inside the new terminal before the program starts, so it already finds 200
  // columns; exec then puts it in the shell's place.
  std::string line = "stty cols 200 rows 60; exec";
  // script hands the line to a shell, so every word has to be quoted.
  for (const auto& a : argv) line += " " + e2e::ShellWord(a);
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/script";
  // The transcript goes to /dev/null, because script also copies the terminal's output to its
  // standard output, which is read here.
  spec.args = {"-qfec", line, "/dev/null"};
  spec.out = platform::Stdio::Pipe();
  auto child = platform::StartDirect(spec);
  // Failures come back as text in place of the output, so the caller's expectation fails and
  // prints the reason.
  if (!child.ok()) return "script: " + child.error().message();
  // The output is read to its end before the wait; a child blocked on a full pipe would otherwise
  // never exit.
  auto out = platform::ReadAll(*(*child)->TakeStdout());
  (void)(*child)->Wait();
  return out.ok() ? *out : "read: " + out.error().message();
}

// What a terminal shows of that output, as a greyscale page for a QR
// reader: each cell 4 pixels wide and 8 high, a half block lighting one
// half in the foreground colour; text other than blocks is left out.
// Colours: the 8 basic ones as black or white, the terminal's own
// foreground and background as given (a dark or a light theme).
std::string ScreenAsPgm(const std::string& bytes, unsigned char fg_default, unsigned char bg_default,
                        const std::string& path) {
  struct Cell {
    int glyph;  // 0 blank, 1 upper half, 2 lower half, 3 full
    unsigned char fg, bg;
  };
  // There is one row from the start, so rows.back() is valid before any newline has been seen.
  std::vector<std::vector<Cell>> rows(1);
  unsigned char fg = fg_default, bg = bg_default;
  // Colour 0 is black, 7 is white and the other six become the same middle grey. The sequence
  // 30;47 thus gives 0 on 255, whatever the theme.
  auto basic = [](int code) -> unsigned char { return code == 0 ? 0 : code == 7 ? 255 : 128; };
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t end = bytes.find_first_of("ABCDEFGHJKSTfmhl", i + 2);
      // A sequence cut off at the end of the output has nothing to draw after it, so reading
      // stops.
      if (end == std::string::npos) break;
      // Only sequences ending in m change the colours. The others are skipped without moving the
      // drawing position.
      if (bytes[end] == 'm') {
        std::string params = bytes.substr(i + 2, end - i - 2);
        // ESC[m without a number means the same as ESC[0m, a reset.
        if (params.empty()) params = "0";
        std::size_t at = 0;
        // Takes the numbers between semicolons one by one: "30;47" sets the foreground, then the
        // background. The test is <= so that an empty last number is still read, as 0.
        while (at <= params.size()) {
          std::size_t semi = params.find(';', at);
          const int code = std::atoi(params.substr(at, semi - at).c_str());
          if (code == 0) fg = fg_default, bg = bg_default;
          if (code >= 30 && code <= 37) fg = basic(code - 30);
          if (code == 39) fg = fg_default;
          if (code >= 40 && code <= 47) bg = basic(code - 40);
          if (code == 49) bg = bg_default;
          if (semi == std::string::npos) break;
          at = semi + 1;
        }
      }
      i = end + 1;
      continue;
    }
    if (c == '\n') {
      rows.emplace_back();
      ++i;
      continue;
    }
    if (c == '\r') {
      ++i;
      continue;
    }
    // The first byte of a UTF-8 character tells its length. The block characters start with 0xE2
    // and take three bytes, yet they must fill a single cell.
    const std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    const std::string ch = bytes.substr(i, len);
    i += len;
    // Any other character, a space included, becomes a blank cell that shows only its background,
    // so text keeps its width without being drawn.
    const int glyph = ch == "█" ? 3 : ch == "▀" ? 1 : ch == "▄" ? 2 : 0;
    rows.back().push_back(Cell{glyph, fg, bg});
  }
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  // Half a cell is a square of 4 by 4 pixels, one module of the code. The margin of 16 pixels is
  // therefore four modules, the quiet zone a QR code needs around it.
  const int cw = 4, ch = 8, margin = 16;
  const std::size_t w = width * cw + 2 * margin, h = rows.size() * ch + 2 * margin;
  // Margins and the space after short rows keep the theme's background, as on a real screen.
  std::vector<unsigned char> page(w * h, bg_default);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t col = 0; col < rows[r].size(); ++col) {
      const Cell& cell = rows[r][col];
      for (int y = 0; y < ch; ++y) {
        const bool upper = y < ch / 2;
        // With the upper half block, pixel rows 0 to 3 get the foreground and 4 to 7 the
        // background; the lower half block is the reverse.
        const bool lit = cell.glyph == 3 || (upper ? cell.glyph == 1 : cell.glyph == 2);
        for (int x = 0; x < cw; ++x) {
          page[(margin + r * ch + y) * w + margin + col * cw + x] = lit ? cell.fg : cell.bg;
        }
      }
    }
  }
  // The stream is closed when the function returns, so the image is complete before the caller
  // hands the path to zbarimg.
  std::ofstream f(path, std::ios::binary);
  f << "P5\n" << w << " " << h << "\n255\n";
  f.write(reinterpret_cast<const char*>(page.data()), static_cast<std::streamsize>(page.size()));
  return path;
}

// What zbarimg reads in an image; empty when it finds nothing.
std::string Scanned(const std::string& image) {
  // The path stands between single quotes and so must not contain one itself. The newline zbarimg
  // puts after the text is removed below, which lets callers compare the result directly with the
  // link.
  FILE* p = ::popen(("zbarimg --raw -q '" + image + "' 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The link printed under "扫不了就手工粘这条：".
std::string PrintedLink(const std::string& out) {
  const std::string mark = "扫不了就手工粘这条：";
  std::size_t at = out.find(mark);
  if (at == std::string::npos) return {};
  // The link stands on the next line, indented by two spaces, so the search is for that indent.
  at = out.find("  ", at + mark.size());
  if (at == std::string::npos) return {};
  at += 2;
  // Stops at a carriage return as well, because a terminal turns each newline into "\r\n" and the
  // link would otherwise end in a stray "\r".
  return out.substr(at, out.find_first_of("\r\n", at) - at);
}

class PairingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::MakeTempDir("/tmp", "vt-e2e-pair-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = *made;
    fs::create_directories(dir_ + "/proj");
    std::string bin = FakeGatewayBin();
    ASSERT_TRUE(fs::exists(bin)) << bin;
    platform::ProcessSpec spec;
    spec.program = bin;
    spec.in = spec.err = platform::Stdio::Inherit();
    spec.out = platform::Stdio::Pipe();
    auto started = platform::StartDirect(spec);
    ASSERT_TRUE(started.ok()) << started.error().message();
    gw_ = std::move(*started);
    out_ = gw_->TakeStdout();
    // Blocks until the gateway prints its first line, which carries its address, so the tests need
    // neither a fixed port nor a polling loop.
    auto l = platform::ReadLine(*out_);
    ASSERT_TRUE(l.ok()) << l.error().message();
    auto at = l->find("http://");
    ASSERT_NE(at, std::string::npos) << *l;
    api_ = l->substr(at);
  }
  void TearDown() override {
    // Empty when SetUp stopped before the gateway was running; TearDown is called in that case
    // too.
    if (gw_) {
      (void)platform::SignalProcess(gw_->pid(), platform::ProcessSignal::kTerminate);
      (void)gw_->Wait();
    }
    fs::remove_all(dir_);
  }
  e2e::Outcome Run(const std::string& args) {
    // Input from /dev/null makes the run non-interactive, so pair asks nothing and leaves the
    // machine read-only, as the first test expects. `args` passes through a shell, so special
    // characters in it need quotes.
    return e2e::RunVantrel(dir_, "MARROWBAY_DEVICE=cli-e2e MARROWBAY_MANAGEMENT_PORT=1", args + " </dev/null");
  }
  std::string dir_, api_;
  std::unique_ptr<platform::DirectProcess> gw_;
  // Kept for as long as the gateway runs: with the reading end closed, anything more it printed
  // would fail with a broken pipe.
  std::unique_ptr<platform::PipeEnd> out_;
};

TEST_F(PairingE2E, PairThenQrWorkspacesAndLifecycle) {
  // The address is given with a slash at the end; the config and the link below must hold it
  // without a doubled one.
  e2e::Outcome o = Run("pair --api " + api_ + "/ --path " + dir_ + "/proj");
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  // The config may be in either of two folders, so the test looks for the protected one first.
  std::string where = fs::exists(dir_ + "/state-protected/config.json") ? "/state-protected" : "/state";
  std::string cfg = e2e::ReadFile(dir_ + where + "/config.json");
  EXPECT_THAT(cfg, HasSubstr("\"api\": \"" + api_ + "\""));
  EXPECT_THAT(o.out, HasSubstr("  这台机器当前是只读的（非交互环境，没有询问）。"));
  EXPECT_THAT(o.out, HasSubstr("  扫不了就手工粘这条：\n  " + api_ + "/?device=cli-e2e&ws="));
  EXPECT_THAT(o.out, HasSubstr("（服务端已登记为测试夹具：isolated_config_dir，"));

  o = Run("qr --json --api " + api_);
  ASSERT_EQ(o.code, 0) << o.err;
  // The JSON writer escapes "&" as the desktop console's reader expects.
  EXPECT_THAT(o.out, HasSubstr("\"link\": \"" + api_ + "/?device=cli-e2e\\u0026ws="));

  // The project folder moves: relocate points the workspace at it.
  fs::create_directories(dir_ + "/moved");
  o = Run("workspace relocate --json --dry-run " + dir_ + "/moved");
  ASSERT_EQ(o.code, 0) << o.err;
  // The output is compared whole, so the order of the keys and the single final newline are part
  // of what is checked.
  EXPECT_EQ(o.out, "{\"candidates\":[\"" + dir_ + "/moved\"],\"error\":\"\",\"ok\":true,\"path\":\"" + dir_ +
                       "/moved\"}\n");
  o = Run("workspace relocate " + dir_ + "/nowhere");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("这个目录不存在或不是目录：" + dir_ + "/nowhere"));

  o = Run("workspaces");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("这台机器上的工作区（1 个）：\n\n→ "));
  EXPECT_THAT(o.out, HasSubstr("proj"));

  // A second workspace by its link, then back with use.
  o = Run("pair --api " + api_ + " --name other --path " + dir_ + "/proj");
  ASSERT_EQ(o.code, 0) << o.err;
  // `cfg` was read after the first pairing, so this names the first workspace and not "other". The
  // searched text is 14 characters long, and the eight after it are the start of the id.
  o = Run("workspace archive " + cfg.substr(cfg.find("\"workspace\": \"") + 14, 8));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("已归档（服务端状态：archived）"));
  o = Run("workspace bogus");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("未知的 workspace 子命令 \"bogus\""));
  // The quotes keep the shell from treating the parentheses as its own syntax.
  o = Run("init 'javascript:alert(1)'");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("只认 http:// 或 https://"));
  o = Run("pair --api");
  // A missing value is a usage error and exits with 2, while the refused inputs above exit with 1.
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, HasSubstr("--api 后面缺少取值"));
}

TEST_F(PairingE2E, TheCodeOnTheTerminalScans) {
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  e2e::Outcome o = Run("pair --api " + api_ + " --path " + dir_ + "/proj");
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  const std::string link = PrintedLink(o.out);
  ASSERT_FALSE(link.empty()) << o.out;
  // Not on a terminal: no styling, and no sequence shown as text either.
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("\\x1b"), std::string::npos) << o.out;
  // No colours are set in piped output, so the page is drawn in the defaults given here, black 0
  // on white 255.
  EXPECT_EQ(Scanned(ScreenAsPgm(o.out, 0, 255, dir_ + "/piped.pgm")), link) << "on a light page";

  // On a terminal the code stands black on white whatever the theme; with
  // NO_COLOR it has no styling and reads on a light theme.
  const std::vector<std::string> env = {"MARROWBAY_DEVICE=cli-e2e", "MARROWBAY_MANAGEMENT_PORT=1"};
  const std::string styled = OnATerminal(dir_, env, {"qr", "--api", api_});
  // qr must print the very link that pair printed, so one value serves to check every scan in this
  // test.
  EXPECT_EQ(PrintedLink(styled), link) << styled;
  EXPECT_NE(styled.find("\x1b[30;47m"), std::string::npos) << styled;
  EXPECT_EQ(styled.find("\\x1b"), std::string::npos) << styled;
  // The defaults are light grey 230 on nearly black 20. The code still scans because its cells
  // carry their own black and white and do not use these.
  EXPECT_EQ(Scanned(ScreenAsPgm(styled, 230, 20, dir_ + "/dark.pgm")), link) << "on a dark theme";
  EXPECT_EQ(Scanned(ScreenAsPgm(styled, 20, 250, dir_ + "/light.pgm")), link) << "on a light theme";

  std::vector<std::string> no_color = env;
  no_color.push_back("NO_COLOR=1");
  const std::string plain = OnATerminal(dir_, no_color, {"qr", "--api", api_});
  EXPECT_EQ(PrintedLink(plain), link) << plain;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  // Without styling the blocks take the theme's own colours, so only a light theme, 20 on 250,
  // gives dark modules on a light ground.
  EXPECT_EQ(Scanned(ScreenAsPgm(plain, 20, 250, dir_ + "/plain.pgm")), link) << "on a light theme";
}

}  // namespace
