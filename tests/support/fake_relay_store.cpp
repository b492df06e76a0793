#include "support/fake_relay_store.hpp"

#include <algorithm>
#include <charconv>

namespace tw_test::relay_store {

using nlohmann::json;

KindClass classify(std::uint64_t kind) {
  if (kind == 0 || kind == 3 || (kind >= 10000 && kind < 20000)) return KindClass::replaceable;
  if (kind >= 20000 && kind < 30000) return KindClass::ephemeral;
  if (kind >= 30000 && kind < 40000) return KindClass::addressable;
  return KindClass::regular;
}

namespace {

std::expected<std::vector<std::string>, std::string> strings(const json& v, const std::string& key) {
  if (!v.is_array()) return std::unexpected("\"" + key + "\" must be an array of strings");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected("\"" + key + "\" must be an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<std::uint64_t, std::string> unsigned_value(const json& v, const std::string& key) {
  if (!v.is_number_unsigned()) return std::unexpected("\"" + key + "\" must be a non-negative integer");
  return v.get<std::uint64_t>();
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Lenient view of an event object: whatever fields have the right type.
nostr::Event lenient_event(const json& o) {
  nostr::Event e;
  if (!o.is_object()) return e;
  auto str = [&](const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  e.id = str("id");
  e.pubkey = str("pubkey");
  e.content = str("content");
  e.sig = str("sig");
  if (auto it = o.find("created_at"); it != o.end() && it->is_number_unsigned()) e.created_at = it->get<std::uint64_t>();
  if (auto it = o.find("kind"); it != o.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 65535)
    e.kind = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  if (auto it = o.find("tags"); it != o.end() && it->is_array()) {
    for (const auto& t : *it) {
      nostr::Tag tag;
      if (t.is_array())
        for (const auto& v : t) tag.push_back(v.is_string() ? v.get<std::string>() : v.dump());
      e.tags.push_back(std::move(tag));
    }
  }
  return e;
}

std::string d_tag(const nostr::Event& e) {
  for (const auto& t : e.tags)
    if (t.size() >= 2 && t[0] == "d") return t[1];
  return {};
}

bool contains_ci(const std::string& haystack, const std::string& needle) {
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

}  // namespace

std::expected<QueryFilter, std::string> read_filter(const json& object) {
  if (!object.is_object()) return std::unexpected("filter must be an object");
  QueryFilter q;
  for (const auto& [key, value] : object.items()) {
    if (key == "ids" || key == "authors") {
      auto list = strings(value, key);
      if (!list) return std::unexpected(list.error());
      (key == "ids" ? q.filter.ids : q.filter.authors) = std::move(*list);
    } else if (key == "kinds") {
      if (!value.is_array()) return std::unexpected("\"kinds\" must be an array of integers");
      std::vector<std::uint16_t> kinds;
      for (const auto& k : value) {
        if (!k.is_number_unsigned() || k.get<std::uint64_t>() > 65535)
          return std::unexpected("\"kinds\" must be an array of integers");
        kinds.push_back(static_cast<std::uint16_t>(k.get<std::uint64_t>()));
      }
      q.filter.kinds = std::move(kinds);
    } else if (key.size() >= 2 && key[0] == '#') {
      auto list = strings(value, key);
      if (!list) return std::unexpected(list.error());
      q.filter.tags[key.substr(1)] = std::move(*list);
    } else if (key == "since" || key == "until" || key == "limit") {
      auto n = unsigned_value(value, key);
      if (!n) return std::unexpected(n.error());
      (key == "since" ? q.filter.since : key == "until" ? q.filter.until : q.filter.limit) = *n;
    } else if (key == "before_id" || key == "search") {
      if (!value.is_string()) return std::unexpected("\"" + key + "\" must be a string");
      (key == "before_id" ? q.before_id : q.search) = value.get<std::string>();
    } else {
      q.unknown_keys.push_back(key);
    }
  }
  return q;
}

bool Store::Key::operator<(const Key& o) const {
  if (created_at != o.created_at) return created_at > o.created_at;
  if (id != o.id) return id > o.id;
  return seq < o.seq;
}

void Store::insert(Entry entry) {
  Key key{entry.event.created_at, entry.event.id, seq_++};
  by_id_[entry.event.id] = key;
  entries_.emplace(std::move(key), std::move(entry));
}

void Store::erase_id(const std::string& id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  entries_.erase(it->second);
  by_id_.erase(it);
}

void Store::seed(json object) {
  Entry e;
  e.event = lenient_event(object);
  e.json = object.dump();
  insert(std::move(e));
}

SubmitResult Store::submit(const nostr::Event& event) {
  const auto cls = classify(event.kind);
  if (cls == KindClass::ephemeral) return {true, "", false};
  if (by_id_.count(event.id)) return {true, "duplicate: already have this event", false};
  if (deleted_ids_.count(event.id)) return {false, "blocked: this event was deleted", false};

  if (cls == KindClass::replaceable || cls == KindClass::addressable) {
    const std::string d = d_tag(event);
    std::vector<std::string> older;
    for (const auto& [key, entry] : entries_) {
      const auto& e = entry.event;
      if (e.kind != event.kind || e.pubkey != event.pubkey) continue;
      if (cls == KindClass::addressable && d_tag(e) != d) continue;
      // The newer one stays; on equal created_at the lower id stays, or the
      // last arrival under the newest-arrival rule.
      const bool tie_won = newest_arrival_wins_ties_ ? event.id != e.id : event.id < e.id;
      const bool incoming_wins = event.created_at > e.created_at || (event.created_at == e.created_at && tie_won);
      if (!incoming_wins) return {true, "duplicate: a newer version is stored", false};
      older.push_back(e.id);
    }
    for (const auto& id : older) erase_id(id);
  }
  if (event.kind == 5) apply_deletion(event);

  Entry e;
  e.event = event;
  e.json = nostr::to_json(event);
  insert(std::move(e));
  return {true, "", true};
}

void Store::apply_deletion(const nostr::Event& deletion) {
  std::vector<std::string> doomed;
  for (const auto& tag : deletion.tags) {
    if (tag.size() < 2) continue;
    if (tag[0] == "e") {
      auto it = by_id_.find(tag[1]);
      if (it == by_id_.end()) continue;
      const auto& target = entries_.at(it->second).event;
      if (target.pubkey == deletion.pubkey && target.kind != 5) {
        doomed.push_back(target.id);
        deleted_ids_.insert(target.id);
      }
    } else if (tag[0] == "a") {
      // kind:pubkey:d
      const auto& a = tag[1];
      auto c1 = a.find(':');
      auto c2 = c1 == std::string::npos ? c1 : a.find(':', c1 + 1);
      if (c2 == std::string::npos) continue;
      std::uint64_t kind = 0;
      auto [p, ec] = std::from_chars(a.data(), a.data() + c1, kind);
      if (ec != std::errc() || p != a.data() + c1) continue;
      const std::string pubkey = a.substr(c1 + 1, c2 - c1 - 1);
      const std::string d = a.substr(c2 + 1);
      if (pubkey != deletion.pubkey) continue;
      for (const auto& [key, entry] : entries_) {
        const auto& e = entry.event;
        if (e.kind == kind && e.pubkey == pubkey && d_tag(e) == d && e.created_at <= deletion.created_at)
          doomed.push_back(e.id);
      }
    }
  }
  for (const auto& id : doomed) erase_id(id);
}

namespace {

bool passes(const QueryFilter& q, const nostr::Event& e, std::optional<std::uint64_t> cursor_time) {
  if (!nostr::matches(q.filter, e)) return false;
  if (q.search && !contains_ci(e.content, *q.search)) return false;
  if (q.before_id && cursor_time) {
    if (e.created_at > *cursor_time) return false;
    if (e.created_at == *cursor_time && e.id >= *q.before_id) return false;
  }
  return true;
}

}  // namespace

std::vector<const Entry*> Store::query(const std::vector<QueryFilter>& filters) const {
  std::set<const Entry*> chosen;
  for (const auto& q : filters) {
    std::optional<std::uint64_t> cursor_time = q.filter.until;
    if (q.before_id && !cursor_time) {
      if (auto it = by_id_.find(*q.before_id); it != by_id_.end()) cursor_time = it->second.created_at;
    }
    std::uint64_t taken = 0;
    for (const auto& [key, entry] : entries_) {
      if (q.filter.limit && taken >= *q.filter.limit) break;
      if (!passes(q, entry.event, cursor_time)) continue;
      chosen.insert(&entry);
      ++taken;
    }
  }
  std::vector<const Entry*> out;
  for (const auto& [key, entry] : entries_)
    if (chosen.count(&entry)) out.push_back(&entry);
  return out;
}

std::size_t Store::count(const std::vector<QueryFilter>& filters) const {
  std::vector<QueryFilter> unlimited = filters;
  for (auto& q : unlimited) q.filter.limit.reset();
  return query(unlimited).size();
}

std::vector<const Entry*> Store::query(const std::vector<nostr::Filter>& filters) const {
  std::vector<QueryFilter> qs;
  for (const auto& f : filters) qs.push_back(QueryFilter{f, std::nullopt, std::nullopt, {}});
  return query(qs);
}

std::vector<const Entry*> Store::all() const {
  std::vector<const Entry*> out;
  for (const auto& [key, entry] : entries_) out.push_back(&entry);
  return out;
}

void Store::clear() {
  entries_.clear();
  by_id_.clear();
  deleted_ids_.clear();
}

}  // namespace tw_test::relay_store
