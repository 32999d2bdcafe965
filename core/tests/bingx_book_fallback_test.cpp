#include "bingx/book_fallback.hpp"

#include "base/log.hpp"
#include "bingx_test_support.hpp"
#include "stream_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using bingx_test::BingxVenueTest;
using bingx_test::kNow;
using testkit::Reply;
using tolvek::BingxBookTicker;
using tolvek::LegBook;
using tolvek::Subscriber;

constexpr std::uint64_t kNowMs = static_cast<std::uint64_t>(kNow);

TEST(BingxBookTickerReply, TheBookIsDataOrItsFirstElement) {
    const std::vector<std::pair<const char*, std::optional<BingxBookTicker>>> cases = {
        {R"({"code":0,"data":{"bidPrice":"100.5","bidQty":"2","askPrice":"101","askQty":"3"}})",
         BingxBookTicker{100.5, 2, 101, 3}},
        {R"({"code":0,"data":[{"bidPrice":"1","bidQty":"x","askPrice":"2"},{"bidPrice":"9","askPrice":"10"}]})",
         BingxBookTicker{1, 0, 2, 0}},
        {R"({"code":0,"data":{"bidPrice":1,"askPrice":"2"}})", BingxBookTicker{0, 0, 2, 0}},
        {R"({"code":0,"data":[]})", std::nullopt},
        {R"({"code":100400,"msg":"bad symbol","data":{"bidPrice":"1","askPrice":"2"}})", std::nullopt},
        {R"({"code":"0","data":{"bidPrice":"1","askPrice":"2"}})", std::nullopt},
        {"<html>", std::nullopt},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(tolvek::parse_bingx_book_ticker(body), expected) << body;
}

TEST(BingxBookFallbackWrite, OnlySidesThatNeverHadABookAreWritten) {
    tolvek::EngineState state;
    state.tabs = {stream_test::tab(1), stream_test::tab(2)};
    state.tabs[1].book_a = LegBook{};
    state.tabs[1].book_a.best_bid_price = 99;
    state.tabs[1].book_a.updated_ms = 5;  // the stream came first
    const auto stream_book = state.tabs[1].book_a;
    const std::vector<Subscriber> subscribers = {{1, true}, {2, true}, {2, false}, {7, true}};

    // A positive bid with an ask of 0 (and the other way round) writes nothing anywhere.
    for (const BingxBookTicker& book : {BingxBookTicker{100, 1, 0, 1}, BingxBookTicker{0, 1, 101, 1}}) {
        const auto before = state.tabs;
        EXPECT_EQ(tolvek::apply_bingx_book_ticker_fallback(state, subscribers, book, kNowMs), 0u);
        EXPECT_EQ(state.tabs, before);
    }

    EXPECT_EQ(tolvek::apply_bingx_book_ticker_fallback(state, subscribers, BingxBookTicker{100, 1.5, 101, 2.5}, kNowMs),
              2u);
    for (const LegBook* book : {&state.tabs[0].book_a, &state.tabs[1].book_b}) {
        EXPECT_EQ(book->best_bid_price, 100);
        EXPECT_EQ(book->best_bid_size, 1.5);
        EXPECT_EQ(book->best_ask_price, 101);
        EXPECT_EQ(book->best_ask_size, 2.5);
        EXPECT_EQ(book->updated_ms, kNowMs);
    }
    EXPECT_EQ(state.tabs[1].book_a, stream_book);
    EXPECT_EQ(state.tabs[0].book_b, LegBook{});  // not listed
}

TEST_F(BingxVenueTest, FallbackReadsTheDashedSymbolAndLogsEachSideItFilled) {
    venue.on("GET", std::string(tolvek::kBingxBookTickerPath),
             Reply::json(R"({"code":0,"data":[{"bidPrice":"100.5","bidQty":"2","askPrice":"101","askQty":"3"}]})"));
    auto state = stream_test::make_state({stream_test::tab(1), stream_test::tab(2)});
    state->lock()->tabs[1].book_b.updated_ms = 1;
    tolvek::log::Capture logs;
    run(tolvek::fetch_bingx_book_ticker_fallback(tolvek::net::HttpClient(), state, "BTCUSDT",
                                                 {{1, true}, {1, false}, {2, false}}));

    const auto sent = venue.requests(tolvek::kBingxBookTickerPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "symbol=BTC-USDT");
    EXPECT_EQ(sent[0].headers.get("X-SOURCE-KEY"), "TOLVEK-CORE");
    EXPECT_FALSE(sent[0].headers.contains("X-BX-APIKEY"));

    auto guard = state->lock();
    EXPECT_EQ(guard->tabs[0].book_a.best_ask_price, 101);
    EXPECT_EQ(guard->tabs[0].book_b.best_bid_price, 100.5);
    EXPECT_EQ(guard->tabs[1].book_b.best_bid_price, 0);
    EXPECT_EQ(logs.count("BingX initial bookTicker (REST fallback): BTCUSDT bid=100.5 ask=101"), 2u);
}

TEST_F(BingxVenueTest, FallbackFailuresWriteNothingAndOnlyASendFailureLogs) {
    auto state = stream_test::make_state({stream_test::tab(1)});
    const auto before = state->lock()->tabs;
    tolvek::log::Capture logs;

    for (const Reply& reply : {Reply::json(R"({"code":0,"data":[]})"), Reply::text("oops", 502),
                               Reply::json(R"({"code":1,"data":{"bidPrice":"1","askPrice":"2"}})"),
                               Reply::json(R"({"code":0,"data":{"bidPrice":"1","askPrice":"0"}})")}) {
        venue.on("GET", std::string(tolvek::kBingxBookTickerPath), reply);
        run(tolvek::fetch_bingx_book_ticker_fallback(tolvek::net::HttpClient(), state, "BTC-USDT", {{1, true}}));
    }
    EXPECT_EQ(state->lock()->tabs, before);
    EXPECT_TRUE(logs.records().empty());

    tolvek::net::endpoints::ScopedOverride closed(tolvek::kBingxRestEndpoint, "http://127.0.0.1:1");
    run(tolvek::fetch_bingx_book_ticker_fallback(tolvek::net::HttpClient(), state, "BTC-USDT", {{1, true}}));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::debug, "BingX initial bookTicker fetch error (BTC-USDT): "));
    EXPECT_EQ(state->lock()->tabs, before);
}

}  // namespace
