/*
 * Pins the states, missing lists and much of the message wording of the delivery rules. Most tests
 * are tables: each case starts from a passing baseline (Done, Ready or the `facts` helper),
 * changes a few fields and compares the outcome, so a failing case points at the rule it touched.
 * The last test starts from real files on disk, inspects them, fills the validation input, runs
 * the validators and asks for the verdict. ZipWith and Hex build the binary samples for it.
 */
#include "workforce/delivery.h"

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include "workforce/artifacts.h"
#include "workforce/test_util.h"

namespace workforce {
namespace {

using Strings = std::vector<std::string>;

// The smallest input that has a final status; the lists, the fingerprint and the report body stay
// absent, so a validator that needs one of them answers UNVERIFIED.
ValidationInput Done() {
  ValidationInput in;
  in.CommandStatus = "done";
  return in;
}

TEST(Validators, AnswerEachFact) {
  ValidatorRegistry reg = DefaultValidatorRegistry();
  std::string cjk200, cjk199;
  for (int i = 0; i < 200; ++i) cjk200 += "字";
  // The character takes 3 bytes in UTF-8, so cutting 3 bytes from the 600 removes exactly one
  // character and leaves 199, one short of the minimum.
  cjk199 = cjk200.substr(3);
  struct Case {
    const char* id;
    std::function<void(ValidationInput&)> set;
    std::string status;
    std::string why;
  };
  // Cases of one validator cover the answers it can give. The messages are compared in full, so
  // rewording one in the validators means changing it here as well.
  const Case cases[] = {
      {"build_check", [](ValidationInput& in) { in.CommandStatus = ""; }, "UNVERIFIED", "还没有终态，判不了"},
      {"build_check", [](ValidationInput&) {}, "PASS", "已有 Task 的终态是 done"},
      {"build_check", [](ValidationInput& in) { in.CommandStatus = "failed"; }, "FAIL", "已有 Task 的终态是 failed"},
      {"test_check", [](ValidationInput&) {}, "UNVERIFIED",
       "设备侧没提供目录指纹信号（并发窗口里算不清也会是这样），判不了"},
      {"test_check", [](ValidationInput& in) { in.FilesTouched = false; }, "FAIL",
       "目录指纹显示一个文件都没改 —— 「脚本写好了」不算交付"},
      {"test_check", [](ValidationInput& in) { in.FilesTouched = true; }, "PASS", "目录指纹显示工作目录确实变了"},
      {"diff_exists", [](ValidationInput&) {}, "UNVERIFIED", "这一趟没有产物清单（设备侧没提供），判不了 diff 在不在"},
      {"diff_exists", [](ValidationInput& in) { in.Artifacts = Strings{}; }, "FAIL",
       "说好要交 diff，而产物清单里没有它"},
      {"diff_exists", [](ValidationInput& in) { in.ArtifactKinds = Strings{"DIFF"}; }, "PASS", "产物 diff 在清单里"},
      {"content_present", [](ValidationInput& in) { in.TestReport = " \n"; }, "UNVERIFIED",
       "产物正文没有被带上来，判不了它是不是空的"},
      {"content_present", [&](ValidationInput& in) { in.TestReport = "  " + cjk200 + "\n"; }, "PASS",
       "产物正文有 200 个字"},
      {"content_present", [&](ValidationInput& in) { in.TestReport = cjk199; }, "FAIL",
       "产物正文只有 199 个字 —— 不足以算一份交付"},
      {"no_placeholder", [](ValidationInput& in) { in.TestReport = "Plan: TODO later, then 待补充"; }, "FAIL",
       "产物里还留着占位符「todo」—— 那不是交付，是半成品"},
      {"no_placeholder", [](ValidationInput& in) { in.TestReport = "结论（略）"; }, "FAIL",
       "产物里还留着占位符「（略）」—— 那不是交付，是半成品"},
      {"no_placeholder", [](ValidationInput& in) { in.TestReport = "全部写完"; }, "PASS", "没有发现占位符"},
  };
  for (const auto& c : cases) {
    // A fresh input per case, so that one case's changes do not reach the next.
    ValidationInput in = Done();
    c.set(in);
    auto [results, all] = reg.Run({c.id}, in);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Validator, c.id);
    EXPECT_EQ(results[0].Status, c.status) << c.id << " " << c.why;
    EXPECT_EQ(results[0].Why, c.why) << c.id;
    // With a single id asked, the overall flag must agree with that one result; UNVERIFIED has to
    // clear it just as FAIL does.
    EXPECT_EQ(all, c.status == "PASS") << c.id;
  }
}

TEST(Validators, RunSortsAndNeverPassesTheUnknown) {
  ValidatorRegistry reg = DefaultValidatorRegistry();
  EXPECT_EQ(reg.Available().size(), 6u);
  ValidationInput in = Done();
  in.TestReport = "fine";
  // Asked in reverse order on purpose: the first result must still be "build_check".
  auto [results, all] = reg.Run({"no_placeholder", "build_check"}, in);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Validator, "build_check");
  EXPECT_TRUE(all);
  auto [unknown, ok] = reg.Run({"build_check", "made_up"}, in);
  EXPECT_FALSE(ok);
  // Index 1 is the unknown id, because "build_check" sorts before "made_up".
  EXPECT_EQ(unknown[1].Status, "UNVERIFIED");
  EXPECT_EQ(unknown[1].Why, "这个 validator 没有实现 —— 判不了，不许当成过");
  // Asking for nothing counts as passed; callers that need proof have to name validators.
  auto [none, empty_ok] = reg.Run({}, in);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(empty_ok);
  // The default registry already holds this id, so the second registration must be refused.
  EXPECT_TRUE(reg.Register(CommandSucceeded("build_check")).Is(kErrValidatorRegistered));
}

