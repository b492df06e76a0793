// Workflow, moderation and identity request builders.
#include "tw_core/builders_workflow.hpp"

#include <gtest/gtest.h>

#include "nostr/keys.hpp"
#include "test_util.hpp"

using namespace tw_sdk;
using namespace tw_sdk::builders;
using tw_core_test::channel;
using tw_core_test::error_text;
using tw_core_test::kChannelText;

namespace {

// Parsed from 32 upper-case digits without hyphens. Where a tag equals kWorkflowText, the builder
// has therefore printed the UUID in its lower-case hyphenated form and not echoed its source text.
const platform::uuid::Uuid kWorkflow = *platform::uuid::Uuid::parse("A1B2C3D4E5F6478990ABCDEF01234567");
constexpr const char* kWorkflowText = "a1b2c3d4-e5f6-4789-90ab-cdef01234567";
// The same key in both cases. Tests pass the upper-case one and expect the lower-case one where a
// builder normalises pubkeys.
const std::string kKeyUpper(64, 'B');
const std::string kKeyLower(64, 'b');
// A different key from the pair above, needed because a replacement identity must not equal the
// target.
const std::string kOther(64, 'c');

}  // namespace

TEST(WorkflowBuildersTest, DefinitionAndUpdate) {
  auto def = build_workflow_def(channel(), kWorkflow, "steps: []\n");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->kind, 30620);
  EXPECT_EQ(def->content, "steps: []\n");
  EXPECT_EQ(def->tags, (Tags{{"d", kWorkflowText}, {"h", kChannelText}}));

  // An update uses the same kind and leading tags as a definition and adds only the expected
  // revision. The revision is free text here: its capitals and space survive. Empty content is
  // accepted too.
  auto upd = build_workflow_update(channel(), kWorkflow, "", "Any Revision");
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->kind, 30620);
  EXPECT_EQ(upd->tags, (Tags{{"d", kWorkflowText}, {"h", kChannelText}, {"expected-revision", "Any Revision"}}));

  // The limit is inclusive: 65536 bytes pass, and one more fails in both builders below.
  EXPECT_TRUE(build_workflow_def(channel(), kWorkflow, std::string(65536, 'y')));
  for (auto r : {build_workflow_def(channel(), kWorkflow, std::string(65537, 'y')),
                 build_workflow_update(channel(), kWorkflow, std::string(65537, 'y'), "r")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SdkError::Kind::ContentTooLarge);
    EXPECT_EQ(r.error().message(), "content exceeds maximum size of 65536 bytes (got 65537)");
  }
}

TEST(WorkflowBuildersTest, TriggerApprovalDelete) {
  // A trigger names only the workflow; it takes no channel and so has no "h" tag.
  auto trig = build_workflow_trigger(kWorkflow);
  ASSERT_TRUE(trig);
  EXPECT_EQ(trig->kind, 46020);
  EXPECT_EQ(trig->content, "");
  EXPECT_EQ(trig->tags, (Tags{{"d", kWorkflowText}}));

  const std::string hash(64, 'E');
  // The flag selects the kind, 46030 for true and 46031 for false. Nothing in the tags tells the
  // two apart.
  auto yes = build_workflow_approval(hash, true, "ok by me");
  auto no = build_workflow_approval(hash, false, "");
  ASSERT_TRUE(yes && no);
  EXPECT_EQ(yes->kind, 46030);
  EXPECT_EQ(no->kind, 46031);
  EXPECT_EQ(yes->content, "ok by me");
  // Unlike pubkeys, the token hash is checked but not put in lower case, so a comparison with it
  // elsewhere has to allow for the case it was given in.
  EXPECT_EQ(yes->tags, (Tags{{"d", hash}}));  // case kept
  // One too short, one too long, one of the right length with a non-hex letter, and one empty. All
  // four share a single message.
  for (const std::string& bad : {std::string(63, 'e'), std::string(65, 'e'), std::string(64, 'g'), std::string()}) {
    EXPECT_EQ(error_text(build_workflow_approval(bad, true, "")),
              "invalid input: token_hash must be a 64-character hex SHA-256 digest");
  }

  auto del = build_workflow_delete(kKeyUpper, kWorkflow);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->kind, 5);
  EXPECT_EQ(del->content, "");
  // The deletion is a kind 5 event that points at the definition by coordinate: kind 30620, owner,
  // then the "d" value. The owner is put in lower case so that the coordinate has one spelling.
  EXPECT_EQ(del->tags, (Tags{{"a", "30620:" + kKeyLower + ":" + kWorkflowText}}));
  EXPECT_EQ(error_text(build_workflow_delete("abc", kWorkflow)),
            "invalid input: pubkey must be a 64-character hex pubkey");
}

