/*
 * Puts together the Chinese text that tells an AI employee its post, followed by the delivery
 * rules; the overload taking an id only looks up the template and passes it on.
 */
#include "turn/employee_preamble.h"

#include "vocab/text_util.h"

namespace turn {

std::string DeliveryDiscipline() {
  std::string s = "【交付纪律 —— 这三条是硬要求】\n";
  s += "  1. 交付物里的每一个数字、日期、金额、比例，都必须能在你实际读过的原始资料里找到出处；\n";
  s += "     找不到的就不要写，写「原始资料里没有给出」同样算合格的交付。\n";
  s += "  2. 绝不凭常识、记忆或行业经验补一个看起来合理的数字：编出来的数字比空着代价大得多，\n";
  s += "     用户分辨不出来，而且会照着它做决定。\n";
  s += "  3. 每一条结论都写明出处（文件名加页码、行号或条款号）；推算出来的数字写明由哪两个原始数字、\n";
  s += "     怎么算出来的。\n";
  s += "  4. 交付里的每一个发现、风险或问题，同时给出三样：有多严重、证据在哪（文件加行号、页码或条款号）、\n";
  s += "     下一步怎么做；缺这三样的光秃秃的结论不算完成的交付。\n";
  return s;
}

std::string EmployeePreamble(const std::optional<EmployeeTemplate>& tmpl, const std::string& display_name) {
  // Without a template even the delivery rules are left out, so the result is wholly empty.
  if (!tmpl) return {};
  std::string s = "【你在这个工作区里的岗位】\n";
  std::string name(vocab::text::TrimSpace(display_name));
  // A blank display name falls back to the title, and the brackets below are then skipped: "Lin"
  // with title "Analyst" gives "Lin（Analyst）", "  " gives just "Analyst".
  if (name.empty()) name = tmpl->title_en;
  s += "  " + name;
  if (name != tmpl->title_en) s += "（" + tmpl->title_en + "）";
  s += "\n";
  std::string desc(vocab::text::TrimSpace(tmpl->description));
  if (!desc.empty()) s += "  " + desc + "\n";
  if (!tmpl->skills.empty()) {
    std::vector<std::string> labels;
    for (const auto& sk : tmpl->skills) labels.push_back(sk.label);
    s += "  你被雇来做的是：" + vocab::text::Join(labels, " / ") + "\n";
  }
  s += '\n';
  s += DeliveryDiscipline();
  // Ends on an empty line, keeping text appended later apart from the rules.
  s += '\n';
  return s;
}

std::string EmployeePreamble(TurnWorkforce& workforce, const std::string& template_id,
                             const std::string& display_name) {
  return EmployeePreamble(workforce.TemplateById(template_id), display_name);
}

}  // namespace turn
