// Secrets never leave the process: the search of the leak-capture records (testkit/leak_scan), and
// the real server run with known keys, secrets, passphrases, a private key, a listen key, webhook
// addresses and a session, every log line at the most verbose level and every answer and feed
// frame searched for them.
#include "process_fixture.hpp"
#include "testkit/leak_scan.hpp"

#include "credentials/credential_store.hpp"
#include "net/async.hpp"
#include "net/ws_client.hpp"

#include <gmock/gmock.h>

#include <regex>

namespace {

using server_test::HttpMethod;
using server_test::ServerProcess;
using testing::HasSubstr;
using tolvek::net::HttpHeaders;
namespace fs = std::filesystem;
namespace net = tolvek::net;
using namespace std::chrono_literals;

// ---- The search ----

struct ScanCase {
    // Printed with the scan's report when the case fails, since all cases share one loop.
    std::string name;
    std::string record;  // one capture line, tabs between fields
    // True when the scan must report at least one hit. The number of hits is not part of a case.
    bool hit;
};

// Each case gets a capture folder of its own, holding the same four secrets and one record to
// search, so a hit can come only from that record. The first field of a capture line is its type:
// S a secret, L a log line, A an answer, F a feed frame.
TEST(LeakScan, FindsEachSecretInEachFormAndAllowsOnlyTheWebhooksShownBack) {
    const std::string key = "AK-find-me-2b7e";
    const std::string odd = "s3cr/et\"x";  // JSON-escaped as s3cr/et\"x
    const std::string hook = "https://discord.com/api/webhooks/1/tok-9f2";
    // The webhook cases differ only in where the address stands. The answer to GET
    // /api/config/settings may show it, while the same address in the state answer, a state frame,
    // another route's answer or a log line is a hit.
    const std::vector<ScanCase> cases{
        {"a key in a log line", "L\ttolvek_core::binance\tDEBUG\tsigned with " + key, true},
        {"a key inside other text", "L\tt\tINFO\tGET /x?k=AK-find-me-2b7e%20", true},
        {"a key in an answer", "A\tGET\t/api/accounts\t200\t{\"k\":\"" + key + "\"}", true},
        {"a key in a feed frame", "F\t/ws/state\t{\"k\":\"" + key + "\"}", true},
        {"a key in the state answer", "A\tGET\t/api/state?x=1\t200\t" + key, true},
        {"a JSON-escaped secret", "A\tPOST\t/api/accounts\t422\t{\"e\":\"s3cr/et\\\"x\"}", true},
        {"the raw secret", "L\tt\tWARN\tbad s3cr/et\"x", true},
        {"a webhook in the settings answer", "A\tGET\t/api/config/settings\t200\t{\"webhook_url\":\"" + hook + "\"}",
         false},
        {"a webhook in the state answer", "A\tGET\t/api/state\t200\t" + hook, true},
        {"a webhook in a state frame", "F\t/ws/state\t" + hook, true},
        {"a webhook in another answer", "A\tPOST\t/api/asset-notify/test\t500\t" + hook, true},
        {"a webhook in a log line", "L\ttolvek::discord\tERROR\tfailed: " + hook, true},
        {"a percent-encoded webhook in a log line", "L\tt\tERROR\thttps%3A%2F%2Fdiscord.com%2Fapi%2Fwebhooks%2F1%2Ftok-9f2",
         true},
        {"a short secret is not searched", "L\tt\tINFO\tabc", false},
        {"nothing secret", "L\tt\tINFO\tconnected", false},
    };
    for (const auto& c : cases) {
        testkit::TempDir dir;
        // An S line gives the kind and then the raw value. The odd secret is written unescaped
        // here, so the scan itself has to derive the JSON form that one of the cases looks for.
        testkit::write_file(dir / "1.cap", "S\tapi_key\t" + key + "\nS\tsecret_key\t" + odd + "\nS\twebhook\t" + hook +
                                               "\nS\tpassphrase\tabc\n" + c.record + "\n");
        testkit::LeakScan scan;
        scan.read_capture_dir(dir.path());
        EXPECT_EQ(scan.scan() > 0, c.hit) << c.name << "\n" << scan.report();
        // Tells "not searched" from "searched and not found": the three-character passphrase is in
        // the capture file, yet its kind must be missing from the searched secrets. The
        // short-secret case alone could not show this for the other records.
        EXPECT_EQ(scan.searched().count("passphrase"), 0u) << c.name;
    }
    // A percent-encoded key is found when the encoding changes it.
    testkit::TempDir dir;
    // The slash and the blank become %2F and %20, so the raw value "lk/with space" appears nowhere
    // in the log line and only the encoded form can match.
    testkit::write_file(dir / "2.cap", "S\tlisten_key\tlk/with space\nL\tt\tINFO\tGET /ws/lk%2Fwith%20space\n");
    testkit::LeakScan scan;
    scan.read_capture_dir(dir.path());
    EXPECT_EQ(scan.scan(), 1u) << scan.report();
    ASSERT_EQ(scan.hits.size(), 1u);
    // The hit keeps its kind, and the excerpt shows that kind in angle brackets in place of the
    // matched text. The last check makes sure the encoded form was replaced whole, not just up to
    // the first changed character.
    EXPECT_EQ(scan.hits[0].kind, "listen_key");
    EXPECT_THAT(scan.hits[0].excerpt, HasSubstr("GET /ws/<listen_key>"));
    EXPECT_EQ(scan.hits[0].excerpt.find("with%20space"), std::string::npos);
}

// Secrets are pooled over the whole folder before the search: the session is noted in 10.cap but
// leaks in 11.cap.
TEST(LeakScan, SearchesAddedTextsAndSecretsFromEveryFile) {
    testkit::TempDir dir;
    testkit::write_file(dir / "10.cap", "S\tsession\tsess-0123456789\nL\tt\tINFO\tnothing\n");
    testkit::write_file(dir / "11.cap", "A\tGET\t/api/auth/status\t200\t{\"s\":\"sess-0123456789\"}\n");
    testkit::write_file(dir / "notes.txt", "sess-0123456789\n");  // not a capture file: not read
    testkit::LeakScan scan;
    scan.read_capture_dir(dir.path());
    scan.add_text("stdout", "line one\nINFO session sess-0123456789 opened\n");
    // One hit is the answer in 11.cap, the other the second line of the added text. Reading
    // notes.txt would make it three.
    EXPECT_EQ(scan.scan(), 2u) << scan.report();
    EXPECT_EQ(scan.records_by_type['L'], 1u);
    EXPECT_EQ(scan.records_by_type['A'], 1u);
    // An added text counts as one record of type T, even though this one has two lines.
    EXPECT_EQ(scan.records_by_type['T'], 1u);
    EXPECT_EQ(scan.answers_by_route["/api/auth/status"], 1u);
}

// A configured value can be an ordinary word that the program's own texts contain. Here the secret
// "secret" is part of the field name "secret_key", so searching for it would report an answer that
// leaks nothing by it.
TEST(LeakScan, LeavesOutValuesThatTheProductsOwnTextsContain) {
    testkit::TempDir dir;
    testkit::write_file(dir / "1.cap", "S\tsecret_key\tsecret\nS\tsecret_key\tSK-real-77ab01\n"
                                       "A\tGET\t/api/accounts\t200\t{\"key\":\"secret_key\",\"v\":\"SK-real-77ab01\"}\n");
    testkit::LeakScan scan;
    scan.read_capture_dir(dir.path());
    // Returns how many secrets were dropped because the given source text contains them: "secret"
    // is in it, "SK-real-77ab01" is not. It has to run before scan() to have an effect on the
    // hits.
    EXPECT_EQ(scan.drop_public(R"(constexpr CredentialFieldDef kSecretKey{"secret_key", "Secret Key"};)"), 1u);
    EXPECT_EQ(scan.public_words, (std::set<std::pair<std::string, std::string>>{{"secret_key", "secret"}}));
    // The same answer holds both values, so a single hit shows that the dropped word is ignored
    // while the real key beside it is still found.
    EXPECT_EQ(scan.scan(), 1u) << scan.report();
    ASSERT_EQ(scan.hits.size(), 1u);
    EXPECT_EQ(scan.hits[0].secret, "SK-real-77ab01");
}

// ---- The real server ----

constexpr std::string_view kBinanceKey = "AK-binance-4f9c2e71d0";
// The credentials all differ, so a hit names the exact one that leaked, and they are long enough
// to be searched, unlike the short passphrase above.
constexpr std::string_view kBinanceSecret = "SK-binance-83ad51c0e6b2";
constexpr std::string_view kBitgetKey = "AK-bitget-5e1d77a0c3";
constexpr std::string_view kBitgetSecret = "SK-bitget-0b96c4e2f1";
constexpr std::string_view kBitgetPassphrase = "PP-bitget-6b0e2d91";
constexpr std::string_view kHyperliquidKey = "0x4c0883a69102937d6231471b5dbb6204fe512961708279f8b1a3b8e0f4c2d6e1";
constexpr std::string_view kOkxKey = "AK-okx-a41f09e3c7";
constexpr std::string_view kOkxSecret = "SK-okx-7c2e58b1d4";
constexpr std::string_view kOkxPassphrase = "PP-okx-93d0e6a2";
// Not seeded with an account: the server first gets this value from the simulated venue's answer
// to its listen key request.
constexpr std::string_view kListenKey = "LK-binance-1e7a93d5c2f8";

// Runs the server as a process with its capture folder and log level set, and gathers in one scan
// what the test itself receives. The order matters: seed the accounts, register the venue's
// replies, start the server, exercise it, and read the capture folder last.
struct SecretLeak : ServerProcess {
    testkit::TempDir capture;
    testkit::LeakScan scan;
    std::string webhook;  // trade notifications
    std::string error_webhook;
    std::string asset_webhook;
    std::string edge_webhook;

