/*
 * Checks which stream each venue gets, first as plain lookups and then by running stream tasks
 * against a fake venue. The table tests compare the dispatch functions with expected rows written
 * here, and also walk the dispatch tables themselves for gaps and duplicates. Two smaller groups
 * cover the live account state that streams write to and the removal of secrets from URLs in error
 * texts. The last two tests point the endpoints at a loopback venue before starting a task, then
 * compare the exact frames sent and the result the task ends with.
 */
#include "engine/arms/stream_dispatch.hpp"
#include "net/url.hpp"
#include "state/account_state.hpp"

#include "base/log.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using tolvek::ExchangeType;
using tolvek::PrivateStreamKind;
using tolvek::SharedStreamLoop;

// One expected answer of the loop lookup: the venue and spot flag go in, the loop must come out.
struct LoopRow {
    ExchangeType venue;
    bool spot;
    SharedStreamLoop loop;
};

TEST(SharedStreamDispatch, EveryVenueAndSpotFlagHasItsLoop) {
    using L = SharedStreamLoop;
    // Venues whose spot flag is not consulted appear once per flag value with the same loop.
    const std::vector<LoopRow> rows = {
        {ExchangeType::Grvt, false, L::Grvt},
        {ExchangeType::Bitget, false, L::Bitget},
        {ExchangeType::BitgetUta, false, L::Bitget},
        {ExchangeType::Bybit, false, L::BybitLinear},
        {ExchangeType::Bybit, true, L::BybitSpot},
        {ExchangeType::BinancePerp, false, L::BinanceUsdm},
        {ExchangeType::BinancePerp, true, L::BinanceUsdm},
        {ExchangeType::BinanceSpot, false, L::BinanceSpot},
        {ExchangeType::BitoPro, false, L::BitoPro},
        {ExchangeType::Bitbank, false, L::Bitbank},
        {ExchangeType::Hyperliquid, false, L::HyperliquidPerp},
        {ExchangeType::Hyperliquid, true, L::HyperliquidSpot},
        {ExchangeType::Okx, false, L::Okx},
        {ExchangeType::KucoinPerp, false, L::Kucoin},
        {ExchangeType::BinanceJapan, false, L::BinanceSpot},
        {ExchangeType::BinancePm, false, L::BinanceUsdm},
        {ExchangeType::BinancePm, true, L::BinanceSpot},
        {ExchangeType::CoinW, false, L::CoinW},
        {ExchangeType::BingX, false, L::BingX},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(tolvek::shared_stream_loop(row.venue, row.spot), row.loop)
            << row.venue.as_str() << " spot=" << row.spot << " gave "
            << tolvek::shared_stream_loop_name(tolvek::shared_stream_loop(row.venue, row.spot));
        // These three venues choose their loop by the flag, so each has a row for both values
        // above. Bybit, for example, gives BybitLinear for false and BybitSpot for true.
        const bool flag_matters = row.venue == ExchangeType::Bybit || row.venue == ExchangeType::Hyperliquid ||
                                  row.venue == ExchangeType::BinancePm;
        // For the other venues the opposite flag must give the same loop. The single Okx row with
        // false therefore also checks Okx with true.
        if (!flag_matters) {
            EXPECT_EQ(tolvek::shared_stream_loop(row.venue, !row.spot), row.loop) << row.venue.as_str();
        }
    }
}

TEST(SharedStreamDispatch, BybitEndpointsCarryPathAndKind) {
    tolvek::net::endpoints::ScopedOverride linear("BYBIT_WS_LINEAR", "ws://127.0.0.1:1");
    tolvek::net::endpoints::ScopedOverride spot("BYBIT_WS_SPOT", "ws://127.0.0.1:2/");
    auto s = tolvek::bybit_public_stream(true);
    EXPECT_EQ(s.url, "ws://127.0.0.1:2/v5/public/spot");
    EXPECT_EQ(s.kind, "spot");
    auto l = tolvek::bybit_public_stream(false);
    EXPECT_EQ(l.url, "ws://127.0.0.1:1/v5/public/linear");
    EXPECT_EQ(l.kind, "linear");
}

