// Every venue's REST answer readers: the answer decoded by the venue's own body decoder, then read
// by one reader per row; rows that read two answers (a funding board from instruments and
// tickers) take them split at 0x1e. Delisting and announcement pages are read as the texts they
// are. No answer may crash a reader, throw out of it or make it read outside its input, and no
// balance or position read from one may hold a number that is not finite.
#include "binance/account.hpp"
#include "binance/exchange_info.hpp"
#include "binance/income.hpp"
#include "binance/market.hpp"
#include "binance_announcements/delist_schedule.hpp"
#include "binance_common/account.hpp"
#include "binance_common/fills.hpp"
#include "binance_common/klines.hpp"
#include "binance_common/rest.hpp"
#include "binance_common/user_stream.hpp"
#include "binance_pm/account.hpp"
#include "binance_spot/account.hpp"
#include "binance_spot/market.hpp"
#include "binance_spot/user_data.hpp"
#include "bingx/account.hpp"
#include "bingx/book_fallback.hpp"
#include "bingx/fills.hpp"
#include "bingx/funding_board.hpp"
#include "bingx/order.hpp"
#include "bingx/premium_poller.hpp"
#include "bingx/private_stream.hpp"
#include "bingx/queries.hpp"
#include "bingx/rest.hpp"
#include "bitbank/account.hpp"
#include "bitbank/fills.hpp"
#include "bitbank/funding_board.hpp"
#include "bitbank/klines.hpp"
#include "bitbank/private_stream.hpp"
#include "bitbank/queries.hpp"
#include "bitbank/rest.hpp"
#include "bitbank/stream.hpp"
#include "bitget/account.hpp"
#include "bitget/klines.hpp"
#include "bitget/market.hpp"
#include "bitget/order.hpp"
#include "bitget/private_stream.hpp"
#include "bitget/queries.hpp"
#include "bitget/rest.hpp"
#include "bitget/stream.hpp"
#include "bitget_announcements/delistings.hpp"
#include "bitget_uta/account.hpp"
#include "bitget_uta/fills.hpp"
#include "bitget_uta/order.hpp"
#include "bitget_uta/private_stream.hpp"
#include "bitget_uta/queries.hpp"
#include "bitget_uta/symbol_statuses.hpp"
#include "bitopro/account.hpp"
#include "bitopro/fills.hpp"
#include "bitopro/funding_board.hpp"
#include "bitopro/klines.hpp"
#include "bitopro/order.hpp"
#include "bitopro/queries.hpp"
#include "bitopro/rest.hpp"
#include "bitopro/usdtwd.hpp"
#include "bybit/account.hpp"
#include "bybit/fills.hpp"
#include "bybit/instruments.hpp"
#include "bybit/klines.hpp"
#include "bybit/leverage.hpp"
#include "bybit/market.hpp"
#include "bybit/order.hpp"
#include "bybit/private_stream.hpp"
#include "bybit/queries.hpp"
#include "bybit/rest.hpp"
#include "bybit_announcements/spot_delistings.hpp"
#include "coinw/account.hpp"
#include "coinw/funding_board.hpp"
#include "coinw/klines.hpp"
#include "coinw/market.hpp"
#include "coinw/order.hpp"
#include "coinw/rest.hpp"
#include "coinw/ws_protocol.hpp"
#include "exchange/funding_board.hpp"
#include "exchange/kline_close.hpp"
#include "exchange/public_rest.hpp"
#include "fuzz_support.hpp"
#include "grvt/account.hpp"
#include "grvt/fills.hpp"
#include "grvt/funding_board.hpp"
#include "grvt/klines.hpp"
#include "grvt/market.hpp"
#include "grvt/order_arm.hpp"
#include "grvt/queries.hpp"
#include "grvt/rest.hpp"
#include "hyperliquid/account.hpp"
#include "hyperliquid/fills.hpp"
#include "hyperliquid/format.hpp"
#include "hyperliquid/funding_board.hpp"
#include "hyperliquid/info.hpp"
#include "hyperliquid/klines.hpp"
#include "hyperliquid/margin.hpp"
#include "hyperliquid/order.hpp"
#include "hyperliquid/queries.hpp"
#include "hyperliquid/spot_coins.hpp"
#include "hyperliquid/symbol_info.hpp"
#include "hyperliquid_announcements/delisted.hpp"
#include "hyperliquid_announcements/votes.hpp"
#include "kucoin/account.hpp"
#include "kucoin/fills.hpp"
#include "kucoin/funding_board.hpp"
#include "kucoin/klines.hpp"
#include "kucoin/order.hpp"
#include "kucoin/queries.hpp"
#include "kucoin/rest.hpp"
#include "kucoin/stream.hpp"
#include "kucoin/symbol_statuses.hpp"
#include "kucoin/ws_protocol.hpp"
#include "kucoin_announcements/announcements.hpp"
#include "okx/account.hpp"
#include "okx/close_series.hpp"
#include "okx/fills.hpp"
#include "okx/market.hpp"
#include "okx/private_stream.hpp"
#include "okx/queries.hpp"
#include "okx_announcements/delist_page.hpp"
#include "okx_announcements/perp_delistings.hpp"
#include "okx_auth/rest.hpp"
#include "state/engine_state.hpp"
#include "usdjpy/fx_klines.hpp"
#include "usdjpy/rate.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>

