/*
 * Reads the make-up of a contract's index from its venue's public REST API and renders it as one
 * JSON object. fetch_index_constituents finds the table row that lists the exchange id and awaits
 * its arm. The arm requests the venue's JSON, picks out the list and the price with the tolerant
 * readers, and returns through `listed`, or through `failed` when the request for the list fails.
 * Members the readers can't use become default texts, not errors. Which optionals of the answer
 * are set decides which keys index_constituents_json writes.
 */
#include "engine/arms/index_constituents.hpp"

#include "base/helpers.hpp"
#include "binance_common/rest.hpp"
#include "bitget/rest.hpp"
#include "bybit/rest.hpp"
#include "exchange/public_rest.hpp"
#include "json/writer.hpp"
#include "kucoin/rest.hpp"
#include "net/endpoints.hpp"
#include "okx_auth/rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

constexpr std::string_view kBybitIndexComponentsPath = "/v5/market/index-price-components";
constexpr std::string_view kBinanceConstituentsPath = "/fapi/v1/constituents";
constexpr std::string_view kBinancePremiumIndexPath = "/fapi/v1/premiumIndex";
constexpr std::string_view kKucoinIndexPricePath = "/api/ua/v1/market/index-price";
constexpr std::string_view kOkxIndexComponentsPath = "/api/v5/market/index-components";
constexpr std::string_view kBitgetIndexComponentsPath = "/api/v3/market/index-components";

// The member names of one venue's constituent items.
struct ItemFields {
    // The arms fill these four by position, so their order must not change: OKX's {"exch",
    // "symbol", "cnvPx", "wgt"} makes "exch" the exchange and "cnvPx" the price.
    std::string_view exchange;
    std::string_view pair;
    std::string_view price;
    std::string_view weight;
};

// Gives the fallback whenever json_text yields no text for the member, so one odd item can't fail
// the whole list.
std::string text_or(const Json& item, std::string_view key, std::string_view fallback) {
    return std::string(json_text(json_member(item, key)).value_or(fallback));
}

// Keeps the venue's order and gives one entry per item, however little the item holds: with
// "exchange" as the first field name, {"exchange":"X"} becomes {"X", "", "0", "0"}. A `list` that
// isn't an array gives an empty result, not an error.
std::vector<IndexConstituent> read_items(const Json& list, const ItemFields& fields) {
    std::vector<IndexConstituent> out;
    if (!list.is_array()) return out;
    out.reserve(list.size());
    for (const Json& item : list)
        out.push_back({text_or(item, fields.exchange, ""), text_or(item, fields.pair, ""),
                       text_or(item, fields.price, "0"), text_or(item, fields.weight, "0")});
    return out;
}

using JsonResult = std::expected<Json, std::string>;

// `client` is a reference and `endpoint`, `path` and `key` are views, so they must outlive the
// await. The arms meet this by awaiting at once with the client held in their own frame. `value`
// is owned, because it is moved into the query.
asio::awaitable<JsonResult> get_json(const net::HttpClient& client, std::string_view endpoint, std::string_view path,
                                     std::string_view key, std::string value) {
    QueryParams pairs;
    pairs.emplace_back(std::string(key), std::move(value));
    std::string url = public_query_url(net::endpoints::base(endpoint), path, pairs);
    co_return co_await public_json_request(client, net::HttpRequest::get(std::move(url)));
}

// Leaves the list and the price unset, so the JSON holds the error alone.
IndexConstituentsAnswer failed(std::string error) {
    IndexConstituentsAnswer answer;
    answer.error = std::move(error);
    return answer;
}

// Sets both optionals even when their content is empty, so the JSON then shows [] and "" instead
// of dropping the keys.
IndexConstituentsAnswer listed(std::vector<IndexConstituent> constituents, std::string index_price) {
    IndexConstituentsAnswer answer;
    answer.constituents = std::move(constituents);
    answer.index_price = std::move(index_price);
    return answer;
}

// A JSON number as the shortest plain decimal text; `fallback` for anything else.
std::string number_text(const Json& value, std::string_view fallback) {
    const auto number = json_number(value);
    return number ? plain_decimal(*number) : std::string(fallback);
}

// Passed to the arms by value: the client and symbol then live in the arm's frame, which
// get_json's reference to the client depends on.
struct ArmCall {
    ArmCall(net::HttpClient c, std::string s) : client(std::move(c)), symbol(std::move(s)) {}
    net::HttpClient client;
    std::string symbol;
};

asio::awaitable<IndexConstituentsAnswer> bybit_arm(ArmCall call) {
    auto answer =
        co_await get_json(call.client, kBybitRestEndpoint, kBybitIndexComponentsPath, "indexName", call.symbol);
    if (!answer) co_return failed(std::move(answer.error()));
    // A reference into `answer`, so the parsed document has to stay in scope until `listed` has
    // been given its own strings.
    const Json& result = json_member(*answer, "result");
    co_return listed(read_items(json_member(result, "components"), {"exchange", "spotPair", "price", "weight"}),
                     text_or(result, "lastPrice", ""));
}

asio::awaitable<IndexConstituentsAnswer> binance_arm(ArmCall call) {
    auto answer =
        co_await get_json(call.client, kBinanceUsdmRestEndpoint, kBinanceConstituentsPath, "symbol", call.symbol);
    if (!answer) co_return failed(std::move(answer.error()));
    auto constituents = read_items(json_member(*answer, "constituents"), {"exchange", "symbol", "price", "weight"});
    // The index price comes from a second request, sent after the list has been read. If it fails,
    // the price becomes "" and the constituents are still returned without an error.
    auto premium =
        co_await get_json(call.client, kBinanceUsdmRestEndpoint, kBinancePremiumIndexPath, "symbol", call.symbol);
    co_return listed(std::move(constituents), premium ? text_or(*premium, "indexPrice", "") : std::string());
}

