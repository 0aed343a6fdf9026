// The preamble of a task assigned to an AI employee: the post it fills and
// the delivery discipline every employee works under.
#pragma once

#include <optional>
#include <string>

#include "turn/turn_services.h"

namespace turn {

// Empty when the template is unknown.
std::string EmployeePreamble(const std::optional<EmployeeTemplate>& tmpl, const std::string& display_name);
// Looks the template up through the workforce's template table.
std::string EmployeePreamble(TurnWorkforce& workforce, const std::string& template_id, const std::string& display_name);
std::string DeliveryDiscipline();

}  // namespace turn
