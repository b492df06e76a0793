// What every HTTPS and WSS client here does alike: one trust (the system's
// store, SSL_CERT_FILE, SSL_CERT_DIR), one name check (an address only
// against address names), and credentials kept to their origin across
// redirects.
#include "platform/net/http.hpp"
#include "platform/net/http_server.hpp"
#include "platform/net/net_test_ca.hpp"
#include "platform/net/ws.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
namespace hs = platform::http_server;
namespace http = platform::http;
using platform::net_test::run_io;
using platform::net_test::test_ca;

namespace {

// Sets or clears one environment variable for a scope, then puts it back.
class TrustEnv {
 public:
  TrustEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string first, because setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~TrustEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly after another scope had set it.
  TrustEnv(const TrustEnv&) = delete;
  TrustEnv& operator=(const TrustEnv&) = delete;

 private:
  // Held as a pointer, so the name must outlive the object; the callers pass string literals.
  const char* name_;
  // Nullopt means the variable was not set before, which is restored by unsetting it and not by
  // setting it to an empty string.
  std::optional<std::string> old_;
};

// Answers an ordinary request with "ok" and accepts a WebSocket upgrade, closing that session at
// once with 1000, so one server can serve all three client kinds.
hs::ServerThread tls_server(const std::string& cert, const std::string& key) {
  hs::Options o;
  o.tls = hs::TlsIdentity{cert, key};
  o.on_websocket = [](hs::Request, hs::WsSession session) -> awaitable<void> {
    co_await session.close(1000);
  };
  auto s = hs::ServerThread::start(o, [](hs::Request req) -> awaitable<hs::Response> {
    if (req.websocket_upgrade) co_return hs::Response::accept_upgrade();
    co_return hs::Response::text(200, "ok");
  });
  // A server that fails to start throws here, which fails the calling test with the server's own
  // error text.
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

enum class Via { blocking, async, websocket };
const char* name_of(Via v) { return v == Via::blocking ? "blocking" : v == Via::async ? "async" : "websocket"; }

// Nullopt when `via` connected to `host`:`port` (and got its answer), else
// the error text.
std::optional<std::string> connect_via(Via via, const std::string& host, std::uint16_t port,
                                       const std::optional<std::string>& extra_ca) {
  const std::string hostport = host + ":" + std::to_string(port);
  http::ClientOptions o;
  o.connect_timeout = 20s;
  o.timeout = 30s;
  // Proxy variables set on the test machine must not steer a request away from the loopback
  // server.
  o.use_env_proxy = false;
  o.extra_ca_file = extra_ca;
  if (via == Via::blocking) {
    auto client = http::BlockingClient::create(o);
    auto r = client->send(http::Request::get("https://" + hostport + "/"));
    if (!r) return r.error().chain_text();
    // A wrong body is reported as an error text too, so the caller sees it the same way as a
    // failed connection.
    return r->body == "ok" ? std::nullopt : std::optional<std::string>("unexpected body " + r->body);
  }
  if (via == Via::async) {
    // The client is made inside the coroutine because it needs the executor of the io_context that
    // run_io creates. Capturing by reference is fine here: run_io returns after the coroutine has
    // finished, while the locals still exist.
    return run_io([&]() -> awaitable<std::optional<std::string>> {
      auto client = http::Client::create(co_await asio::this_coro::executor, o);
      auto r = co_await client->send(http::Request::get("https://" + hostport + "/"));
      if (!r) co_return r.error().chain_text();
      co_return std::nullopt;
    });
  }
  return run_io([&]() -> awaitable<std::optional<std::string>> {
    platform::ws::ConnectOptions wo(20s);
    wo.extra_ca_file = extra_ca;
    auto c = co_await platform::ws::Connection::connect("wss://" + hostport + "/", wo);
    if (!c) co_return c.error().message();
    co_return std::nullopt;
  });
}

// Runs each row of the table through all three clients against a real TLS server. The two servers
// differ in their certificate alone and are shared by the rows; what changes from row to row is
// the trust given through the environment or the client's options.
TEST(TlsTrust, EveryClientTrustsTheSameStoreAndChecksNamesAlike) {
  const auto& ca = test_ca();
  auto good = tls_server(ca.server_cert, ca.server_key);
  auto cn_only = tls_server(ca.cn_only_cert, ca.cn_only_key);
  struct Case {
    const char* name;
    std::optional<std::string> cert_file, cert_dir;
    bool cn_only_server;
    const char* host;
    std::optional<std::string> refusal;  // a text of the error; nullopt: connects
    // Placed last and defaulted, so that rows which give the client no CA of its own can leave it
    // out.
    std::optional<std::string> extra_ca = std::nullopt;  // given to the client itself
  };
  // The refusal texts are fragments of OpenSSL's verification messages: "local issuer" comes from
  // "unable to get local issuer certificate", and "IP address mismatch" is the failed address
  // check. Matching a fragment leaves room for the text each client puts around it.
  const Case cases[] = {
      {"CA in SSL_CERT_FILE, by address", ca.ca_cert, std::nullopt, false, "127.0.0.1", std::nullopt},
      {"CA in SSL_CERT_FILE, by name", ca.ca_cert, std::nullopt, false, "localhost", std::nullopt},
      {"CA in SSL_CERT_DIR", std::nullopt, ca.ca_hashed_dir, false, "127.0.0.1", std::nullopt},
      {"CA in SSL_CERT_DIR among others", std::nullopt, "/nonexistent:" + ca.ca_hashed_dir, false, "localhost",
       std::nullopt},
      {"no CA given", std::nullopt, std::nullopt, false, "127.0.0.1", "local issuer"},
      {"another CA given", ca.other_ca_cert, std::nullopt, false, "localhost", "local issuer"},
      // RFC 9525: an address is never matched against the CN.
      {"CN-only certificate for 127.0.0.1", ca.ca_cert, ca.ca_hashed_dir, true, "127.0.0.1", "IP address mismatch"},
      {"CN-only certificate for 127.0.0.1, CA given to the client", std::nullopt, std::nullopt, true, "127.0.0.1",
       "IP address mismatch", ca.ca_cert},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared for each row, so neither the developer's shell nor the row
    // before can supply a CA. They are restored at the end of the loop body, after the three
    // clients have run.
    TrustEnv file("SSL_CERT_FILE", c.cert_file);
    TrustEnv dir("SSL_CERT_DIR", c.cert_dir);
    auto& server = c.cn_only_server ? cn_only : good;
    for (Via via : {Via::blocking, Via::async, Via::websocket}) {
      SCOPED_TRACE(std::string(c.name) + " via " + name_of(via));
      // The counter keeps growing across the rows that share this server, so it is compared with
      // its value just before the attempt and not with zero.
      const auto before = server.requests_seen();
      auto err = connect_via(via, c.host, server.port(), c.extra_ca);
      if (!c.refusal) {
        EXPECT_FALSE(err) << *err;
        continue;
      }
      // An ASSERT, because the next line dereferences err.
      ASSERT_TRUE(err);
      EXPECT_NE(err->find(*c.refusal), std::string::npos) << *err;
      // A client that sent its request first and checked the certificate afterwards would still
      // give the right error text; the unchanged counter rules that out.
      EXPECT_EQ(server.requests_seen(), before) << "a request reached a server that was refused";
    }
  }
}

// What reached a server: method, path, the credential headers and the body.
struct Seen {
  std::string method, path, api_key, authorization, auth_tag, body;
};
// Written by server threads and drained by the test thread, hence the mutex around both uses.
struct SeenLog {
  std::mutex mu;
  std::vector<Seen> all;
  // Empties the log as it returns it, so the next case starts with no entries left from this one.
  std::vector<Seen> take() {
    std::lock_guard lock(mu);
    return std::exchange(all, {});
  }
};

// Records each request, then lets `route` choose the answer; when `route` returns nullopt the
// request has arrived, and the server reports its method and body back. The handler shares
// ownership of the log, so the log lives as long as the server may write to it.
hs::ServerThread logging_server(std::optional<hs::TlsIdentity> tls, std::shared_ptr<SeenLog> log,
                                std::function<std::optional<hs::Response>(const hs::Request&)> route) {
  hs::Options o;
  o.tls = std::move(tls);
  auto s = hs::ServerThread::start(o, [log, route](hs::Request req) -> awaitable<hs::Response> {
    {
      std::lock_guard lock(log->mu);
      // A missing header is stored as an empty string, so the log does not tell an absent header
      // from an empty one.
      log->all.push_back({req.method, std::string(req.path()), std::string(req.header("x-api-key").value_or("")),
                          std::string(req.header("authorization").value_or("")),
                          std::string(req.header("x-auth-tag").value_or("")), req.body});
    }
    // Routing comes after logging, so the request that gets redirected is itself in the log: a
    // redirect followed on the same server leaves two entries.
    if (auto r = route(req)) co_return std::move(*r);
    // Echoing method and body lets the client side prove that both survived the redirect, for
    // example "landed PUT {"b":2}".
    co_return hs::Response::text(200, "landed " + req.method + " " + req.body);
  });
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

// The home server redirects, and two other servers stand for a foreign origin over https and over
// plain http. A request with a body or a credential header must stop at a redirect that leaves
// home, while one with neither may follow it. Redirects within home keep body and credentials.
TEST(TlsTrust, CredentialsAndBodiesStayOnTheirOrigin) {
  const auto& ca = test_ca();
  auto away_log = std::make_shared<SeenLog>();
  auto home_log = std::make_shared<SeenLog>();
  auto no_route = [](const hs::Request&) { return std::optional<hs::Response>(); };
  // Both foreign servers write to one log, because a case asks whether anything left home and not
  // which of the two received it.
  auto away_tls = logging_server(hs::TlsIdentity{ca.server_cert, ca.server_key}, away_log, no_route);
  auto away_plain = logging_server(std::nullopt, away_log, no_route);
  // /<status>/<where>: a redirect of that status to /landed there.
  std::string home_base;
  // The handler captures the foreign servers and home_base by reference. They are declared before
  // `home` and so destroyed after it, which keeps the references valid while it can still serve
  // requests.
  auto home = logging_server(hs::TlsIdentity{ca.server_cert, ca.server_key}, home_log,
                             [&](const hs::Request& req) -> std::optional<hs::Response> {
                               const std::string path(req.path());
                               // The end of a redirect: nullopt makes logging_server give its
                               // "landed" answer.
                               if (path == "/landed") return std::nullopt;
                               // The path is read by position: in "/307/tls", three characters
                               // from index 1 give 307 and the rest from index 5 gives "tls". A
                               // status of another length would break both.
                               const unsigned status = static_cast<unsigned>(std::stoul(path.substr(1, 3)));
                               const std::string where = path.substr(5);
                               // A word other than the three listed, such as "path", falls through
                               // to a relative Location, which the client must resolve against
                               // home.
                               std::string location = where == "tls"     ? away_tls.base_url() + "/landed"
                                                      : where == "plain" ? away_plain.base_url() + "/landed"
                                                      : where == "self"  ? home_base + "/landed"
                                                                         : "/landed";
                               auto r = hs::Response::text(status, "");
                               r.headers.emplace_back("Location", location);
                               return r;
                             });
  home_base = home.base_url();
  // home_base is read by the handler only after this point (no request yet).

  struct Case {
    const char* name;
    std::string method, path, body;
    http::Headers headers;
    bool follows;           // false: refused with the redirect's status
    bool lands_elsewhere;   // followed to the other server (a public read)
  };
  const http::Headers key{{"x-api-key", "sk-secret"}};
  const http::Headers bearer{{"Authorization", "Bearer tok"}};
  const http::Headers tag{{"x-auth-tag", "[\"auth\",\"x\"]"}, {"Accept", "application/json"}};
  const Case cases[] = {
      {"307 body to another https origin", "POST", "/307/tls", "{\"prompt\":1}", {}, false, false},
      {"308 body to plain http", "POST", "/308/plain", "{\"prompt\":1}", key, false, false},
      {"307 api key to plain http", "GET", "/307/plain", "", key, false, false},
      {"308 bearer to another https origin", "GET", "/308/tls", "", bearer, false, false},
      {"307 attestation to plain http", "GET", "/307/plain", "", tag, false, false},
      {"307 body and key on the same origin (relative)", "POST", "/307/path", "{\"a\":1}", key, true, false},
      {"308 body on the same origin (absolute)", "PUT", "/308/self", "{\"b\":2}", bearer, true, false},
      {"307 public read to another origin", "GET", "/307/tls", "", {{"Accept", "image/*"}}, true, true},
  };
  http::ClientOptions o;
  o.connect_timeout = 20s;
  o.timeout = 30s;
  o.use_env_proxy = false;
  // This CA signed the certificate of both https servers, so a refusal in the table comes from the
  // redirect rule and not from an untrusted certificate.
  o.extra_ca_file = ca.ca_cert;
  for (bool async : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (async ? " (async)" : " (blocking)"));
      http::Request req(c.method, home_base + c.path);
      req.headers = c.headers;
      req.body = c.body;
      unsigned status = 0;
      std::string body;
      std::optional<http::Error> err;
      if (!async) {
        auto client = http::BlockingClient::create(o);
        auto r = client->send(req);
        if (r) status = r->status, body = r->body;
        else err = r.error();
      } else {
        // Brings status, body and error out of the coroutine together; status 0 with an empty body
        // goes with an error.
        std::tie(status, body, err) =
            run_io([&]() -> awaitable<std::tuple<unsigned, std::string, std::optional<http::Error>>> {
              auto client = http::Client::create(co_await asio::this_coro::executor, o);
              auto r = co_await client->send(req);
              if (!r) co_return std::tuple{0u, std::string(), std::optional<http::Error>(r.error())};
              // The body is fetched separately from the response here, so it is read before the
              // coroutine ends. A failed read becomes an empty body, which the "landed ..."
              // comparison below then rejects.
              auto b = co_await r->read_body(1 << 20);
              co_return std::tuple{r->status(), b.value_or(""), std::optional<http::Error>()};
            });
      }
      // Both logs are drained before any check, so the `continue` below cannot leave entries
      // behind for the next case.
      auto away = away_log->take();
      auto at_home = home_log->take();
      if (!c.follows) {
        ASSERT_TRUE(err) << "followed to " << status << " " << body;
        EXPECT_TRUE(err->is_redirect()) << err->chain_text();
        EXPECT_FALSE(err->is_body_lost());
        // The wanted status is taken from the case's own path: "/308/plain" gives 308.
        const unsigned want = static_cast<unsigned>(std::stoul(c.path.substr(1, 3)));
        EXPECT_EQ(err->status_code(), want);
        EXPECT_NE(err->chain_text().find(http::status_text(want)), std::string::npos) << err->chain_text();
        // The redirect's target must be named in the error, and each Location the home server
        // builds ends in "/landed".
        EXPECT_NE(err->chain_text().find("/landed"), std::string::npos) << err->chain_text();
        EXPECT_TRUE(away.empty()) << "the other server got " << away.front().method << " " << away.front().body
                                  << " key=" << away.front().api_key << " auth=" << away.front().authorization
                                  << " tag=" << away.front().auth_tag;
        // Home saw the original request and nothing more, so the refused redirect was not retried
        // there.
        EXPECT_EQ(at_home.size(), 1u);
        continue;
      }
      ASSERT_FALSE(err) << err->chain_text();
      EXPECT_EQ(status, 200u);
      EXPECT_EQ(body, "landed " + c.method + " " + c.body);
      if (c.lands_elsewhere) {
        EXPECT_EQ(away.size(), 1u);
      } else {
        EXPECT_TRUE(away.empty());
        // The first entry is the redirected request and the second its arrival at /landed. An
        // ASSERT, because index 1 is read next.
        ASSERT_EQ(at_home.size(), 2u);
        EXPECT_EQ(at_home[1].body, c.body);
        // The cases that reach this line set one of the two headers, so comparing the joined
        // strings covers whichever it is: "sk-secret" plus nothing must equal the same again.
        EXPECT_EQ(at_home[1].api_key + at_home[1].authorization, at_home[0].api_key + at_home[0].authorization);
      }
    }
  }
}

}  // namespace
