/*
 * Makes, derives and deletes AppContainer profiles, edits the access lists of paths for a
 * container's SID, and starts processes under that SID. SIDs travel between the public functions
 * as text; each function converts them to binary for its own duration and frees them on return.
 * The profile calls go through one table of pointers into userenv.dll, filled on first use.
 * GrantAccess and RevokeAccess both go through MergeEntries, which holds a session-wide mutex
 * while it rewrites a list, and a grant is then read back.
 */
#include "platform/app_container.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cstdio>

#include "platform/windows/start.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

using CreateProfileFn = HRESULT(WINAPI*)(PCWSTR, PCWSTR, PCWSTR, PSID_AND_ATTRIBUTES, DWORD, PSID*);
using DeriveSidFn = HRESULT(WINAPI*)(PCWSTR, PSID*);
using DeleteProfileFn = HRESULT(WINAPI*)(PCWSTR);

// ERROR_ALREADY_EXISTS (183, 0xB7) in its HRESULT form. HRESULT is signed, so results are cast to
// DWORD before they are compared with this.
constexpr DWORD kAlreadyExists = 0x800700B7;

std::string LastErrorText(DWORD code) { return win::ErrorText(code); }

// The kind "unsupported" lets a caller tell a system that lacks the function from a call that
// failed.
base::Error Unsupported(const std::string& why) { return base::Error::New(why, "unsupported"); }

// An existing profile gets a kind of its own, "hresult_exists", so that a caller can go on with
// it; other codes get "hresult".
base::Error HresultError(const char* api, HRESULT hr) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(static_cast<DWORD>(hr)));
  return base::Error::New(std::string(api) + " 返回 HRESULT " + hex,
                          static_cast<DWORD>(hr) == kAlreadyExists ? "hresult_exists" : "hresult");
}

// userenv.dll, loaded once by name: the profile functions exist from
// Windows 8 on, and not at all in some Windows-like systems.
struct Userenv {
  HMODULE lib = nullptr;
  CreateProfileFn create = nullptr;
  DeriveSidFn derive = nullptr;
  DeleteProfileFn remove = nullptr;
  // Error of loading the DLL or, once it is loaded, of looking up `create`. A missing `derive` or
  // `remove` is not recorded here, only seen as a null pointer.
  DWORD loadError = 0;
};

// The static is filled once, even when several threads call first together. The library is not
// released, so the pointers stay valid for the life of the process. Test a pointer for null before
// calling through it.
const Userenv& Lib() {
  static const Userenv u = [] {
    Userenv r;
    r.lib = ::LoadLibraryW(L"userenv.dll");
    if (!r.lib) {
      r.loadError = ::GetLastError();
      return r;
    }
    r.create = reinterpret_cast<CreateProfileFn>(
        reinterpret_cast<void*>(::GetProcAddress(r.lib, "CreateAppContainerProfile")));
    // Taken before the next GetProcAddress, which could overwrite the thread's error code.
    if (!r.create) r.loadError = ::GetLastError();
    r.derive = reinterpret_cast<DeriveSidFn>(
        reinterpret_cast<void*>(::GetProcAddress(r.lib, "DeriveAppContainerSidFromAppContainerName")));
    r.remove = reinterpret_cast<DeleteProfileFn>(
        reinterpret_cast<void*>(::GetProcAddress(r.lib, "DeleteAppContainerProfile")));
    return r;
  }();
  return u;
}

// The text of a SID Windows allocated, which is then released with FreeSid.
base::Result<std::string> TakeSid(PSID sid) {
  // A null SID despite reported success becomes an error here, so callers need no check of their
  // own.
  if (!sid) return base::Error::New("Win32 API 报成功却给了个空 SID——这是不该发生的形状，如实报错而不是假装拿到了");
  wchar_t* text = nullptr;
  const BOOL ok = ::ConvertSidToStringSidW(sid, &text);
  // Saved before FreeSid, which may change the thread's last error.
  const DWORD e = ::GetLastError();
  ::FreeSid(sid);
  if (!ok) return win::Error(e, "ConvertSidToStringSid");
  std::string out = win::Narrow(text);
  ::LocalFree(text);
  return out;
}

// A SID converted from its text, released with LocalFree.
struct OwnedSid {
  PSID sid = nullptr;
  OwnedSid() = default;
  OwnedSid(const OwnedSid&) = delete;
  OwnedSid& operator=(const OwnedSid&) = delete;
  // Emptying the source leaves one owner, so LocalFree runs once. The SID itself stays at its
  // address, so a raw pointer copied out before the move remains good while the new owner lives.
  OwnedSid(OwnedSid&& o) noexcept : sid(o.sid) { o.sid = nullptr; }
  ~OwnedSid() {
    if (sid) ::LocalFree(sid);
  }
};

