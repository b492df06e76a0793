#pragma once
// `tw workflows`: workflow definitions (kind 30620) on the relay, manual
// triggers (46020), approvals (46030/46031) and the runs of a workflow,
// with schedule previews computed locally.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "tw_cli/client/error.hpp"
#include "tw_workflow_def/schema.hpp"

namespace tw_cli::commands::workflows {

// The strict reading; User "workflow YAML is invalid: {}".
std::expected<tw_workflow_def::WorkflowDef, CliError> validate_definition(std::string_view text);
// `tw workflows validate`: prints {"name","schedule","trigger","valid"}.
std::expected<void, CliError> cmd_validate_workflow(std::string_view yaml_arg);
// null, {"interval_secs","next_runs":null}, {"next_runs","timezone"} or
// {"error"}.
nlohmann::json schedule_json(const tw_workflow_def::WorkflowDef& def, std::chrono::system_clock::time_point now);
// A write answer with "schedule" added when accepted; compact, keys sorted;
// a text that is not JSON unchanged.
std::string with_schedule(std::string_view answer, const tw_workflow_def::WorkflowDef& def);
// The record of one stored definition event.
nlohmann::json workflow_json(const nlohmann::json& event, std::chrono::system_clock::time_point now);
// The "runs" array of the relay's runs answer, compact.
std::expected<std::string, CliError> runs_array(std::string_view body);
// 20 when absent, 1 for 0, at most 100.
std::uint32_t runs_limit(std::optional<std::uint32_t> limit);

}  // namespace tw_cli::commands::workflows