TEST(WorkflowBuildersTest, DeleteAddressable) {
  // The first and last kinds of both ranges, which are inclusive at each end. The d value "x:y" is
  // appended as it is, so a colon in it is neither escaped nor refused.
  for (std::uint32_t kind : {10000u, 19999u, 30000u, 39999u}) {
    auto r = build_delete_addressable(kind, kKeyUpper, "x:y");
    ASSERT_TRUE(r) << kind;
    EXPECT_EQ(r->tags, (Tags{{"a", std::to_string(kind) + ":" + kKeyLower + ":x:y"}}));
  }
  // Apart from 0, these are the nearest kinds outside the two ranges. The key and the d value are
  // bad as well, so the message also shows that the kind is checked first.
  for (std::uint32_t kind : {0u, 9999u, 20000u, 29999u, 40000u}) {
    // The string is split after each \x93 because a C++ hex escape takes as many hex digits as
    // follow. Joined up, the digits of 19999 and 39999 would become part of the escape.
    EXPECT_EQ(error_text(build_delete_addressable(kind, "bad", "")),
              "invalid input: kind " + std::to_string(kind) +
                  " is not an addressable kind (must be 10000\xE2\x80\x93"
                  "19999 or 30000\xE2\x80\x93"
                  "39999)");
  }
  // With a valid kind the bad key is reported although the d value is empty too. The full order is
  // kind, pubkey, d.
  EXPECT_EQ(error_text(build_delete_addressable(30023, "bad", "")),
            "invalid input: pubkey must be a 64-character hex pubkey");
  EXPECT_EQ(error_text(build_delete_addressable(30023, kKeyLower, "")), "invalid input: d must not be empty");
}

// An absent reason writes no tag, but an empty one writes a "reason" tag with an empty value.
// Expiration is printed as a plain unsigned decimal: the largest 64-bit value comes out in full,
// and 0 is accepted and written as "0". Where both are present, expiration comes before reason.
TEST(ModerationBuildersTest, TagLayouts) {
  struct Case {
    const char* what;
    SdkResult<EventTemplate> got;
    std::uint16_t kind;
    Tags tags;
  } cases[] = {
      {"ban bare", build_moderation_ban(kKeyUpper, std::nullopt, std::nullopt), 9040, {{"p", kKeyLower}}},
      {"ban full",
       build_moderation_ban(kKeyLower, 18446744073709551615ull, "spam"),
       9040,
       {{"p", kKeyLower}, {"expiration", "18446744073709551615"}, {"reason", "spam"}}},
      {"ban reason only", build_moderation_ban(kKeyLower, std::nullopt, ""), 9040, {{"p", kKeyLower}, {"reason", ""}}},
      {"unban", build_moderation_unban(kKeyUpper), 9041, {{"p", kKeyLower}}},
      {"timeout", build_moderation_timeout(kKeyUpper, 0, std::nullopt), 9042, {{"p", kKeyLower}, {"expiration", "0"}}},
      {"timeout reason",
       build_moderation_timeout(kKeyLower, 1700000000, "cool off"),
       9042,
       {{"p", kKeyLower}, {"expiration", "1700000000"}, {"reason", "cool off"}}},
      {"untimeout", build_moderation_untimeout(kKeyLower), 9043, {{"p", kKeyLower}}},
      {"resolve",
       build_moderation_resolve_report(std::string(64, 'D'), "resolved", "ban", std::nullopt),
       9044,
       {{"report", std::string(64, 'd')}, {"status", "resolved"}, {"action", "ban"}}},
      {"resolve reason",
       build_moderation_resolve_report(std::string(64, 'd'), "dismissed", "escalate", "why"),
       9044,
       {{"report", std::string(64, 'd')}, {"status", "dismissed"}, {"action", "escalate"}, {"reason", "why"}}},
  };
  for (const auto& c : cases) {
    // Has to be an ASSERT, since the checks after it dereference the result. A failed row ends the
    // loop and its name is in the message.
    ASSERT_TRUE(c.got) << c.what << ": " << error_text(c.got);
    EXPECT_EQ(c.got->kind, c.kind) << c.what;
    EXPECT_EQ(c.got->content, "") << c.what;
    EXPECT_EQ(c.got->tags, c.tags) << c.what;
  }
}

