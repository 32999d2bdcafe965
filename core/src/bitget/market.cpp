#include "bitget/market.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "bitget/rest.hpp"
#include "exchange/http_status.hpp"
#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <simdjson.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

namespace dom = simdjson::dom;

std::string decode_error(simdjson::error_code error) {
    return fmt::format("error decoding response body: {}", simdjson::error_message(error));
}

// Readers of one member of an element; an element that is no object has no members.
double dom_text_f64(dom::element object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return 0.0;
    return parse_f64_finite(text).value_or(0.0);
}

std::optional<std::uint64_t> dom_text_u64(dom::element object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    return parse_u64_decimal(text);
}

std::string dom_text(dom::element object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return {};
    return std::string(text);
}

// Parses a body and hands each object of its `data` array to `row`; an answer without such an
// array has no rows.
template <class Row>
std::expected<void, std::string> for_each_data_object(std::string_view body, Row&& row) {
    dom::parser parser;
    const simdjson::padded_string padded(body);
    dom::element doc;
    if (auto error = parser.parse(padded).get(doc)) return std::unexpected(decode_error(error));
    dom::array data;
    if (doc["data"].get_array().get(data) != simdjson::SUCCESS) return {};
    for (dom::element item : data) row(item);
    return {};
}

boost::asio::awaitable<std::expected<std::string, std::string>> public_body(net::HttpClient client,
                                                                            std::string_view path,
                                                                            std::string product_type) {
    net::HttpRequest request = build_bitget_public_get(bitget_rest_base(), path, {{"productType", product_type}});
    net::HttpResult answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::move(answer->body);
}

boost::asio::awaitable<std::expected<std::vector<BitgetFundingTicker>, std::string>> read_funding(
    net::HttpClient client, std::string product_type) {
    auto body = co_await public_body(std::move(client), kBitgetCurrentFundRatePath, std::move(product_type));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return parse_bitget_current_funding(*body);
}

boost::asio::awaitable<std::expected<BitgetTickerPrices, std::string>> read_tickers(net::HttpClient client,
                                                                                    std::string product_type) {
    auto body = co_await public_body(std::move(client), kBitgetMixTickersPath, std::move(product_type));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return parse_bitget_ticker_prices(*body);
}

std::string text_member(const Json& answer, std::string_view key) {
    if (!answer.is_object()) return {};
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::expected<std::vector<BitgetFundingTicker>, std::string> parse_bitget_current_funding(std::string_view body) {
    std::vector<BitgetFundingTicker> rows;
    auto parsed = for_each_data_object(body, [&](dom::element item) {
        BitgetFundingTicker row;
        row.symbol = dom_text(item, "symbol");
        row.funding_rate = dom_text_f64(item, "fundingRate");
        row.next_update_ms = dom_text_u64(item, "nextUpdate").value_or(0);
        row.interval_hours = dom_text_u64(item, "fundingRateInterval").value_or(kBitgetDefaultFundingIntervalHours);
        row.min_funding_rate = dom_text_f64(item, "minFundingRate");
        row.max_funding_rate = dom_text_f64(item, "maxFundingRate");
        rows.push_back(std::move(row));
    });
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return rows;
}

std::expected<BitgetTickerPrices, std::string> parse_bitget_ticker_prices(std::string_view body) {
    BitgetTickerPrices prices;
    auto parsed = for_each_data_object(body, [&](dom::element item) {
        prices[dom_text(item, "symbol")] = BitgetBidAsk{dom_text_f64(item, "bidPr"), dom_text_f64(item, "askPr")};
    });
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return prices;
}

void join_bitget_ticker_prices(std::vector<BitgetFundingTicker>& rows, const BitgetTickerPrices& prices) {
    for (BitgetFundingTicker& row : rows) {
        auto it = prices.find(row.symbol);
        if (it == prices.end()) continue;
        row.bid = it->second.bid;
        row.ask = it->second.ask;
    }
}

boost::asio::awaitable<BitgetFundingLists> fetch_bitget_funding_rates(net::HttpClient client,
                                                                      std::string product_type) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto funding_job = read_funding(client, product_type);
    auto tickers_job = read_tickers(client, product_type);
    auto [funding, tickers] = co_await (std::move(funding_job) && std::move(tickers_job));
    BitgetFundingLists lists{std::move(funding), std::move(tickers)};
    co_return lists;
}