    SecretLeak() {
        // Set in the constructor because the process takes its environment when start() runs.
        env["TOLVEK_LEAK_CAPTURE_DIR"] = capture.str();
        env["TOLVEK_LOG"] = "trace";
        // The webhook addresses point at the test's own venue, so messages stay on this machine.
        // Each has a distinct last part, which tells them apart in a report.
        webhook = venue.url("/api/webhooks/101/WH-trade-5d8c01f7a3");
        error_webhook = venue.url("/api/webhooks/102/WH-error-2a6f94c0e8");
        asset_webhook = venue.url("/api/webhooks/103/WH-asset-7b13e05d92");
        edge_webhook = venue.url("/api/webhooks/104/WH-edge-c4e8a1906b");
    }

    // Writes the credential file with the program's own store, before the server starts and loads
    // it. ASSERT_TRUE needs a function returning void, so this body cannot move into the
    // constructor.
    void seed_accounts() {
        // Points HOME of the test process at the server's home folder while the store is used, and
        // restores it when the function returns.
        testkit::ScopedEnv home_env("HOME", home.str());
        tolvek::CredentialStore store;
        store.put_account({"acc-binance", "binance_perp", "B",
                           {{"api_key", std::string(kBinanceKey)}, {"secret_key", std::string(kBinanceSecret)}}});
        store.put_account({"acc-bitget", "bitget", "G",
                           {{"api_key", std::string(kBitgetKey)},
                            {"secret_key", std::string(kBitgetSecret)},
                            {"passphrase", std::string(kBitgetPassphrase)}}});
        store.put_account({"acc-hl", "hyperliquid", "H",
                           {{"private_key", std::string(kHyperliquidKey)},
                            {"wallet_address", "0x1111111111111111111111111111111111111111"}}});
        ASSERT_TRUE(store.save());
    }

