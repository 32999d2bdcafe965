// The premium-index routes without a venue history: CoinW and BingX answer from the premium samples
// recorded in the background and the live values of the tab sides that trade the asked symbol.
#include "api/premium_index.hpp"

#include "api/premium_index_common.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "http/replies.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvek {

namespace asio = boost::asio;
using namespace premium_detail;

namespace {

// Twelve hours in milliseconds: BingX samples older than this are left out of the answer.
constexpr std::uint64_t kBingxWindowMs = 43'200'000;

// The interval of the CoinW and BingX answers before a tab side tells: the query's, 0 read as 1; 8
// without one.
std::uint64_t asked_interval(const std::optional<std::uint64_t>& asked) {
    if (!asked) return 8;
    return *asked == 0 ? 1 : *asked;
}

// A mark or index of 0 or below leaves the earlier value in place, and so does a 0 settlement or
// interval, while the rate and the caps are overwritten even by 0. After one side with mark 100
// and a second with mark 0 and rate 0.0002, the answer holds mark 100 and rate 0.0002.
void apply_side_values(PremiumIndexAnswer& a, double mark_price, double index_price, const FundingInfo& funding) {
    if (mark_price > 0.0) a.mark_price = mark_price;
    if (index_price > 0.0) a.index_price = index_price;
    a.current_fr = funding.rate;
    a.fr_cap_upper = funding.cap_upper;
    a.fr_cap_lower = funding.cap_lower;
    if (funding.next_settlement_ms != 0) a.next_funding_time = funding.next_settlement_ms;
    if (funding.interval_hours != 0) a.interval_hours = funding.interval_hours;
}

// The venue of a tab side: its account's exchange when the account is known and names a venue,
// else its own exchange-type text.
std::optional<ExchangeType> side_venue(const EngineState& state, const std::string& account_id,
                                       std::string_view exchange_type) {
    if (!account_id.empty()) {
        auto it = state.credentials.accounts.find(account_id);
        if (it != state.credentials.accounts.end()) {
            if (auto venue = ExchangeType::from_id(it->second.exchange)) return venue;
        }
    }
    return ExchangeType::from_id(exchange_type);
}

// Stricter than side_venue: a side whose account is not found does not match, whatever its own
// exchange-type text says.
bool is_bingx_account(const EngineState& state, const std::string& account_id) {
    auto it = state.credentials.accounts.find(account_id);
    return it != state.credentials.accounts.end() && it->second.exchange == "bingx";
}

}  // namespace

std::string coinw_premium_key(std::string_view symbol) {
    // Upper case comes first because the quote suffixes below are compared in upper case. "
    // btc-usdt " becomes "BTC-USDT" and then "BTC".
    std::string key = to_ascii_upper(trim_unicode_space(symbol));
    if (auto dash = key.find('-'); dash != std::string::npos) key.resize(dash);
    if (auto under = key.find('_'); under != std::string::npos) key.resize(under);
    for (std::string_view quote : {"USDT", "USDC"}) {
        // The strict size comparison keeps a symbol that is only a quote: "USDT" stays "USDT".
        // USDT is tried before USDC, each once, so "XUSDCUSDT" ends as "X" but "XUSDTUSDC" as
        // "XUSDT".
        if (key.size() > quote.size() && std::string_view(key).ends_with(quote)) key.resize(key.size() - quote.size());
    }
    return key;
}

void apply_coinw_side_values(PremiumIndexAnswer& answer, std::string_view key, std::string_view side_symbol,
                             double mark_price, double index_price, const FundingInfo& funding) {
    // Only the side's token is converted to upper case here, so the key must already have the form
    // coinw_premium_key returns.
    if (to_ascii_upper(token_from_symbol(ExchangeType::CoinW, side_symbol)) != key) return;
    apply_side_values(answer, mark_price, index_price, funding);
}

void apply_bingx_side_values(PremiumIndexAnswer& answer, double mark_price, double index_price,
                             const FundingInfo& funding) {
    apply_side_values(answer, mark_price, index_price, funding);
}