// The result owns the SID: keep it alive as long as any structure points to it.
base::Result<OwnedSid> SidFromText(const std::string& text) {
  OwnedSid s;
  if (!::ConvertStringSidToSidW(win::Wide(text).c_str(), &s.sid)) {
    return base::Error::New("SID \"" + text + "\" 解析失败：" + LastErrorText(::GetLastError()));
  }
  return s;
}

// Access-list updates of the whole session take turns: read, merge and
// write back is not atomic, and two starts granting on one path at once
// would lose one's entries.
class DaclLock {
 public:
  DaclLock() {
    // Made once per process and kept open. The "Local\" prefix shares the name among processes of
    // one logon session, not across sessions.
    static HANDLE mutex = ::CreateMutexW(nullptr, FALSE, L"Local\\MarrowBay-DACL-update");
    h_ = mutex;
    if (h_) {
      const DWORD w = ::WaitForSingleObject(h_, INFINITE);
      held_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;  // abandoned: its holder died, the list is whole
    }
  }
  ~DaclLock() {
    // Windows lets only the thread that took a mutex release it, so a lock must end on the thread
    // that made it.
    if (held_) ::ReleaseMutex(h_);
  }
  // False when the mutex could not be made or waited for; the access list must then be left alone.
  bool held() const { return held_; }

 private:
  HANDLE h_ = nullptr;
  bool held_ = false;
};

// The explicit (not inherited) allow and deny entries of the SID on the path.
base::Result<std::vector<AccessEntry>> ExplicitEntries(const std::string& path, PSID sid) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(win::Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, &acl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::Error::New("读 " + path + " 现有的安全描述符失败：" + LastErrorText(rc));
  std::vector<AccessEntry> out;
  // `acl` points into `sd`, so `sd` is freed only after the loop. A null list (no access control
  // at all) yields no entries.
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(acl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    // Inherited entries belong to a folder further up and cannot be changed on this path.
    if (header->AceFlags & INHERITED_ACE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    // Both kinds share the layout: header, mask, then the SID.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if (!::EqualSid(reinterpret_cast<PSID>(&ace->SidStart), sid)) continue;
    AccessEntry e;
    e.mask = ace->Mask;
    // The numbers of DENY_ACCESS (3) and GRANT_ACCESS (1), the same scale that GrantAccess casts
    // back to ACCESS_MODE.
    e.mode = header->AceType == ACCESS_DENIED_ACE_TYPE ? 3 : 1;
    // Other flags are dropped. An entry that passes to both files and folders gives 1 | 2 = 3, the
    // number EXPLICIT_ACCESSW uses for the same thing.
    e.inheritance = header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    out.push_back(e);
  }
  ::LocalFree(sd);
  return out;
}

// The lock is held from the read to the write back, up to the return. The entries in `ea` only
// point to their SIDs, so the caller keeps those alive during the call.
base::Error MergeEntries(const std::string& path, std::vector<EXPLICIT_ACCESSW>& ea) {
  std::wstring wpath = win::Wide(path);
  DaclLock lock;
  if (!lock.held()) return win::Error(::GetLastError(), "等 DACL 更新锁失败");
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old,
                                     nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::Error::New("读 " + path + " 现有的安全描述符失败：" + LastErrorText(rc));
  // A missing list lets everyone in. Merging into it would create a list of the new entries alone
  // and shut out everybody else, so it is refused.
  if (!old) {
    ::LocalFree(sd);
    return base::Error::New("读 " + path + " 现有的 DACL 失败：" + LastErrorText(ERROR_OBJECT_NOT_FOUND));
  }
  PACL merged = nullptr;
  rc = ::SetEntriesInAclW(static_cast<ULONG>(ea.size()), ea.data(), old, &merged);
  if (rc != ERROR_SUCCESS) {
    ::LocalFree(sd);
    return base::Error::New("给 " + path + " 合并新 ACE 失败：" + LastErrorText(rc));
  }
  // On a folder, Windows also passes inheritable entries on to what already lies below, so a large
  // tree can hold the lock for a while.
  rc = ::SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, merged,
                               nullptr);
  ::LocalFree(merged);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) return base::Error::New("给 " + path + " 写回新 DACL 失败：" + LastErrorText(rc));
  return {};
}

