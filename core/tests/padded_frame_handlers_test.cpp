// The stream handlers that read a frame where the stream kit left it (followed by its padding)
// write exactly what they write for the same text handed over as a plain string, frame by frame,
// also when the padding holds text that would change the reading if it were taken as part of
// the frame.
#include "bingx/stream.hpp"
#include "bitbank/stream.hpp"
#include "bitget/stream.hpp"
#include "coinw/stream.hpp"
#include "grvt/stream.hpp"
#include "hyperliquid/private_stream.hpp"
#include "hyperliquid/stream.hpp"
#include "kucoin/stream.hpp"
#include "okx/stream.hpp"
#include "stream/link.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tolvek::EngineState;
using tolvek::Shared;
using tolvek::StreamCommand;
using tolvek::SubscriptionRegistry;

// Both runs of a case start their clock here and advance it alike, so time stamps that end up in
// the state can be compared for equality.
constexpr std::int64_t kNow = 1'700'000'000'000;

// A frame as the stream kit hands it: its bytes, then padding that reads as the rest of a JSON
// value (so a reader that went past the frame's end would see another frame).
struct PaddedFrame {
    // Owns the frame and its tail together. view() points into this buffer, so a PaddedFrame has
    // to outlive every call that reads through its view.
    std::string bytes;
    std::size_t size = 0;
    // The size comes from the argument because bytes grows by the tail in the body, while the
    // frame's own length must stay what it was.
    explicit PaddedFrame(std::string_view frame) : bytes(frame), size(frame.size()) {
        // The tail starts with a comma and then closes brackets, so it can complete a cut-off
        // frame: {"arg":{...} followed by ,"x":1} would read as a whole object. Behind that comes
        // a data array with a bid of its own. The loop adds closing brackets until at least
        // kFramePadding bytes stand behind the frame.
        std::string tail = R"(,"x":1}]}],"data":[{"bids":[["1","1"]]}]})";
        while (tail.size() < tolvek::stream::kFramePadding) tail += "]}";
        // The append may reallocate. No view has been handed out at this point, so none is left
        // pointing at the old buffer.
        bytes += tail;
    }
    // The length stops at the frame, yet the bytes behind it stay readable through data(), which
    // is what a padded reader depends on.
    std::string_view view() const { return std::string_view(bytes.data(), size); }
};

// One handler's two ways in: the plain text, and the padded frame. `reply` records what a handler
// gives back, where it gives anything.
struct Way {
    std::function<std::optional<std::string>(std::string_view, const SubscriptionRegistry&, Shared<EngineState>&)>
        plain;
    // Has the same signature as plain, so run() can pick either one by a flag. The view passed
    // here must point into a PaddedFrame.
    std::function<std::optional<std::string>(std::string_view, const SubscriptionRegistry&, Shared<EngineState>&)>
        padded;
};

// The keys become tabs and subscriptions, and the frames are fed in order to one handler, so a
// later frame can build on an earlier one, as the okx update does on its snapshot.
struct Case {
    const char* name;
    // A handler may keep state between frames. Sharing one between the two runs would let the
    // first run influence the second.
    std::function<Way()> make;  // a fresh handler for each run
    std::vector<std::string> keys;
    std::vector<std::string> frames;
};

// Fits handlers that are compared by the state they write: both lambdas give back nullopt, so the
// reply comparison in the test holds trivially for them.
template <class Handler>
Way market_way() {
    // Both lambdas hold the shared_ptr, so the handler lives as long as the Way that carries them.
    auto handler = std::make_shared<Handler>();
    return Way{[handler](std::string_view f, const SubscriptionRegistry& r, Shared<EngineState>& s) {
                   handler->handle_text(f, r, s);
                   return std::optional<std::string>();
               },
               [handler](std::string_view f, const SubscriptionRegistry& r, Shared<EngineState>& s) {
                   handler->handle_padded_text(f, r, s);
                   return std::optional<std::string>();
               }};
}