TEST(SharedStreamDispatch, EveryVenueAndProductHasOneRowWithATask) {
    // A venue that had no row, or two, would get no feed or two loops for one channel.
    using tolvek::SpotMatch;
    // Walks the full venue list rather than a table written here, so a venue added to that list is
    // checked without a change to this test.
    for (ExchangeType venue : tolvek::all_exchange_types) {
        for (bool spot : {false, true}) {
            std::vector<const tolvek::SharedStreamArm*> rows;
            // A match marked Any counts for both flag values. Otherwise Spot counts only when the
            // flag is true, and any other value only when it is false. The pointers are read after
            // this loop, so the arms must outlive it.
            for (const auto& arm : tolvek::shared_stream_arms())
                for (const auto& match : arm.venues)
                    if (match.venue == venue &&
                        (match.spot == SpotMatch::Any || (match.spot == SpotMatch::Spot) == spot))
                        rows.push_back(&arm);
            // Must stop the test on failure, because front() below is undefined on an empty
            // vector.
            ASSERT_EQ(rows.size(), 1u) << venue.as_str() << (spot ? " spot" : " futures");
            EXPECT_NE(rows.front()->task, nullptr) << venue.as_str() << (spot ? " spot" : " futures");
            // Ties the lookup function to the table, so the two cannot name different loops for
            // the same venue and flag.
            EXPECT_EQ(tolvek::shared_stream_loop(venue, spot), rows.front()->loop) << venue.as_str();
        }
    }
}

// Expected stream and credential field names for one venue. The views point at string literals,
// which live as long as the program.
struct PrivateRow {
    ExchangeType venue;
    PrivateStreamKind kind;
    std::vector<std::string_view> fields;
};

TEST(PrivateStreamDispatch, EveryVenueHasItsStreamAndReadsOnlyItsFields) {
    using K = PrivateStreamKind;
    const std::vector<std::string_view> key_secret{"api_key", "secret_key"};
    const std::vector<std::string_view> with_passphrase{"api_key", "secret_key", "passphrase"};
    const std::vector<PrivateRow> rows = {
        {ExchangeType::Grvt, K::Grvt, {"sub_account_id"}},
        {ExchangeType::Bitget, K::Bitget, with_passphrase},
        {ExchangeType::BitgetUta, K::BitgetUta, with_passphrase},
        {ExchangeType::Bybit, K::Bybit, key_secret},
        {ExchangeType::BinancePerp, K::BinanceUsdm, key_secret},
        {ExchangeType::BinanceSpot, K::BinanceSpot, key_secret},
        {ExchangeType::BitoPro, K::BitoPro, {"api_key", "secret_key", "email"}},
        {ExchangeType::Bitbank, K::Bitbank, key_secret},
        {ExchangeType::Hyperliquid, K::Hyperliquid, {"wallet_address"}},
        {ExchangeType::Okx, K::Okx, with_passphrase},
        {ExchangeType::KucoinPerp, K::Kucoin, with_passphrase},
        {ExchangeType::BinanceJapan, K::BinanceSpot, key_secret},
        {ExchangeType::BinancePm, K::BinancePm, key_secret},
        {ExchangeType::CoinW, K::CoinW, key_secret},
        {ExchangeType::BingX, K::BingX, key_secret},
    };
    // Fails when a venue is added to the enumeration without a row here.
    ASSERT_EQ(rows.size(), ExchangeType::count);
    for (const auto& row : rows) {
        EXPECT_EQ(tolvek::private_stream_kind(row.venue), row.kind) << row.venue.as_str();
        // The whole list is compared, so a field too many fails as well as a missing one.
        EXPECT_EQ(tolvek::private_stream_fields(row.venue), row.fields) << row.venue.as_str();
    }
}

