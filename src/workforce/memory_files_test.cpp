/*
 * Drives FileRepository against real files in a scratch folder and checks what ends up in the
 * store, on disk and in the captured notices. Every test starts from a fresh Repo; most plant
 * files by hand, load them, then save or update and compare bytes, .lost copies and errors. The
 * notes that come out of a Load go back into the Save that follows it, which is how Save knows
 * that a file was only partly read. Later tests plant links and FIFOs where the repository reads
 * or writes, and the last ones run competing updates from threads and processes, where the final
 * record count shows whether an update was overwritten.
 */
#include "workforce/memory_files.h"

#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process_copy.h"
#include "workforce/confined_dir.h"
#include "workforce/exec_context.h"
#include "workforce/test_util.h"

namespace workforce {
namespace {

using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;
namespace fs = std::filesystem;

// All records built here share the subject "s", so within one store they are candidates for the
// conflict check in MemoryStore::Put. CreatedAt carries half a second and a +08:00 offset, so the
// written form has to keep both: 22:13:20 UTC becomes 06:13:20.5 the next day.
MemoryRecord Rec(std::string id, std::string type, std::string stmt) {
  MemoryRecord r;
  r.ID = std::move(id);
  r.Type = std::move(type);
  r.Subject = "s";
  r.Statement = std::move(stmt);
  r.Authority = "user";
  r.EvidenceRef = "ci#1";
  r.CreatedAt = base::Time::FromUnix(1700000000, 500000000, 8 * 3600);
  return r;
}

// A repository over <scratch>/ws/.marrowbay with its notices captured.
struct Repo {
  // Declaration order matters in this struct: ws is built from scratch, dir from ws, and repo from
  // dir and the address of notices. Destruction runs in reverse, so the stream and the folder
  // outlive the repository that uses them.
  ScratchDir scratch;
  std::string ws = scratch / "ws";
  std::string dir = ws + "/.marrowbay";
  std::ostringstream notices;
  // The options are the notice stream, how long to wait for the lock, and the largest file that is
  // read, here 64 MiB (67108864 bytes). Two tests lean on the last two values: a 100 MiB file must
  // be refused, and a 50 ms wait must give up.
  FileRepository repo{dir, {&notices, std::chrono::milliseconds(30000), 64u << 20}};

  std::string File(const std::string& name) const { return dir + "/" + name; }
  std::string Memory(const std::string& name) const { return ReadText(File(name)); }
  void Put(const std::string& name, const std::string& text) const { WriteText(File(name), text); }
};

// Builds a memory file by hand, with the list under any key so that older keys can be tried. Ids
// are spliced in without escaping, so they must be plain text. No evidence_ref is written: a
// VERIFIED_FACT from here would fail Validate, yet Load must still accept it.
std::string Doc(const std::string& key, const std::vector<std::string>& ids, const std::string& type = "DECISION") {
  std::string s = "{\"" + key + "\":[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) s += ",";
    s += R"({"id":")" + ids[i] + R"(","source_type":")" + type + R"(","subject":"s","statement":"stmt )" + ids[i] +
         R"(","authority":"user","created_at":"2024-01-01T00:00:00Z","status":"ACTIVE"})";
  }
  return s + "],\"schema_version\":1}";
}

