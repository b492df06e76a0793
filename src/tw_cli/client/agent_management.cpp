/*
 * Turns user input for three kinds of draft into signed, encrypted frames addressed to an owner's
 * key. Control runs in three stages: a build_* function checks raw input and fills a draft record,
 * the matching build overload turns that record into JSON, and frame wraps, encrypts and signs it.
 * Validation happens in the first stage, so a draft passed straight to build is serialized as it
 * stands. Errors come back as CliError values, and the first failing check ends the work. Nothing
 * is kept between calls.
 */
#include "tw_cli/client/agent_management.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "nostr/nip44.hpp"
#include "platform/crypto.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "tw_core/builders.hpp"
#include "tw_core/builders_observer.hpp"
#include "tw_core/observer.hpp"

namespace tw_cli::agent_management {
namespace {

using nlohmann::ordered_json;
using tw_core::observer::ObserverPayloadError;

constexpr std::string_view kAgentRequest = "agent_management_request";
constexpr std::string_view kProjectChannelRequest = "project_channel_request";

// Serialization, size and encryption failures share this wording, so the user sees one kind of
// message whichever step before the event was built went wrong.
CliError encrypt_failure(const ObserverPayloadError& e) {
  return CliError::other("could not encrypt draft request: " + e.message());
}

// The parse result is used just as a test. What comes back is the trimmed text as typed, not a
// canonical form of the UUID, and that same text later goes into the JSON.
std::expected<std::string, CliError> channel_of(std::string_view text, std::string_view label) {
  auto trimmed = required(text, label, 128);
  if (!trimmed) return trimmed;
  if (!platform::uuid::Uuid::parse(*trimmed)) return std::unexpected(CliError::user("invalid channel UUID: " + *trimmed));
  return trimmed;
}

// An absent value leaves the key out altogether instead of writing null, so in an update an
// omitted field can be told apart from one that was given.
void put_optional(ordered_json& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}

// The caller supplies the type, the action and a finished request object; the rest of the envelope
// is made here. Since ordered_json keeps insertion order, the order of the assignments below is
// the order of the members in the encrypted text.
std::expected<DraftFrame, CliError> frame(const nostr::SecretKey& keys, const nostr::PublicKey& owner,
                                          std::string_view channel, std::string_view type, std::string_view action,
                                          ordered_json request) {
  // Generated once and used twice: inside the payload and in the returned DraftFrame, so the
  // caller knows the id without decrypting its own event.
  const std::string request_id = platform::uuid::new_v4_string();
  ordered_json envelope;
  envelope["seq"] = 0;
  envelope["timestamp"] =
      platform::time::utc_rfc3339(std::chrono::system_clock::now(), platform::time::Fraction::automatic);
  envelope["kind"] = type;
  envelope["agentIndex"] = nullptr;
  envelope["channelId"] = channel;
  envelope["sessionId"] = nullptr;
  envelope["turnId"] = nullptr;
  ordered_json payload;
  payload["type"] = type;
  payload["action"] = action;
  payload["requestId"] = request_id;
  payload["request"] = std::move(request);
  envelope["payload"] = std::move(payload);

  std::string plaintext;
  // dump throws when a string is not valid UTF-8, which can happen with text from a command line.
  // The exception is turned into a CliError here, so callers have just the expected result to
  // check.
  try {
    plaintext = envelope.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(encrypt_failure(ObserverPayloadError::json(e.what())));
  }
  // This limit is in bytes of the whole JSON text, while the field caps count characters, so input
  // can pass those and still fail here. A system prompt of 20000 four-byte characters is within
  // its cap but takes 80000 bytes, over 65535. JSON escapes add more: a newline becomes two bytes.
  if (plaintext.size() > kMaxPlaintextBytes) {
    // Read before the wipe, so the size in the error does not depend on what wiping leaves in the
    // string.
    const auto got = plaintext.size();
    platform::crypto::secure_wipe(plaintext);
    return std::unexpected(encrypt_failure(ObserverPayloadError::plaintext_too_large(kMaxPlaintextBytes, got)));
  }
  auto ciphertext = nostr::nip44::encrypt(keys, owner, plaintext);
  // Wiped before the result is looked at, so the plaintext is cleared whether or not encryption
  // succeeded.
  platform::crypto::secure_wipe(plaintext);
  if (!ciphertext) return std::unexpected(encrypt_failure(ObserverPayloadError::nip44(ciphertext.error().message())));

  auto tmpl = tw_sdk::builders::build_agent_observer_frame(owner.to_hex(), keys.public_key_hex(), "telemetry",
                                                           *ciphertext);
  if (!tmpl) return std::unexpected(CliError::other("could not build draft request: " + tmpl.error().message()));
  // Signing and building the result may throw, and this is where such exceptions become the error
  // side of the result.
  try {
    // Signed as built: a draft frame never carries the owner attestation.
    auto event = tw_sdk::builders::sign_template(*tmpl, keys, tw_sdk::builders::unix_now());
    return DraftFrame{std::move(event), request_id, std::string(action)};
  } catch (const std::exception& e) {
    return std::unexpected(CliError::other(std::string("could not sign draft request: ") + e.what()));
  }
}

}  // namespace

// Trimming comes first, so surrounding blanks count neither as content nor towards the cap: with
// cap 120, 120 letters between spaces pass and 121 fail. The result is an owned copy and does not
// depend on the caller's view.
std::expected<std::string, CliError> required(std::string_view text, std::string_view label, std::size_t cap) {
  const std::string_view trimmed = platform::utf8::trim(text);
  if (trimmed.empty()) return std::unexpected(CliError::user(std::string(label) + " is required"));
  if (platform::utf8::count_chars(trimmed) > cap)
    return std::unexpected(CliError::user(std::string(label) + " is too long (max " + std::to_string(cap) +
                                          " characters)"));
  return std::string(trimmed);
}

// A value that is present but blank is an error and is not treated as absent; the label names the
// field in that message.
std::expected<std::optional<std::string>, CliError> optional(const std::optional<std::string>& text,
                                                             std::string_view label) {
  if (!text) return std::optional<std::string>();
  auto r = required(*text, label, kOptionalCap);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::string>(std::move(*r));
}

std::expected<DraftFrame, CliError> build(const nostr::SecretKey& keys, const nostr::PublicKey& owner,
                                          std::string_view channel, const CreateAgentDraft& draft) {
  ordered_json r;
  r["channelId"] = draft.channel_id;
  r["displayName"] = draft.display_name;
  r["systemPrompt"] = draft.system_prompt;
  return frame(keys, owner, channel, kAgentRequest, "create", std::move(r));
}

// Channel and agent name are written in any case, while the rest appear only if set. The request's
// channelId comes from the draft and the envelope's from the channel argument; build_update passes
// the same text for both.
std::expected<DraftFrame, CliError> build(const nostr::SecretKey& keys, const nostr::PublicKey& owner,
                                          std::string_view channel, const UpdateAgentDraft& draft) {
  ordered_json r;
  r["channelId"] = draft.channel_id;
  r["agentName"] = draft.agent_name;
  put_optional(r, "displayName", draft.display_name);
  put_optional(r, "systemPrompt", draft.system_prompt);
  put_optional(r, "runtime", draft.runtime);
  put_optional(r, "provider", draft.provider);
  put_optional(r, "model", draft.model);
  put_optional(r, "respondTo", draft.respond_to);
  return frame(keys, owner, channel, kAgentRequest, "update", std::move(r));
}

// The action is "create", as it is for a new agent, so the type string is what tells the two
// requests apart.
std::expected<DraftFrame, CliError> build(const nostr::SecretKey& keys, const nostr::PublicKey& owner,
                                          std::string_view channel, const CreateProjectChannelDraft& draft) {
  ordered_json r;
  r["homeChannelId"] = draft.home_channel_id;
  r["name"] = draft.name;
  put_optional(r, "description", draft.description);
  r["visibility"] = draft.visibility;
  // Written as a JSON number, unlike the text members around it.
  if (draft.ttl_seconds) r["ttlSeconds"] = *draft.ttl_seconds;
  put_optional(r, "templateName", draft.template_name);
  return frame(keys, owner, channel, kProjectChannelRequest, "create", std::move(r));
}

std::expected<DraftFrame, CliError> build_create(const nostr::SecretKey& keys, const nostr::PublicKey& owner,
                                                 CreateAgentInput input) {
  auto channel = channel_of(input.channel, "channel");
  if (!channel) return std::unexpected(channel.error());
  auto display_name = required(input.display_name, "display name", 120);
  if (!display_name) return std::unexpected(display_name.error());
  auto system_prompt = required(input.system_prompt, "system prompt", 20000);
  if (!system_prompt) return std::unexpected(system_prompt.error());
  // Members are filled by position. The last two are both strings, so swapping them would still
  // compile and send the prompt as the name.
  CreateAgentDraft draft{*channel, std::move(*display_name), std::move(*system_prompt)};
  return build(keys, owner, *channel, draft);
}

std::expected<DraftFrame, CliError> build_update(const nostr::SecretKey& keys, const nostr::PublicKey& owner,
                                                 UpdateAgentInput input) {
  auto channel = channel_of(input.channel, "channel");
  if (!channel) return std::unexpected(channel.error());
  UpdateAgentDraft draft;
  draft.channel_id = *channel;
  // Each present field: trimmed and capped; the first failure ends the build.
  auto take = [](const std::optional<std::string>& in, std::string_view label, std::size_t cap,
                 std::optional<std::string>& out) -> std::optional<CliError> {
    // The returned optional holds the error, so nullopt means success, here for a field that was
    // not given and below for one that was stored.
    if (!in) return std::nullopt;
    auto r = required(*in, label, cap);
    if (!r) return r.error();
    out = std::move(*r);
    return std::nullopt;
  };
  // Checked ahead of the agent name, so a bad respond-to is what gets reported when both are
  // wrong.
  if (auto e = take(input.respond_to, "respond-to", kOptionalCap, draft.respond_to)) return std::unexpected(*e);
  // Compared after trimming and with case: " anyone " passes, "Anyone" does not.
  if (draft.respond_to && *draft.respond_to != "owner-only" && *draft.respond_to != "anyone")
    return std::unexpected(CliError::user("respond-to must be owner-only or anyone"));
  auto agent_name = required(input.agent_name, "agent name", 120);
  if (!agent_name) return std::unexpected(agent_name.error());
  draft.agent_name = std::move(*agent_name);
  if (auto e = take(input.display_name, "display name", kOptionalCap, draft.display_name)) return std::unexpected(*e);
  if (auto e = take(input.system_prompt, "system prompt", 20000, draft.system_prompt)) return std::unexpected(*e);
  if (auto e = take(input.runtime, "runtime", kOptionalCap, draft.runtime)) return std::unexpected(*e);
  if (auto e = take(input.provider, "provider", kOptionalCap, draft.provider)) return std::unexpected(*e);
  if (auto e = take(input.model, "model", kOptionalCap, draft.model)) return std::unexpected(*e);
  // Channel and agent name merely say which agent is meant, so they do not count as a change.
  if (!draft.display_name && !draft.system_prompt && !draft.runtime && !draft.provider && !draft.model &&
      !draft.respond_to)
    return std::unexpected(CliError::user("include at least one field to update"));
  return build(keys, owner, *channel, draft);
}

std::expected<DraftFrame, CliError> build_project_channel(const nostr::SecretKey& keys,
                                                          const nostr::PublicKey& owner, ProjectChannelInput input) {
  auto home = channel_of(input.home_channel, "home channel");
  if (!home) return std::unexpected(home.error());
  auto visibility = required(input.visibility, "visibility", 16);
  if (!visibility) return std::unexpected(visibility.error());
  if (*visibility != "open" && *visibility != "private")
    return std::unexpected(CliError::user("visibility must be open or private"));
  // Zero is refused, while an absent ttl is accepted and leaves ttlSeconds out of the request.
  if (input.ttl && *input.ttl == 0) return std::unexpected(CliError::user("ttl must be greater than zero"));
  auto name = required(input.name, "name", 120);
  if (!name) return std::unexpected(name.error());
  CreateProjectChannelDraft draft;
  draft.home_channel_id = *home;
  draft.name = std::move(*name);
  draft.visibility = std::move(*visibility);
  draft.ttl_seconds = input.ttl;
  if (input.description) {
    // Calls required directly because a description may have 2048 characters, more than the cap
    // built into optional.
    auto d = required(*input.description, "description", 2048);
    if (!d) return std::unexpected(d.error());
    draft.description = std::move(*d);
  }
  auto tmpl = optional(input.template_name, "template");
  if (!tmpl) return std::unexpected(tmpl.error());
  draft.template_name = std::move(*tmpl);
  // The home channel serves both as the envelope's channel and as homeChannelId in the request.
  return build(keys, owner, *home, draft);
}

}  // namespace tw_cli::agent_management
