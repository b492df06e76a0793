#include "platform/json/jsonrpc.hpp"

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"

namespace platform::jsonrpc {

// Takes the message apart: params, result and error are moved out, so a
// large message is never held twice.
Message classify(nlohmann::json&& value) {
  const auto version = value.is_object() ? value.find("jsonrpc") : value.end();
  if (!value.is_object() || version == value.end() || !version->is_string() ||
      version->get_ref<const std::string&>() != "2.0") {
    nlohmann::json id = nullptr;
    if (value.is_object()) {
      if (auto it = value.find("id"); it != value.end()) id = *it;
    }
    return Invalid{std::move(id), kInvalidRequest, "jsonrpc: missing or invalid version"};
  }
  const auto id = value.find("id");
  const auto method = value.find("method");
  const auto params = value.find("params");
  const bool has_id = id != value.end();
  const bool has_method = method != value.end() && method->is_string();
  nlohmann::json params_value = params != value.end() ? std::move(*params) : nlohmann::json(nullptr);
  if (has_method && has_id) {
    return Request{*id, method->get<std::string>(), std::move(params_value)};
  }
  if (has_method) return Notification{method->get<std::string>(), std::move(params_value)};
  if (has_id) {
    Response r{*id, nullptr, std::nullopt};
    const auto result = value.find("result");
    const auto error = value.find("error");
    if (method == value.end() && result != value.end() && error == value.end()) r.result = std::move(*result);
    if (error != value.end()) r.error = std::move(*error);
    return r;
  }
  return Invalid{nullptr, kInvalidRequest, "jsonrpc: missing method and id"};
}

Message classify(const nlohmann::json& value) { return classify(nlohmann::json(value)); }

Message read_message(std::string_view line) {
  auto value = platform::json::parse(line);
  if (!value) return Invalid{nullptr, kParseError, "jsonrpc: parse: " + value.error().message()};
  return classify(std::move(*value));
}

nlohmann::json ok(nlohmann::json id, nlohmann::json result) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = std::move(id);
  out["jsonrpc"] = "2.0";
  out["result"] = std::move(result);
  return out;
}

nlohmann::json err(nlohmann::json id, std::int32_t code, std::string_view message) {
  nlohmann::json out = nlohmann::json::object();
  out["error"] = {{"code", code}, {"message", std::string(message)}};
  out["id"] = std::move(id);
  out["jsonrpc"] = "2.0";
  return out;
}

nlohmann::json request(nlohmann::json id, std::string_view method, nlohmann::json params) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = std::move(id);
  out["jsonrpc"] = "2.0";
  out["method"] = std::string(method);
  out["params"] = std::move(params);
  return out;
}

nlohmann::json notification(std::string_view method, nlohmann::json params) {
  nlohmann::json out = nlohmann::json::object();
  out["jsonrpc"] = "2.0";
  out["method"] = std::string(method);
  out["params"] = std::move(params);
  return out;
}

std::optional<std::string> serialize(const nlohmann::json& message, std::string* error) {
  try {
    return message.dump();
  } catch (const nlohmann::json::exception& e) {
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
}

bool is_blank(std::string_view line) { return platform::utf8::trim(line).empty(); }

}  // namespace platform::jsonrpc
