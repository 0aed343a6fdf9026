/*
 * Checks the task's text handling from both ends: action lines are wrapped into definitions,
 * encoded, decoded and parsed back, and printed query output is turned into report fields. The two
 * helpers build the input bytes, so the tests need neither the scheduler nor any files. Most tests
 * walk a table of cases and print the failing input with the expectation, which tells the cases
 * apart.
 */
#include "resident/win_task.h"

#include <gtest/gtest.h>

namespace resident {
namespace {

std::string Utf16(std::u16string_view text, bool little) {
  // The byte order mark comes first because WinDecodeUtf16 chooses the byte order by it; without
  // one the bytes would come back undecoded.
  std::string out = little ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
  for (char16_t u : text) {
    char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += little ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

// The definition as `schtasks /Query /XML ONE` gives it back for a task
// made with /TR: the first word is the command, the rest its arguments.
std::u16string TaskXml(std::u16string_view command, std::u16string_view arguments) {
  // Both parts are inserted as they are, so the caller passes text that is already escaped. The
  // declared encoding stays UTF-16 even when the bytes are later given as UTF-8, which works
  // because the reader goes by the mark and not by the declaration.
  return u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task version=\"1.2\">\r\n  <Actions Context=\"Author\">\r\n"
         u"    <Exec>\r\n      <Command>" +
         std::u16string(command) + u"</Command>\r\n      <Arguments>" + std::u16string(arguments) +
         u"</Arguments>\r\n    </Exec>\r\n  </Actions>\r\n</Task>\r\n";
}

TEST(WinTask, TheActionReadsBackFromTheDefinitionInEveryEncoding) {
  struct Case {
    std::string dir, program;
    std::u16string escaped_args;  // the arguments as the XML carries them
  } cases[] = {
      {R"(D:\work\app)", R"(C:\Tools\vantrel.exe)",
       uR"(/c cd /d &quot;D:\work\app&quot; &amp;&amp; &quot;C:\Tools\vantrel.exe&quot; run &gt;&gt; &quot;C:\Users\u\.marrowbay\daemon.log&quot; 2&gt;&amp;1)"},
      {R"x(D:\R&D ^x (1))x", R"(C:\Program Files\MarrowBay\vantrel.exe)",
       uR"x(/c cd /d &quot;D:\R&amp;D ^x (1)&quot; &amp;&amp; &quot;C:\Program Files\MarrowBay\vantrel.exe&quot; run &gt;&gt; &quot;C:\l.log&quot; 2&gt;&amp;1)x"},
      // Escaped twice on the way: still a plain ampersand.
      {R"(D:\a&b)", R"(C:\v.exe)", uR"(/c cd /d "D:\a&amp;amp;b" &amp;amp;&amp;amp; "C:\v.exe" run)"},
  };
  for (const auto& c : cases) {
    std::u16string xml = TaskXml(u"cmd", c.escaped_args);
    // Decoding drops the mark, so this third form takes the path on which bytes are returned
    // unchanged.
    std::string utf8 = std::string(WinDecodeUtf16(Utf16(xml, true)));
    for (const std::string& bytes : {Utf16(xml, true), Utf16(xml, false), utf8}) {
      // The doubly escaped case passes through two unescapes: "D:\a&amp;amp;b" leaves
      // WinTaskXmlAction as "D:\a&amp;b" and ParseWinTaskAction as "D:\a&b".
      Target t = ParseWinTaskAction(WinTaskXmlAction(bytes));
      EXPECT_EQ(t.working_dir, c.dir) << utf8;
      EXPECT_EQ(t.program, c.program) << utf8;
    }
  }
  // The line this program writes is the one read back.
  std::string action = WinTaskAction(R"x(D:\R&D ^x (1))x", R"(C:\v.exe)", R"(C:\l.log)");
  // Compared in full, since the quoting and the order of the redirections matter to cmd, not just
  // the parts that are parsed back.
  EXPECT_EQ(action, R"x(cmd /c cd /d "D:\R&D ^x (1)" && "C:\v.exe" run >> "C:\l.log" 2>&1)x");
  EXPECT_EQ(ParseWinTaskAction(action).working_dir, R"x(D:\R&D ^x (1))x");
}

TEST(WinTask, ActionLinesOfOtherShapes) {
  struct Case {
    std::string action, dir, program;
  } cases[] = {
      {R"(cmd /c CD "D:\w" && C:\v.exe run)", R"(D:\w)", R"(C:\v.exe)"},
      {R"(cmd /c cd /d "D:\w" && "C:\v.exe" serve)", R"(D:\w)", ""},
      {R"(C:\v.exe run)", "", ""},
      {R"(cmd /c abcd "D:\w" && "C:\v.exe" runner)", "", ""},
  };
  // Folder and program are found independently: "serve" instead of "run" loses the program but
  // keeps the folder. The last case fails both word boundaries, "abcd" before the folder and
  // "runner" after the program.
  for (const auto& c : cases) {
    Target t = ParseWinTaskAction(c.action);
    EXPECT_EQ(t.working_dir, c.dir) << c.action;
    EXPECT_EQ(t.program, c.program) << c.action;
  }
  // An opening tag with an attribute is not the literal "<Command>", so nothing is found.
  EXPECT_EQ(XmlElem("<Command a=\"1\">x</Command>", "Command"), "");
  EXPECT_EQ(XmlElem("<Command> x </Command>", "Command"), "x");
  EXPECT_EQ(XmlUnescape("&amp;lt; &apos; &quot;"), "&lt; &apos; \"");
  // An odd last byte is dropped, an unpaired surrogate becomes U+FFFD.
  EXPECT_EQ(WinDecodeUtf16(std::string("\xFF\xFE" "a\0\x00\xD8" "b\0c", 9)), "a\xEF\xBF\xBD" "b");
}

TEST(WinTask, PathsThatCmdOrTheSchedulerWouldRereadAreRefused) {
  // Characters that are plain inside double quotes, and non-ASCII names whose bytes lie above
  // 0x7F.
  for (const char* ok : {R"(D:\R&D)", R"(D:\a^b)", R"x(D:\(x) | <y>)x", R"(C:\Users\名字\项目)"}) {
    EXPECT_FALSE(CheckTaskPath("项目目录", ok)) << ok;
  }
  // A single "%" is refused as well as a pair, and a tab counts as a control character like a line
  // break.
  for (const char* bad : {"D:\\a\"b", R"(D:\%USERPROFILE%)", R"(D:\100%)", R"(D:\!x!)", "D:\\a\r\nb", "D:\\a\tb"}) {
    base::Error e = CheckTaskPath("项目目录", bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_TRUE(e.Is("invalid"));
    // With start position 0, rfind can match only at the beginning, so this tests the prefix.
    EXPECT_EQ(e.message().rfind("项目目录 放不进计划任务的命令行：", 0), 0u) << e.message();
  }
}

// `schtasks /Query /FO LIST` output as the tool prints it in several display
// languages (line ends as it writes them).
TEST(WinTask, StatusOfTheQueryOutputInEachLanguage) {
  struct Case {
    std::string output, state;
  } cases[] = {
      {"\r\nFolder: \\\r\nHostName:                             DESKTOP-1\r\nTaskName:                             \\Vantrel "
       "Agent\r\nNext Run Time:                        N/A\r\nStatus:                               Running\r\nLogon "
       "Mode:                           Interactive only\r\n",
       "running"},
      {"TaskName:  \\Vantrel Agent\r\nStatus:    Disabled\r\n", "installed_not_running"},
      {"文件夹: \\\r\n任务名:   \\Vantrel Agent\r\n状态:     就绪\r\n", "installed_not_running"},
      {"任務名稱:  \\Vantrel Agent\r\n狀態:      執行中\r\n", "running"},
      {"タスク名:  \\Vantrel Agent\r\nステータス: 準備完了\r\n", "installed_not_running"},
      {"Nom de la tâche : \\Vantrel Agent\r\nStatut :          En cours\r\n", "running"},
      {"ÉTAT: en cours\r\n", "running"},
      {"Nombre de tarea: \\Vantrel Agent\r\nEstado:          En ejecución\r\n", "installed_state_unknown"},
      {"Estado: ejecución\r\n", "running"},
      // Looked up exactly, not as part of a word.
      {"Status: Not running\r\n", "installed_state_unknown"},
      {"Last Result: 0\r\nStatus:\r\nStatus: Ready\r\n", "installed_not_running"},
      {"TaskName: \\Vantrel Agent\r\n", "installed_state_unknown"},
  };
  for (const auto& c : cases) {
    // A fresh report for each case, so no field can keep the result of the one before.
    Report r;
    ApplyWinTaskStatus(c.output, r);
    EXPECT_EQ(r.state, c.state) << c.output;
    // The expected flag follows from the state: true, false, or none when the state is unknown.
    EXPECT_EQ(r.running, c.state == "running"               ? std::optional<bool>(true)
                         : c.state == "installed_not_running" ? std::optional<bool>(false)
                                                              : std::nullopt)
        << c.output;
  }
}

}  // namespace
}  // namespace resident
