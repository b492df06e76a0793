// What `tw social` reads from users: the --tags document of a list, the
// --contacts document and the fields of its read filters. Each reader
// answers or refuses with its own text; accepted tags and contacts written
// back read as the same values (contacts in both their record and their
// array forms); a contact list event holds one canonical "p" tag per
// distinct key; a filter names one canonical author, a supported kind and
// at most 100 notes.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/commands/social.hpp"

namespace {

using nlohmann::json;
namespace social = tw_cli::commands::social;

// The type test comes first because get_ref throws on a value that is not a string. Upper-case
// digits fail, so this accepts the canonical form only.
bool lower_hex64(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Parses the text, writes the accepted tags out and parses them again, so the comparison is
// between parsed values and the input's own spacing or escapes do not matter.
void check_tags(std::string_view text) {
  auto tags = social::parse_tags_json(text);
  if (!tags) {
    const std::string& m = tags.error().detail();
    TW_FUZZ_CHECK(m.starts_with("invalid tags JSON: ") || m == "invalid tag []: Empty tag", "tags refused with: " + m);
    return;
  }
  for (const auto& t : *tags) TW_FUZZ_CHECK(!t.empty(), "an empty tag accepted");
  const std::string written = json(*tags).dump();
  auto again = social::parse_tags_json(written);
  TW_FUZZ_CHECK(again && *again == *tags, "written tags read otherwise: " + written);
  // Reading t[0] relies on the loop above having ruled out empty tags.
  const bool d = std::any_of(tags->begin(), tags->end(), [](const auto& t) { return t[0] == "d"; });
  TW_FUZZ_CHECK(social::has_d_tag(*tags) == d, "d tag seen wrongly");
}

// The four-iterator form of std::equal also compares lengths, so a lost or added contact makes the
// lists differ.
bool same_contacts(const std::vector<tw_sdk::ContactEntry>& a, const std::vector<tw_sdk::ContactEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.pubkey == y.pubkey && x.relay_url == y.relay_url && x.petname == y.petname;
  });
}

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

void check_contacts(std::string_view text) {
  auto contacts = social::parse_contacts_json(text);
  if (!contacts) {
    TW_FUZZ_CHECK(contacts.error().detail().starts_with("invalid contacts JSON: "),
                  "contacts refused with: " + contacts.error().detail());
    return;
  }
  // The two forms treat a missing field differently: a record leaves the member out, while an
  // array holds null in its place. Without that null, a contact with only a petname would have it
  // read in the relay's position.
  json records = json::array(), arrays = json::array();
  for (const auto& c : *contacts) {
    json r = {{"pubkey", c.pubkey}};
    if (c.relay_url) r["relay_url"] = *c.relay_url;
    if (c.petname) r["petname"] = *c.petname;
    records.push_back(std::move(r));
    arrays.push_back(json::array({c.pubkey, optional_text(c.relay_url), optional_text(c.petname)}));
  }
  for (const json& form : {records, arrays}) {
    auto again = social::parse_contacts_json(form.dump());
    TW_FUZZ_CHECK(again && same_contacts(*again, *contacts), "written contacts read otherwise: " + form.dump());
  }

  auto event = tw_sdk::builders::build_contact_list(*contacts);
  // The builder may refuse contacts that the reader accepted, and that is not counted as a
  // failure.
  if (!event) return;
  TW_FUZZ_CHECK(event->kind == 3, "contact list of another kind");
  std::set<std::string> keys;
  // Keys are lowered before they enter the set, so two contacts whose keys differ only in case
  // count as one and must share a single tag.
  for (const auto& c : *contacts) keys.insert(platform::utf8::to_ascii_lower(c.pubkey));
  std::set<std::string> tagged;
  for (const auto& t : event->tags) {
    TW_FUZZ_CHECK(t.size() == 4 && t[0] == "p" && lower_hex64(t[1]), "contact tag out of shape");
    TW_FUZZ_CHECK(tagged.insert(t[1]).second, "a contact tagged twice: " + t[1]);
  }
  TW_FUZZ_CHECK(tagged == keys, "contact list keys differ from the contacts");
}