// A folder that does not exist counts as an empty memory, not as an error. The first save then
// creates all four files and the checkpoints folder, even with no records to write.
TEST(FileRepository, MissingFolderThenFirstSave) {
  Repo r;
  MemoryLoad m = r.repo.Load();
  EXPECT_TRUE(m.error.ok());
  EXPECT_EQ(m.store.size(), 0u);
  ASSERT_TRUE(r.repo.Save(m.store).ok());
  EXPECT_TRUE(fs::is_directory(r.File("checkpoints")));
  for (const char* f : {"verified-facts.json", "decisions.json", "failed-attempts.json", "memory-records.json"}) {
    std::string text = r.Memory(f);
    // The expected prefix is exactly 40 characters long, ending at the 1 of schema_version, so the
    // comparison covers key order, indentation and the empty list without fixing what follows.
    EXPECT_EQ(text.substr(0, 40), "{\n  \"records\": [],\n  \"schema_version\": 1") << f;
    EXPECT_EQ(text.back(), '\n');
  }
  // Mode 0644: the owner writes, everyone reads. A .lost copy is held to 0600 in the credentials
  // test.
  EXPECT_EQ(fs::status(r.File("decisions.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// The record's type picks the file: the verified fact lands in verified-facts.json, while a
// hypothesis, which has no file of its own, goes to memory-records.json.
TEST(FileRepository, RoundTripSplitsByTypeInItsFileForm) {
  Repo r;
  MemoryStore s;
  auto v = Rec("v1", "VERIFIED_FACT", "<ok> & done");
  v.VerifiedAt = base::Time::FromUnix(1700000100, 0);
  s.Insert(v);
  s.Insert(Rec("d1", "DECISION", "走 OAuth"));
  s.Insert(Rec("f1", "FAILED_ATTEMPT", "重试无效"));
  auto h = Rec("h1", "HYPOTHESIS", "也许");
  // With evidence cleared and VerifiedAt never set, the record shows that empty optional fields
  // are left out of the file instead of being written as blanks.
  h.EvidenceRef.clear();
  s.Insert(h);
  ASSERT_TRUE(r.repo.Save(s).ok());
  std::string vf = r.Memory("verified-facts.json");
  EXPECT_NE(vf.find(R"("statement": "\u003cok\u003e \u0026 done")"), std::string::npos) << vf;
  EXPECT_NE(vf.find(R"("created_at": "2023-11-15T06:13:20.5+08:00")"), std::string::npos) << vf;
  EXPECT_NE(vf.find(R"("verified_at": "2023-11-14T22:15:00Z")"), std::string::npos) << vf;
  std::string other = r.Memory("memory-records.json");
  EXPECT_NE(other.find("\"id\": \"h1\",\n      \"source_type\": \"HYPOTHESIS\""), std::string::npos) << other;
  EXPECT_EQ(other.find("evidence_ref"), std::string::npos);
  EXPECT_EQ(other.find("verified_at"), std::string::npos);

  MemoryLoad back = r.repo.Load();
  ASSERT_TRUE(back.error.ok());
  ASSERT_EQ(back.store.size(), 4u);
  EXPECT_EQ(back.store.Find("v1")->VerifiedAt, v.VerifiedAt);
  EXPECT_EQ(back.store.Find("d1")->CreatedAt, s.Find("d1")->CreatedAt);
  EXPECT_EQ(back.store.Find("h1")->Statement, "也许");
}

// Saving an empty store over a file with three records is allowed, but the old bytes must first be
// copied to decisions.json.lost and the count reported in a notice.
TEST(FileRepository, EmptyingAFileKeepsItsRecordsAsLost) {
  Repo r;
  r.Put("decisions.json", Doc("records", {"a", "b", "c"}));
  const std::string old = r.Memory("decisions.json");
  MemoryStore empty;
  ASSERT_TRUE(r.repo.Save(empty).ok());
  EXPECT_EQ(r.Memory("decisions.json.lost"), old);
  EXPECT_NE(r.notices.str().find("⚠️ zovadu1: 正要把 decisions.json 写成空的，而盘上还有 3 条 —— 原文件已另存为 "
                                 "decisions.json.lost"),
            std::string::npos);
  EXPECT_EQ(CountRecordsIn(r.Memory("decisions.json")), 0);

  // Bytes that do not decode count no records: no copy.
  Repo q;
  q.Put("decisions.json", "{not json");
  ASSERT_TRUE(q.repo.Save(empty).ok());
  EXPECT_FALSE(fs::exists(q.File("decisions.json.lost")));
}

// Mixes four states in one load: an older key, both keys at once, a top-level array and a
// "records" value that is not a list. The two readable files still give their records, while the
// two others are named in one error, joined by "; ".
TEST(FileRepository, LegacyKeysAndDamagedFiles) {
  Repo r;
  r.Put("verified-facts.json", Doc("facts", {"v1"}, "VERIFIED_FACT"));
  // Replacing the opening brace puts a "facts" list ahead of "records" in the same object. When
  // both keys are present only "records" counts, so the id "ignored" must not appear.
  r.Put("decisions.json", Doc("records", {"d1"}) .replace(0, 1, R"({"facts":[{"id":"ignored"}],)"));
  r.Put("failed-attempts.json", "[]");
  r.Put("memory-records.json", "{\"records\": 5}");
  MemoryLoad m = r.repo.Load();
  EXPECT_TRUE(m.error.Is(kErrMemoryIncomplete));
  EXPECT_NE(m.error.message().find("zovadu1: 部分记忆读不出来（已跳过，不当成空）：failed-attempts.json: "),
            std::string::npos)
      << m.error.message();
  EXPECT_NE(m.error.message().find("; memory-records.json: "), std::string::npos);
  EXPECT_NE(m.store.Find("v1"), nullptr);
  EXPECT_NE(m.store.Find("d1"), nullptr);
  EXPECT_EQ(m.store.Find("ignored"), nullptr);
  EXPECT_NE(r.notices.str().find("ℹ️ zovadu1: verified-facts.json 按旧键迁移了 1 条（下一次 Save 会写成新格式）"),
            std::string::npos);

  // A partial load is never written back over the files.
  const std::string before = r.Memory("failed-attempts.json");
  // Passing the notes of the partial load makes Save refuse; otherwise the store, which lacks the
  // unread records, would replace the files that still hold them. Update loads for itself and
  // stops for the same reason.
  base::Error err = r.repo.Save(m.store, &m.notes);
  EXPECT_TRUE(err.Is(kErrMemoryIncomplete));
  EXPECT_EQ(r.Memory("failed-attempts.json"), before);
  EXPECT_EQ(r.repo.Update([](MemoryStore&) { return true; }).kind(), kErrMemoryIncomplete);

  // A legacy file saved in full moves its records under "records" of their own file.
  Repo q;
  // File name, key and type all disagree here. The type decides on saving, so x1 moves from
  // memory-records.json to decisions.json and leaves the first file with no records.
  q.Put("memory-records.json", Doc("failed_attempts", {"x1"}, "DECISION"));
  MemoryLoad l = q.repo.Load();
  ASSERT_TRUE(l.error.ok());
  ASSERT_TRUE(q.repo.Save(l.store, &l.notes).ok());
  EXPECT_EQ(CountRecordsIn(q.Memory("decisions.json")), 1);
  EXPECT_NE(q.Memory("decisions.json").find("\"records\": ["), std::string::npos);
  EXPECT_EQ(CountRecordsIn(q.Memory("memory-records.json")), 0);
}

// The same id in two files gives one record in the store. memory-records.json is read after
// verified-facts.json, so its HYPOTHESIS replaces the VERIFIED_FACT.
TEST(FileRepository, LaterFileWinsForARepeatedId) {
  Repo r;
  r.Put("verified-facts.json", Doc("records", {"same"}, "VERIFIED_FACT"));
  r.Put("memory-records.json", Doc("records", {"same"}, "HYPOTHESIS"));
  MemoryLoad m = r.repo.Load();
  ASSERT_TRUE(m.error.ok());
  EXPECT_EQ(m.store.Find("same")->Type, "HYPOTHESIS");
  // Nothing is lost: both files are kept before they are rewritten.
  const std::string vf = r.Memory("verified-facts.json");
  ASSERT_TRUE(r.repo.Save(m.store, &m.notes).ok());
  EXPECT_EQ(r.Memory("verified-facts.json.lost"), vf);
}

TEST(FileRepository, CredentialsNeverReachFilesOrPrompts) {
  Repo r;
  MemoryStore s;
  s.Insert(Rec("a", "FACT", "fine"));
  s.Insert(Rec("b", "DECISION", "db PASSWORD=hunter2"));
  base::Error err = r.repo.Save(s);
  EXPECT_TRUE(err.Is(kErrSecretInMemory));
  EXPECT_EQ(err.message(), "zovadu1: 记忆里出现了凭据 —— 只允许 credential_reference: b");
  EXPECT_FALSE(fs::exists(r.File("decisions.json")));

  // A record already on disk with a credential is set aside at load: not in
  // the store, not in the prompt, and the memory goes on taking records.
  r.Put("verified-facts.json",
        R"({"records":[{"id":"leak","source_type":"VERIFIED_FACT","subject":"s","statement":"token ghp_abcdef",)"
        R"("authority":"user","evidence_ref":"x","status":"ACTIVE"},{"id":"ok","source_type":"VERIFIED_FACT",)"
        R"("subject":"t","statement":"builds green","authority":"user","evidence_ref":"ci","status":"ACTIVE"}]})");
  const std::string original = r.Memory("verified-facts.json");
  MemoryLoad m = r.repo.Load();
  ASSERT_TRUE(m.error.ok()) << m.error.message();
  ASSERT_EQ(m.notes.set_aside.size(), 1u);
  EXPECT_EQ(m.notes.set_aside[0].id, "leak");
  EXPECT_EQ(m.notes.set_aside[0].file, "verified-facts.json");
  EXPECT_EQ(m.store.Find("leak"), nullptr);
  ExecutionContextInput in;
  in.Memory = &m.store;
  // Only "builds green" may reach the execution context. It is built from the store alone, so
  // keeping "leak" out of the store also keeps it out of the prompt.
  EXPECT_EQ(BuildExecutionContext(in).VerifiedFacts, std::vector<std::string>{"builds green"});
  EXPECT_NE(r.notices.str().find("verified-facts.json 里有 1 条记录搁置了"), std::string::npos);

  ASSERT_TRUE(r.repo.Update([](MemoryStore& st) {
    // This Put also shows that "leak" is out of the store. Both have subject "s" and authority
    // "user" and neither has a verification time, so with "leak" present as an active verified
    // fact Put would return a conflict. The record "ok" has subject "t" and does not interfere.
    EXPECT_TRUE(st.Put(Rec("new", "FACT", "next task done")).ok());
    return true;
  }).ok());
  EXPECT_EQ(r.Memory("verified-facts.json").find("ghp_"), std::string::npos);
  // The update rewrites the file without the credential, so the original bytes move to the .lost
  // copy, readable by the owner only because they still contain it.
  EXPECT_EQ(r.Memory("verified-facts.json.lost"), original);
  EXPECT_EQ(fs::status(r.File("verified-facts.json.lost")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The rewritten file no longer holds the bad record, so a second load has nothing to set aside.
  MemoryLoad again = r.repo.Load();
  EXPECT_TRUE(again.notes.set_aside.empty());
  EXPECT_NE(again.store.Find("new"), nullptr);
  EXPECT_NE(again.store.Find("ok"), nullptr);
}

// Separates two outcomes. A file that cannot be read as a whole makes the load partial and must
// stay in place, while a file with some bad records loads the rest, and its original bytes go to
// .lost at the next save.
TEST(FileRepository, BadInputIsReportedAndNothingIsLost) {
  struct Case {
    const char* name;
    std::function<void(const Repo&)> plant;  // into decisions.json
    bool partial;                            // the load reports the file unread
    std::string error_part;
    std::string set_aside_reason_part;
  };
  const Case cases[] = {
      {"100 MB file",
       [](const Repo& r) {
         WriteText(r.File("decisions.json"), "");
         std::error_code ec;
         // resize_file extends the empty file to 104857600 bytes without writing them, which keeps
         // the case fast. An ASSERT inside a lambda returns from that lambda only, not from the
         // test.
         fs::resize_file(r.File("decisions.json"), 100 << 20, ec);
         ASSERT_FALSE(ec) << ec.message();
       },
       true, "超过上限", ""},
      {"deeply nested",
       [](const Repo& r) { r.Put("decisions.json", std::string(200000, '[') + std::string(200000, ']')); }, true,
       "decisions.json: ", ""},
      {"future schema",
       [](const Repo& r) { r.Put("decisions.json", R"({"records":[],"schema_version":2,"new_thing":[1]})"); }, true,
       "schema_version 2 比本程序认识的 1 新", ""},
      {"record of the wrong shape",
       [](const Repo& r) {
         // The second element is the bare number 7, which has no id, so it is reported by its
         // position counted from one, as "#2".
         r.Put("decisions.json", R"({"records":[{"id":"bad","created_at":"yesterday"},7,)"
                                 R"({"id":"good","source_type":"DECISION","subject":"s","statement":"x"}]})");
       },
       false, "", "yesterday"},
      {"invalid UTF-8",
       [](const Repo& r) {
         r.Put("decisions.json", "{\"records\":[{\"id\":\"good\",\"source_type\":\"DECISION\",\"statement\":\"\xff\xfe\"}]}");
       },
       false, "", ""},
  };
  for (const auto& c : cases) {
    Repo r;
    r.Put("failed-attempts.json", Doc("records", {"keep"}, "FAILED_ATTEMPT"));
    c.plant(r);
    auto before = platform::StatPath(r.File("decisions.json"));
    ASSERT_TRUE(before.ok()) << c.name << ": " << before.error().message();
    // The bytes are read only for files under 1 MiB, which spares loading the 100 MiB file. The
    // partial cases never use them, as they leave the loop body before the .lost comparison.
    const std::string bytes = before->size < (1 << 20) ? r.Memory("decisions.json") : "";
    MemoryLoad m = r.repo.Load();
    // The record in the healthy neighbouring file must load in every case; one bad file does not
    // hide the others.
    EXPECT_NE(m.store.Find("keep"), nullptr) << c.name;
    EXPECT_EQ(m.error.ok(), !c.partial) << c.name << ": " << m.error.message();
    if (c.partial) {
      EXPECT_NE(m.error.message().find(c.error_part), std::string::npos) << c.name << ": " << m.error.message();
      EXPECT_FALSE(r.repo.Save(m.store, &m.notes).ok()) << c.name;
      auto after = platform::StatPath(r.File("decisions.json"));
      ASSERT_TRUE(after.ok()) << c.name << ": " << after.error().message();
      // Compares the identity of the file, not its content: a save that renamed a new file over it
      // would fail here even with equal bytes.
      EXPECT_TRUE(after->SameFile(*before)) << c.name;  // not replaced
      continue;
    }
    EXPECT_NE(m.store.Find("good"), nullptr) << c.name;
    if (!c.set_aside_reason_part.empty()) {
      ASSERT_EQ(m.notes.set_aside.size(), 2u) << c.name;
      EXPECT_EQ(m.notes.set_aside[0].id, "bad");
      EXPECT_NE(m.notes.set_aside[0].reason.find(c.set_aside_reason_part), std::string::npos)
          << m.notes.set_aside[0].reason;
      EXPECT_EQ(m.notes.set_aside[1].id, "#2");
    }
    ASSERT_TRUE(r.repo.Save(m.store, &m.notes).ok()) << c.name;
    // The .lost copy must equal the planted bytes exactly, including the invalid UTF-8 that a
    // decoded and rewritten copy could not reproduce.
    EXPECT_EQ(r.Memory("decisions.json.lost"), bytes) << c.name;
  }
}

// A checkpoint is stored as checkpoints/<task_id>.json, so the id has to work as a single file
// name. Unlike a record's evidence_ref, its empty strings are written out.
TEST(FileRepository, Checkpoints) {
  Repo r;
  Checkpoint cp;
  cp.TaskID = "abc";
  cp.Phase = "recovering";
  cp.Blockers = {"gateway down"};
  cp.CreatedAt = base::Time::FromUnix(1700000000, 0);
  ASSERT_TRUE(r.repo.SaveCheckpoint(cp).ok());
  EXPECT_EQ(r.Memory("checkpoints/abc.json"),
            "{\n  \"task_id\": \"abc\",\n  \"phase\": \"recovering\",\n  \"source_revision\": \"\",\n"
            "  \"blockers\": [\n    \"gateway down\"\n  ],\n  \"next_action\": \"\",\n"
            "  \"created_at\": \"2023-11-14T22:13:20Z\"\n}\n");
  // Blank ids have an error of their own. The others are refused for separators or dots that could
  // leave the folder; backslash and colon are ordinary characters on Linux but have a meaning in
  // Windows paths.
  const std::pair<const char*, const char*> refused[] = {
      {"  ", "zovadu1: checkpoint 必须有 task_id —— 它是恢复时的身份"},
      {"../x", "不能当文件名"},
      {"..", "不能当文件名"},
      {"a\\b", "不能当文件名"},
      {"c:d", "不能当文件名"},
  };
  for (const auto& [id, want] : refused) {
    cp.TaskID = id;
    base::Error err = r.repo.SaveCheckpoint(cp);
    EXPECT_NE(err.message().find(want), std::string::npos) << id << ": " << err.message();
  }
  // Exactly one entry remains, abc.json, so neither the refused ids nor the successful save left a
  // stray or temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(r.File("checkpoints")), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(r.scratch / "ws/x.json"));
}

// Each case puts a symbolic link where the repository is about to write, then checks that the
// operation fails with kErrUnsafePath and that the folder outside is unchanged.
TEST(FileRepository, LinksPlantedInTheWorkspaceAreNeverFollowed) {
  struct Case {
    const char* name;
    // Plants links under the memory folder that point at `outside`.
    std::function<void(const Repo&, const std::string& outside)> plant;
    std::function<base::Error(const Repo&)> act;
  };
  auto save = [](const Repo& r) {
    MemoryStore s;
    s.Insert(Rec("d1", "DECISION", "new"));
    return r.repo.Save(s);
  };
  // Saving an empty store over an existing record is what makes the repository write a .lost copy,
  // so this action reaches the link planted at that name.
  auto save_empty = [](const Repo& r) {
    MemoryStore s;
    return r.repo.Save(s);
  };
  auto checkpoint = [](const Repo& r) {
    Checkpoint cp;
    cp.TaskID = "t1";
    return r.repo.SaveCheckpoint(cp);
  };
  auto link = [](const std::string& target, const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    std::error_code ec;
    fs::create_symlink(target, at, ec);
    ASSERT_FALSE(ec) << at << ": " << ec.message();
  };
  const Case cases[] = {
      {"memory folder", [&](const Repo& r, const std::string& out) { link(out, r.dir); }, save},
      {"checkpoints folder", [&](const Repo& r, const std::string& out) { link(out, r.File("checkpoints")); },
       checkpoint},
      {"checkpoints folder on a plain save",
       [&](const Repo& r, const std::string& out) { link(out, r.File("checkpoints")); }, save},
      {"target file",
       [&](const Repo& r, const std::string& out) { link(out + "/victim", r.File("decisions.json")); }, save},
      {"checkpoint file",
       [&](const Repo& r, const std::string& out) {
         fs::create_directories(r.File("checkpoints"));
         link(out + "/victim", r.File("checkpoints/t1.json"));
       },
       checkpoint},
      {".lost copy",
       [&](const Repo& r, const std::string& out) {
         r.Put("decisions.json", Doc("records", {"a"}));
         link(out + "/victim", r.File("decisions.json.lost"));
       },
       save_empty},
      {"lock file",
       [&](const Repo& r, const std::string& out) { link(out + "/victim", r.File(".memory.lock")); },
       [](const Repo& r) { return r.repo.Update([](MemoryStore&) { return true; }); }},
      {"a guessable temp name",
       [&](const Repo& r, const std::string& out) {
         link(out + "/victim", r.File(".decisions.json.tmp." + std::to_string(platform::CurrentPid())));
       },
       nullptr},
  };
  for (const auto& c : cases) {
    Repo r;
    const std::string outside = r.scratch / "outside";
    fs::create_directories(outside);
    WriteText(outside + "/victim", "precious");
    fs::create_directories(r.ws);
    c.plant(r, outside);
    base::Error err = c.act ? c.act(r) : save(r);
    if (c.act) {
      EXPECT_TRUE(err.Is(kErrUnsafePath)) << c.name << ": " << err.message();
    } else {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();  // a random temp name sidesteps it
    }
    EXPECT_EQ(ReadText(outside + "/victim"), "precious") << c.name;
    // Listing the folder catches files newly created through a link, which the check on the
    // content of "victim" would not notice.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"victim"}) << c.name;
  }
}

// Covers three ways a file name can stand for something else. A hard link is a regular file to
// open, so refusing symbolic links alone would let it through. Opening a FIFO for reading normally
// waits for a writer, and here none ever comes.
TEST(FileRepository, ReadsRefuseLinksHardLinksAndFifos) {
  const char* kinds[] = {"symlink", "hardlink", "fifo"};
  for (const char* kind : kinds) {
    Repo r;
    const std::string outside = r.scratch / "secret.json";
    // The outside file is valid and holds a record, so if it were read, "stolen" would show up in
    // the store.
    WriteText(outside, Doc("records", {"stolen"}));
    fs::create_directories(r.dir);
    std::string k = kind;
    const std::string at = r.File("decisions.json");
    base::Error made;
    if (k == "symlink") {
      std::error_code ec;
      fs::create_symlink(outside, at, ec);
      if (ec) made = base::Error::New(ec.message());
    } else {
      made = k == "hardlink" ? platform::HardLink(outside, at) : platform::MakeFifo(at);
    }
    ASSERT_TRUE(made.ok()) << kind << ": " << made.message();
    MemoryLoad m = r.repo.Load();  // must not block on the FIFO
    EXPECT_TRUE(m.error.Is(kErrMemoryIncomplete)) << kind;
    EXPECT_EQ(m.store.Find("stolen"), nullptr) << kind;
  }
}

// Update has to hold its lock across load, change and save. If two threads loaded the same state,
// the later save would drop the earlier record and the total would fall below 6 × 5 = 30.
TEST(FileRepository, ParallelUpdatesLoseNoRecord) {
  Repo r;
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs; the other captures
    // outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        base::Error err = r.repo.Update([&](MemoryStore& s) {
          s.Insert(Rec("t" + std::to_string(t) + "-" + std::to_string(i), "DECISION", "x"));
          return true;
        });
        EXPECT_TRUE(err.ok()) << err.message();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(r.repo.Load().store.size(), static_cast<size_t>(kThreads * kEach));
}

// Repeats the check across processes, where a mutex in memory would not help and only the lock
// file can order the updates: 4 × 6 = 24 distinct ids must remain.
TEST(FileRepository, UpdatesFromSeveralProcessesLoseNoRecord) {
  Repo r;
  constexpr int kProcs = 4, kEach = 6;
  std::vector<std::unique_ptr<platform::ProcessCopy>> kids;
  for (int p = 0; p < kProcs; ++p) {
    auto kid = platform::StartCopy([&, p](std::string& report) {
      FileRepository child(r.dir, {&r.notices, std::chrono::milliseconds(60000), 64u << 20});
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        base::Error err = child.Update([&](MemoryStore& s) {
          s.Insert(Rec("p" + std::to_string(p) + "-" + std::to_string(i), "FACT", "x"));
          return true;
        });
        if (err) ++failures;
      }
      // A failed expectation in a child would not reach the parent's test result, so each child
      // counts its failures and sends the number back as text.
      report = std::to_string(failures) + " failed";
      return true;
    });
    if (!kid.ok() && kid.error().Is("unsupported")) GTEST_SKIP() << kid.error().message();
    ASSERT_TRUE(kid.ok()) << kid.error().message();
    kids.push_back(std::move(*kid));
  }
  for (auto& k : kids) {
    auto end = k->Wait();
    ASSERT_TRUE(end.ok()) << end.error().message();
    // If a child ended without text, its exit status takes the place of the report, so the
    // comparison fails with a useful message.
    EXPECT_EQ(end->Text().value_or(end->status.ToString()), "0 failed");
  }
  EXPECT_EQ(r.repo.Load().store.size(), static_cast<size_t>(kProcs * kEach));
}

// Holds the real lock file from outside the repository, so an Update with a 50 ms wait must give
// up with kErrLockBusy instead of hanging or going on without the lock.
TEST(FileRepository, BusyLockEndsWithAClearError) {
  Repo r;
  fs::create_directories(r.dir);
  auto dir = ConfinedDir::Open(r.dir, false);
  ASSERT_TRUE(dir.ok());
  auto held = (*dir)->TakeLock(kMemoryLockFile, std::chrono::milliseconds(1000));
  ASSERT_TRUE(held.ok());
  FileRepository impatient(r.dir, {&r.notices, std::chrono::milliseconds(50), 64u << 20});
  base::Error err = impatient.Update([](MemoryStore&) { return true; });
  EXPECT_TRUE(err.Is(kErrLockBusy)) << err.message();
  // Releasing the lock lets the same repository object succeed, so a timeout leaves nothing behind
  // that blocks later updates.
  held->reset();
  EXPECT_TRUE(impatient.Update([](MemoryStore&) { return true; }).ok());
}

}  // namespace
}  // namespace workforce
