#include <gtest/gtest.h>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "tw_core/verification.hpp"

namespace {

using tw_core::error::VerificationError;
namespace tv = tw_core::verification;

nostr::Event make() {
  nostr::UnsignedEvent u;
  u.created_at = 1700000000;
  u.kind = 9;
  u.tags = {{"h", "11111111-1111-4111-8111-111111111111"}};
  u.content = "hello";
  return nostr::sign_event(u, nostr::SecretKey::generate());
}

TEST(VerifyEvent, AcceptsSignedEvent) {
  auto ev = make();
  EXPECT_TRUE(tv::verify_event(ev));
}

TEST(VerifyEvent, RejectsTampering) {
  auto ev = make();
  auto altered = ev;
  altered.content = "hello!";
  auto r = tv::verify_event(altered);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_invalid_event_id());
  EXPECT_EQ(r.error().message(), "invalid event id: computed " + nostr::compute_id(altered) + ", got " + ev.id);

  altered = ev;
  altered.sig[0] = altered.sig[0] == '0' ? '1' : '0';
  r = tv::verify_event(altered);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid schnorr signature");

  // Another author's key under the same content: the id no longer matches.
  altered = ev;
  altered.pubkey = nostr::SecretKey::generate().public_key_hex();
  r = tv::verify_event(altered);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_invalid_event_id());

  // A key that is not a curve point, with a matching id: a bad signature.
  altered = ev;
  altered.pubkey = std::string(64, 'f');
  altered.id = nostr::compute_id(altered);
  r = tv::verify_event(altered);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_invalid_signature());

  // A key that is no hex, or too short, with a matching id: a bad signature.
  for (const std::string& key : {std::string(64, 'z'), std::string(62, 'a')}) {
    altered = ev;
    altered.pubkey = key;
    altered.id = nostr::compute_id(altered);
    r = tv::verify_event(altered);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_invalid_signature());
  }

  altered = ev;
  altered.sig = "zz";
  r = tv::verify_event(altered);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_invalid_signature());
}

TEST(VerifyEvent, ErrorTexts) {
  EXPECT_EQ(VerificationError::invalid_event_id("aa", "bb").message(), "invalid event id: computed aa, got bb");
  EXPECT_EQ(VerificationError::invalid_signature().message(), "invalid schnorr signature");
  EXPECT_EQ(VerificationError::secp256k1("bad").message(), "secp256k1 error: bad");
}

}  // namespace