TEST(PrivateStreamDispatch, EveryRowHasItsTask) {
    for (const auto& arm : tolvek::private_stream_arms()) EXPECT_NE(arm.task, nullptr) << arm.venues.front().as_str();
}

TEST(PrivateStreamDispatch, CredentialFieldGivesEmptyTextWhenAbsent) {
    // The passphrase is present but empty and the secret key is absent. Both read as empty text,
    // so a caller cannot tell the two cases apart by the result.
    tolvek::AccountCredentials account{"acc1", "bitget", "Main", {{"api_key", "k"}, {"passphrase", ""}}};
    EXPECT_EQ(tolvek::credential_field(account, "api_key"), "k");
    EXPECT_EQ(tolvek::credential_field(account, "passphrase"), "");
    EXPECT_EQ(tolvek::credential_field(account, "secret_key"), "");
}

TEST(LiveState, WritersCreateEntriesAndSetOnlyTheirFlag) {
    tolvek::EngineState state;
    tolvek::live_balances(state, "a").push_back({"USDT", 1, 1, 0});
    tolvek::mark_balances_from_ws(state, "a");
    // The first flag stands for balances and the second for positions. Marking one must leave the
    // other false, which is why accounts "a" and "b" are each marked once.
    EXPECT_EQ(state.from_ws["a"], (tolvek::AccountWsFlags{true, false}));
    EXPECT_TRUE(tolvek::live_positions(state, "b").empty());
    tolvek::mark_positions_from_ws(state, "b");
    EXPECT_EQ(state.from_ws["b"], (tolvek::AccountWsFlags{false, true}));

    // The stored message keeps the host but loses the path and query, so the key in the address
    // never reaches the state.
    tolvek::record_fetch_error(state, "a", 5, "GET https://api.example.com/v1/listenKey?key=SECRET failed");
    EXPECT_EQ(state.fetch_errors["a"], (tolvek::FetchError{5, "GET https://api.example.com/ failed"}));
    tolvek::clear_fetch_error(state, "a");
    // Uses contains because operator[] would insert an empty entry and hide whether the error was
    // removed.
    EXPECT_FALSE(state.fetch_errors.contains("a"));
}

// The rows cover text around the address, several addresses in one text and text with none. Port
// 9000 stays, while 443 goes because it is the https default, and an upper-case scheme comes out
// in lower case.
TEST(RedactUrls, KeepOnlySchemeHostAndPort) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"connect to wss://fstream.binance.com/ws/LISTENKEY123 failed", "connect to wss://fstream.binance.com/ failed"},
        {"(ws://127.0.0.1:9000/private?token=abc)", "(ws://127.0.0.1:9000/)"},
        {"\"HTTPS://api.x.com:443/a?b=c\", then http://h/p", "\"https://api.x.com/\", then http://h/"},
        {"no address here", "no address here"},
        {"git+https://h.example/secret", "git+https://h.example/"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(tolvek::net::redact_urls_in_text(in), out) << in;
}