namespace {

using namespace tolvek;
using nlohmann::json;

// The rows that pass a time to their reader pass this constant and not the clock, so the time
// argument is the same on every run and an input that failed once can be replayed with the same
// call. The type is unsigned; the one reader that is given a signed time gets it through a cast at
// its row, which loses nothing since the value is far below the signed 64-bit limit.
constexpr std::uint64_t kNow = 1'700'000'000'000;

using Decoder = std::expected<json, std::string> (*)(std::string_view body);
using ReadOne = void (*)(const json& answer);
using ReadTwo = void (*)(const json& first, const json& second);
using ReadText = void (*)(std::string_view body);

// One entry of the table. Exactly one of the three reader pointers is set, and decode is set
// whenever that reader is not the text one; the builders below keep both rules. The entry function
// relies on them: it tests text, then one, and calls two without a test, so a row built by hand
// with no reader would call a null pointer there. All members are plain function pointers, so a
// lambda in the table must capture nothing.
struct Row {
    std::string_view name;
    // An error from the decoder is an accepted outcome: the entry function drops its text and
    // leaves the reader uncalled.
    Decoder decode = nullptr;  // with one of the two readers of answers
    // Returns nothing, so a row must either check the reader's result inside its lambda or discard
    // it with a void cast, in which case the row only shows that the reader comes back.
    ReadOne one = nullptr;
    // Both answers come from the same decoder, since a row has room for only one.
    ReadTwo two = nullptr;
    ReadText text = nullptr;  // or a reader of the raw text
};

// Builds a row for a reader of one decoded answer. The parameter is a plain pointer type and no
// template, which is what lets the table pass a lambda directly and have it converted. The name is
// kept as a view, so it must outlive the table, as a string literal does.
constexpr Row one(std::string_view name, Decoder decode, ReadOne read) {
    // The values follow the field order of Row. If the reader fields change places, the reader
    // meets a pointer of another type and the line no longer compiles, so a mix-up cannot pass in
    // silence.
    return Row{name, decode, read, nullptr, nullptr};
}
// Builds a row for a reader that joins two answers. The order of the reader's parameters is the
// order of the answers in the payload: what stands before the separator arrives as the first one.
constexpr Row two(std::string_view name, Decoder decode, ReadTwo read) {
    return Row{name, decode, nullptr, read, nullptr};
}
// Builds a row for a reader that does its own parsing. The decoder stays null, which is harmless
// only because the entry function looks at the text pointer before it would decode anything.
constexpr Row text(std::string_view name, ReadText read) {
    return Row{name, nullptr, nullptr, nullptr, read};
}

// Venue numbers arrive as texts that may spell "inf" or "nan": none of them may reach a balance or
// a position, where a "> 0" guard would let it through into the sizing of orders.
void check_balances(const std::vector<BalanceEntry>& entries) {
    // An empty list passes, as nothing in it can be wrong. For each entry one infinite or NaN
    // field is enough to fail, and the currency is given as the detail to tell which entry it was.
    // Signs and sizes are not judged: an equity of -3.5 passes.
    for (const BalanceEntry& e : entries)
        FUZZ_CHECK(std::isfinite(e.equity) && std::isfinite(e.available) && std::isfinite(e.unrealized_pnl),
                   e.currency);
}
// Taken by the rows whose reader can refuse an answer. The compiler picks the overload by the
// reader's return type, so both kinds of row are written alike; a plain list binds to the overload
// above because that needs no conversion.
void check_balances(const std::expected<std::vector<BalanceEntry>, std::string>& entries) {
    // A refusal is a valid result and passes unchecked. The dereferenced value is the list itself,
    // so this call goes to the overload above and does not come back here.
    if (entries) check_balances(*entries);
}
// The same rule for positions, with the symbol as the detail. It covers every number it names and
// not only the size, since a single NaN price spoils whatever is later computed from it.
void check_positions(const std::vector<PositionEntry>& entries) {
    // Entries are checked in the order the reader gave them, and the first bad one ends the run,
    // so a report names one symbol even when several are wrong.
    for (const PositionEntry& p : entries) {
        // Only finiteness is asked for. A size of 0 or -0.5 passes here, while a size text "nan"
        // that a reader turned into a NaN fails.
        FUZZ_CHECK(std::isfinite(p.size), p.symbol);
        // A reader that has no liquidation price or leverage to give must still put a finite
        // number such as 0 in the field; using infinity or NaN to say "none" would fail here.
        FUZZ_CHECK(std::isfinite(p.entry_price) && std::isfinite(p.unrealized_pnl) && std::isfinite(p.realized_pnl) &&
                       std::isfinite(p.leverage) && std::isfinite(p.liquidation_price),
                   p.symbol);
    }
}
// Lets a reader that can refuse the whole answer stand in the same kind of row as one that returns
// the list directly.
void check_positions(const std::expected<std::vector<PositionEntry>, std::string>& entries) {
    // The error text is not looked at: which answers a reader refuses is left to the reader, and
    // only what it accepts has to be finite.
    if (entries) check_positions(*entries);
}

// Gives the table a function with exactly the signature of Decoder. The other decoders are named
// in their rows directly, but a function pointer carries no default arguments and does not convert
// a return value, whereas an ordinary call, as made here, allows for both.
std::expected<json, std::string> binance_body(std::string_view body) {
    return decode_binance_body(body);
}

// clang-format off
const std::array kRows{
    // Binance USD-M, portfolio margin and spot
    one("binance.balances", binance_body, [](const json& j) { check_balances(binance_balances_from_account(j)); }),
    one("binance.positions", binance_body, [](const json& j) { (void)binance_positions_from_account(j); }),
    text("binance.exchange_info", [](std::string_view b) { (void)parse_binance_exchange_info_caches(b); }),
    one("binance.income", binance_body, [](const json& j) { (void)binance_income_page(j); }),
    text("binance.funding_info", [](std::string_view b) { (void)parse_binance_funding_info(b); }),
    one("binance.funding_history", binance_body, [](const json& j) { (void)parse_binance_funding_history(j); }),
    text("binance.min_order", [](std::string_view b) { (void)parse_binance_min_order_info(b, "BTCUSDT"); }),
    one("binance.leverages", binance_body, [](const json& j) { (void)binance_leverages_from_account(j); }),
    one("binance.max_notional", binance_body, [](const json& j) { (void)binance_max_notional_text(j); }),
    one("binance.trades", binance_body, [](const json& j) {
        (void)fold_binance_trades(j, BinanceFeeAsset::FirstGiven, "USDT");
        (void)fold_binance_trades(j, BinanceFeeAsset::FirstUpperCased, "USDT");
        (void)summarize_binance_fills(j);
    }),
    one("binance.klines", binance_body, [](const json& j) { (void)parse_binance_klines(j); }),
    text("binance.listen_key", [](std::string_view b) { (void)parse_binance_listen_key(b, "no listen key"); }),
    one("binance_pm.positions", binance_body, [](const json& j) { check_positions(binance_pm_positions_from_risk(j)); }),
    one("binance.spot.account", binance_body, [](const json& j) { (void)binance_spot_account_snapshot(j); }),
    one("binance.spot.min_order", binance_body, [](const json& j) { (void)parse_binance_spot_min_order_info(j, "BTCUSDT"); }),
    text("binance.spot.subscribe_answer", [](std::string_view b) { (void)parse_binance_spot_subscribe_answer(b); }),
    text("binance.spot.balance_changes", [](std::string_view b) {
        // The state is built anew for each input, so the merge starts from the same point every
        // time and a failure depends on this input alone, not on balances left by earlier ones.
        // The merge runs only when the message yielded changes.
        EngineState state;
        if (auto changes = binance_spot_balance_changes(b)) merge_binance_spot_balances(state, "acct", *changes);
    }),
    text("binance.delist_schedule", [](std::string_view b) { (void)parse_binance_spot_delist_schedule(b); }),
    // Bybit
    one("bybit.balances", decode_bybit_body, [](const json& j) { check_balances(parse_bybit_balances(j)); }),
    one("bybit.positions", decode_bybit_body, [](const json& j) { (void)parse_bybit_position_page(j); }),
    one("bybit.executions", decode_bybit_body, [](const json& j) { (void)fold_bybit_executions(j); }),
    text("bybit.delisting_page", [](std::string_view b) { (void)parse_bybit_perp_delisting_page(b); }),
    text("bybit.prelaunch", [](std::string_view b) { (void)parse_bybit_prelaunch_symbols(b); }),
    text("bybit.price_limits", [](std::string_view b) { (void)parse_bybit_price_limits(b); }),
    one("bybit.klines", decode_bybit_body, [](const json& j) { (void)read_bybit_klines(j); }),
    text("bybit.max_leverage", [](std::string_view b) { (void)parse_bybit_max_leverage(b); }),
    one("bybit.funding_history", decode_bybit_body, [](const json& j) { (void)parse_bybit_funding_history(j); }),
    one("bybit.last_price", decode_bybit_body, [](const json& j) { (void)read_bybit_last_price(j, "BTCUSDT"); }),
    text("bybit.auth_answer", [](std::string_view b) { (void)check_bybit_auth_answer(b); }),
    one("bybit.instrument", decode_bybit_body, [](const json& j) {
        (void)bybit_funding_interval_hours(j);
        (void)bybit_min_order_info(j, "BTCUSDT");
    }),
    text("bybit.announcements", [](std::string_view b) { (void)parse_bybit_announcements(b); }),
    text("bybit.announcement_page", [](std::string_view b) { (void)read_bybit_announcement_page(b, "Delisting of BTCUSDT"); }),
    // OKX
    one("okx.contract", decode_okx_body, [](const json& j) { (void)parse_okx_contract_info(j, "BTC-USDT-SWAP"); }),
    one("okx.balances", decode_okx_body, [](const json& j) { check_balances(parse_okx_balances(j)); }),
    one("okx.positions", decode_okx_body, [](const json& j) { (void)parse_okx_position_rows(j); }),
    one("okx.klines", decode_okx_body, [](const json& j) { (void)read_okx_first_page(j); }),
    one("okx.fills", decode_okx_body, [](const json& j) { (void)fold_okx_fills(j, 0.01); }),
    one("okx.candles", decode_okx_body, [](const json& j) { (void)parse_okx_candles(j); }),
    text("okx.login_answer", [](std::string_view b) { (void)check_okx_login_answer(b); }),
    one("okx.account_config", decode_okx_body, [](const json& j) { (void)okx_account_config_line(j); }),
    two("okx.funding_interval", decode_okx_body, [](const json& a, const json& b) { (void)okx_funding_interval_hours(a, b); }),
    text("okx.delist_page", [](std::string_view b) { (void)parse_okx_delist_page(b); }),
    text("okx.announcements", [](std::string_view b) { (void)parse_okx_announcements(b); }),
    // Bitget and Bitget UTA
    one("bitget.futures_balances", decode_bitget_body, [](const json& j) { check_balances(parse_bitget_futures_balances(j)); }),
    one("bitget.spot_balances", decode_bitget_body, [](const json& j) { check_balances(parse_bitget_spot_balances(j)); }),
    one("bitget.positions", decode_bitget_body, [](const json& j) { check_positions(parse_bitget_positions(j)); }),
    one("bitget.klines", decode_bitget_body, [](const json& j) { (void)read_bitget_klines(j); }),
    text("bitget.current_funding", [](std::string_view b) { (void)parse_bitget_current_funding(b); }),
    text("bitget.ticker_prices", [](std::string_view b) { (void)parse_bitget_ticker_prices(b); }),
    one("bitget.funding_history", decode_bitget_body, [](const json& j) { (void)parse_bitget_funding_history(j); }),
    one("bitget.spot_ask", decode_bitget_body, [](const json& j) { (void)read_bitget_spot_ask(j, "BTCUSDT"); }),
    text("bitget.login_answer", [](std::string_view b) {
        (void)check_bitget_login_answer(b);
        (void)bitget_login_refused(b);
    }),
    one("bitget.contract", decode_bitget_body, [](const json& j) { (void)bitget_contract_min_order_info(j); }),
    text("bitget.initial_ticker", [](std::string_view b) { (void)read_bitget_initial_ticker(b); }),
    text("bitget.contract_delistings", [](std::string_view b) { (void)parse_bitget_contract_delistings(b, "USDT-FUTURES"); }),
    text("bitget.spot_delistings", [](std::string_view b) { (void)parse_bitget_spot_delistings(b); }),
    one("bitget_uta.balances", decode_bitget_body, [](const json& j) { check_balances(parse_bitget_uta_balances(j)); }),
    one("bitget_uta.positions", decode_bitget_body, [](const json& j) { check_positions(parse_bitget_uta_positions(j)); }),
    one("bitget_uta.fills", decode_bitget_body, [](const json& j) { (void)fold_bitget_uta_fills(j); }),
    one("bitget_uta.ask", decode_bitget_body, [](const json& j) { (void)read_bitget_uta_ask(j, "BTCUSDT"); }),
    text("bitget_uta.login_answer", [](std::string_view b) { (void)check_bitget_uta_login_answer(b); }),
    one("bitget_uta.open_interest", decode_bitget_body, [](const json& j) { (void)bitget_uta_open_interest(j); }),
    one("bitget_uta.funding_history", decode_bitget_body, [](const json& j) { (void)parse_bitget_uta_funding_history(j); }),
    one("bitget_uta.instrument", decode_bitget_body, [](const json& j) { (void)bitget_uta_instrument_min_order_info(j); }),
    text("bitget_uta.statuses", [](std::string_view b) {
        // The reader fills a map handed in by the caller. It lives for one call, so no status from
        // an earlier input can hide or cause a fault in this one.
        std::map<std::string, std::string> statuses;
        (void)read_bitget_instrument_statuses(b, "USDT-FUTURES", statuses);
    }),
    // Hyperliquid
    one("hyperliquid.spot_tokens", decode_hyperliquid_reply, [](const json& j) {
        // Both readers get the same decoded answer by const reference, so the first cannot change
        // what the second sees. The order matters only on failure: a balance that is not finite
        // ends the run before the total is read.
        check_balances(parse_hyperliquid_spot_tokens(j));
        (void)hyperliquid_spot_usdc_total(j);
    }),
    one("hyperliquid.positions", decode_hyperliquid_reply, [](const json& j) { check_positions(parse_hyperliquid_positions(j)); }),
    one("hyperliquid.fills", decode_hyperliquid_reply, [](const json& j) { (void)fold_hyperliquid_user_fills(j, "77"); }),
    two("hyperliquid.perp_board", decode_hyperliquid_reply, [](const json& a, const json& b) { (void)build_hyperliquid_perp_board(a, b, kNow); }),
    two("hyperliquid.spot_board", decode_hyperliquid_reply, [](const json& a, const json& b) { (void)build_hyperliquid_spot_board(a, b); }),
    two("hyperliquid.funding_rates", decode_hyperliquid_reply, [](const json& a, const json& b) { (void)build_hyperliquid_funding_rates(a, b, kNow); }),
    one("hyperliquid.funding_history", decode_hyperliquid_reply, [](const json& j) { (void)parse_hyperliquid_funding_history(j); }),
    one("hyperliquid.candles", decode_hyperliquid_reply, [](const json& j) { (void)read_hyperliquid_candles(j); }),
    one("hyperliquid.meta", decode_hyperliquid_reply, [](const json& j) {
        (void)hyperliquid_perp_setup(j, "BTC");
        (void)parse_hyperliquid_symbol_info(j);
        (void)hyperliquid_meta_asset(j, "BTC");
    }),
    one("hyperliquid.spot_meta", decode_hyperliquid_reply, [](const json& j) {
        (void)hyperliquid_spot_setup(j, "PURR");
        (void)hyperliquid_spot_coin(j, "PURR");
        (void)hyperliquid_spot_asset_id(j, "PURR");
        // The coin list is an object that is filled by a call, so it gets a new one for each
        // input. The lookups above work on the answer itself and do not need it.
        HyperliquidSpotCoins coins;
        (void)coins.add_spot_meta(j);
    }),
    one("hyperliquid.exchange_answer", decode_hyperliquid_reply, [](const json& j) { (void)hyperliquid_exchange_refusal(j); }),
    one("hyperliquid.oi_capped", decode_hyperliquid_reply, [](const json& j) { (void)parse_hyperliquid_oi_capped(j); }),
    one("hyperliquid.delisted", decode_hyperliquid_reply, [](const json& j) { (void)parse_hyperliquid_delisted_coins(j); }),
    text("hyperliquid.vote_page", [](std::string_view b) { (void)parse_hyperliquid_vote_page(b); }),
    // GRVT
    one("grvt.account", decode_grvt_body, [](const json& j) { (void)parse_grvt_account_summary(j, kNow); }),
    one("grvt.order_state", decode_grvt_body, [](const json& j) { (void)read_grvt_order_state(j); }),
    one("grvt.fills", decode_grvt_body, [](const json& j) { (void)sum_grvt_fills(j, "0x1"); }),
    one("grvt.instruments", decode_grvt_body, [](const json& j) { (void)grvt_instrument_caps(j); }),
    one("grvt.klines", decode_grvt_body, [](const json& j) { (void)read_grvt_klines(j); }),
    one("grvt.ticker", decode_grvt_body, [](const json& j) {
        (void)read_grvt_ticker(j);
        (void)read_grvt_funding_interval(j);
        (void)grvt_open_interest(j);
    }),
    one("grvt.funding_history", decode_grvt_body, [](const json& j) { (void)parse_grvt_funding_history(j); }),
    one("grvt.instrument", decode_grvt_body, [](const json& j) { (void)read_grvt_instrument_info(j, "BTC_USDT_Perp"); }),
    // KuCoin
    one("kucoin.account", decode_kucoin_body, [](const json& j) { check_balances(parse_kucoin_account_overview(j)); }),
    one("kucoin.position", decode_kucoin_body, [](const json& j) {
        (void)kucoin_position_entry(j, 0.001, kNow);
        (void)kucoin_position_quantity(j);
        (void)kucoin_position_multiplier(j);
    }),
    one("kucoin.fill", decode_kucoin_body, [](const json& j) { (void)read_kucoin_fill_item(j); }),
    two("kucoin.perp_board", decode_kucoin_body, [](const json& a, const json& b) { (void)build_kucoin_perp_board(a, b); }),
    one("kucoin.klines", decode_kucoin_body, [](const json& j) {
        // The reader appends to a series it is given instead of returning one. Starting from an
        // empty series keeps the input the only source of what ends up in it.
        CloseSeries out;
        (void)append_kucoin_klines(j, out);
    }),
    one("kucoin.limit_price", decode_kucoin_body, [](const json& j) {
        (void)kucoin_limit_price(j, "XBTUSDTM", true, 0.1, 1);
        (void)kucoin_limit_price(j, "XBTUSDTM", false, 0.1, 1);
    }),
    one("kucoin.contract", decode_kucoin_body, [](const json& j) {
        (void)kucoin_open_interest(j);
        (void)kucoin_min_order_info(j);
        (void)kucoin_contract_multiplier(j, true);
    }),
    text("kucoin.checked_reply", [](std::string_view b) { (void)kucoin_checked_reply(b); }),
    one("kucoin.initial_ticker", decode_kucoin_body, [](const json& j) { (void)read_kucoin_initial_ticker(j); }),
    text("kucoin.symbol_statuses", [](std::string_view b) { (void)parse_kucoin_symbol_statuses(b); }),
    one("kucoin.ws_token", decode_kucoin_body, [](const json& j) {
        (void)read_kucoin_public_token(j);
        (void)read_kucoin_private_token(j);
    }),
    text("kucoin.announcements", [](std::string_view b) { (void)parse_kucoin_announcements(b); }),
    // CoinW
    one("coinw.assets", decode_coinw_body, [](const json& j) { check_balances(parse_coinw_assets(j)); }),
    one("coinw.positions", decode_coinw_body, [](const json& j) {
        // The positions are checked first, then the same answer is planned for closing twice, once
        // with each value of the flag, so that a single input reaches both sides of that choice.
        // The cast at the kucoin and grvt rows is not needed here, as the check uses the result.
        check_positions(parse_coinw_positions(j, kNow));
        (void)plan_coinw_closes(j, "BTC", true, 0.5);
        (void)plan_coinw_closes(j, "BTC", false, 0.5);
    }),
    two("coinw.perp_board", decode_coinw_body, [](const json& a, const json& b) { (void)build_coinw_perp_board(a, b); }),
    one("coinw.klines", decode_coinw_body, [](const json& j) { (void)read_coinw_klines(j); }),
    one("coinw.instruments", decode_coinw_body, [](const json& j) {
        (void)coinw_online_names(j);
        (void)coinw_contract_info(j, static_cast<std::int64_t>(kNow));
    }),
    two("coinw.min_order", decode_coinw_body, [](const json& a, const json& b) { (void)coinw_min_order_info(a, b); }),
    two("coinw.funding", decode_coinw_body, [](const json& a, const json& b) {
        (void)coinw_funding_info(a, b);
        (void)coinw_funding_settlements(b);
    }),
    one("coinw.ticker", decode_coinw_body, [](const json& j) { (void)coinw_open_interest(j); }),
    one("coinw.response", decode_coinw_body, [](const json& j) { (void)check_coinw_response(j, "order"); }),
    text("coinw.login_answer", [](std::string_view b) { (void)check_coinw_login_answer(b, "key", "secret"); }),
    // BingX
    one("bingx.balances", decode_bingx_body, [](const json& j) { check_balances(parse_bingx_balances(j)); }),
    one("bingx.positions", decode_bingx_body, [](const json& j) { check_positions(parse_bingx_positions(j)); }),
    text("bingx.book_ticker", [](std::string_view b) { (void)parse_bingx_book_ticker(b); }),
    one("bingx.fills", decode_bingx_body, [](const json& j) { (void)fold_bingx_fills(j); }),
    two("bingx.perp_board", decode_bingx_body, [](const json& a, const json& b) { (void)build_bingx_perp_board(a, b); }),
    one("bingx.quotes", decode_bingx_body, [](const json& j) {
        (void)read_bingx_best_bid_ask(j, "BTC-USDT");
        (void)read_bingx_price_tick(j, "BTC-USDT");
        (void)bingx_premium_index(j, "BTC-USDT");
    }),
    text("bingx.listen_key", [](std::string_view b) { (void)parse_bingx_listen_key(b); }),
    one("bingx.funding_history", decode_bingx_body, [](const json& j) { (void)parse_bingx_funding_history(j); }),
    // bitbank
    one("bitbank.assets", decode_bitbank_body, [](const json& j) { check_balances(parse_bitbank_assets(j)); }),
    one("bitbank.trades", decode_bitbank_body, [](const json& j) { (void)fold_bitbank_trades(j); }),
    one("bitbank.board", decode_bitbank_body, [](const json& j) { (void)build_bitbank_board(j, 150.0); }),
    one("bitbank.candles", decode_bitbank_body, [](const json& j) {
        // Local to the call, so the series is freed with it and memory does not grow over the many
        // inputs one process runs through.
        CloseSeries out;
        append_bitbank_candles(j, out);
    }),
    one("bitbank.channel", decode_bitbank_body, [](const json& j) { (void)read_bitbank_channel(j); }),
    one("bitbank.channel_message", decode_bitbank_body, [](const json& j) {
        // The handler works on shared state, as opposed to returning what it read. A state of its
        // own for each input means that no message can depend on one handled before it, which
        // keeps a failing input reproducible by itself.
        Shared<EngineState> state;
        handle_bitbank_channel_message(j, state, "acct");
    }),
    one("bitbank.pairs", decode_bitbank_body, [](const json& j) { (void)bitbank_pair_min_order_info(j, "btc_jpy"); }),
    text("bitbank.open_packet", [](std::string_view b) { (void)read_bitbank_open_packet(b); }),
    // BitoPro
    one("bitopro.balances", decode_bitopro_body, [](const json& j) { check_balances(bitopro_balances_from_reply(j)); }),
    one("bitopro.order", decode_bitopro_body, [](const json& j) { (void)bitopro_order_fill(j); }),
    one("bitopro.pairs", decode_bitopro_body, [](const json& j) {
        (void)bitopro_twd_pairs(j);
        (void)bitopro_pair_min_order_info(j, "btc_twd", 32.0);
    }),
    one("bitopro.book", decode_bitopro_body, [](const json& j) {
        (void)read_bitopro_best_bid_ask(j);
        (void)read_bitopro_best_ask(j, "btc_twd");
    }),
    one("bitopro.klines", decode_bitopro_body, [](const json& j) { (void)read_bitopro_klines(j, 32.0); }),
    text("bitopro.checked_reply", [](std::string_view b) { (void)bitopro_checked_reply(b); }),
    text("bitopro.usdtwd", [](std::string_view b) { (void)usdtwd_rate_from_body(b); }),
    // USD/JPY
    one("usdjpy.klines", decode_public_body, [](const json& j) {
        // As in the other rows that append, the series starts empty for every input and is thrown
        // away afterwards; what the row shows is that appending any decoded answer comes to an end
        // without a fault.
        CloseSeries out;
        append_gmo_fx_klines(j, out);
    }),
    text("usdjpy.rate", [](std::string_view b) { (void)usdjpy_rate_from_body(b); }),
    // Readers shared by several venues
    one("public.spot_tickers", decode_public_body, [](const json& j) {
        (void)build_spot_ticker_board(j, ExchangeType::Bitbank, SpotTickerRules{"JPY", "buy", "sell", 150.0, true});
        (void)parse_best_bid_ask_tickers(j);
        (void)parse_bid_ask_tickers(j);
    }),
    one("public.candle_rows", decode_public_body, [](const json& j) { (void)read_text_candle_rows(j); }),
};
// clang-format on

}  // namespace