boost::asio::awaitable<std::expected<std::vector<BitgetFundingTicker>, std::string>> fetch_bitget_funding_tickers(
    net::HttpClient client, std::string product_type) {
    BitgetFundingLists lists = co_await fetch_bitget_funding_rates(std::move(client), std::move(product_type));
    if (!lists.funding) co_return std::unexpected(std::move(lists.funding.error()));
    if (lists.tickers) join_bitget_ticker_prices(*lists.funding, *lists.tickers);
    co_return std::move(*lists.funding);
}

std::vector<FundingSettlement> parse_bitget_funding_history(const Json& answer) {
    std::vector<FundingSettlement> out;
    if (!answer.is_object()) return out;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_array()) return out;
    for (const Json& item : *data)
        out.push_back(
            FundingSettlement{json_str_u64(item, "fundingTime").value_or(0), json_str_f64(item, "fundingRate")});
    std::stable_sort(out.begin(), out.end(), [](const FundingSettlement& a, const FundingSettlement& b) {
        return a.settlement_ms < b.settlement_ms;
    });
    return out;
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_bitget_funding_history(
    net::HttpClient client, std::string symbol, std::string product_type, std::uint32_t page_size,
    std::uint32_t page_no) {
    const std::string asked = fmt::format("(symbol={}, productType={}, page={})", symbol, product_type, page_no);
    net::HttpRequest request = build_bitget_public_get(bitget_rest_base(), kBitgetHistoryFundRatePath,
                                                       {{"symbol", symbol},
                                                        {"productType", product_type},
                                                        {"pageSize", std::to_string(page_size)},
                                                        {"pageNo", std::to_string(page_no)}});
    net::HttpResult answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!answer->ok())
        co_return std::unexpected(
            http_status_error(answer->status, fmt::format("{} {}", kBitgetHistoryFundRatePath, asked), answer->body));
    Json value;
    try {
        value = Json::parse(answer->body);
    } catch (const Json::exception& e) {
        co_return std::unexpected(
            fmt::format("JSON decode failed for {} {}: {}", kBitgetHistoryFundRatePath, asked, e.what()));
    }
    const std::string code = text_member(value, "code");
    if (code != kBitgetSuccessCode)
        co_return std::unexpected(fmt::format("Bitget API error from {} {}: code={} msg={}", kBitgetHistoryFundRatePath,
                                              asked, code, text_member(value, "msg")));
    co_return parse_bitget_funding_history(value);
}

// ---- The premium-index route, the spot listing and coin wallet status ----

namespace {

constexpr std::uint32_t kBitgetPremiumRoutePages = 6;
constexpr std::string_view kBitgetCoinsPath = "/api/v2/spot/public/coins";

bool text_is(const Json& object, std::string_view key, std::string_view wanted) {
    return json_text(json_member(object, key)) == std::optional<std::string_view>(wanted);
}

}  // namespace

boost::asio::awaitable<std::expected<PremiumIndexReading, std::string>> fetch_bitget_premium_reading(
    net::HttpClient client, std::string symbol, std::string category, std::optional<std::uint64_t> interval_hours) {
    using namespace boost::asio::experimental::awaitable_operators;
    using namespace premium_detail;
    const std::string base = bitget_rest_base();
    const QueryParams asked{{"category", category}, {"symbol", symbol}};
    const std::string funding_url = public_query_url(base, "/api/v3/market/current-fund-rate", asked);

    PremiumIndexReading a;
    a.symbol = symbol;
    if (interval_hours && *interval_hours != 0) {
        a.interval_hours = *interval_hours;
    } else {
        auto reply = co_await get_json(client, funding_url);
        const Json* first = reply ? &json_first(*reply, "data") : nullptr;
        a.interval_hours = first != nullptr ? unsigned_text(json_member(*first, "fundingRateInterval")).value_or(8) : 8;
        if (a.interval_hours == 0) a.interval_hours = 8;
    }

    const std::uint64_t wanted = points_wanted(a.interval_hours);
    std::uint64_t end = now_ms();
    for (std::uint32_t page = 0; page < kBitgetPremiumRoutePages && a.data.size() < wanted; ++page) {
        const std::string url = public_query_url(base, "/api/v3/market/candles",
                                                 {{"category", category},
                                                  {"symbol", symbol},
                                                  {"interval", "1m"},
                                                  {"type", "premium"},
                                                  {"endTime", std::to_string(end)},
                                                  {"limit", "100"}});
        auto reply = co_await get_json(client, url);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (json_text(json_member(*reply, "code")) != std::optional<std::string_view>("00000"))
            co_return std::unexpected(std::string(json_text(json_member(*reply, "msg")).value_or("unknown")));
        const Json& rows = json_member(*reply, "data");
        if (rows.is_array()) {
            for (const Json& row : rows) {
                if (row.is_array() && row.size() >= 5) a.data.push_back({signed_text(row[0]), text_value(row[4])});
            }
        }
        // The first row is the oldest: the next page ends just before it.
        if (!rows.is_array() || rows.empty() || !rows[0].is_array() || rows[0].empty()) break;
        const std::uint64_t oldest = unsigned_text(rows[0][0]).value_or(0);
        if (oldest == 0) break;
        end = oldest - 1;
    }
    sort_by_time(a.data);
    keep_newest(a.data, wanted);

    auto tickers_job = get_json(client, public_query_url(base, "/api/v3/market/tickers", asked));
    auto funding_job = get_json(client, funding_url);
    auto [tickers, funding] = co_await (std::move(tickers_job) && std::move(funding_job));
    if (tickers) {
        const Json& t = json_first(*tickers, "data");
        a.mark_price = text_number(t, "markPrice");
        a.index_price = text_number(t, "indexPrice");
        a.current_fr = text_number(t, "fundingRate");
    }
    if (funding) {
        const Json& f = json_first(*funding, "data");
        a.next_funding_time = unsigned_text(json_member(f, "nextUpdate")).value_or(0);
        a.fr_cap_upper = text_number(f, "maxFundingRate");
        a.fr_cap_lower = text_number(f, "minFundingRate");
    }
    a.premium_current = a.data.empty() ? 0.0 : a.data.back().value;
    co_return a;
}