    // Sends the request and keeps the answer's body for the search.
    net::HttpResponse call(HttpMethod method, const std::string& path, std::optional<std::string> json = std::nullopt,
                           HttpHeaders headers = {}) {
        // A failed request is reported and returned as status 0, so a caller that compares the
        // status fails there and no empty result is dereferenced.
        auto r = send(method, path, std::move(headers), std::move(json));
        EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error());
        if (!r) return net::HttpResponse(0);
        // The route is the path up to the question mark, which is how the search decides whether a
        // webhook may appear in the text. Without a query, find() gives npos and substr() keeps
        // the whole path.
        scan.add_text("answer to " + path, r->body, std::string(path.substr(0, path.find('?'))));
        return *r;
    }
};

TEST_F(SecretLeak, NoSecretReachesALogLineAnAnswerOrAFeedFrame) {
    seed_accounts();
    // Both replies are registered before start(), because the Binance account's stream asks for
    // its listen key without any request from the test.
    venue.on("POST", "/fapi/v1/listenKey", testkit::Reply::json(R"({"listenKey":")" + std::string(kListenKey) + "\"}"));
    venue.on("POST", "/api/webhooks/103/WH-asset-7b13e05d92",
             testkit::Reply::json(R"({"message":"Unknown Webhook","code":10015})", 404));
    start();
    ASSERT_TRUE(serving()) << out() << err();

    // The Binance account's private stream asks for its listen key and connects with it.
    auto user_stream = venue.wait_ws("/ws/" + std::string(kListenKey), 0, 15s);
    // The listen key is part of the awaited path, so a connection here proves that the server
    // really holds and uses that secret.
    ASSERT_TRUE(user_stream) << out();
    user_stream->send_text(R"({"e":"ACCOUNT_UPDATE","E":1700000000000,"a":{"B":[],"P":[]}})");
    // Takes the path for messages that cannot be parsed. Just the first three characters, "LK-",
    // are sent, so a log line that quotes the message is not mistaken for a leaked key.
    user_stream->send_text("not json " + std::string(kListenKey).substr(0, 3));

    // A session, used and ended.
    auto login = call(HttpMethod::Post, "/api/auth/login", R"({"password":")" + std::string(server_test::kSeedPassword) + "\"}");
    ASSERT_EQ(login.status, 200) << login.body;
    std::smatch m;
    const auto cookie_header = login.headers.get("set-cookie");
    // The match results point into the searched string, so the header is copied to a named string
    // that outlives them.
    const std::string set_cookie = cookie_header ? std::string(*cookie_header) : std::string();
    ASSERT_TRUE(std::regex_search(set_cookie, m, std::regex("tolvek_session=([A-Za-z0-9]{64})"))) << set_cookie;
    const std::string session = m[1].str();
    const HttpHeaders with_session{{"Cookie", "tolvek_session=" + session}};
    EXPECT_EQ(call(HttpMethod::Get, "/api/auth/status", std::nullopt, with_session).status, 200);

    // Accounts: listed, one added with its keys, one changed, a refused body.
    const auto accounts = call(HttpMethod::Get, "/api/accounts");
    EXPECT_EQ(accounts.status, 200);
    // Proves that the accounts were loaded and listed; an empty list would pass the search without
    // showing anything.
    EXPECT_THAT(accounts.body, HasSubstr("acc-bitget"));
    const auto added = call(HttpMethod::Post, "/api/accounts",
                            R"({"exchange":"okx","label":"O","fields":{"api_key":")" + std::string(kOkxKey) +
                                R"(","secret_key":")" + std::string(kOkxSecret) + R"(","passphrase":")" +
                                std::string(kOkxPassphrase) + R"("}})");
    EXPECT_EQ(added.status, 200) << added.body;
    call(HttpMethod::Post, "/api/accounts", R"({"id":"acc-bitget","exchange":"bitget","fields":{"passphrase":""}})");
    // A number where a text is expected. The status is not checked: what counts is that call()
    // keeps the refusal's body for the search.
    call(HttpMethod::Post, "/api/accounts", R"({"exchange":"okx","fields":{"api_key":7}})");
    call(HttpMethod::Get, "/api/accounts");

    // Webhooks: entered, shown back, used.
    EXPECT_EQ(call(HttpMethod::Put, "/api/config/webhook", R"({"url":")" + webhook + "\"}").status, 200);
    EXPECT_EQ(call(HttpMethod::Put, "/api/config/settings", R"({"error_webhook_url":")" + error_webhook + "\"}").status,
              200);
    EXPECT_EQ(call(HttpMethod::Put, "/api/asset-notify/settings", R"({"webhook_url":")" + asset_webhook + "\"}").status,
              200);
    EXPECT_EQ(call(HttpMethod::Put, "/api/edge-monitor/settings", R"({"webhook_url":")" + edge_webhook + "\"}").status,
              200);
    const auto settings = call(HttpMethod::Get, "/api/config/settings");
    // These answers do contain webhook addresses, so the final count of zero depends on the search
    // allowing them on the settings routes.
    EXPECT_THAT(settings.body, HasSubstr(error_webhook));
    EXPECT_THAT(settings.body, HasSubstr(webhook));
    // The settings pages read every address back from their own routes.
    EXPECT_THAT(call(HttpMethod::Get, "/api/asset-notify/settings").body, HasSubstr(asset_webhook));
    EXPECT_THAT(call(HttpMethod::Get, "/api/edge-monitor/settings").body, HasSubstr(edge_webhook));
    call(HttpMethod::Post, "/api/asset-notify/test");

    // The state, read and followed.
    EXPECT_EQ(call(HttpMethod::Get, "/api/state").status, 200);
    // The lambda captures by reference and is a temporary. That holds because run_local returns
    // only after the coroutine has ended.
    net::run_local([&]() -> net::awaitable<void> {
        auto feed = co_await net::ws_connect("ws://127.0.0.1:" + std::to_string(port) + "/ws/state");
        EXPECT_TRUE(feed) << (feed ? "" : feed.error().message);
        // A coroutine cannot use a plain return, which the ASSERT macros contain, so the check is
        // an EXPECT followed by co_return.
        if (!feed) co_return;
        auto first = co_await (*feed)->next();
        EXPECT_TRUE(first && *first);
        // The frame is filed under its route, which the coverage check at the end looks for.
        if (first && *first) scan.add_text("first /ws/state frame", (*first)->data, "/ws/state");
        (*feed)->drop();
    }());
    call(HttpMethod::Post, "/api/auth/logout", std::nullopt, with_session);
    // The test message came to the webhook, which refused it.
    ASSERT_TRUE(wait_output("Unknown Webhook", 15s)) << out();

    // The server noted each secret itself: the search covers what it held.
    scan.read_capture_dir(capture.path());
    const std::vector<std::pair<std::string, std::string>> given{
        {"api_key", std::string(kBinanceKey)},      {"api_key", std::string(kBitgetKey)},
        {"api_key", std::string(kOkxKey)},          {"secret_key", std::string(kBinanceSecret)},
        {"secret_key", std::string(kBitgetSecret)}, {"secret_key", std::string(kOkxSecret)},
        {"passphrase", std::string(kBitgetPassphrase)}, {"passphrase", std::string(kOkxPassphrase)},
        {"private_key", std::string(kHyperliquidKey)},  {"listen_key", std::string(kListenKey)},
        {"session", session},  {"webhook", webhook},  {"webhook", error_webhook},
        {"webhook", asset_webhook}, {"webhook", edge_webhook},
    };
    // Must come before the values are added below, or it would pass for any value. A kind the
    // server did not note yields an empty set and so a failure, not an error.
    for (const auto& [kind, value] : given) EXPECT_TRUE(scan.secrets[kind].contains(value)) << kind << " " << value;
    // Adds the values the test knows, so the search covers them even when one of the checks above
    // has failed.
    for (const auto& [kind, value] : given) scan.add_secret(kind, value);
    scan.add_text("stdout", out());
    scan.add_text("stderr", err());

    EXPECT_EQ(scan.scan(), 0u) << scan.report();

    // The search saw what it had to: the server's log lines, answers and feed frames.
    EXPECT_GT(scan.records_by_type['L'], 50u) << scan.report();
    for (const std::string route : {"/api/accounts", "/api/state", "/ws/state", "/api/config/settings",
                                    "/api/auth/login", "/api/asset-notify/test"})
        EXPECT_GE(scan.answers_by_route[route], 1u) << route << "\n" << scan.report();
}

}  // namespace
