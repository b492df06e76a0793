// What the tw client reads from the relay and from users: websocket
// messages, REST answers with event pages, upload descriptors and message
// links. Each reader answers or refuses without crashing; an upload
// descriptor written back reads as the same descriptor, and a message
// link's parts are canonical.
#include "fuzz.hpp"
#include "tw_cli/client/links.hpp"
#include "tw_cli/client/media.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_ws_client/message.hpp"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);

  if (auto m = tw_ws_client::message::parse_relay_message(text)) {
    using Type = tw_ws_client::message::RelayMessage::Type;
    TW_FUZZ_CHECK(m->type != Type::Event || m->event.has_value(), "EVENT message without its event");
  }

  (void)tw_cli::parse_relay_events(text);

  if (auto d = tw_cli::client::parse_blob_descriptor(text)) {
    const std::string written = tw_cli::client::blob_descriptor_json(*d);
    auto again = tw_cli::client::parse_blob_descriptor(written);
    TW_FUZZ_CHECK(again.has_value(), "written descriptor does not read: " + written);
    TW_FUZZ_CHECK(*again == *d, "descriptor changed through writing: " + written);
  }

  if (auto link = tw_cli::links::parse_message_link(text)) {
    TW_FUZZ_CHECK(link->id.size() == 64 && link->id.find_first_not_of("0123456789abcdef") == std::string::npos,
                  "message link id is not canonical");
  }
  return 0;
}
