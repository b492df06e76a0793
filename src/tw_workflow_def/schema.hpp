#pragma once
// The workflow definition document: a YAML mapping with a name, a trigger
// and an ordered list of steps, each step one action.
//
//   read_yaml   the typed read alone (stored definitions still read when
//               today's rules would refuse them)
//   parse_yaml  the strict reading a definition passes before it is
//               published: typed read, no duplicate or unknown keys, every
//               key a string, and the save-time rules of `validate`
//
// The JSON form writes every key of every object, absent values as null.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw_workflow_def/error.hpp"
#include "tw_workflow_def/schedule.hpp"

namespace tw_workflow_def::schema {

// ---------------------------------------------------------------- triggers

struct MessagePosted {
  std::optional<std::string> filter;
};
struct ReactionAdded {
  std::optional<std::string> emoji;
  std::optional<std::string> filter;
};
struct DiffPosted {
  std::optional<std::string> filter;
};
struct ScheduleTrigger {
  std::optional<std::string> cron;
  std::optional<std::string> interval;
  std::optional<std::string> timezone;
};
struct Webhook {};

struct TriggerDef {
  std::variant<MessagePosted, ReactionAdded, DiffPosted, ScheduleTrigger, Webhook> on;

  // Nothing for a trigger that is not a schedule; else its typed schedule.
  Result<std::optional<TriggerSchedule>> schedule() const;
};

// ---------------------------------------------------------------- actions

struct SendMessage {
  std::string text;
  std::optional<std::string> channel;
  bool reply_in_thread = false;
};
struct SendDm {
  std::string to;
  std::string text;
};
struct SetChannelTopic {
  std::string topic;
};
struct AddReaction {
  std::string emoji;
};
struct CallWebhook {
  std::string url;
  std::optional<std::string> method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;
};
struct RequestApproval {
  std::string from;
  std::string message;
  std::optional<std::string> timeout;
};
struct Delay {
  std::string duration;
};

using ActionDef = std::variant<SendMessage, SendDm, SetChannelTopic, AddReaction, CallWebhook, RequestApproval, Delay>;

struct Step {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> if_;  // the key `if`
  std::optional<std::uint64_t> timeout_secs;
  ActionDef action;
};

struct WorkflowDef {
  std::string name;
  std::optional<std::string> description;
  TriggerDef trigger;
  std::vector<Step> steps;
  bool enabled = true;

  // The save-time rules; the first failure as Invalid.
  Result<void> validate() const;
};

// Typed read only; every fault is a Yaml error.
Result<WorkflowDef> read_yaml(std::string_view text);

struct Parsed {
  WorkflowDef definition;
  std::string json;  // compact JSON text of the definition
};
Result<Parsed> parse_yaml(std::string_view text);

// JSON forms: the value keeps object keys sorted, the text writes them in
// declaration order.
nlohmann::json to_json_value(const WorkflowDef& def);
std::string to_json_text(const WorkflowDef& def);
nlohmann::json to_json_value(const TriggerDef& trigger);
std::string to_json_text(const TriggerDef& trigger);

// The key word of a trigger's variant ("message_posted", ...).
std::string_view trigger_word(const TriggerDef& trigger);

}  // namespace tw_workflow_def::schema

namespace tw_workflow_def {
using schema::ActionDef;
using schema::Step;
using schema::TriggerDef;
using schema::WorkflowDef;
}  // namespace tw_workflow_def