boost::asio::awaitable<bool> fetch_bitget_spot_listed(net::HttpClient client, std::string upper_coin) {
    std::string url = fmt::format("{}/api/v2/spot/market/tickers?symbol={}", bitget_rest_base(),
                                  net::percent_encode(upper_coin + "USDT"));
    auto a = co_await public_json_request(std::move(client), net::HttpRequest::get(std::move(url)));
    if (!a) co_return false;
    const Json& data = json_member(*a, "data");
    co_return text_is(*a, "code", "00000") && data.is_array() && !data.empty();
}

CoinWalletStatus read_bitget_first_coin_status(const Json& answer) {
    CoinWalletStatus row;
    const Json& first = json_first(answer, "data");
    if (first.is_null()) return row;
    row.spot_available = true;
    bool withdraw = false;
    bool deposit = false;
    const Json& chains = json_member(first, "chains");
    if (chains.is_array()) {
        for (const Json& chain : chains) {
            withdraw = withdraw || text_is(chain, "withdrawable", "true");
            deposit = deposit || text_is(chain, "rechargeable", "true");
        }
    }
    row.withdraw_enabled = withdraw;
    row.deposit_enabled = deposit;
    return row;
}

std::expected<ChainFlags, std::string> read_bitget_coin_chains(const Json& answer) {
    if (!text_is(answer, "code", "00000"))
        return std::unexpected(
            fmt::format("Bitget coin info failed: {}", json_text(json_member(answer, "msg")).value_or("")));
    bool seen = false;
    bool deposit = false;
    bool withdraw = false;
    if (const Json& data = json_member(answer, "data"); data.is_array()) {
        for (const Json& item : data) {
            const Json& chains = json_member(item, "chains");
            if (!chains.is_array()) continue;
            for (const Json& chain : chains) {
                seen = true;
                deposit = deposit || text_is(chain, "rechargeable", "true");
                withdraw = withdraw || text_is(chain, "withdrawable", "true");
            }
        }
    }
    if (!seen) return ChainFlags{};
    return ChainFlags{deposit, withdraw};
}

boost::asio::awaitable<CoinWalletStatus> fetch_bitget_coin_status(net::HttpClient client, std::string coin) {
    const QueryParams pairs = {{"coin", coin}};
    net::HttpRequest request = net::HttpRequest::get(public_query_url(bitget_rest_base(), kBitgetCoinsPath, pairs));
    auto answer = co_await public_json_request(std::move(client), std::move(request));
    if (!answer) co_return CoinWalletStatus{};
    co_return read_bitget_first_coin_status(*answer);
}

boost::asio::awaitable<std::expected<ChainFlags, std::string>> fetch_bitget_coin_chains(net::HttpClient client,
                                                                                        std::string coin) {
    QueryParams query{{"coin", std::move(coin)}};
    std::string url = public_query_url(bitget_rest_base(), kBitgetCoinsPath, query);
    auto answer = co_await public_json_request(std::move(client), net::HttpRequest::get(std::move(url)));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return read_bitget_coin_chains(*answer);
}

}  // namespace tolvek
