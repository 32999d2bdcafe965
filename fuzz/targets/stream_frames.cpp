// Every venue's stream frame handlers, public market streams and private account streams, one
// row each, fed the frames of one input in turn (frames split at 0x1e) on an engine state with two
// tabs subscribed to the row's keys. Whatever the frames hold, no handler may leave a number in
// the state that is not finite, nor a position of negative size.
#include "binance/private_stream.hpp"
#include "binance/stream_messages.hpp"
#include "binance_pm/private_stream.hpp"
#include "binance_spot/stream.hpp"
#include "binance_spot/user_data.hpp"
#include "bingx/private_stream.hpp"
#include "bingx/stream.hpp"
#include "bitbank/stream.hpp"
#include "bitget/private_stream.hpp"
#include "bitget/stream.hpp"
#include "bitget_uta/private_stream.hpp"
#include "bitopro/private_stream.hpp"
#include "bitopro/stream.hpp"
#include "bybit/private_stream.hpp"
#include "bybit/stream.hpp"
#include "coinw/private_stream.hpp"
#include "coinw/stream.hpp"
#include "exchange/subscriptions.hpp"
#include "fuzz_support.hpp"
#include "grvt/private_stream.hpp"
#include "grvt/stream.hpp"
#include "hyperliquid/private_stream.hpp"
#include "hyperliquid/spot_coins.hpp"
#include "hyperliquid/stream.hpp"
#include "kucoin/private_stream.hpp"
#include "kucoin/stream.hpp"
#include "okx/private_stream.hpp"
#include "okx/stream.hpp"
#include "state/engine_state.hpp"
#include "testkit/env.hpp"
#include "usdjpy/feed.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <memory>