// A baseline that ends as DELIVERED, so each case below needs to break just the rule it is about.
DeliveryInput Ready() {
  DeliveryInput in;
  in.Plan.ResolutionStatus = "READY";
  in.DependenciesDone = true;
  in.Validation = Done();
  in.Validation.ArtifactKinds = Strings{"diff"};
  // Spelled differently from the supplied "diff", so the baseline itself depends on the comparison
  // ignoring case.
  in.Contract.RequiredArtifacts = {"Diff"};
  return in;
}

// Each case checks both the state and the missing list. Several set up more than one possible
// reason, which is what fixes the order of the rules.
TEST(Deliverable, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(DeliveryInput&)> set;
    std::string state;
    Strings missing;
  };
  const Case cases[] = {
      {"delivered", [](DeliveryInput&) {}, "DELIVERED", {}},
      {"degraded plan is blocked",
       [](DeliveryInput& in) { in.Plan.ResolutionStatus = "DEGRADED"; }, "BLOCKED", {}},
      {"blocked plan lists its requirements",
       [](DeliveryInput& in) {
         in.Plan.ResolutionStatus = "BLOCKED_PERMISSION";
         // Kind and What are joined into the expected "permission:write".
         in.Plan.BlockingRequirements = {{"permission", "write", "", "user", "BLOCKED_PERMISSION"}};
       },
       "BLOCKED", {"permission:write"}},
      {"upstream pending", [](DeliveryInput& in) { in.DependenciesDone = false; }, "WAITING_DEPENDENCY", {}},
      {"no terminal status", [](DeliveryInput& in) { in.Validation.CommandStatus = ""; }, "VALIDATING", {}},
      {"no artifact list at all",
       [](DeliveryInput& in) { in.Validation.ArtifactKinds.reset(); }, "VALIDATING", {"Diff"}},
      {"empty artifact list",
       [](DeliveryInput& in) { in.Validation.ArtifactKinds = Strings{}; }, "REVISING", {"artifact:Diff"}},
      {"required validator never ran",
       [](DeliveryInput& in) { in.Contract.RequiredValidators = {"build_check"}; },
       "VALIDATING", {"validator:build_check(没跑)"}},
      {"a failure outranks an unverified result",
       [](DeliveryInput& in) {
         // The failure stands second, so taking the first result that is not PASS would give the
         // wrong state. The unverified "b" must not show up in the missing list.
         in.Results = {{"b", "UNVERIFIED", ""}, {"a", "FAIL", ""}};
       },
       "REVISING", {"validator:a"}},
      {"unverified items are sorted",
       [](DeliveryInput& in) {
         // Given in the order z, a; the expected list is a, z.
         in.Results = {{"z", "UNVERIFIED", ""}, {"a", "UNVERIFIED", ""}};
       },
       "VALIDATING", {"validator:a", "validator:z"}},
      {"waits for a person",
       [](DeliveryInput& in) { in.Contract.HumanReview = true; }, "WAITING_APPROVAL", {}},
      {"evidence below yes",
       [](DeliveryInput& in) { in.Plan.Evidence = {{"diff", "unknown", "", "", {}, "", "", {}, "", ""}}; },
       "BLOCKED", {"evidence:diff=unknown"}},
      {"another minimum skips the evidence rule",
       [](DeliveryInput& in) {
         // Same evidence as in the case before, but a minimum other than "yes" means it is not
         // looked at.
         in.Contract.MinEvidenceLevel = "no";
         in.Plan.Evidence = {{"diff", "unknown", "", "", {}, "", "", {}, "", ""}};
       },
       "DELIVERED", {}},
  };
  for (const auto& c : cases) {
    DeliveryInput in = Ready();
    c.set(in);
    DeliveryVerdict v = Deliverable(in);
    EXPECT_EQ(v.State, c.state) << c.name;
    EXPECT_EQ(v.Missing, c.missing) << c.name;
  }
  // The table does not look at Reason; this checks that the plan's status is carried into it.
  DeliveryInput degraded = Ready();
  degraded.Plan.ResolutionStatus = "DEGRADED";
  EXPECT_EQ(Deliverable(degraded).Reason, "技能解析就没通过（DEGRADED），谈不上交付");
}