// Lines: pubkey, before_id, d tag, kind, limit, before (empty = not given).
void check_filters(std::string_view text) {
  std::vector<std::string> lines;
  // Takes at most six lines and ignores the rest. The break must precede remove_prefix, since npos
  // + 1 wraps to 0 and the last line would be read again. For "a\nb" this gives two lines, and the
  // resize adds four empty ones.
  while (lines.size() < 6) {
    auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  lines.resize(6);
  auto given = [&](std::size_t i) { return lines[i].empty() ? std::nullopt : std::optional<std::string>(lines[i]); };
  // Turns any text into a number, so no line is rejected for not being digits. It is a base-31 sum
  // over the bytes, not a decimal reading: "1" gives 49, "12" gives 49 * 31 + 50 = 1569, and an
  // empty line gives 0. Long lines wrap around, and the casts below narrow the result further.
  auto number = [&](std::size_t i) -> std::uint64_t {
    std::uint64_t n = 0;
    for (char c : lines[i]) n = n * 31 + static_cast<unsigned char>(c);
    return n;
  };

  tw_cli::SocialCmd::GetUserNotes notes{lines[0], {}, {}, given(1)};
  if (given(4)) notes.limit = static_cast<std::uint32_t>(number(4));
  if (given(5)) notes.before = static_cast<std::int64_t>(number(5));
  if (auto f = social::notes_filter(notes)) {
    TW_FUZZ_CHECK((*f)["authors"].size() == 1 && lower_hex64((*f)["authors"][0]), "notes author not canonical");
    TW_FUZZ_CHECK((*f)["authors"][0] == platform::utf8::to_ascii_lower(lines[0]), "notes of another author");
    TW_FUZZ_CHECK((*f)["kinds"] == json::array({1}), "notes of another kind");
    const auto limit = (*f)["limit"].get<std::uint32_t>();
    // With no limit line the filter must carry the default of 50; with one, only the ceiling of
    // 100 is checked.
    TW_FUZZ_CHECK(limit <= 100 && (notes.limit || limit == 50), "notes limit out of bounds");
    TW_FUZZ_CHECK(!f->contains("before_id") || lower_hex64((*f)["before_id"]), "cursor id not canonical");
  } else {
    TW_FUZZ_CHECK(!f.error().detail().empty(), "notes filter refused without a text");
  }

  // A kind computed from the input seldom hits a supported one, so two fixed kinds are tried on
  // every input as well.
  const std::uint32_t kinds[] = {static_cast<std::uint32_t>(number(3)), 10002, 30000};
  for (const std::uint32_t kind : kinds) {
    tw_cli::SocialCmd::GetList list{lines[0], kind, given(2)};
    auto f = social::list_filter(list);
    const bool supported = social::validate_social_list_kind(kind).has_value();
    if (!f) {
      TW_FUZZ_CHECK(!f.error().detail().empty(), "list filter refused without a text");
      continue;
    }
    // Checked in one direction only: a supported kind may still be refused for another reason,
    // such as a bad author key.
    TW_FUZZ_CHECK(supported, "a list filter for an unsupported kind");
    TW_FUZZ_CHECK((*f)["kinds"] == json::array({kind}) && lower_hex64((*f)["authors"][0]), "list filter out of shape");
    TW_FUZZ_CHECK(f->contains("#d") == list.d_tag.has_value(), "d tag lost or invented");
    TW_FUZZ_CHECK(!list.d_tag || kind == 30000 || kind == 30003, "a d tag on a list that is not a set");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);
  // Each check gets the whole input and reads it in its own format, sharing no state, so their
  // order does not matter.
  check_tags(text);
  check_contacts(text);
  check_filters(text);
  return 0;
}