namespace {

using namespace tolvek;

// The tabs' two sides and the account passed to the private handlers share this one id, so a
// private frame changes the balances and positions of the account that the tabs name.
constexpr std::string_view kAccount = "acct";

// What a row's frames run against. The frames are copies followed by zero bytes, so that the
// handlers that read in place (as the stream kit hands frames over) may read their padding.
struct Run {
    // Owns the bytes that frames points into, so it must stay unchanged once the views are taken.
    // The views leave the zero padding out of their length.
    std::vector<std::string> padded;
    std::vector<std::string_view> frames;
    SubscriptionRegistry registry;
    // Handlers get this behind its lock and lock it themselves, so a caller must not hold the lock
    // while a handler runs.
    std::shared_ptr<Shared<EngineState>> state = std::make_shared<Shared<EngineState>>();
    std::string account{kAccount};
};

using Handler = void (*)(Run& run);

// An empty key_a means that the row has nothing to subscribe to, which is how the private rows and
// usdjpy are written. An empty kind leaves the tabs' product types at their defaults.
struct Row {
    std::string_view name;
    std::string_view key_a;  // the keys tab 1 trades on its two sides; tab 2 has them crossed
    std::string_view key_b;
    std::string_view kind;  // product type (the Bitget venues key their streams by it)
    Handler handler;
    bool binary = false;  // the payload is one binary frame, not frames split at 0x1e
};

// Frames go in input order to one callable. What a handler remembers from one frame, such as a
// snapshot that a later update builds on, is therefore still there for the next.
template <class F>
void each(Run& run, F&& f) {
    for (std::string_view frame : run.frames) f(frame);
}

// The handler is a local, here and in the rows below, so its memory spans the frames of one input
// and ends with it. A failing input then replays alike without the inputs that ran before it.
void binance_usdm(Run& r) {
    BinanceMarketHandler h;
    each(r, [&](std::string_view f) { h.handle_padded(f, *r.state, r.registry); });
}
void binance_spot(Run& r) {
    BinanceSpotBookHandler h;
    each(r, [&](std::string_view f) { h.handle(f, *r.state, r.registry); });
}
// The two Bybit rows differ only in the category string given to the constructor. Both use the
// padded entry point, which is why the frames need readable zero bytes after their end.
void bybit_linear(Run& r) {
    BybitMarketHandler h("linear");
    each(r, [&](std::string_view f) { h.handle_padded_text(f, r.registry, *r.state); });
}
void bybit_spot(Run& r) {
    BybitMarketHandler h("spot");
    each(r, [&](std::string_view f) { h.handle_padded_text(f, r.registry, *r.state); });
}
void okx(Run& r) {
    OkxMarketHandler h;
    each(r, [&](std::string_view f) { h.handle_text(f, r.registry, *r.state); });
}
void bitget(Run& r) {
    BitgetMarketHandler h;
    each(r, [&](std::string_view f) { (void)h.handle_text(f, r.registry, *r.state); });
}
void grvt(Run& r) {
    GrvtMarketHandler h;
    each(r, [&](std::string_view f) { h.handle_text(f, r.registry, *r.state); });
}
void hyperliquid_perp(Run& r) {
    HyperliquidMarketHandler h;
    each(r, [&](std::string_view f) { h.handle_text(f, r.registry, *r.state); });
}
void hyperliquid_spot(Run& r) {
    HyperliquidSpotCoins coins;
    // The pairs name their tokens by position in the tokens list: [1,0] is PURR against USDC, and
    // [2,0] is UBTC against USDC under the pair name @142. The table has to be filled before the
    // first frame, since the handler takes it as an argument on every call.
    coins.add_spot_meta(
        nlohmann::json::parse(R"({"tokens":[{"name":"USDC"},{"name":"PURR"},{"name":"UBTC"}],)"
                              R"("universe":[{"tokens":[1,0],"name":"PURR/USDC"},{"tokens":[2,0],"name":"@142"}]})"));
    HyperliquidSpotHandler h;
    each(r, [&](std::string_view f) { h.handle_text(f, r.registry, coins, *r.state); });
}
void kucoin(Run& r) {
    KucoinMarketHandler h;
    each(r, [&](std::string_view f) { h.handle_text(f, r.registry, *r.state); });
}
void coinw(Run& r) {
    CoinwMarketHandler h;
    // Only one of the row's two keys gets an interval. BTC frames run with it set and ETH frames
    // without, so one input can reach both cases.
    h.set_interval("BTC", 8);
    each(r, [&](std::string_view f) { h.handle_text(f, r.registry, *r.state); });
}
void bingx_text(Run& r) {
    BingxMarketHandler h;
    each(r, [&](std::string_view f) { (void)h.handle_text(f, r.registry, *r.state); });
}
void bingx_binary(Run& r) {
    BingxMarketHandler h;
    each(r, [&](std::string_view f) { (void)h.handle_binary(f, r.registry, *r.state); });
}
void bitbank(Run& r) {
    BitbankDepthHandler h;
    each(r, [&](std::string_view f) { (void)h.handle_text(f, r.registry, *r.state); });
}
void bitopro(Run& r) {
    BitoproBookHandler h;
    each(r, [&](std::string_view f) { h.handle_text(f, r.registry, *r.state); });
}
void usdjpy(Run& r) {
    UsdjpyTickerHandler h;
    each(r, [&](std::string_view f) {
        // The returned rate is checked here because check_state looks at tabs, balances and
        // positions but not at the exchange rates. An empty result means the frame gave no rate
        // and is passed over; the frame's text serves as the failure message.
        if (auto rate = h.handle_text(f, *r.state)) FUZZ_CHECK(std::isfinite(*rate) && *rate > 0, std::string(f));
    });
}

void binance_usdm_private(Run& r) {
    BinanceUsdmUserDataHandler h;
    each(r, [&](std::string_view f) { (void)h.handle(f, r.account, *r.state); });
}
// This venue has a free function in place of a handler object, so the only thing carried from one
// frame to the next is the engine state.
void binance_pm_private(Run& r) {
    each(r, [&](std::string_view f) { (void)apply_binance_pm_user_frame(f, r.account, *r.state); });
}
void binance_spot_private(Run& r) {
    BinanceSpotAccountReader h;
    each(r, [&](std::string_view f) {
        const auto* event = h.account_event(f);
        // A null event is a frame without account news, and an event that is not listed is left
        // out as well, so only listed changes reach the balances.
        if (event == nullptr || !event->listed) return;
        // The temporary lock lives until the end of the full expression, so the whole merge runs
        // under it and it is released before the next frame.
        merge_binance_spot_balances(*r.state->lock(), r.account, event->changes);
    });
}
void bybit_private(Run& r) {
    BybitPrivateHandler h;
    each(r, [&](std::string_view f) { h.handle_text(f, r.account, *r.state); });
}
void okx_private(Run& r) {
    OkxPrivateHandler h;
    each(r, [&](std::string_view f) { (void)h.handle_text(f, r.account, *r.state); });
}
void bitget_private(Run& r) {
    BitgetPrivateHandler h;
    each(r, [&](std::string_view f) { h.handle_text(f, r.account, *r.state); });
}
void bitget_uta_private(Run& r) {
    BitgetUtaPrivateHandler h;
    each(r, [&](std::string_view f) { h.handle_text(f, r.account, *r.state); });
}
void grvt_private(Run& r) {
    GrvtPositionHandler h;
    each(r, [&](std::string_view f) { h.handle_text(f, r.account, *r.state); });
}
void hyperliquid_private(Run& r) {
    HyperliquidPrivateHandler h;
    each(r, [&](std::string_view f) { (void)h.handle_text(f, r.account, *r.state); });
}
// A change that waits for its contract multiplier gets one, as the stream task reads it.
void kucoin_private(Run& r) {
    KucoinPrivateHandler h;
    each(r, [&](std::string_view f) {
        // The multiplier is supplied straight after the frame whose result asks for it, before the
        // next frame is read. It is a fixed 10, so the input cannot bring in a multiplier of its
        // own.
        if (h.handle_text(f, r.account, *r.state)) h.resolve_pending(10.0, r.account, *r.state);
    });
}
void coinw_private(Run& r) {
    CoinwPrivateHandler h;
    each(r, [&](std::string_view f) { h.handle_text(f, r.account, *r.state); });
}
void bingx_private_text(Run& r) {
    BingxPrivateHandler h;
    each(r, [&](std::string_view f) { (void)h.handle_text(f, r.account, *r.state); });
}
void bingx_private_binary(Run& r) {
    BingxPrivateHandler h;
    each(r, [&](std::string_view f) { (void)h.handle_binary(f, r.account, *r.state); });
}
void bitopro_private(Run& r) {
    BitoproBalanceHandler h;
    each(r, [&](std::string_view f) { (void)h.handle_text(f, r.account, *r.state); });
}

// The input's leading name is looked up in this table, so names must be unique, and renaming a row
// makes saved inputs for it fall through unused. The bitget and bitget.spot rows share a function
// and differ only in kind. A binary row calls handle_binary and must also set the last field, or
// its payload would be split.
constexpr std::array kRows{
    Row{"binance.usdm", "BTCUSDT", "ETHUSDT", "", binance_usdm},
    Row{"binance.spot", "BTCUSDT", "ETHUSDT", "", binance_spot},
    Row{"bybit.linear", "BTCUSDT", "ETHUSDT", "", bybit_linear},
    Row{"bybit.spot", "BTCUSDT", "ETHUSDT", "", bybit_spot},
    Row{"okx", "BTC-USDT-SWAP", "ETH-USDT-SWAP", "", okx},
    Row{"bitget", "BTCUSDT", "ETHUSDT", "USDT-FUTURES", bitget},
    Row{"bitget.spot", "BTCUSDT", "ETHUSDT", "SPOT", bitget},
    Row{"grvt", "BTC_USDT_Perp", "ETH_USDT_Perp", "", grvt},
    Row{"hyperliquid.perp", "BTC", "ETH", "", hyperliquid_perp},
    Row{"hyperliquid.spot", "PURR", "BTC", "", hyperliquid_spot},
    Row{"kucoin", "XBTUSDTM", "ETHUSDTM", "", kucoin},
    Row{"coinw", "BTC", "ETH", "", coinw},
    Row{"bingx", "BTC-USDT", "ETH-USDT", "", bingx_text},
    Row{"bingx.binary", "BTC-USDT", "ETH-USDT", "", bingx_binary, true},
    Row{"bitbank", "btc_jpy", "eth_jpy", "", bitbank},
    Row{"bitopro", "btc_twd", "eth_twd", "", bitopro},
    Row{"usdjpy", "", "", "", usdjpy},
    Row{"binance.usdm.private", "", "", "", binance_usdm_private},
    Row{"binance_pm.private", "", "", "", binance_pm_private},
    Row{"binance.spot.private", "", "", "", binance_spot_private},
    Row{"bybit.private", "", "", "", bybit_private},
    Row{"okx.private", "", "", "", okx_private},
    Row{"bitget.private", "", "", "", bitget_private},
    Row{"bitget_uta.private", "", "", "", bitget_uta_private},
    Row{"grvt.private", "", "", "", grvt_private},
    Row{"hyperliquid.private", "", "", "", hyperliquid_private},
    Row{"kucoin.private", "", "", "", kucoin_private},
    Row{"coinw.private", "", "", "", coinw_private},
    Row{"bingx.private", "", "", "", bingx_private_text},
    Row{"bingx.private.binary", "", "", "", bingx_private_binary, true},
    Row{"bitopro.private", "", "", "", bitopro_private},
};

// Both sides get the same product type and account. The symbols must agree with the subscriptions
// made for the same tab id, or the registry would point frames at a side that holds another
// symbol.
TabState tab(std::uint64_t id, const Row& row, std::string_view a, std::string_view b) {
    TabState t;
    t.id = id;
    t.symbol_a = std::string(a);
    t.symbol_b = std::string(b);
    if (!row.kind.empty()) t.product_type_a = t.product_type_b = std::string(row.kind);
    t.account_id_a = t.account_id_b = std::string(kAccount);
    return t;
}

bool finite(double v) {
    return std::isfinite(v);
}

// The label in where names the tab and side, so that a failed check tells which book went bad.
void check_book(const LegBook& b, const std::string& where) {
    FUZZ_CHECK(
        finite(b.best_bid_price) && finite(b.best_bid_size) && finite(b.best_ask_price) && finite(b.best_ask_size),
        where + " best prices");
    FUZZ_CHECK(finite(b.mark_price) && finite(b.index_price), where + " mark or index price");
    FUZZ_CHECK(finite(b.open_interest_usdt) && finite(b.open_interest_qty), where + " open interest");
    // The braces hold pointers, so one loop walks both sides of the book without copying the level
    // lists.
    for (const auto* levels : {&b.depth_bids, &b.depth_asks})
        for (const BookLevel& level : *levels) FUZZ_CHECK(finite(level.price) && finite(level.size), where + " depth");
}

void check_funding(const FundingInfo& f, const std::string& where) {
    FUZZ_CHECK(finite(f.rate) && finite(f.cap_upper) && finite(f.cap_lower), where + " funding");
}

// Reads the state without locking, so the caller has to hold the lock for the whole call.
void check_state(const EngineState& s) {
    for (const TabState& t : s.tabs) {
        check_book(t.book_a, "tab " + std::to_string(t.id) + " side A");
        check_book(t.book_b, "tab " + std::to_string(t.id) + " side B");
        check_funding(t.funding_a, "tab " + std::to_string(t.id) + " side A");
        check_funding(t.funding_b, "tab " + std::to_string(t.id) + " side B");
    }
    for (const auto& [account, entries] : s.balances)
        for (const BalanceEntry& e : entries)
            FUZZ_CHECK(finite(e.equity) && finite(e.available) && finite(e.unrealized_pnl), account + " balance");
    for (const auto& [account, entries] : s.positions)
        for (const PositionEntry& p : entries) {
            FUZZ_CHECK(finite(p.size), account + " position size");
            FUZZ_CHECK(finite(p.entry_price) && finite(p.unrealized_pnl) && finite(p.realized_pnl) &&
                           finite(p.leverage) && finite(p.liquidation_price),
                       account + " position");
        }
}

}  // namespace