asio::awaitable<IndexConstituentsAnswer> kucoin_arm(ArmCall call) {
    auto answer = co_await get_json(call.client, kKucoinSpotRestEndpoint, kKucoinIndexPricePath, "symbol",
                                    kucoin_index_name(call.symbol));
    if (!answer) co_return failed(std::move(answer.error()));
    // One index is asked for, so just the first entry of data.items is used.
    const Json& first = json_first(json_member(*answer, "data"), "items");
    // Not done with read_items: price and weight are read as JSON numbers here and turned into
    // plain decimal text, with "0" for anything else. The contract symbol asked for stands as the
    // pair of each constituent.
    std::vector<IndexConstituent> constituents;
    const Json& parts = json_member(first, "decompositionList");
    if (parts.is_array()) {
        constituents.reserve(parts.size());
        for (const Json& item : parts)
            constituents.push_back({text_or(item, "exchange", ""), call.symbol,
                                    number_text(json_member(item, "price"), "0"),
                                    number_text(json_member(item, "weight"), "0")});
    }
    co_return listed(std::move(constituents), number_text(json_member(first, "indexPrice"), ""));
}

asio::awaitable<IndexConstituentsAnswer> okx_arm(ArmCall call) {
    auto answer =
        co_await get_json(call.client, kOkxRestEndpoint, kOkxIndexComponentsPath, "index", okx_index_name(call.symbol));
    if (!answer) co_return failed(std::move(answer.error()));
    const Json& data = json_member(*answer, "data");
    co_return listed(read_items(json_member(data, "components"), {"exch", "symbol", "cnvPx", "wgt"}),
                     text_or(data, "last", ""));
}

// The index price is not read from this answer: the page then leaves the index line out.
asio::awaitable<IndexConstituentsAnswer> bitget_arm(ArmCall call) {
    auto answer =
        co_await get_json(call.client, kBitgetRestEndpoint, kBitgetIndexComponentsPath, "symbol", call.symbol);
    if (!answer) co_return failed(std::move(answer.error()));
    co_return listed(read_items(json_member(json_member(*answer, "data"), "componentList"),
                                {"exchange", "spotPair", "equivalentPrice", "weight"}),
                     std::string());
}

using IndexArmTask = asio::awaitable<IndexConstituentsAnswer> (*)(ArmCall call);

struct IndexArmRow {
    std::vector<std::string_view> ids;
    IndexArmTask task = nullptr;
};

const std::vector<IndexArmRow>& index_arms() {
    // The first row listing an id wins, so an id belongs in one row only. The spot, portfolio
    // margin and Japan ids of Binance share the arm that asks the USD-M futures endpoint.
    static const std::vector<IndexArmRow> rows{
        {{"bybit"}, bybit_arm},
        {{"binance_perp", "binance_spot", "binance_pm", "binance_japan"}, binance_arm},
        {{"kucoin_perp", "kucoin"}, kucoin_arm},
        {{"okx"}, okx_arm},
        {{"bitget_uta", "bitget"}, bitget_arm},
    };
    return rows;
}

}  // namespace

// "XBTUSDTM" gives ".KXBTUSDT". The loop takes off each trailing "M", so a symbol ending in "MM"
// loses both.
std::string kucoin_index_name(std::string_view symbol) {
    while (symbol.ends_with('M')) symbol.remove_suffix(1);
    return fmt::format(".K{}", symbol);
}

// "BTC-USDT-SWAP" has 13 characters and loses 5, leaving "BTC-USDT"; a symbol without the suffix
// comes back unchanged.
std::string okx_index_name(std::string_view symbol) {
    while (symbol.ends_with("-SWAP")) symbol.remove_suffix(5);
    return std::string(symbol);
}

std::string index_constituents_json(const IndexConstituentsAnswer& answer) {
    json::Writer w;
    w.begin_object();
    // The byte order of the keys comes from the order of these blocks, "constituents", "error",
    // "index_price", and inside an item "exchange", "pair", "price", "weight". A new key has to be
    // written at its sorted place.
    if (answer.constituents) {
        w.key("constituents");
        w.begin_array();
        for (const IndexConstituent& c : *answer.constituents) {
            w.begin_object();
            w.key("exchange");
            w.string_value(c.exchange);
            w.key("pair");
            w.string_value(c.pair);
            w.key("price");
            w.string_value(c.price);
            w.key("weight");
            w.string_value(c.weight);
            w.end_object();
        }
        w.end_array();
    }
    if (answer.error) {
        w.key("error");
        w.string_value(*answer.error);
    }
    if (answer.index_price) {
        w.key("index_price");
        w.string_value(*answer.index_price);
    }
    w.end_object();
    return w.take();
}

asio::awaitable<IndexConstituentsAnswer> fetch_index_constituents(net::HttpClient client, std::string exchange,
                                                                  std::string symbol) {
    if (exchange.empty() || symbol.empty()) co_return failed("exchange and symbol required");
    for (const IndexArmRow& row : index_arms()) {
        if (std::find(row.ids.begin(), row.ids.end(), exchange) == row.ids.end()) continue;
        // Leaves the loop, so client and symbol are moved from at most once. `exchange` is only
        // compared, as the error text below still needs it.
        co_return co_await row.task(ArmCall(std::move(client), std::move(symbol)));
    }
    IndexConstituentsAnswer answer = failed(fmt::format("unsupported exchange: {}", exchange));
    // An empty list beside the error sets an unknown id apart from a failed request: the JSON gets
    // "constituents":[] here and no such key there.
    answer.constituents.emplace();
    co_return answer;
}

}  // namespace tolvek