asio::awaitable<net::HttpResponse> coinw_premium_index_kline(AppStateHandle state, PremiumIndexQuery query) {
    PremiumIndexAnswer a;
    a.symbol = query.symbol;
    a.interval_hours = asked_interval(query.interval_hours);
    const std::string key = coinw_premium_key(query.symbol);
    {
        // One lock covers the samples and the tab sides, so both come from the same engine state.
        // It is released before the premium is worked out and the JSON is written.
        auto engine = state->engine.state->lock();
        if (auto it = engine->coinw_funding.find(key); it != engine->coinw_funding.end()) {
            a.data.reserve(it->second.size());
            for (const CoinwPremiumSample& s : it->second) {
                constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
                // The cap keeps a time beyond the signed 64-bit range from turning negative in the
                // conversion.
                a.data.push_back({static_cast<std::int64_t>(std::min(s.ms, kMax)), s.premium});
            }
        }
        // Each matching side is applied in turn, A before B within a tab, so when several trade
        // the token the later one decides the rate and the caps.
        for (const TabState& tab : engine->tabs) {
            if (side_venue(*engine, tab.account_id_a, tab.exchange_type_a) == ExchangeType::CoinW)
                apply_coinw_side_values(a, key, tab.symbol_a, tab.book_a.mark_price, tab.book_a.index_price,
                                        tab.funding_a);
            if (side_venue(*engine, tab.account_id_b, tab.exchange_type_b) == ExchangeType::CoinW)
                apply_coinw_side_values(a, key, tab.symbol_b, tab.book_b.mark_price, tab.book_b.index_price,
                                        tab.funding_b);
        }
    }
    // Runs after the tab loop because the fallback needs the mark and index set there. The last
    // stored sample has priority, and a non-finite one gives 0 without using the fallback. With no
    // samples, mark 101 and index 100 give 0.01; the check above 0 also rules out a division by
    // zero.
    if (!a.data.empty()) {
        const double last = a.data.back().value;
        a.premium_current = std::isfinite(last) ? last : 0.0;
    } else if (a.mark_price > 0.0 && a.index_price > 0.0) {
        a.premium_current = (a.mark_price - a.index_price) / a.index_price;
    }
    co_return json_response(200, premium_index_answer_json(a));
}

asio::awaitable<net::HttpResponse> bingx_premium_index_kline(AppStateHandle state, PremiumIndexQuery query) {
    PremiumIndexAnswer a;
    a.symbol = query.symbol;
    a.interval_hours = asked_interval(query.interval_hours);
    const std::uint64_t now = now_ms();
    // The comparison avoids unsigned wrap-around: at 50,000,000 the window starts at 6,800,000, at
    // 40,000,000 it starts at 0.
    const std::uint64_t from = now > kBingxWindowMs ? now - kBingxWindowMs : 0;
    // A copy taken under the store's own lock, released before the engine lock is taken.
    for (const PremiumSample& s : recorded_premium_samples(ExchangeType::BingX, query.symbol)) {
        // Both ends of the window are included. Non-finite premiums are dropped here, so the last
        // point can be used below without another check.
        if (s.time_ms < from || s.time_ms > now || !std::isfinite(s.premium)) continue;
        a.data.push_back({static_cast<std::int64_t>(s.time_ms), s.premium});
    }
    {
        auto engine = state->engine.state->lock();
        for (const TabState& tab : engine->tabs) {
            // The symbol must equal the asked text exactly, including case and separators; there
            // is no key like the one CoinW uses.
            if (is_bingx_account(*engine, tab.account_id_a) && tab.symbol_a == query.symbol)
                apply_bingx_side_values(a, tab.book_a.mark_price, tab.book_a.index_price, tab.funding_a);
            if (is_bingx_account(*engine, tab.account_id_b) && tab.symbol_b == query.symbol)
                apply_bingx_side_values(a, tab.book_b.mark_price, tab.book_b.index_price, tab.funding_b);
        }
    }
    // Unlike CoinW, an answer without samples reports 0 even when the mark and index are known.
    // The count written beside it is that of the points left after filtering.
    a.premium_current = a.data.empty() ? 0.0 : a.data.back().value;
    co_return json_response(200, bingx_premium_answer_json(a, a.data.size()));
}

}  // namespace tolvek