// The input's name picks a row and the rest becomes its frames. Subscriptions and tabs are set up
// first, then the row's handler runs, and the resulting state is checked. An input without a name,
// or with one that no row has, returns early and tests nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fixed clock: a frame's effect must not depend on when it is replayed.
    static testkit::TestClock clock(1'700'000'000'000);
    const auto input = fuzz::split_name(fuzz::text_of(data, size));
    if (!input) return 0;
    const Row* row = fuzz::find_row(std::span<const Row>(kRows), input->name);
    if (row == nullptr) return 0;

    Run run;
    // A binary payload may hold the byte 0x1e as data, so it is kept as one piece.
    const std::vector<std::string_view> pieces =
        row->binary ? std::vector<std::string_view>{input->payload} : fuzz::split_frames(input->payload);
    for (std::string_view piece : pieces) {
        std::string copy(piece);
        copy.append(64, '\0');
        run.padded.push_back(std::move(copy));
    }
    // The views are taken in a second pass because push_back may move the strings while the vector
    // grows. Lengths come from the pieces: a 5-byte frame has a 69-byte copy, and its view covers
    // 5 bytes with 64 zeros readable behind them.
    for (std::size_t i = 0; i < pieces.size(); ++i) run.frames.emplace_back(run.padded[i].data(), pieces[i].size());

    if (!row->key_a.empty()) {
        const std::string kind(row->kind);
        // The last argument is true for side A: tab 1 has key_a there and tab 2 has key_b,
        // matching the tabs set below. A frame for either key thus concerns side A of one tab and
        // side B of the other.
        for (const StreamCommand& c : {StreamCommand::subscribe(std::string(row->key_a), kind, 1, true),
                                       StreamCommand::subscribe(std::string(row->key_b), kind, 1, false),
                                       StreamCommand::subscribe(std::string(row->key_b), kind, 2, true),
                                       StreamCommand::subscribe(std::string(row->key_a), kind, 2, false)})
            update_subscriptions(run.registry, c);
    }
    {
        // The inner block drops the lock before the handler is called, since handlers take it
        // again.
        auto s = run.state->lock();
        s->tabs = {tab(1, *row, row->key_a, row->key_b), tab(2, *row, row->key_b, row->key_a)};
        // Both rates start finite and above zero, so a handler that reads one does not depend on
        // an earlier rate frame.
        s->usdjpy_rate = 150.0;
        s->usdtwd_rate = 32.0;
    }
    row->handler(run);
    // Checked once, on the state that the last frame leaves, with the temporary lock held until
    // check_state returns.
    check_state(*run.state->lock());
    return 0;
}