// Whether every entry asked for is on the path now: a file system or a
// system that keeps no access lists can report success and keep nothing,
// and then the container would be refused what the run needs (or let into
// what it was denied) without a word.
base::Error VerifyEntries(const std::string& path, PSID sid, const std::vector<AccessEntry>& want) {
  auto have = ExplicitEntries(path, sid);
  if (!have.ok()) return have.error();
  for (const auto& w : want) {
    bool found = false;
    for (const auto& h : *have) {
      // More rights than asked for are accepted, since merging can join an entry with one already
      // there: wanted 0x1 is met by 0x3, but wanted 0x3 is not met by 0x1. Mode and inheritance
      // must match exactly.
      found = found || (h.mode == w.mode && h.inheritance == w.inheritance && (h.mask & w.mask) == w.mask);
    }
    if (!found) {
      return base::Error::New("给 " + path + " 写回新 DACL 后读回来没有新 ACE——这个文件系统/系统不保存访问控制列表",
                              "unsupported");
    }
  }
  return {};
}

// Stores the SID's pointer, not a copy: the SID must outlive the returned entry.
EXPLICIT_ACCESSW EntryFor(PSID sid, DWORD mask, ACCESS_MODE mode, DWORD inheritance) {
  EXPLICIT_ACCESSW e = {};
  e.grfAccessPermissions = mask;
  e.grfAccessMode = mode;
  e.grfInheritance = inheritance;
  e.Trustee.pMultipleTrustee = nullptr;
  e.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  e.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  // With TRUSTEE_IS_SID this field is read as a SID pointer, in spite of its string type.
  e.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
  return e;
}

}  // namespace

// Finding the function is not enough, as policy can still forbid its use, so a throwaway profile
// is really created.
AppContainerSupport ProbeAppContainer() {
  const Userenv& u = Lib();
  if (!u.lib) return {false, "加载不了 userenv.dll：" + LastErrorText(u.loadError)};
  if (!u.create) {
    return {false,
            "这个 Windows 版本的 userenv.dll 里没有 CreateAppContainerProfile（AppContainer 是 Windows 8 "
            "引入的能力，更老的版本没有这个符号）：" +
                LastErrorText(u.loadError)};
  }
  PSID sid = nullptr;
  const wchar_t* name = L"mb-probe-availability";
  const HRESULT hr = u.create(name, L"MarrowBay availability probe", L"temporary, deleted immediately after creation",
                              nullptr, 0, &sid);
  if (sid) ::FreeSid(sid);
  // "Already exists" counts as available: a probe running at the same time, or one cut short, may
  // have left the fixed name behind.
  if (hr != S_OK && static_cast<DWORD>(hr) != kAlreadyExists) {
    return {false,
            "CreateAppContainerProfile 探测性调用失败——符号存在，但这台机器/这个账户实际创建不了 AppContainer "
            "profile（可能是组策略或安全软件锁死了）：" +
                HresultError("CreateAppContainerProfile", hr).message()};
  }
  // Cleaning up does not affect the answer, so its result is ignored.
  if (u.remove) (void)u.remove(name);
  return {true, "Windows AppContainer（真实创建+删除过一次探测 profile，不是只查了符号存不存在）"};
}

base::Result<std::string> CreateAppContainerProfile(const std::string& name, const std::string& displayName,
                                                    const std::string& description,
                                                    const std::vector<std::string>& capabilitySids) {
  const Userenv& u = Lib();
  // With `create` null the probe returns at one of its first two checks, so it only supplies the
  // reason and creates nothing.
  if (!u.create) return Unsupported(ProbeAppContainer().text);
  std::vector<OwnedSid> owned;
  std::vector<SID_AND_ATTRIBUTES> caps;
  for (const auto& text : capabilitySids) {
    auto s = SidFromText(text);
    if (!s.ok()) return base::Error::New("capability " + s.error().message());
    // `caps` holds bare pointers; `owned` keeps the SIDs behind them alive until the call below is
    // done.
    caps.push_back({s->sid, SE_GROUP_ENABLED});
    owned.push_back(std::move(*s));
  }
  PSID sid = nullptr;
  const HRESULT hr = u.create(win::Wide(name).c_str(), win::Wide(displayName).c_str(), win::Wide(description).c_str(),
                              caps.empty() ? nullptr : caps.data(), static_cast<DWORD>(caps.size()), &sid);
  if (hr != S_OK) {
    if (sid) ::FreeSid(sid);
    return HresultError("CreateAppContainerProfile", hr);
  }
  return TakeSid(sid);
}

