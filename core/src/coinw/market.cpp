#include "coinw/market.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "coinw/rest.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

// The first element of `data` when it is a non-empty array, else null.
const Json& first_data_entry(const Json& answer) {
    static const Json kNull;
    const Json& data = coinw_member(answer, "data");
    if (!data.is_array() || data.empty()) return kNull;
    return data.front();
}

boost::asio::awaitable<std::expected<Json, std::string>> fetch_ticker(net::HttpClient client, std::string symbol) {
    QueryParams query = {{"instrument", coinw_instrument_name(symbol)}};
    co_return co_await coinw_public_get(std::move(client), std::string(kCoinwTickerPath), std::move(query));
}

}  // namespace

bool coinw_contract_fresh(const CoinwContractInfo& entry, std::int64_t now) noexcept {
    // Both times are real clock readings, far from the ends of the range: the difference fits.
    return now - entry.fetched_at_ms < kCoinwContractCacheTtlMs;
}

CoinwContractInfo coinw_contract_info(const Json& instrument, std::int64_t fetched_at_ms) {
    return CoinwContractInfo{coinw_f64(instrument, "oneLotSize"), coinw_f64(instrument, "minSize"), fetched_at_ms};
}

std::optional<CoinwContractInfo> coinw_cached_contract(const EngineState& state, std::string_view instrument,
                                                       std::int64_t now) {
    auto it = state.coinw_lot_sizes.find(std::string(instrument));
    if (it == state.coinw_lot_sizes.end() || !coinw_contract_fresh(it->second, now)) return std::nullopt;
    return it->second;
}

boost::asio::awaitable<std::expected<Json, std::string>> fetch_coinw_instrument(net::HttpClient client,
                                                                                std::string symbol) {
    const std::string name = coinw_instrument_name(symbol);
    QueryParams query = {{"name", name}};
    auto answer = co_await coinw_public_get(std::move(client), std::string(kCoinwInstrumentsPath), std::move(query));
    if (!answer) co_return std::unexpected(answer.error());
    const Json& data = coinw_member(*answer, "data");
    if (!data.is_array() || data.empty())
        co_return std::unexpected(fmt::format("CoinW instruments: no data for {}", name));
    co_return data.front();
}

boost::asio::awaitable<std::optional<std::uint64_t>> fetch_coinw_funding_interval(
    net::HttpClient client, std::string symbol, std::optional<std::chrono::milliseconds> timeout) {
    QueryParams query = {{"name", coinw_instrument_name(symbol)}};
    auto answer =
        co_await coinw_public_get(std::move(client), std::string(kCoinwInstrumentsPath), std::move(query), timeout);
    if (!answer) co_return std::nullopt;
    const Json& data = coinw_member(*answer, "data");
    if (!data.is_array() || data.empty()) co_return std::nullopt;
    const std::uint64_t hours = coinw_u64(data.front(), "settledPeriod");
    if (hours == 0) co_return std::nullopt;
    co_return hours;
}

boost::asio::awaitable<std::expected<CoinwContractInfo, std::string>> fetch_coinw_contract_sizes(
    EngineStateHandle engine, std::string symbol, net::HttpClient client) {
    const std::string name = coinw_instrument_name(symbol);
    const auto started = static_cast<std::int64_t>(now_ms());
    // Without an engine handle there is no cache: the rules are read every time.
    std::optional<CoinwContractInfo> cached;
    if (engine) {
        auto guard = engine->lock();
        cached = coinw_cached_contract(*guard, name, started);
    }
    if (cached) co_return *cached;
    auto instrument = co_await fetch_coinw_instrument(std::move(client), symbol);
    if (!instrument) co_return std::unexpected(instrument.error());
    const CoinwContractInfo info = coinw_contract_info(*instrument, started);
    if (engine) {
        auto guard = engine->lock();
        guard->coinw_lot_sizes[name] = info;
    }
    co_return info;
}

boost::asio::awaitable<CoinwInstrumentAndTicker> fetch_coinw_instrument_and_ticker(net::HttpClient client,
                                                                                   std::string symbol) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto instrument_job = fetch_coinw_instrument(client, symbol);
    auto ticker_job = fetch_ticker(client, symbol);
    auto [instrument, ticker] = co_await (std::move(instrument_job) && std::move(ticker_job));
    co_return CoinwInstrumentAndTicker{std::move(instrument), std::move(ticker)};
}

