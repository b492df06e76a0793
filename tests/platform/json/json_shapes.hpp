#pragma once
// Texts that honest peers send, at the sizes they reach, and the tiny-value
// shapes a hostile peer would send instead: for the reader's tests and its
// benchmark.
#include <cstdint>
#include <string>

namespace json_shapes {

// `length` hex digits, different for each seed.
inline std::string hex_of(std::uint64_t seed, std::size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < length; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    out += digits[(x >> 59) & 15];
  }
  return out;
}

// A channel's member list: an event whose tags name each member as ["p",hex].
inline std::string member_list(int channel, int members) {
  std::string out = R"({"id":")" + hex_of(channel, 64) + R"(","pubkey":")" + hex_of(channel + 7, 64) +
                    R"(","created_at":1700000000,"kind":39002,"tags":[["d",")" + hex_of(channel + 3, 36) + "\"]";
  out.reserve(out.size() + static_cast<std::size_t>(members) * 75 + 200);
  for (int m = 0; m < members; ++m) out += R"(,["p",")" + hex_of(channel * 100000ULL + m, 64) + "\"]";
  out += R"(],"content":"","sig":")" + hex_of(channel + 11, 128) + R"("})";
  return out;
}

// A relay's answer to a /query for member lists: `channels` lists of `members`.
inline std::string discovery_answer(int channels, int members) {
  std::string out = "[";
  for (int c = 0; c < channels; ++c) out += (c ? "," : "") + member_list(c, members);
  return out + "]";
}

// One tool whose input schema is dense (formats, enums, nested items, no
// prose), just under 4 KiB.
inline std::string dense_tool(int serial) {
  std::string props;
  for (int i = 0; props.size() < 3700; ++i) {
    const std::string name = "\"f" + std::to_string(i) + "\":";
    switch (i % 4) {
      case 0:
        props += name + R"({"type":"string","format":"uri","maxLength":2048},)";
        break;
      case 1:
        props += name + R"({"type":"string","enum":["a","b","c","d","e","f"]},)";
        break;
      case 2:
        props += name + R"({"type":"array","items":{"type":"integer","minimum":0,"maximum":65535},"maxItems":16},)";
        break;
      default:
        props += name + R"({"type":"object","properties":{"x":{"type":"number"},"y":{"type":"boolean"}},"required":["x"]},)";
        break;
    }
  }
  props.pop_back();
  return R"({"name":"tool_)" + std::to_string(serial) + R"(","inputSchema":{"type":"object","properties":{)" + props +
         R"(},"required":["f0","f1"],"additionalProperties":false}})";
}

// An MCP tools/list answer of `tools` dense tools in one page.
inline std::string tool_list(int tools) {
  std::string out = R"({"jsonrpc":"2.0","id":3,"result":{"tools":[)";
  for (int t = 0; t < tools; ++t) out += (t ? "," : "") + dense_tool(t);
  return out + "]}}";
}

// A catalog of serving endpoints of about 1 KB each.
inline std::string endpoint_catalog(int endpoints) {
  std::string out = R"({"endpoints":[)";
  for (int e = 0; e < endpoints; ++e) {
    const std::string id = hex_of(e, 32);
    out += (e ? "," : "");
    out += R"({"name":"endpoint-)" + std::to_string(e) + R"(","id":")" + id +
           R"(","creator":"someone@example.com","creation_timestamp":1700000000000,)"
           R"("last_updated_timestamp":1700000500000,"task":"llm/v1/chat","endpoint_type":"FOUNDATION_MODEL_API",)"
           R"("state":{"ready":"READY","config_update":"NOT_UPDATING"},"config":{"served_entities":[{"name":"entity-)" +
           std::to_string(e) + R"(","entity_name":"system.ai.model_)" + std::to_string(e) +
           R"(","entity_version":"1","workload_size":"Small","scale_to_zero_enabled":true,)"
           R"("foundation_model":{"name":"model-)" + std::to_string(e) + R"(","display_name":"Model )" +
           std::to_string(e) + R"(","docs":"https://docs.example.com/models/)" + id +
           R"(","description":"A served model","price":"$0.50 / 1M tokens"}}],"traffic_config":{"routes":[{"served_model_name":"entity-)" +
           std::to_string(e) + R"(","traffic_percentage":100}]}},"tags":[{"key":"team","value":"platform"},)"
           R"({"key":"cost-center","value":"cc-)" + std::to_string(e % 97) + R"("}],"permission_level":"CAN_QUERY",)"
           R"("route_optimized":false,"capabilities":{"function_calling":true,"structured_outputs":true}})";
  }
  return out + "]}";
}

// An agent's tool_call_update whose raw output holds `matches` search matches.
inline std::string tool_call_update(int matches) {
  std::string out =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"tool_call_update",)"
      R"("toolCallId":"call-7","status":"completed","rawOutput":{"matches":[)";
  for (int m = 0; m < matches; ++m) {
    out += (m ? "," : "");
    out += R"({"path":"src/module_)" + std::to_string(m % 50) + "/file_" + std::to_string(m % 313) + R"(.rs","line":)" +
           std::to_string(m % 900 + 1) + R"(,"column":)" + std::to_string(m % 60 + 1) + R"(,"text":"let x = y)" +
           std::to_string(m) + R"(;"})";
  }
  return out + "]}}}}";
}

// `[item,item,...]` of `count` items.
inline std::string repeated_items(const std::string& item, std::size_t count) {
  std::string out;
  out.reserve(count * (item.size() + 1) + 2);
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out + "]";
}

// An object of `count` members `"":0`.
inline std::string empty_keys(std::size_t count) {
  std::string out = "{";
  out.reserve(count * 5 + 2);
  for (std::size_t i = 0; i < count; ++i) out += i ? R"(,"":0)" : R"("":0)";
  return out + "}";
}

}  // namespace json_shapes