// The handler's return value is passed on, so the test compares replies as well as states, for
// instance for the "ping" frame of this case.
Way bitget_way() {
    auto handler = std::make_shared<tolvek::BitgetMarketHandler>();
    return Way{[handler](std::string_view f, const SubscriptionRegistry& r, Shared<EngineState>& s) {
                   return handler->handle_text(f, r, s);
               },
               [handler](std::string_view f, const SubscriptionRegistry& r, Shared<EngineState>& s) {
                   return handler->handle_padded_text(f, r, s);
               }};
}

// Passes the reply on as bitget_way does. The "Ping" frame goes through the same comparison as the
// market frames.
Way bingx_way() {
    auto handler = std::make_shared<tolvek::BingxMarketHandler>();
    return Way{[handler](std::string_view f, const SubscriptionRegistry& r, Shared<EngineState>& s) {
                   return handler->handle_text(f, r, s);
               },
               [handler](std::string_view f, const SubscriptionRegistry& r, Shared<EngineState>& s) {
                   return handler->handle_padded_text(f, r, s);
               }};
}

// The handler returns an object, of which just the reply member goes into the comparison.
Way bitbank_way() {
    auto handler = std::make_shared<tolvek::BitbankDepthHandler>();
    return Way{[handler](std::string_view f, const SubscriptionRegistry& r, Shared<EngineState>& s) {
                   return handler->handle_text(f, r, s).reply;
               },
               [handler](std::string_view f, const SubscriptionRegistry& r, Shared<EngineState>& s) {
                   return handler->handle_padded_text(f, r, s).reply;
               }};
}

// This handler takes an account id in place of the registry and returns a bool. Turning the bool
// into "applied" or an empty string lets the common reply check catch a frame that gives true one
// way and false the other.
Way hyperliquid_private_way() {
    auto handler = std::make_shared<tolvek::HyperliquidPrivateHandler>();
    return Way{[handler](std::string_view f, const SubscriptionRegistry&, Shared<EngineState>& s) {
                   return std::optional<std::string>(handler->handle_text(f, "acc-1", s) ? "applied" : "");
               },
               [handler](std::string_view f, const SubscriptionRegistry&, Shared<EngineState>& s) {
                   return std::optional<std::string>(handler->handle_padded_text(f, "acc-1", s) ? "applied" : "");
               }};
}