boost::asio::awaitable<std::expected<Json, std::string>> fetch_coinw_funding_rate(net::HttpClient client,
                                                                                  std::string symbol) {
    QueryParams query = {{"instrument", to_ascii_lower(coinw_instrument_name(symbol))}};
    auto answer = co_await coinw_public_get(std::move(client), std::string(kCoinwFundingRatePath), std::move(query));
    if (!answer) co_return std::unexpected(answer.error());
    co_return coinw_member(*answer, "data");
}

namespace {
std::atomic<bool> coinw_oi_warned{false};
}  // namespace

void warn_coinw_oi_unavailable() {
    if (coinw_oi_warned.exchange(true)) return;
    log::warn(kCoinwLogTarget, "CoinW OI endpoint not documented; returning 0.0 until official OI API is available");
}

void rearm_coinw_oi_warning() {
    coinw_oi_warned.store(false);
}

MinOrderInfo coinw_min_order_info(const Json& instrument, const Json& ticker_answer) {
    const double lot = coinw_f64(instrument, "oneLotSize");
    const double min_size = coinw_f64(instrument, "minSize");
    const double min_qty = lot > 0 && min_size > 0 ? min_size * lot : 0.0;
    const Json& ticker = first_data_entry(ticker_answer);
    const double fair = coinw_f64(ticker, "fair_price");
    const double price = fair > 0 ? fair : coinw_f64(ticker, "last_price");
    const double min_notional = price > 0 ? min_qty * price : 0.0;
    return MinOrderInfo{min_qty, min_notional, lot > 0 ? lot : 0.0};
}

FundingInfo coinw_funding_info(const Json& instrument, const Json& funding_data) {
    FundingInfo info;
    info.rate = coinw_f64(funding_data, "value");
    info.next_settlement_ms = coinw_u64(instrument, "settledAt");
    const std::uint64_t hours = coinw_u64(instrument, "settledPeriod");
    info.interval_hours = hours == 0 ? 1 : hours;
    return info;
}

std::vector<FundingSettlement> coinw_funding_settlements(const Json& funding_data) {
    const std::uint64_t ts = coinw_u64(funding_data, "ts");
    if (ts == 0) return {};
    return {FundingSettlement{ts, coinw_f64(funding_data, "value")}};
}

std::pair<double, double> coinw_open_interest(const Json& ticker_answer) {
    const Json& ticker = first_data_entry(ticker_answer);
    return {coinw_f64(ticker, "open_interest_value"), coinw_f64(ticker, "open_interest")};
}

boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_coinw_min_order_info(net::HttpClient client,
                                                                                            std::string symbol) {
    auto both = co_await fetch_coinw_instrument_and_ticker(std::move(client), std::move(symbol));
    if (!both.instrument) co_return std::unexpected(both.instrument.error());
    if (!both.ticker) co_return std::unexpected(both.ticker.error());
    co_return coinw_min_order_info(*both.instrument, *both.ticker);
}

boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_coinw_funding_info(net::HttpClient client,
                                                                                         std::string symbol) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto instrument_job = fetch_coinw_instrument(client, symbol);
    auto funding_job = fetch_coinw_funding_rate(client, symbol);
    auto [instrument, funding] = co_await (std::move(instrument_job) && std::move(funding_job));
    if (!funding) co_return std::unexpected(funding.error());
    if (!instrument) co_return std::unexpected(instrument.error());
    co_return coinw_funding_info(*instrument, *funding);
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_coinw_funding_history(
    net::HttpClient client, std::string symbol) {
    auto funding = co_await fetch_coinw_funding_rate(std::move(client), std::move(symbol));
    if (!funding) co_return std::unexpected(funding.error());
    co_return coinw_funding_settlements(*funding);
}

boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_coinw_open_interest(
    net::HttpClient client, std::string symbol) {
    auto ticker = co_await fetch_ticker(std::move(client), std::move(symbol));
    if (!ticker) co_return std::unexpected(ticker.error());
    const auto [value, quantity] = coinw_open_interest(*ticker);
    if (value > 0 || quantity > 0) co_return std::pair{value, quantity};
    warn_coinw_oi_unavailable();
    co_return std::pair{0.0, 0.0};
}

}  // namespace tolvek