// Picks a row by the name in front of the input and runs the rest through it. The other targets
// with a table leave this to run_named_row, but there a row has a single function taking the
// payload, while here it has a decoder and one of three kinds of reader. Nothing is caught, so an
// exception that leaves a decoder or a reader ends the process and is reported as a fault.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is kept in a local for the whole call, since both the name and the payload are
    // taken from it further down.
    const auto input = fuzz::split_name(fuzz::text_of(data, size));
    // With no name to split off there is no row to choose, so the input ends here without having
    // run a reader.
    if (!input) return 0;
    // The span is written out with its element type, so the lookup is told that it searches rows
    // and does not have to work that out from the array. The pointer it gives stays usable because
    // the table lasts as long as the program.
    const Row* row = fuzz::find_row(std::span<const Row>(kRows), input->name);
    // An unknown name is not a failure, which keeps the many names a fuzzer makes up cheap. The
    // price is that renaming a row silences its stored inputs: they come to this line, return 0
    // and are still counted by the replay program as replayed. Rename the inputs together with the
    // row.
    if (row == nullptr) return 0;
    // This test has to come first, as a text row has no decoder and both branches below call one.
    if (row->text != nullptr) {
        // The payload is passed on whole. A 0x1e byte in it is ordinary text here and does not
        // split anything.
        row->text(input->payload);
    } else if (row->one != nullptr) {
        // The reader is called only with an answer the decoder accepted, so it may count on
        // whatever the decoder guarantees. A payload the decoder refuses has still tested the
        // decoder.
        if (auto answer = row->decode(input->payload)) row->one(*answer);
    } else {
        // A payload of A, 0x1e, B gives A as the first part and B as the second. With a further
        // 0x1e and C behind them, C is never looked at, as only the first two parts are used.
        const auto parts = fuzz::split_frames(input->payload);
        // Reads the first part without asking whether there is one, so split_frames has to return
        // at least one part even for an empty payload.
        auto first = row->decode(parts[0]);
        // A payload without a separator has one part, so the size test fails and an empty text is
        // decoded in place of the second answer. Indexing without the test would read past the end
        // of the parts.
        auto second = row->decode(parts.size() > 1 ? parts[1] : std::string_view());
        // Both bodies are decoded before either result is tested, so the second one exercises the
        // decoder even when the first was refused. The reader needs both, and one refusal is
        // enough to skip it.
        if (first && second) row->two(*first, *second);
    }
    // Zero is returned whether a reader ran, refused the answer or was never reached. A fault is
    // told by the process ending, through a failed check, a crash or an escaped exception, and not
    // by this value.
    return 0;
}
