// The eight tools as the Runtime sees them, and the start-up instructions.
#include <string>

#include "toolchannel/server.h"

namespace toolchannel {
namespace {

// Goes into the descriptions built with Described: read, write, edit and exec. The other four
// tools carry texts of their own, so a change here does not reach them.
constexpr std::string_view kShared =
    "MarrowBay authorized channel for this task (permission-checked, journaled, attributed to the task).";

// Joins the parts in a fixed order: the Chinese label, a dot, what the tool does, the shared
// sentence, and last which native tool it replaces.
std::string Described(std::string_view label, std::string_view what, std::string_view instead) {
  return std::string(label) + " · " + std::string(what) + " " + std::string(kShared) + " " + std::string(instead);
}

// An empty description is left out altogether, so Prop("string") gives just {"type":"string"}.
base::Json Prop(std::string_view type, std::string_view description = {}) {
  base::Json p = base::Json::object();
  p["type"] = type;
  if (!description.empty()) p["description"] = description;
  return p;
}

base::Json StringList(std::string_view description) {
  base::Json p = Prop("array", description);
  // The nested braces make an object, {"type":"string"}, because the JSON library reads a list of
  // pairs that start with a string as members.
  p["items"] = base::Json{{"type", "string"}};
  return p;
}

// A property that is not named in `required` is optional. Each name in it should also be a key of
// `props`, spelled the same way.
base::Json Schema(base::Json props, std::vector<std::string> required) {
  base::Json s = base::Json::object();
  s["type"] = "object";
  s["properties"] = std::move(props);
  s["required"] = required;
  return s;
}

// The three keys are those of a tool entry in an MCP tools/list answer, so their spelling, with
// the capital S in inputSchema, is fixed by the protocol.
base::Json Tool(std::string_view name, std::string description, base::Json schema) {
  base::Json t = base::Json::object();
  t["name"] = name;
  t["description"] = std::move(description);
  t["inputSchema"] = std::move(schema);
  return t;
}

// One unit of work in a workflow, used both for the items of `assignments` and for the single
// `synthesis` node. `after` refers to the `id` of other units. Since unnamed units go by their
// number, a third unit can wait for the first two with ["1","2"].
base::Json AssignmentSchema() {
  base::Json props = base::Json::object();
  props["id"] = Prop("string", "这一条的名字，给 after 引用；不填按序号 1、2、3…");
  props["role"] = Prop("string",
                       "这一条由什么角色来做（员工角色键，如 ai_researcher；没雇这个角色也会建任务，由空闲的执行体接）");
  props["text"] = Prop("string",
                       "这一条要做的事 + 要落的产物文件名（一段完整的话，接活的人看不见你的上下文，别写指代）");
  props["needs"] = StringList(
      "这一条需要哪几档权限（read/write/exec/web/push/sysops）。不填 = 继承你这一趟的全部授权；填了这一趟没有的档位会被拒");
  props["after"] = StringList("要等哪几条先完成（引用其它分工的 id）。不填 = 与别的并行");
  // `id`, `needs` and `after` may be left out, and their descriptions say what then applies: a
  // number as name, the inherited permissions, a parallel start.
  return Schema(std::move(props), {"role", "text"});
}

}  // namespace

// States the same rule in English and then in Chinese. It spells out five tool names, which have
// to follow any renaming in ToolList. The adjacent literals are joined without a separator, so
// each English piece carries its own trailing blank where a word ends.
std::string ServerInstructions() {
  return "This session is a MarrowBay-managed task. marrowbay_read / marrowbay_glob / marrowbay_write / "
         "marrowbay_edit / marrowbay_exec are the task's authorized channel for reading, writing, editing files "
         "and running commands in the workspace: they carry the task's permissions, are recorded in its audit "
         "journal and are attributed to it. Prefer them over the runtime's native file/shell tools (apply_patch, "
         "exec_command, shell redirection) for every change to the workspace; changes made through other tools "
         "are not journaled and are not attributed to this task."
         "（这是 MarrowBay 托管任务：读 / 写 / 改 / 执行一律优先走 marrowbay_* 工具 —— 它们带着这一趟的授权，"
         "记进审计流水并归到这个任务名下；用 Runtime 自带的文件 / shell 工具做的改动不进流水，也不算这个任务的。）";
}

// Builds a new array on each call, so the caller may change or move it freely. Each tool has its
// own block, which lets `props` be reused as a name after the previous one was moved away. The
// order of the blocks is the order of the list.
base::Json ToolList() {
  base::Json tools = base::Json::array();
  {
    base::Json props = base::Json::object();
    props["path"] = Prop("string");
    props["offset"] = Prop("integer", "从第几个字节开始读，默认 0");
    // Both numbers count bytes, not characters or lines. With the stated cap of 4 MiB, a 10 MiB
    // file takes three calls, at offsets 0, 4194304 and 8388608.
    props["length"] = Prop("integer", "最多读多少字节，默认读到文件末尾（单次上限 4 MiB）");
    tools.push_back(Tool("marrowbay_read",
                         Described("读 Workspace 内文件", "Read a file inside the workspace.",
                                   "Use this instead of the runtime's native file-reading tool or shell `cat`.") +
                             " 大文件用 offset / length 分段读。",
                         Schema(std::move(props), {"path"})));
  }
  {
    base::Json props = base::Json::object();
    props["pattern"] = Prop("string", "文件名模式，支持 * ? [] 与 **");
    // The default of 500 is prose for the model; the schema has no "default" or "maximum" entry.
    // The code that carries out the call has to apply such numbers, and the two must be changed
    // together.
    props["limit"] = Prop("integer", "最多回多少条路径，默认 500");
    tools.push_back(Tool("marrowbay_glob",
                         "按模式找 Workspace 内的文件，**只回路径不回内容**（内容用 marrowbay_read 读）。模式支持 "
                         "* ? [] 与跨目录的 **，相对模式按 Workspace 根解析，例：**/*.go、src/**/test_*.py。"
                         "Workspace 之外的路径与 ~/.ssh ~/.aws 这类凭据目录一律拒绝。",
                         Schema(std::move(props), {"pattern"})));
  }
  {
    base::Json props = base::Json::object();
    // The five operations are listed in the description and not as an "enum", so the schema by
    // itself does not rule out another word.
    props["operation"] = Prop("string", "symbols / definition / references / diagnostics / rename");
    props["path"] = Prop("string", "目标文件路径");
    props["symbol"] = Prop("string", "definition / references / rename 要操作的符号名");
    props["new_name"] = Prop("string", "rename 的新名字");
    tools.push_back(Tool("marrowbay_lsp",
                         "Workspace 内的代码智能（Go）：列符号、找定义、找引用、看语法诊断、改名。operation 取 "
                         "symbols / definition / references / diagnostics / rename；path 相对 Workspace 根或绝对路径；"
                         "references 在 path 所在目录的 .go 文件里找。Workspace 之外的路径与凭据目录一律拒绝；"
                         "改名要求「写入」这一档。",
                         Schema(std::move(props), {"operation", "path"})));
  }
  {
    base::Json props = base::Json::object();
    props["path"] = Prop("string");
    // Required as well, so an empty file has to be asked for with an explicit empty string.
    props["content"] = Prop("string");
    tools.push_back(Tool("marrowbay_write",
                         Described("在 Workspace 内写文件", "Create or overwrite a file inside the workspace.",
                                   "Use this instead of the runtime's native apply_patch / write tools or shell "
                                   "redirection."),
                         Schema(std::move(props), {"path", "content"})));
  }
  {
    base::Json props = base::Json::object();
    props["path"] = Prop("string");
    props["old"] = Prop("string");
    // A call that only deletes text still has to send this, as an empty string.
    props["new"] = Prop("string");
    tools.push_back(Tool("marrowbay_edit",
                         Described("编辑 Workspace 内文件（old→new替换）",
                                   "Edit a file inside the workspace by replacing `old` with `new`.",
                                   "Use this instead of the runtime's native apply_patch / edit tools."),
                         Schema(std::move(props), {"path", "old", "new"})));
  }
  {
    base::Json props = base::Json::object();
    props["command"] = Prop("string");
    props["background"] = Prop("boolean", "true = 后台起服务，立即返回");
    // The 600 seconds are stated here and again in the tool's description below, so both texts
    // change together. The limit concerns foreground commands; a background one returns at once.
    props["timeout_sec"] = Prop("integer", "前台等待上限（秒），默认 600");
    props["name"] = Prop("string", "后台服务的名字，用作日志文件名");
    tools.push_back(Tool(
        "marrowbay_exec",
        Described("在 Workspace 内执行命令", "Run a shell command inside the workspace.",
                  "Use this instead of the runtime's native shell / exec_command tool.") +
            " 前台默认等 600 秒（timeout_sec 可改）；起服务（npm run dev / nginx / docker compose up -d …）请用 "
            "background=true，立即回 pid 与日志路径，任务结束后服务保留；缺档时会挂审批卡等用户批准；sudo 打头的命令由执行体"
            "在沙箱外用 sudo -n 代跑（需 sysops+danger 两档，且本机配了 NOPASSWD）。",
        Schema(std::move(props), {"command"})));
  }
  {
    base::Json props = base::Json::object();
    props["goal"] = Prop("string", "交给子 Agent 的目标（一段完整的话，它看不见你的上下文，别写指代）");
    // The list of permission levels is also written out in AssignmentSchema, and a new level has
    // to be added in both places.
    props["needs"] = StringList(
        "子任务需要哪几档权限（read/write/exec/web/push/sysops）。不填 = 继承你这一趟的全部授权。填了这一趟没有的档位会被拒。");
    // The call returns a task id and not a result, so the text tells the model to carry on instead
    // of waiting for the child.
    tools.push_back(Tool("marrowbay_dispatch",
                         "把一块相对独立的活交给子 Agent：子任务进同一个工作区的队列，由空闲的执行体接手；立即回子任务 "
                         "id —— **不要在这里等它跑完**，接着干你的，结果会在之后的轮次里送到。子任务的权限**不会比你这一趟更宽**，"
                         "needs 里填了这一趟没有的档位会被直接拒绝。",
                         Schema(std::move(props), {"goal"})));
  }
  {
    base::Json props = base::Json::object();
    props["goal"] = Prop("string", "整个目标（一段完整的话）");
    base::Json assignments = Prop("array", "分工，至少一条；两条以上才能配综合");
    // Set by hand because the items are objects, while StringList describes lists of plain strings
    // only.
    assignments["items"] = AssignmentSchema();
    props["assignments"] = std::move(assignments);
    // A single object, not a list, and left out of `required`. That it needs at least two
    // assignments is said only in the description above, since the schema does not link the two
    // properties.
    props["synthesis"] = AssignmentSchema();
    tools.push_back(Tool("marrowbay_plan_workflow",
                         "把目标拆成有先后的子任务并**一次性落成真任务**：所有分工（可用 after 声明依赖）加一个综合节点，"
                         "综合在全部分工完成后合并交付；立即回建好的任务 id 与综合节点 id —— **不要在这里等它们跑完**。"
                         "之后这一趟的结论写「已拆解为 N 条任务，最终交付由综合节点给出」并以 MARROWBAY_TURN: ANSWER 结尾。"
                         "每条子任务的权限都不会比你这一趟更宽；一个人一趟能做完的活不要拆。",
                         Schema(std::move(props), {"goal", "assignments"})));
  }
  return tools;
}

}  // namespace toolchannel
