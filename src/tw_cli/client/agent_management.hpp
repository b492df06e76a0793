#pragma once
// Draft requests for the owner's desktop application: an agent to create,
// an agent to change, a channel to create for a project. Each builder checks
// and trims its fields, wraps them in a management request inside an
// observer-event envelope, encrypts that with NIP-44 to the owner and
// returns the signed kind 24200 frame with its request id. Nothing here
// touches the network or files.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "tw_cli/client/error.hpp"

namespace tw_cli::agent_management {

using error::CliError;

// The largest envelope the owner's application decrypts.
inline constexpr std::size_t kMaxPlaintextBytes = 65535;
inline constexpr std::size_t kOptionalCap = 300;

struct CreateAgentInput {
  std::string channel;
  std::string display_name;
  std::string system_prompt;
};

struct UpdateAgentInput {
  std::string channel;
  std::string agent_name;
  std::optional<std::string> display_name;
  std::optional<std::string> system_prompt;
  std::optional<std::string> runtime;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> respond_to;  // "owner-only" or "anyone"
};

struct ProjectChannelInput {
  std::string home_channel;
  std::string name;
  std::optional<std::string> description;
  std::string visibility;  // "open" or "private"
  std::optional<std::uint64_t> ttl;
  std::optional<std::string> template_name;
};

// The draft records as they travel (members in this order; absent optional
// ones are left out).
struct CreateAgentDraft {
  std::string channel_id;
  std::string display_name;
  std::string system_prompt;
};
struct UpdateAgentDraft {
  std::string channel_id;
  std::string agent_name;
  std::optional<std::string> display_name;
  std::optional<std::string> system_prompt;
  std::optional<std::string> runtime;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> respond_to;
};
struct CreateProjectChannelDraft {
  std::string home_channel_id;
  std::string name;
  std::optional<std::string> description;
  std::string visibility;
  std::optional<std::uint64_t> ttl_seconds;
  std::optional<std::string> template_name;
};

struct DraftFrame {
  nostr::Event event;
  std::string request_id;
  std::string action;  // "create" or "update"
};

std::expected<DraftFrame, CliError> build_create(const nostr::SecretKey& keys, const nostr::PublicKey& owner,
                                                 CreateAgentInput input);
std::expected<DraftFrame, CliError> build_update(const nostr::SecretKey& keys, const nostr::PublicKey& owner,
                                                 UpdateAgentInput input);
std::expected<DraftFrame, CliError> build_project_channel(const nostr::SecretKey& keys,
                                                          const nostr::PublicKey& owner, ProjectChannelInput input);

// The shared frame step; the record decides the request's type and action.
std::expected<DraftFrame, CliError> build(const nostr::SecretKey& keys, const nostr::PublicKey& owner,
                                          std::string_view channel, const CreateAgentDraft& draft);
std::expected<DraftFrame, CliError> build(const nostr::SecretKey& keys, const nostr::PublicKey& owner,
                                          std::string_view channel, const UpdateAgentDraft& draft);
std::expected<DraftFrame, CliError> build(const nostr::SecretKey& keys, const nostr::PublicKey& owner,
                                          std::string_view channel, const CreateProjectChannelDraft& draft);

// The trimmed text; "{label} is required" when blank, "{label} is too long
// (max {cap} characters)" when over the cap (counted in characters).
std::expected<std::string, CliError> required(std::string_view text, std::string_view label, std::size_t cap);
// Absent stays absent; a present value goes through `required` with cap 300.
std::expected<std::optional<std::string>, CliError> optional(const std::optional<std::string>& text,
                                                             std::string_view label);

}  // namespace tw_cli::agent_management