TEST(ModerationBuildersTest, Errors) {
  const std::string id(64, 'd');
  const std::string bad_key = "invalid input: target_pubkey must be a 64-character hex pubkey";
  EXPECT_EQ(error_text(build_moderation_ban("x", 1, "r")), bad_key);
  EXPECT_EQ(error_text(build_moderation_unban(std::string(65, 'a'))), bad_key);
  EXPECT_EQ(error_text(build_moderation_timeout(std::string(63, 'a'), 1, std::nullopt)), bad_key);
  EXPECT_EQ(error_text(build_moderation_untimeout("")), bad_key);
  // The report id, the status and the action are all wrong here. The next two calls repair one
  // argument at a time, which fixes the order: id, status, action.
  EXPECT_EQ(error_text(build_moderation_resolve_report("abc", "Resolved", "mute", std::nullopt)),
            "invalid input: report_event_id must be a 64-character hex string");
  EXPECT_EQ(error_text(build_moderation_resolve_report(id, "Resolved", "mute", std::nullopt)),
            "invalid input: status must be resolved or dismissed (got: Resolved)");
  EXPECT_EQ(error_text(build_moderation_resolve_report(id, "resolved", "mute", std::nullopt)),
            "invalid input: action must be delete, kick, ban, timeout, dismiss, or escalate (got: mute)");
  // The six actions named in the error text. A new action has to be added both to that text and to
  // this list.
  for (const char* action : {"delete", "kick", "ban", "timeout", "dismiss", "escalate"}) {
    EXPECT_TRUE(build_moderation_resolve_report(id, "resolved", action, std::nullopt)) << action;
  }
}

TEST(IdentityRequestTest, ArchiveTagsAndFlags) {
  const std::string sig(128, 'F');
  // Owner and signature are both given in upper case. The expected tag has the owner in lower case
  // but the signature unchanged, so only the pubkey part is normalised.
  AuthTagValues auth{"auth", std::string(64, 'A'), "kind=9&created_at<100", sig};
  auto t = build_archive_identity_request(kKeyUpper, "retiring", "rotated", kOther, auth);
  ASSERT_TRUE(t) << error_text(t);
  EXPECT_EQ(t->kind, 9035);
  EXPECT_EQ(t->content, "retiring");
  // The flag matters when an identity archives itself: without it, signing would remove the "p"
  // tag that names the target.
  EXPECT_TRUE(t->keep_self_mentions);
  EXPECT_EQ(t->tags, (Tags{{"-"},
                           {"p", kKeyLower},
                           {"reason", "rotated"},
                           {"replaced-by", kOther},
                           {"auth", std::string(64, 'a'), "kind=9&created_at<100", sig}}));

  // The unarchive builder has no replacement argument. With an empty note and no optionals, only
  // the "-" marker and the target remain.
  auto un = build_unarchive_identity_request(kKeyLower, "", std::nullopt, std::nullopt);
  ASSERT_TRUE(un);
  EXPECT_EQ(un->kind, 9036);
  EXPECT_TRUE(un->keep_self_mentions);
  EXPECT_EQ(un->tags, (Tags{{"-"}, {"p", kKeyLower}}));

  // Conditions are carried unchanged, not checked here.
  AuthTagValues odd{"auth", kOther, "not a condition at all", std::string(128, 'a')};
  auto un2 = build_unarchive_identity_request(kKeyLower, "n", "r", odd);
  ASSERT_TRUE(un2);
  EXPECT_EQ(un2->tags, (Tags{{"-"},
                             {"p", kKeyLower},
                             {"reason", "r"},
                             {"auth", kOther, "not a condition at all", std::string(128, 'a')}}));
}

