#include "binance/market.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "binance/stream_messages.hpp"
#include "binance_common/klines.hpp"
#include "binance_common/rest.hpp"
#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"

#include <simdjson.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace tolvek {
namespace {

namespace dom = simdjson::dom;
using Json = nlohmann::json;

constexpr std::string_view kPremiumIndexPath = "/fapi/v1/premiumIndex";
constexpr std::string_view kFundingInfoPath = "/fapi/v1/fundingInfo";
constexpr std::string_view kOpenInterestPath = "/fapi/v1/openInterest";
constexpr std::string_view kFundingRatePath = "/fapi/v1/fundingRate";
constexpr std::string_view kExchangeInfoPath = "/fapi/v1/exchangeInfo";
constexpr std::string_view kKlinesPath = "/fapi/v1/klines";

// ---- nlohmann values ----

// `code` of an object answer when it is an integer that fits 64 signed bits.
std::optional<std::int64_t> integer_code(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("code");
    if (it == value.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto code = it->get<std::uint64_t>();
        if (code > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(code);
    }
    return it->get<std::int64_t>();
}

std::string text_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return {};
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A non-negative JSON integer.
std::optional<std::uint64_t> json_uint(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// A time: the field as a non-negative JSON integer, else as text of digits; none otherwise.
std::optional<std::uint64_t> time_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (auto n = json_uint(*it)) return n;
    return json_str_u64(object, key);
}

// ---- simdjson values (large bodies) ----

std::string decode_error(simdjson::error_code error) {
    return fmt::format("error decoding response body: {}", simdjson::error_message(error));
}

double dom_text_f64(dom::object object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return 0.0;
    return parse_f64_finite(text).value_or(0.0);
}

std::optional<std::uint64_t> dom_uint(dom::element value) {
    if (value.is_uint64()) return value.get_uint64().value_unsafe();
    if (value.is_int64()) {
        const std::int64_t n = value.get_int64().value_unsafe();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

std::uint64_t dom_time(dom::object object, std::string_view key) {
    dom::element value;
    if (object[key].get(value) != simdjson::SUCCESS) return 0;
    if (auto n = dom_uint(value)) return *n;
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) return 0;
    return parse_u64_decimal(text).value_or(0);
}

std::optional<std::int64_t> dom_integer_code(dom::element doc) {
    dom::object object;
    if (doc.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    dom::element code;
    if (object["code"].get(code) != simdjson::SUCCESS) return std::nullopt;
    if (code.is_int64()) return code.get_int64().value_unsafe();
    return std::nullopt;  // a UINT64 value is beyond 64 signed bits
}

std::string dom_text(dom::object object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return {};
    return std::string(text);
}

// ---- Checked reads of current funding ----

std::string api_error(std::string_view path, std::int64_t code, std::string_view msg) {
    return fmt::format("Binance API error from {}: code={} msg={}", path, code, msg);
}

// One current-funding read: a non-2xx answer and an object answer with an integer `code` are
// errors, so that a refusal never reads as a rate or open interest of 0.
boost::asio::awaitable<std::expected<Json, std::string>> funding_get(net::HttpClient client, std::string_view path,
                                                                     std::string query) {
    auto answer = co_await binance_public_get_response(std::move(client), binance_usdm_rest_base(), std::string(path),
                                                       std::move(query), BinanceStatusCheck::Ignore);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!answer->ok()) co_return std::unexpected(binance_http_status_error(answer->status, path, answer->body));
    auto value = decode_binance_body(answer->body);
    if (!value) co_return value;
    if (auto code = integer_code(*value)) co_return std::unexpected(api_error(path, *code, text_member(*value, "msg")));
    co_return value;
}

std::string symbol_query(std::string_view symbol) {
    return "symbol=" + net::percent_encode(symbol);
}

// ---- Funding-settings cache ----

struct FundingInfoCache {
    std::shared_mutex mutex;
    BinanceFundingInfoTable table;
    std::optional<std::chrono::steady_clock::time_point> stored_at;
};

FundingInfoCache& funding_info_cache() {
    static FundingInfoCache cache;
    return cache;
}

std::optional<BinanceFundingInfoTable> cached_funding_info() {
    auto& cache = funding_info_cache();
    std::shared_lock lock(cache.mutex);
    if (!cache.stored_at || cache.table.empty()) return std::nullopt;
    if (std::chrono::steady_clock::now() - *cache.stored_at >= kBinanceFundingInfoTtl) return std::nullopt;
    return cache.table;
}

void store_funding_info(const BinanceFundingInfoTable& table) {
    auto& cache = funding_info_cache();
    std::unique_lock lock(cache.mutex);
    cache.table = table;
    cache.stored_at = std::chrono::steady_clock::now();
}

// The all-symbol query pairs written as [("name", "value"), ...] for error texts.
std::string describe_query(const std::vector<std::pair<std::string, std::string>>& params) {
    auto quoted = [](std::string_view text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    std::string out = "[";
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("({}, {})", quoted(params[i].first), quoted(params[i].second));
    }
    return out + "]";
}

// One settlement of an answer element, or none when the element is dropped.
std::optional<FundingSettlement> settlement_of(const Json& element) {
    const auto time = time_member(element, "fundingTime");
    if (!time || *time < kBinanceMinSettlementMs) return std::nullopt;
    return FundingSettlement{*time, json_str_f64(element, "fundingRate")};
}

// The status, decoding and `code` checks of both history reads; `what` names the request.
boost::asio::awaitable<std::expected<Json, std::string>> history_get(net::HttpClient client, std::string query,
                                                                     std::string what) {
    auto answer =
        co_await binance_public_get_response(std::move(client), binance_usdm_rest_base(), std::string(kFundingRatePath),
                                             std::move(query), BinanceStatusCheck::Ignore);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const std::string path = fmt::format("{} ({})", kFundingRatePath, what);
    if (!answer->ok()) co_return std::unexpected(binance_http_status_error(answer->status, path, answer->body));
    Json value;
    try {
        value = Json::parse(answer->body);
    } catch (const Json::exception& e) {
        co_return std::unexpected(fmt::format("JSON decode failed for {}: {}", path, e.what()));
    }
    if (auto code = integer_code(value)) co_return std::unexpected(api_error(path, *code, text_member(value, "msg")));
    co_return value;
}

}  // namespace

// ---- Funding rates, funding settings, open interest ----

std::expected<BinanceFundingInfoTable, std::string> parse_binance_funding_info(std::string_view body) {
    dom::parser parser;
    dom::element doc;
    if (auto error = parser.parse(body.data(), body.size()).get(doc); error)
        return std::unexpected(decode_error(error));
    BinanceFundingInfoTable table;
    dom::array items;
    if (doc.get_array().get(items) != simdjson::SUCCESS) return table;
    for (dom::element item : items) {
        dom::object object;
        if (item.get_object().get(object) != simdjson::SUCCESS) continue;
        std::string_view symbol;
        if (object["symbol"].get_string().get(symbol) != simdjson::SUCCESS) continue;
        BinanceFundingInfoEntry entry;
        dom::element hours;
        if (object["fundingIntervalHours"].get(hours) == simdjson::SUCCESS) {
            if (auto n = dom_uint(hours)) entry.interval_hours = *n;
        }
        entry.cap = dom_text_f64(object, "adjustedFundingRateCap");
        entry.floor = dom_text_f64(object, "adjustedFundingRateFloor");
        table.insert_or_assign(std::string(symbol), entry);
    }
    return table;
}

std::expected<std::vector<BinanceFundingRateRow>, std::string> parse_binance_premium_index_rows(
    std::string_view body, const BinanceFundingInfoTable& table) {
    dom::parser parser;
    dom::element doc;
    if (auto error = parser.parse(body.data(), body.size()).get(doc); error)
        return std::unexpected(decode_error(error));
    if (auto code = dom_integer_code(doc)) {
        dom::object object = doc.get_object().value_unsafe();
        return std::unexpected(api_error(kPremiumIndexPath, *code, dom_text(object, "msg")));
    }
    std::vector<BinanceFundingRateRow> rows;
    dom::array items;
    if (doc.get_array().get(items) != simdjson::SUCCESS) return rows;
    for (dom::element item : items) {
        dom::object object;
        if (item.get_object().get(object) != simdjson::SUCCESS) continue;
        std::string_view symbol;
        if (object["symbol"].get_string().get(symbol) != simdjson::SUCCESS) symbol = {};
        if (!symbol.ends_with("USDT")) continue;
        BinanceFundingRateRow row;
        row.symbol = std::string(symbol);
        row.rate = dom_text_f64(object, "lastFundingRate");
        row.next_settlement_ms = dom_time(object, "nextFundingTime");
        if (auto it = table.find(symbol); it != table.end()) row.interval_hours = it->second.interval_hours;
        rows.push_back(std::move(row));
    }
    return rows;
}

boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_binance_funding_rate(net::HttpClient client,
                                                                                           std::string symbol) {
    auto premium = co_await funding_get(client, kPremiumIndexPath, symbol_query(symbol));
    if (!premium) co_return std::unexpected(std::move(premium.error()));
    FundingInfo info;
    info.rate = json_str_f64(*premium, "lastFundingRate");
    info.next_settlement_ms = time_member(*premium, "nextFundingTime").value_or(0);
    info.interval_hours = kBinanceDefaultIntervalHours;
    // The settings are a refinement: without them the venue's usual 8 hours and no caps stand.
    auto table = co_await fetch_binance_funding_info(client);
    if (table) {
        if (auto it = table->find(symbol); it != table->end()) {
            info.interval_hours = it->second.interval_hours;
            info.cap_upper = it->second.cap;
            info.cap_lower = it->second.floor;
        }
    }
    info.from_ws = false;
    co_return info;
}

boost::asio::awaitable<std::expected<BinanceFundingInfoTable, std::string>> fetch_binance_funding_info(
    net::HttpClient client) {
    if (auto cached = cached_funding_info()) co_return std::move(*cached);
    auto answer = co_await binance_public_get_response(
        std::move(client), binance_usdm_rest_base(), std::string(kFundingInfoPath), "", BinanceStatusCheck::Require2xx);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto table = parse_binance_funding_info(answer->body);
    if (!table) co_return table;
    // An empty table is stored too; it is never served, so the next call asks again.
    store_funding_info(*table);
    co_return table;
}

boost::asio::awaitable<std::expected<std::vector<BinanceFundingRateRow>, std::string>> fetch_binance_funding_rates(
    net::HttpClient client) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto premium_job = binance_public_get_response(client, binance_usdm_rest_base(), std::string(kPremiumIndexPath), "",
                                                   BinanceStatusCheck::Ignore);
    auto table_job = fetch_binance_funding_info(client);
    auto [premium, table] = co_await (std::move(premium_job) && std::move(table_job));
    if (!premium) co_return std::unexpected(std::move(premium.error()));
    if (!premium->ok())
        co_return std::unexpected(binance_http_status_error(premium->status, kPremiumIndexPath, premium->body));
    if (!table) co_return std::unexpected(std::move(table.error()));
    co_return parse_binance_premium_index_rows(premium->body, *table);
}

boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_binance_open_interest(
    net::HttpClient client, std::string symbol) {
    auto interest = co_await funding_get(client, kOpenInterestPath, symbol_query(symbol));
    if (!interest) co_return std::unexpected(std::move(interest.error()));
    const double quantity = json_str_f64(*interest, "openInterest");
    auto premium = co_await funding_get(client, kPremiumIndexPath, symbol_query(symbol));
    if (!premium) co_return std::unexpected(std::move(premium.error()));
    const double mark = json_str_f64(*premium, "markPrice");
    co_return std::pair<double, double>{quantity * mark, quantity};
}

namespace binance_funding_info_cache {

void clear() {
    auto& cache = funding_info_cache();
    std::unique_lock lock(cache.mutex);
    cache.table.clear();
    cache.stored_at.reset();
}

void age(std::chrono::steady_clock::duration by) {
    auto& cache = funding_info_cache();
    std::unique_lock lock(cache.mutex);
    if (cache.stored_at) *cache.stored_at -= by;
}

}  // namespace binance_funding_info_cache

// ---- Settled funding history ----

std::vector<FundingSettlement> parse_binance_funding_history(const nlohmann::json& answer) {
    std::vector<FundingSettlement> rows;
    if (!answer.is_array()) return rows;
    for (const auto& element : answer) {
        if (auto row = settlement_of(element)) rows.push_back(*row);
    }
    return rows;
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_binance_funding_history(
    net::HttpClient client, std::string symbol, std::uint32_t limit, std::uint64_t end_ms) {
    std::vector<std::pair<std::string, std::string>> params{{"symbol", symbol}, {"limit", std::to_string(limit)}};
    if (end_ms != 0) params.emplace_back("endTime", std::to_string(end_ms));
    auto value = co_await history_get(std::move(client), net::form_encode(params), fmt::format("symbol={}", symbol));
    if (!value) co_return std::unexpected(std::move(value.error()));
    auto rows = parse_binance_funding_history(*value);
    std::stable_sort(rows.begin(), rows.end(), [](const FundingSettlement& a, const FundingSettlement& b) {
        return a.settlement_ms > b.settlement_ms;
    });
    co_return rows;
}

boost::asio::awaitable<std::expected<std::vector<BinanceFundingRecord>, std::string>> fetch_binance_funding_history_all(
    net::HttpClient client, std::vector<std::pair<std::string, std::string>> params) {
    auto value = co_await history_get(std::move(client), net::form_encode(params),
                                      fmt::format("all-symbol query={}", describe_query(params)));
    if (!value) co_return std::unexpected(std::move(value.error()));
    std::vector<BinanceFundingRecord> records;
    if (!value->is_array()) co_return records;
    for (const auto& element : *value) {
        std::string symbol = text_member(element, "symbol");
        if (symbol.empty()) continue;
        auto row = settlement_of(element);
        if (!row) continue;
        records.push_back(BinanceFundingRecord{std::move(symbol), row->settlement_ms, row->rate});
    }
    std::stable_sort(records.begin(), records.end(), [](const BinanceFundingRecord& a, const BinanceFundingRecord& b) {
        if (a.settlement_ms != b.settlement_ms) return a.settlement_ms < b.settlement_ms;
        return a.symbol < b.symbol;
    });
    co_return records;
}

std::vector<std::pair<std::string, std::string>> binance_funding_range_query(std::uint64_t start_ms,
                                                                             std::uint64_t end_ms,
                                                                             std::uint32_t limit) {
    std::vector<std::pair<std::string, std::string>> params;
    params.emplace_back("limit", std::to_string(std::clamp<std::uint32_t>(limit, 1, kBinanceHistoryMaxLimit)));
    if (start_ms != 0) params.emplace_back("startTime", std::to_string(start_ms));
    if (end_ms != 0) params.emplace_back("endTime", std::to_string(end_ms));
    return params;
}

boost::asio::awaitable<std::expected<std::vector<BinanceFundingRecord>, std::string>>
fetch_binance_funding_history_range_all(net::HttpClient client, std::uint64_t start_ms, std::uint64_t end_ms,
                                        std::uint32_t limit) {
    co_return co_await fetch_binance_funding_history_all(std::move(client),
                                                         binance_funding_range_query(start_ms, end_ms, limit));
}

// ---- Order rules and candles ----

std::expected<MinOrderInfo, std::string> parse_binance_min_order_info(std::string_view body, std::string_view symbol) {
    dom::parser parser;
    dom::element doc;
    if (auto error = parser.parse(body.data(), body.size()).get(doc); error)
        return std::unexpected(decode_error(error));
    dom::array symbols;
    std::optional<dom::object> match;
    if (doc["symbols"].get_array().get(symbols) == simdjson::SUCCESS) {
        for (dom::element item : symbols) {
            dom::object object;
            std::string_view name;
            if (item.get_object().get(object) != simdjson::SUCCESS) continue;
            if (object["symbol"].get_string().get(name) != simdjson::SUCCESS || name != symbol) continue;
            match = object;
            break;
        }
    }
    if (!match) return std::unexpected(fmt::format("Binance exchangeInfo: no data for {}", symbol));
    dom::array filters;
    if ((*match)["filters"].get_array().get(filters) != simdjson::SUCCESS)
        return std::unexpected(fmt::format("no filters for {}", symbol));
    MinOrderInfo info;
    for (dom::element item : filters) {
        dom::object filter;
        std::string_view type;
        if (item.get_object().get(filter) != simdjson::SUCCESS) continue;
        if (filter["filterType"].get_string().get(type) != simdjson::SUCCESS) continue;
        if (type == "LOT_SIZE") {
            info.min_qty = dom_text_f64(filter, "minQty");
            std::string_view step;
            std::optional<double> parsed;
            if (filter["stepSize"].get_string().get(step) == simdjson::SUCCESS) parsed = parse_f64_finite(step);
            info.qty_step = parsed.value_or(info.min_qty);
        } else if (type == "MIN_NOTIONAL") {
            info.min_notional = dom_text_f64(filter, "notional");
        }
    }
    return info;
}

boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_binance_min_order_info(net::HttpClient client,
                                                                                              std::string symbol) {
    auto answer = co_await binance_public_get_response(std::move(client), binance_usdm_rest_base(),
                                                       std::string(kExchangeInfoPath), "", BinanceStatusCheck::Ignore);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return parse_binance_min_order_info(answer->body, symbol);
}

boost::asio::awaitable<std::expected<std::vector<std::pair<std::uint64_t, double>>, std::string>> fetch_binance_klines(
    net::HttpClient client, std::string symbol, std::string interval, std::uint32_t limit) {
    std::vector<std::pair<std::string, std::string>> params{
        {"symbol", std::move(symbol)}, {"interval", std::move(interval)}, {"limit", std::to_string(limit)}};
    auto value = co_await binance_public_get(std::move(client), binance_usdm_rest_base(), std::string(kKlinesPath),
                                             net::form_encode(params), BinanceStatusCheck::Ignore);
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return parse_binance_klines(*value);
}

// ---- The premium-index route ----

BinanceFundingInfoMap read_binance_funding_info(const Json& answer) {
    BinanceFundingInfoMap map;
    if (!answer.is_array()) return map;
    for (const Json& item : answer) {
        auto symbol = json_text(json_member(item, "symbol"));
        if (!symbol) continue;
        PremiumFundingInfoEntry entry;
        if (auto cap = json_text(json_member(item, "adjustedFundingRateCap")))
            entry.cap = parse_f64_finite(*cap).value_or(0.02);
        if (auto floor = json_text(json_member(item, "adjustedFundingRateFloor")))
            entry.floor = parse_f64_finite(*floor).value_or(-0.02);
        const Json& hours = json_member(item, "fundingIntervalHours");
        if (auto n = json_unsigned(hours))
            entry.interval_hours = *n;
        else if (auto t = json_text(hours))
            entry.interval_hours = parse_u64_decimal(*t).value_or(8);
        map.insert_or_assign(std::string(*symbol), entry);
    }
    return map;
}

boost::asio::awaitable<std::expected<BinanceFundingInfoMap, std::string>> fetch_binance_premium_funding_info(
    net::HttpClient client) {
    net::HttpResult answer =
        co_await client.send(net::HttpRequest::get(binance_usdm_rest_base() + std::string(kFundingInfoPath)));
    if (!answer) co_return std::unexpected(fmt::format("fetch failed: {}", answer.error()));
    if (!answer->ok()) co_return std::unexpected(fmt::format("HTTP {} on refresh", answer->status));
    try {
        co_return read_binance_funding_info(Json::parse(answer->body));
    } catch (const Json::exception& e) {
        co_return std::unexpected(fmt::format("JSON decode failed: {}", e.what()));
    }
}

PremiumIndexSeries read_binance_premium_klines(const Json& answer) {
    PremiumIndexSeries points;
    if (!answer.is_array()) return points;
    for (const Json& k : answer) {
        if (!k.is_array() || k.size() < 5) continue;
        const std::uint64_t t = json_unsigned(k[0]).value_or(0);
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        points.push_back({static_cast<std::int64_t>(std::min(t, kMax)), premium_detail::text_value(k[4])});
    }
    return points;
}

boost::asio::awaitable<PremiumIndexReading> fetch_binance_premium_reading(
    net::HttpClient client, std::string symbol, std::uint64_t interval_hours,
    std::optional<PremiumFundingInfoEntry> funding) {
    using namespace premium_detail;
    const std::string base = binance_usdm_rest_base();
    PremiumIndexReading a;
    a.symbol = symbol;
    a.interval_hours = interval_hours;
    const std::string premium_url = public_query_url(base, kPremiumIndexPath, {{"symbol", symbol}});
    if (auto reply = co_await get_json(client, premium_url)) {
        a.mark_price = text_number(*reply, "markPrice");
        a.index_price = text_number(*reply, "indexPrice");
        a.current_fr = text_number(*reply, "lastFundingRate");
        a.next_funding_time = unsigned_text_or_integer(json_member(*reply, "nextFundingTime"));
    }
    a.fr_cap_upper = funding ? funding->cap : 0.02;
    a.fr_cap_lower = funding ? funding->floor : -0.02;

    const std::string klines_url = public_query_url(
        base, "/fapi/v1/premiumIndexKlines",
        {{"symbol", symbol}, {"interval", "1m"}, {"limit", std::to_string(points_wanted(a.interval_hours))}});
    if (auto klines = co_await get_json(client, klines_url)) a.data = read_binance_premium_klines(*klines);

    const std::uint64_t now = now_ms();
    const std::uint64_t span = saturating_mul(a.interval_hours, static_cast<std::uint64_t>(kMsPerHour));
    const std::uint64_t period_start = span == std::numeric_limits<std::uint64_t>::max() || span > a.next_funding_time
                                           ? 0
                                           : a.next_funding_time - span;
    PremiumTwap twap;
    read_binance_premium_samples(symbol, [&](const std::deque<BinancePremiumSample>& samples) {
        double sum = 0.0;
        double weights = 0.0;
        std::uint64_t n = 0;
        for (const BinancePremiumSample& s : samples) {
            if (s.time_ms < period_start || s.time_ms > now || !std::isfinite(s.premium)) continue;
            ++n;
            sum += static_cast<double>(n) * s.premium;
            weights += static_cast<double>(n);
        }
        if (n >= 2) twap.avg_p = sum / weights;
    });
    read_binance_premium_samples(
        symbol, [&](const std::deque<BinancePremiumSample>& samples) { twap.sample_count = samples.size(); });
    a.twap = twap;
    a.premium_current = a.data.empty() ? 0.0 : a.data.back().value;
    co_return a;
}

}  // namespace tolvek