// Goes through RunDeliveryInput and then Deliverable, so a case covers both the results derived
// from the facts and the state they lead to.
TEST(RunDeliveryInput, FromObservedFacts) {
  struct Case {
    const char* name;
    RunDeliveryFacts facts;
    std::string state;
    Strings results;  // validator=status
  };
  // Applies `set` to facts whose command status is already "done". The last case uses a plain
  // RunDeliveryFacts instead, because it needs the status to be empty.
  auto facts = [](auto set) {
    RunDeliveryFacts f;
    f.CommandStatus = "done";
    set(f);
    return f;
  };
  const Case cases[] = {
      {"nothing asked", facts([](RunDeliveryFacts&) {}), "DELIVERED", {}},
      {"three failed verifications of a task that asked to run",
       facts([](RunDeliveryFacts& f) {
         // Execution was observed, yet none of the 3 verifications passed: "exec_evidence" passes,
         // "build_test" fails, and the failure decides the state.
         f.VerifyFinished = 3;
         f.ExecIntent = true;
         f.ExecObserved = true;
       }),
       "REVISING", {"build_test=FAIL", "exec_evidence=PASS"}},
      {"failed verifications without the intent stay unverified",
       facts([](RunDeliveryFacts& f) { f.VerifyFinished = 1; }), "VALIDATING", {"build_test=UNVERIFIED"}},
      {"a file was asked, no artifact list",
       facts([](RunDeliveryFacts& f) { f.FileDeliveryIntent = true; }), "VALIDATING", {}},
      {"a file was asked, the list lacks a diff",
       facts([](RunDeliveryFacts& f) {
         f.FileDeliveryIntent = true;
         // Declares a list but leaves it empty, so the diff is known to be missing. The case
         // before has no list at all and therefore stays at VALIDATING.
         f.HasArtifactList = true;
       }),
       "REVISING", {}},
      {"delivered earlier",
       facts([](RunDeliveryFacts& f) {
         f.FileDeliveryIntent = true;
         // The earlier delivery lifts the requirement for a diff, so the absent list no longer
         // matters.
         f.DeliveredEarlier = true;
       }),
       "DELIVERED", {}},
      {"ran earlier, nothing run now",
       facts([](RunDeliveryFacts& f) {
         f.ExecIntent = true;
         // No "build_test" result is expected: nothing was verified this time, and the earlier
         // success removes the demand for it.
         f.ExecVerifiedEarlier = true;
       }),
       "DELIVERED", {"exec_evidence=PASS"}},
      {"asked to run, nothing observed",
       facts([](RunDeliveryFacts& f) { f.ExecIntent = true; }), "VALIDATING",
       {"build_test=UNVERIFIED", "exec_evidence=UNVERIFIED"}},
      {"no terminal status", RunDeliveryFacts{}, "VALIDATING", {}},
  };
  for (const auto& c : cases) {
    DeliveryInput in = RunDeliveryInput(c.facts);
    Strings got;
    for (const auto& r : in.Results) got.push_back(r.Validator + "=" + r.Status);
    EXPECT_EQ(got, c.results) << c.name;
    // Each derived result must also be listed as required, one for one.
    EXPECT_EQ(in.Contract.RequiredValidators.size(), in.Results.size()) << c.name;
    EXPECT_EQ(Deliverable(in).State, c.state) << c.name;
  }
  RunDeliveryFacts f;
  f.CommandStatus = "done";
  f.VerifyFinished = 2;
  f.VerifyFailure = "exit 1";
  // Without an intent to run there is a single result, at index 0; the recorded failure text is
  // appended after the count.
  EXPECT_EQ(RunDeliveryInput(f).Results[0].Why, "这一趟的构建 / 测试收场了 2 次，一次都没通过：exit 1");
}