TEST(SharedStreamDispatch, BothBitgetVenuesRunTheBitgetStreamOnTheirOwnChannel) {
    for (ExchangeType exchange : {ExchangeType::Bitget, ExchangeType::BitgetUta}) {
        SCOPED_TRACE(exchange.as_str());
        testkit::FakeVenue venue;
        tolvek::net::endpoints::ScopedOverride ws("BITGET_WS_PUBLIC", venue.ws_url());
        tolvek::net::endpoints::ScopedOverride rest("BITGET_REST", venue.http_url());
        auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
        auto [tx, rx] = tolvek::net::make_unbounded_channel<tolvek::StreamCommand>();
        auto sender = std::make_optional(std::move(tx));
        // Queued before the task starts, so the subscription is already waiting when the stream
        // first reads its commands.
        sender->send(tolvek::StreamCommand::subscribe("BTCUSDT", "USDC-FUTURES", 1, true));
        // The task starts here on its own threads while this thread watches the venue. Being
        // declared after the venue and the overrides, the job is destroyed before them if an
        // assertion returns early.
        stream_test::Job<std::expected<void, std::string>> job(
            tolvek::run_shared_market_stream(state, std::move(rx), exchange, false));
        auto s = venue.wait_ws("/v3/ws/public");
        ASSERT_TRUE(s && s->wait_for_texts(1));
        // The product type is sent in lower case although the command gave "USDC-FUTURES", and one
        // command becomes two topics in a single frame.
        EXPECT_EQ(s->texts()[0], R"({"args":[{"instType":"usdc-futures","symbol":"BTCUSDT","topic":"books1"},)"
                                 R"({"instType":"usdc-futures","symbol":"BTCUSDT","topic":"ticker"}],)"
                                 R"("op":"subscribe"})");
        // Destroying the sender closes the channel, which must end the task without an error. The
        // optional exists so that this can happen before the end of the scope.
        sender.reset();
        // Waits with a deadline first, since get() alone would block forever on a task that never
        // ends.
        ASSERT_TRUE(job.finished());
        auto result = job.done.get();
        EXPECT_TRUE(result) << result.error();
    }
    tolvek::net::shutdown_http_transfers();
}

TEST(PrivateStreamDispatch, BitgetAccountsLogInWithKeyPassphraseAndSecretAndReturnTheirVenuesError) {
    struct Row {
        ExchangeType exchange;
        std::string failed;
    };
    const std::string refusal = R"({"event":"error","code":"30005","msg":"Invalid sign"})";
    for (const Row& row : {Row{ExchangeType::Bitget, "Bitget private WS login failed: "},
                           Row{ExchangeType::BitgetUta, "Bitget UTA private WS login failed: "}}) {
        SCOPED_TRACE(row.exchange.as_str());
        // A fixed clock makes the signature repeatable. Its 1700000000000 milliseconds appear in
        // the login frame as 1700000000 seconds.
        testkit::TestClock clock(1'700'000'000'000);
        testkit::FakeVenue venue;
        tolvek::net::endpoints::ScopedOverride ws("BITGET_WS_PRIVATE", venue.ws_url());
        // Answers whatever text arrives on this path with the refusal, so the login is turned down
        // at once.
        venue.on_ws_text("/v3/ws/private", [refusal](const std::string&) { return std::vector<std::string>{refusal}; });
        auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
        tolvek::AccountCredentials account{
            "acc1",
            std::string(row.exchange.as_str()),
            "Main",
            {{"api_key", "K1"}, {"secret_key", "test-secret"}, {"passphrase", "P1"}, {"email", "x@y"}}};
        auto result = tolvek::net::run_local(
            tolvek::run_private_account_stream("acc1", state, account, std::nullopt, row.exchange));
        // Must stop the test if the stream succeeded, because error() is undefined on a result
        // that holds a value.
        ASSERT_FALSE(result);
        // The error is the venue's own prefix followed by the reply unchanged, which tells the two
        // account types apart.
        EXPECT_EQ(result.error(), row.failed + refusal);
        auto s = venue.wait_ws("/v3/ws/private");
        ASSERT_TRUE(s && s->wait_closed());
        // Comparing the whole list proves that one login frame was sent on this connection and
        // nothing followed the refusal. The secret shows only through the signature, and the extra
        // email field is not sent.
        EXPECT_EQ(s->texts(), std::vector<std::string>{
                                  R"({"args":[{"apiKey":"K1","passphrase":"P1",)"
                                  R"("sign":"QKXMEacdjBcrVZaxWVJypn62KNrQGzBErbiQtYn6KO8=","timestamp":"1700000000"}],)"
                                  R"("op":"login"})"});
    }
}

}  // namespace
