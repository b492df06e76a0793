// Keys named in a bridge request; a bad key is a refused request.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "bridge_main.hpp"
#include "nostr/keys.hpp"

inline nostr::SecretKey request_secret(const nlohmann::json& req, const char* name) {
  auto key = nostr::SecretKey::parse(req.at(name).get<std::string>());
  if (!key) throw Failure{std::string(name) + ": " + key.error().message()};
  return *key;
}

inline nostr::PublicKey request_pubkey(const nlohmann::json& req, const char* name) {
  auto key = nostr::PublicKey::from_hex(req.at(name).get<std::string>());
  if (!key) throw Failure{std::string(name) + ": " + key.error().message()};
  return *key;
}