// A zip holding one stored entry, written by libarchive.
std::string ZipWith(const std::string& name, const std::string& data) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no block padding, as office files have none
  // `out` is handed over as user data and the callback appends each block to it. Returning the
  // full length tells libarchive that the block was consumed.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* ud, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  // The size has to be known before the header is written, and the header has to come before the
  // data.
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  // Closing writes the zip's directory at the end, so `out` is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string Hex(const std::string& hex) {
  std::string out;
  // Takes two digits per byte; a single digit left at the end is ignored. Text that is not hex
  // makes std::stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Each whole sample has a damaged or misplaced counterpart, so inspection has to look at contents
// and real location, not just at the extension.
TEST(Deliverables, RealFilesAndTheVerdict) {
  testing::ScratchDir ws;
  const std::string pdf = "%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  const std::string png = Hex(
      "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000a49444154789c63000100000500010d0a2db4"
      "0000000049454e44ae426082");
  const std::string xlsx = ZipWith("xl/workbook.xml", "<workbook/>");
  std::string report = "# 结论\n\n";
  // 60 repeats of 8 characters give 480, well over the 200 that "content_present" asks for in the
  // verdict below.
  for (int i = 0; i < 60; ++i) report += "成本结构已核对。";
  testing::WriteText(ws / "out/report.pdf", pdf);
  // The last 8 bytes include the whole "%%EOF" line, so the end marker is gone while the beginning
  // still looks like a PDF.
  testing::WriteText(ws / "out/cut.pdf", pdf.substr(0, pdf.size() - 8));
  testing::WriteText(ws / "out/chart.png", png);
  // Keeps the PNG signature at the start and loses the closing IEND chunk.
  testing::WriteText(ws / "out/cut.png", png.substr(0, 40));
  testing::WriteText(ws / "out/model.xlsx", xlsx);
  // A zip keeps its directory at the end, so the first half still begins like a zip but has none.
  testing::WriteText(ws / "out/cut.xlsx", xlsx.substr(0, xlsx.size() / 2));
  testing::WriteText(ws / "out/fake.xlsx", "name,cost\n");
  testing::WriteText(ws / "out/brief.md", report);
  testing::WriteText(ws / "out/empty.md", "");
  testing::WriteText(ws / "out/blank.md", "  \n\n");
  // Lies beside the scratch folder, not in it. The link and the ".." path below both lead to this
  // file, whose content would be fine if it were inside.
  testing::WriteText(ws.path() + "-outside.md", report);
  std::filesystem::create_symlink(ws.path() + "-outside.md", ws / "out/link.md");

  struct Case {
    std::string path;
    bool whole;
    const char* why;
  };
  const std::string up = "../" + std::filesystem::path(ws.path()).filename().string() + "-outside.md";
  const Case cases[] = {
      {"out/report.pdf", true, ""},
      {"out/cut.pdf", false, "PDF 没有结尾标记 %%EOF —— 文件被截断了"},
      {"out/chart.png", true, ""},
      {"out/cut.png", false, "PNG 没有 IEND 结尾 —— 图片被截断了"},
      {"out/model.xlsx", true, ""},
      {"out/cut.xlsx", false, "表格的 zip 目录结尾不见了 —— 文件被截断了"},
      {"out/fake.xlsx", false, "扩展名是 .xlsx，内容却不是 zip 封装的表格"},
      {"out/brief.md", true, ""},
      {"out/empty.md", false, "文件是空的"},
      {"out/blank.md", false, "只有空白 —— 没有正文"},
      {"out/missing.md", false, "文件不存在"},
      {"out/link.md", false, "路径落在工作区外（经过了符号链接或 ..）—— 不算交付"},
      {up, false, "路径落在工作区外（经过了符号链接或 ..）—— 不算交付"},
  };
  // Filled in the order of `cases` and used by index below: 0, 4 and 7 are the whole PDF, table
  // and brief; 1, 5 and 8 are damaged ones. A case added in between shifts these numbers.
  std::vector<DeliveredFile> files;
  for (const auto& c : cases) {
    DeliveredFile f = InspectDeliverable(ws.path(), c.path);
    EXPECT_EQ(f.whole, c.whole) << c.path;
    EXPECT_EQ(f.why, c.why) << c.path;
    files.push_back(f);
  }
  EXPECT_EQ(files[7].text, report);
  // Removed by hand because it is outside the scratch folder.
  std::filesystem::remove(ws.path() + "-outside.md");

  // A finance delivery: the model (dataset), a PDF and a brief all whole.
  DeliveryInput in;
  in.Plan.ResolutionStatus = "READY";
  in.DependenciesDone = true;
  in.Approved = true;
  in.Validation.CommandStatus = "done";
  in.Contract.RequiredArtifacts = {"dataset", "pdf", "report"};
  in.Contract.RequiredValidators = {"content_present", "no_placeholder"};
  FillFromDeliverables({files[0], files[4], files[7]}, &in.Validation);
  // The validators read in.Validation, so they run after it has been filled; Deliverable then
  // finds a result for each required id.
  in.Results = DefaultValidatorRegistry().Run(in.Contract.RequiredValidators, in.Validation).first;
  EXPECT_EQ(Deliverable(in).State, "DELIVERED");

  // The same with only the damaged copies: nothing required is there.
  FillFromDeliverables({files[1], files[5], files[8]}, &in.Validation);
  // `in` is reused, so the second fill has to displace the artifacts of the first, and the results
  // have to be computed again or the old passes would remain.
  in.Results = DefaultValidatorRegistry().Run(in.Contract.RequiredValidators, in.Validation).first;
  DeliveryVerdict v = Deliverable(in);
  EXPECT_EQ(v.State, "REVISING");
  // No "validator:" entry is expected: the content checks must not fail here, and unverified ones
  // are not listed once something required is missing. The order is that of RequiredArtifacts.
  EXPECT_EQ(v.Missing, (Strings{"artifact:dataset", "artifact:pdf", "artifact:report"}));
}

}  // namespace
}  // namespace workforce