TEST(IdentityRequestTest, Errors) {
  // Wraps the builder so that rows without an auth tag can leave it out, and returns "<ok>" or the
  // error text.
  auto archive = [](std::string target, std::string note, std::optional<std::string_view> reason,
                    std::optional<std::string_view> replaced, std::optional<AuthTagValues> auth = std::nullopt) {
    return error_text(build_archive_identity_request(target, note, reason, replaced, auth));
  };
  const std::string sig(128, 'a');
  // Both limits at once, and both inclusive: a note of 65536 bytes and a reason of 64 bytes.
  EXPECT_EQ(archive(kKeyLower, std::string(65536, 'n'), std::string(64, 'r'), std::nullopt), "<ok>");
  // The note is measured before anything else.
  EXPECT_EQ(archive("bad", std::string(65537, 'n'), std::nullopt, std::nullopt),
            "content exceeds maximum size of 65536 bytes (got 65537)");
  EXPECT_EQ(archive("bad", "", std::nullopt, std::nullopt),
            "invalid input: target_pubkey must be a 64-character hex pubkey");
  EXPECT_EQ(archive(kKeyLower, "", std::string(65, 'r'), std::nullopt),
            "invalid input: reason code exceeds maximum length of 64 UTF-8 bytes (got 65)");
  EXPECT_EQ(archive(kKeyLower, "", "a\tb", std::nullopt),
            "invalid input: reason code must not contain control characters");
  // DEL (0x7F) lies above the printable ASCII range, so a test for bytes below 0x20 alone would
  // miss it.
  EXPECT_EQ(archive(kKeyLower, "", "a\x7f", std::nullopt),
            "invalid input: reason code must not contain control characters");
  // U+0085 is a control character that takes two bytes in UTF-8, so the check has to reach beyond
  // ASCII.
  EXPECT_EQ(archive(kKeyLower, "", "a\xC2\x85", std::nullopt),  // U+0085
            "invalid input: reason code must not contain control characters");
  // Non-ASCII text as such is fine: U+00E9 is also two bytes but is a letter. Refusing bytes above
  // 0x7F outright would break this row.
  EXPECT_EQ(archive(kKeyLower, "", "caf\xC3\xA9", std::nullopt), "<ok>");
  EXPECT_EQ(archive(kKeyLower, "", std::nullopt, "zz"), "invalid input: replaced_by must be a 64-character hex pubkey");
  // The replacement is the target's own key in the other case. The two are compared after
  // normalisation; comparing the raw strings would let this pass.
  EXPECT_EQ(archive(kKeyLower, "", std::nullopt, kKeyUpper), "invalid input: replaced-by must differ from the target");
  // The label must match exactly, including case. The rows that follow keep it right and break the
  // owner, the signature length and the signature's hex digits in turn.
  EXPECT_EQ(archive(kKeyLower, "", std::nullopt, std::nullopt, AuthTagValues{"Auth", kOther, "", sig}),
            "invalid input: auth tag label must be \"auth\" (got \"Auth\")");
  EXPECT_EQ(archive(kKeyLower, "", std::nullopt, std::nullopt, AuthTagValues{"auth", "x", "", sig}),
            "invalid input: auth tag owner pubkey must be a 64-character hex pubkey");
  EXPECT_EQ(
      archive(kKeyLower, "", std::nullopt, std::nullopt, AuthTagValues{"auth", kOther, "", std::string(127, 'a')}),
      "invalid input: auth tag signature must be 128-character hex");
  EXPECT_EQ(
      archive(kKeyLower, "", std::nullopt, std::nullopt, AuthTagValues{"auth", kOther, "", std::string(128, 'g')}),
      "invalid input: auth tag signature must be 128-character hex");

  // The tag helper can be called on its own and applies the same pubkey normalisation as the
  // builders, but returns just the tags with no event around them.
  auto tags = identity_archive_tags(kKeyUpper, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (Tags{{"-"}, {"p", kKeyLower}}));
}

TEST(IdentityRequestTest, SelfTargetKeepsPTagWhenSigned) {
  auto key = nostr::SecretKey::generate();
  std::string self = key.public_key_hex();
  auto t = build_archive_identity_request(self, "", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(t);
  // Signer and target are the same identity, and the "p" tag must still be there afterwards,
  // because the request would otherwise not say whom it concerns.
  nostr::Event ev = sign_template(*t, key, 1700000000);
  EXPECT_EQ(ev.tags, (Tags{{"-"}, {"p", self}}));
  EXPECT_TRUE(nostr::verify_event(ev));

  // A moderation event naming the signer loses that tag.
  auto ban = build_moderation_ban(self, std::nullopt, "r");
  ASSERT_TRUE(ban);
  // Same signer and same target, but the ban template does not keep self-mentions, so only the
  // reason is left.
  EXPECT_EQ(sign_template(*ban, key, 1).tags, (Tags{{"reason", "r"}}));
}