const std::vector<Case>& cases() {
    // Every list ends with a cut-off frame. Where it stops inside a string such as "px":"1, a
    // reader that ran on would draw the tail's first characters into the value; where it lacks
    // just a closing brace, the tail would supply it. The complete frames before it fill the state
    // that such a misreading would change.
    static const std::vector<Case> all = {
        {"okx",
         market_way<tolvek::OkxMarketHandler>,
         {"BTC-USDT-SWAP"},
         {R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"snapshot","data":[{"asks":[["101","2","0","1"],["102","1","0","1"]],"bids":[["100","3","0","1"],["99","4","0","1"]],"ts":"1"}]})",
          R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"update","data":[{"asks":[["101","0","0","0"]],"bids":[["100.5","1","0","1"]]}]})",
          R"({"arg":{"channel":"tickers","instId":"BTC-USDT-SWAP"},"data":[{"bidPx":"100.4","bidSz":"2","askPx":"100.6","askSz":"3"}]})",
          R"({"arg":{"channel":"mark-price","instId":"BTC-USDT-SWAP"},"data":[{"markPx":"100.5"}]})",
          R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"update","data":[{"asks":[["103","1")",
          "pong", R"({"arg":{"channel":"tickers","instId":"BTC-USDT-SWAP"})"}},
        {"coinw",
         market_way<tolvek::CoinwMarketHandler>,
         {"BTC"},
         {R"({"biz":"futures","type":"index_price","channel":"push","pairCode":"BTC","data":{"p":"100","n":"btc"}})",
          R"({"biz":"futures","type":"mark_price","channel":"push","pairCode":"BTC","data":{"p":"100.2","n":"btc"}})",
          R"({"biz":"futures","type":"depth","channel":"push","pairCode":"BTC","data":{"asks":[{"p":"101","m":"2"}],"bids":[{"p":"99","m":"3"}]}})",
          R"({"data":{"p":"100.4"},"type":"mark_price","pairCode":"BTC"})",
          R"({"biz":"futures","type":"mark_price","channel":"push","pairCode":"BTC","data":{"p":"1)"}},
        {"bitget",
         bitget_way,
         {"USDT-FUTURES:BTCUSDT"},
         {R"({"action":"snapshot","arg":{"instType":"usdt-futures","topic":"books1","symbol":"BTCUSDT"},"data":[{"a":[["101","2"]],"b":[["100","3"]]}],"ts":1})",
          R"({"action":"snapshot","arg":{"instType":"usdt-futures","topic":"ticker","symbol":"BTCUSDT"},"data":[{"lastPrice":"100.5","markPrice":"100.4","fundingRate":"0.0001","openInterest":"5","nextFundingTime":"1700006400000"}]})",
          "ping",
          R"({"action":"update","arg":{"instType":"usdt-futures","topic":"books1","symbol":"BTCUSDT"},"data":[{"a":[["1)"}},
        // The dashed and the undashed key both take the dashed frame; "ETHUSDT" takes only its own.
        {"bingx",
         bingx_way,
         {"BTC-USDT", "BTCUSDT", "ETHUSDT"},
         {R"({"code":0,"dataType":"BTC-USDT@bookTicker","data":{"e":"bookTicker","u":1,"s":"BTC-USDT","b":"100","B":"2","a":"101","A":"3"}})",
          R"({"code":0,"dataType":"BTC-USDT@markPrice","data":{"e":"markPriceUpdate","s":"BTC-USDT","p":"100.5"}})",
          R"({"code":0,"dataType":"ETHUSDT@bookTicker","data":{"b":"10","B":"1","a":"11","A":"1"}})", "Ping",
          R"({"code":0,"dataType":"BTC-USDT@bookTicker","data":{"b":"1)"}},
        {"grvt",
         market_way<tolvek::GrvtMarketHandler>,
         {"BTC_USDT_Perp"},
         {R"({"s":"v1.ticker.s","s1":"BTC_USDT_Perp@500","f":{"et":"1","i":"BTC_USDT_Perp","mp":"100.5","bb":"100","bb1":"2.5","ba":"101","ba1":"3.5","oi":"7","fr2":"0.01","nf":"1700000000123456789"}})",
          R"({"f":{"i":"BTC_USDT_Perp","bb":"99","ba":"102"}})", R"({"f":{"i":"BTC_USDT_Perp","bb":"1)"}},
        {"kucoin",
         market_way<tolvek::KucoinMarketHandler>,
         {"XBTUSDTM"},
         {R"({"topic":"/contractMarket/tickerV2:XBTUSDTM","type":"message","subject":"tickerV2","data":{"bestBidSize":5,"bestBidPrice":"100","bestAskPrice":"101","bestAskSize":7}})",
          R"({"topic":"/contractMarket/level2Depth50:XBTUSDTM","type":"message","data":{"bids":[["100",5],["99",2]],"asks":[["101",3]]}})",
          R"({"topic":"/contractMarket/level2Depth50:XBTUSDTM","type":"message","data":{"bids":[["100",5],)"}},
        {"hyperliquid",
         market_way<tolvek::HyperliquidMarketHandler>,
         {"BTC"},
         {R"({"channel":"l2Book","data":{"coin":"BTC","time":1,"levels":[[{"px":"100","sz":"1","n":1}],[{"px":"101","sz":"2","n":1}]]}})",
          R"({"channel":"activeAssetCtx","data":{"coin":"BTC","ctx":{"funding":"0.0001","openInterest":"10","markPx":"100.5"}}})",
          R"({"channel":"l2Book","data":{"coin":"BTC","levels":[[{"px":"1)"}},
        {"hyperliquid private",
         hyperliquid_private_way,
         {},
         {R"({"channel":"webData2","data":{"clearinghouseState":{"marginSummary":{"accountValue":"1000","totalRawUsd":"900"},"assetPositions":[{"type":"oneWay","position":{"coin":"BTC","szi":"0.5","entryPx":"100","unrealizedPnl":"1","liquidationPx":"50","leverage":{"type":"cross","value":5},"cumFunding":{"sinceOpen":"0.1"}}}]}}})",
          R"({"channel":"webData2","data":{"clearinghouseState":{"marginSummary":{"accountValue":"1)"}},
        {"bitbank",
         bitbank_way,
         {"btc_jpy"},
         {R"(42["message",{"room_name":"depth_whole_btc_jpy","message":{"data":{"asks":[["15001","0.5"]],"bids":[["14999","0.7"]],"sequenceId":"10"}}}])",
          R"(42["message",{"room_name":"depth_diff_btc_jpy","message":{"data":{"a":[["15000","0.1"]],"b":[["14999","0"]],"s":"11"}}}])",
          "2", R"(42["message",{"room_name":"depth_diff_btc_jpy","message":{"data":{"a":[["1)"}},
    };
    return all;
}

// The state after every frame of the case, through one way in, with what each frame gave back.
struct Pass {
    // Taken after the tabs and the rate are set and before the first frame, so a difference from
    // the last state comes from the frames.
    EngineState before;
    std::vector<EngineState> states;
    std::vector<std::optional<std::string>> replies;
};

// Builds the clock, tabs, registry, state and handler anew, feeds the frames one by one and copies
// the state after each. The flag is the one thing that differs between the two runs of a case.
Pass run(const Case& c, bool padded) {
    testkit::TestClock clock(kNow);
    std::vector<tolvek::TabState> tabs;
    SubscriptionRegistry registry;
    std::uint64_t id = 1;
    // A case without keys, such as the private one, leaves the tabs and the registry empty.
    // Otherwise ids count up from 1 and each key is subscribed twice under its tab's id, with the
    // flag true and then false. The bingx case gets ids 1 to 3, two of them for one market spelled
    // with and without the dash.
    for (const std::string& key : c.keys) {
        tabs.push_back(stream_test::tab(id, key, key));
        tolvek::update_subscriptions(registry, StreamCommand::subscribe(key, "", id, true));
        tolvek::update_subscriptions(registry, StreamCommand::subscribe(key, "", id, false));
        ++id;
    }
    auto state = stream_test::make_state(std::move(tabs));
    // Set before the snapshot below, so the rate does not count as something the frames wrote.
    state->lock()->usdjpy_rate = 150.0;
    Way way = c.make();
    Pass out;
    // The lock taken here ends with the statement, so the handlers can take it again in the loop.
    out.before = *state->lock();
    for (const std::string& frame : c.frames) {
        const PaddedFrame held(frame);
        // The plain way gets a temporary string that holds the frame alone; the padded way gets a
        // view into held, which lives to the end of this round. One of the two calls runs, so the
        // handler sees each frame once.
        out.replies.push_back(padded ? way.padded(held.view(), registry, *state)
                                     : way.plain(std::string(frame), registry, *state));
        // Frame 0 is read at kNow, frame 1 at kNow + 3 and frame 2 at kNow + 6, so a stamp left
        // from an earlier frame differs from a fresh one.
        clock.advance(3);
        // A copy per frame shows a mismatch at the frame that causes it; with the last state
        // alone, a later frame could overwrite the difference.
        out.states.push_back(*state->lock());
    }
    return out;
}

TEST(PaddedFrameHandlers, ReadingInPlaceWritesWhatReadingACopyWrites) {
    for (const Case& c : cases()) {
        const Pass plain = run(c, false);
        const Pass padded = run(c, true);
        // The loop below indexes both passes by frame number, so a short list has to stop the test
        // here.
        ASSERT_EQ(plain.states.size(), c.frames.size()) << c.name;
        ASSERT_EQ(padded.states.size(), c.frames.size()) << c.name;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            // The whole state is compared. The message names the case, the index and the frame
            // text, because a failed EXPECT_TRUE does not print the two states.
            EXPECT_TRUE(padded.states[i] == plain.states[i]) << c.name << " frame " << i << ": " << c.frames[i];
            EXPECT_EQ(padded.replies[i], plain.replies[i]) << c.name << " frame " << i;
        }
        // The frames wrote something, so that equal states say something.
        EXPECT_FALSE(plain.states.back() == plain.before) << c.name;
    }
}

}  // namespace