// The SID follows from the name, so the same name gives the same SID each time.
base::Result<std::string> DeriveAppContainerSid(const std::string& name) {
  const Userenv& u = Lib();
  if (!u.derive) return Unsupported("userenv.dll 里没有 DeriveAppContainerSidFromAppContainerName");
  PSID sid = nullptr;
  const HRESULT hr = u.derive(win::Wide(name).c_str(), &sid);
  if (hr != S_OK) {
    if (sid) ::FreeSid(sid);
    return HresultError("DeriveAppContainerSidFromAppContainerName", hr);
  }
  return TakeSid(sid);
}

// Removes the profile only. Entries granted to its SID on paths stay until RevokeAccess takes them
// off.
base::Error DeleteAppContainerProfile(const std::string& name) {
  const Userenv& u = Lib();
  if (!u.remove) return Unsupported("userenv.dll 里没有 DeleteAppContainerProfile");
  const HRESULT hr = u.remove(win::Wide(name).c_str());
  if (hr != S_OK) return HresultError("DeleteAppContainerProfile", hr);
  return {};
}

// Parses each text and discards the result, stopping at the first bad one; an empty list passes.
base::Error CheckSidTexts(const std::vector<std::string>& sids) {
  for (const auto& text : sids) {
    auto s = SidFromText(text);
    if (!s.ok()) return base::Error::New("capability " + s.error().message());
  }
  return {};
}

// The path is checked first, so a missing one is "not_found" even with no entries to grant. When
// the final check fails, what was merged stays on the path.
base::Error GrantAccess(const std::string& path, const std::string& sidText, const std::vector<AccessEntry>& entries) {
  if (::GetFileAttributesW(win::Wide(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return base::Error::New("path does not exist", "not_found");
  }
  if (entries.empty()) return {};
  auto sid = SidFromText(sidText);
  if (!sid.ok()) return sid.error();
  std::vector<EXPLICIT_ACCESSW> ea;
  for (const auto& e : entries) {
    ea.push_back(EntryFor(sid->sid, e.mask, static_cast<ACCESS_MODE>(e.mode), static_cast<DWORD>(e.inheritance)));
  }
  if (auto err = MergeEntries(path, ea)) return err;
  return VerifyEntries(path, sid->sid, entries);
}

// A missing path is success, as nothing is left to revoke.
base::Error RevokeAccess(const std::string& path, const std::string& sidText) {
  if (::GetFileAttributesW(win::Wide(path).c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  auto sid = SidFromText(sidText);
  if (!sid.ok()) return sid.error();
  // Revoking goes by the SID, so no rights or inheritance are named. The outcome is not read back.
  std::vector<EXPLICIT_ACCESSW> ea{EntryFor(sid->sid, 0, REVOKE_ACCESS, NO_INHERITANCE)};
  return MergeEntries(path, ea);
}

// Reads without the lock and, unlike RevokeAccess, reports a missing path as an error.
base::Result<std::vector<AccessEntry>> AccessEntriesOf(const std::string& path, const std::string& sidText) {
  auto sid = SidFromText(sidText);
  if (!sid.ok()) return sid.error();
  return ExplicitEntries(path, sid->sid);
}

base::Result<std::unique_ptr<Process>> StartProcessInAppContainer(const ProcessSpec& spec,
                                                                   const AppContainerStart& container) {
  // Refused outright, so that a program meant for a container is not started without one.
  if (container.sid.empty()) {
    return base::Error::New("AppContainer starter 没有 SID——wrapWithSandbox 没走完就被拿来起进程，这是代码 bug");
  }
  auto sid = SidFromText(container.sid);
  if (!sid.ok()) return sid.error();
  std::vector<OwnedSid> owned;
  ContainerIdentity id;
  // `id` borrows its pointers from `sid` and `owned`, which must both live until StartProcessWith
  // returns.
  id.sid = sid->sid;
  for (const auto& text : container.capabilitySids) {
    auto c = SidFromText(text);
    if (!c.ok()) return base::Error::New("capability " + c.error().message());
    id.caps.push_back({c->sid, SE_GROUP_ENABLED});
    owned.push_back(std::move(*c));
  }
  auto p = StartProcessWith(spec, &id);
  // The kind is passed on unchanged, so callers can test it as for an ordinary start.
  if (!p.ok()) return base::Error::New("CreateProcess（AppContainer）失败：" + p.error().message(), p.error().kind());
  return p;
}

}  // namespace platform
