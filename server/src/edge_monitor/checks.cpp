#include "edge_monitor/checks.hpp"

#include "base/log.hpp"
#include "binance_common/rest.hpp"
#include "bitget/rest.hpp"
#include "bybit/rest.hpp"
#include "exchange/public_rest.hpp"
#include "hyperliquid/rest.hpp"
#include "kucoin/rest.hpp"
#include "net/url.hpp"
#include "okx_auth/rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

namespace {

using Json = nlohmann::json;
using E = ExchangeType;

constexpr std::string_view kTarget = "tolvek_server::edge_monitor";
constexpr std::string_view kBybitCoinInfoPath = "/v5/asset/coin/query-info";
constexpr std::string_view kBitgetCoinInfoPath = "/api/v2/spot/public/coins";

std::string_view text_or_empty(const Json& object, std::string_view key) {
    return json_text(json_member(object, key)).value_or("");
}

// One pass over chains: a chain accepts when its flag is the given text (a missing flag or one of
// another type does not).
struct ChainFold {
    bool seen = false;
    bool deposit = false;
    bool withdraw = false;
    void add(const Json& chains, std::string_view deposit_key, std::string_view withdraw_key, std::string_view yes) {
        if (!chains.is_array()) return;
        for (const Json& chain : chains) {
            seen = true;
            deposit = deposit || json_text(json_member(chain, deposit_key)) == std::optional(yes);
            withdraw = withdraw || json_text(json_member(chain, withdraw_key)) == std::optional(yes);
        }
    }
    ChainFlags flags() const {
        if (!seen) return {};
        return ChainFlags{deposit, withdraw};
    }
};

std::expected<ChainFlags, std::string> checked_status(std::string_view code, std::string_view expected,
                                                      std::string_view what, const Json& answer) {
    if (code == expected) return ChainFlags{};
    return std::unexpected(fmt::format("{}: {}", what, text_or_empty(answer, "msg")));
}

DepositWithdrawStatus labelled(std::string_view label, std::string coin, ChainFlags flags = {}) {
    return DepositWithdrawStatus{std::string(label), std::move(coin), flags.deposit, flags.withdraw};
}

boost::asio::awaitable<std::expected<ChainFlags, std::string>> bitget_check(net::HttpClient client, std::string coin) {
    QueryParams query{{"coin", std::move(coin)}};
    std::string url = public_query_url(bitget_rest_base(), kBitgetCoinInfoPath, query);
    auto answer = co_await public_json_request(std::move(client), net::HttpRequest::get(std::move(url)));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return read_bitget_coin_chains(*answer);
}

boost::asio::awaitable<std::expected<ChainFlags, std::string>> kucoin_check(net::HttpClient client, std::string coin) {
    std::string url = fmt::format("{}/api/v3/currencies/{}", kucoin_spot_rest_base(), net::percent_encode(coin));
    auto answer = co_await public_json_request(std::move(client), net::HttpRequest::get(std::move(url)));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return read_kucoin_currency_chains(*answer);
}

boost::asio::awaitable<std::expected<ChainFlags, std::string>> bybit_check(net::HttpClient client, std::string coin,
                                                                           BybitKeys keys) {
    // The coin is encoded before signing, so the signature covers exactly the text sent.
    std::string query = "coin=" + net::percent_encode(coin);
    auto answer = co_await bybit_signed_get(std::move(client), std::string(kBybitCoinInfoPath), std::move(query),
                                            std::move(keys.api_key), std::move(keys.secret_key));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return read_bybit_coin_chains(*answer);
}

boost::asio::awaitable<std::optional<Json>> spot_get(net::HttpClient client, std::string url) {
    auto answer = co_await public_json_request(std::move(client), net::HttpRequest::get(std::move(url)));
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
}

bool non_empty_array(const Json& value) {
    return value.is_array() && !value.empty();
}

}  // namespace

std::expected<ChainFlags, std::string> read_bitget_coin_chains(const Json& answer) {
    auto status = checked_status(text_or_empty(answer, "code"), "00000", "Bitget coin info failed", answer);
    if (!status) return status;
    ChainFold fold;
    if (const Json& data = json_member(answer, "data"); data.is_array())
        for (const Json& item : data) fold.add(json_member(item, "chains"), "rechargeable", "withdrawable", "true");
    return fold.flags();
}

ChainFlags read_bybit_coin_chains(const Json& answer) {
    ChainFold fold;
    if (const Json& rows = json_member(json_member(answer, "result"), "rows"); rows.is_array())
        for (const Json& row : rows) fold.add(json_member(row, "chains"), "chainDeposit", "chainWithdraw", "1");
    return fold.flags();
}

std::expected<ChainFlags, std::string> read_kucoin_currency_chains(const Json& answer) {
    auto status = checked_status(text_or_empty(answer, "code"), "200000", "KuCoin currency info failed", answer);
    if (!status) return status;
    ChainFold fold;
    const Json& chains = json_member(json_member(answer, "data"), "chains");
    if (chains.is_array()) {
        // Only the JSON boolean true counts here, not the text "true".
        for (const Json& chain : chains) {
            fold.seen = true;
            fold.deposit = fold.deposit || json_member(chain, "isDepositEnabled") == Json(true);
            fold.withdraw = fold.withdraw || json_member(chain, "isWithdrawEnabled") == Json(true);
        }
    }
    return fold.flags();
}

std::optional<BybitKeys> monitor_bybit_keys(const CredentialStore& credentials) {
    const auto accounts = credentials.accounts_for_exchange("bybit");
    if (accounts.empty()) return std::nullopt;
    BybitKeys keys{credential_field(*accounts.front(), "api_key"), credential_field(*accounts.front(), "secret_key")};
    if (keys.api_key.empty() || keys.secret_key.empty()) return std::nullopt;
    return keys;
}

boost::asio::awaitable<DepositWithdrawStatus> fetch_deposit_withdraw_status(
    net::HttpClient client, ExchangeType exchange, std::string coin,
    std::shared_ptr<const CredentialStore> credentials) {
    std::expected<ChainFlags, std::string> flags;
    std::string_view label;
    switch (exchange) {
        case E::BitgetUta:
            label = "Bitget";
            flags = co_await bitget_check(std::move(client), coin);
            break;
        case E::KucoinPerp:
            label = "KuCoin";
            flags = co_await kucoin_check(std::move(client), coin);
            break;
        case E::Bybit: {
            label = "Bybit";
            auto keys = credentials ? monitor_bybit_keys(*credentials) : std::nullopt;
            if (!keys) co_return labelled(label, std::move(coin));
            flags = co_await bybit_check(std::move(client), coin, std::move(*keys));
            break;
        }
        case E::BinancePerp:
            co_return labelled("Binance", std::move(coin));
        default:
            co_return labelled(exchange.display_name(), std::move(coin));
    }
    if (!flags) {
        log::warn(kTarget, "[edge-monitor] Deposit status check failed for {} on {}: {}", coin, exchange.debug_name(),
                  flags.error());
        co_return labelled(exchange.display_name(), std::move(coin));
    }
    co_return labelled(label, std::move(coin), *flags);
}

boost::asio::awaitable<bool> fetch_spot_prices(net::HttpClient client, ExchangeType exchange, std::string coin) {
    const std::string upper = to_upper_unicode(coin);
    const std::string usdt = net::percent_encode(upper + "USDT");
    const std::string dash_usdt = net::percent_encode(upper + "-USDT");
    switch (exchange) {
        case E::BitgetUta: {
            std::string url = fmt::format("{}/api/v2/spot/market/tickers?symbol={}", bitget_rest_base(), usdt);
            auto a = co_await spot_get(std::move(client), std::move(url));
            co_return a&& text_or_empty(*a, "code") == "00000" && non_empty_array(json_member(*a, "data"));
        }
        case E::Bybit: {
            std::string url = fmt::format("{}/v5/market/tickers?category=spot&symbol={}", bybit_rest_base(), usdt);
            auto a = co_await spot_get(std::move(client), std::move(url));
            co_return a&& json_integer(json_member(*a, "retCode")) == std::optional<std::int64_t>(0) &&
                non_empty_array(json_member(json_member(*a, "result"), "list"));
        }
        case E::BinancePerp: {
            std::string url = fmt::format("{}/api/v3/ticker/price?symbol={}", binance_spot_rest_base(), usdt);
            auto a = co_await spot_get(std::move(client), std::move(url));
            co_return a&& json_text(json_member(*a, "price")).has_value();
        }
        case E::Okx: {
            std::string url = fmt::format("{}/api/v5/market/ticker?instId={}", okx_rest_base(), dash_usdt);
            auto a = co_await spot_get(std::move(client), std::move(url));
            co_return a&& text_or_empty(*a, "code") == "0" && non_empty_array(json_member(*a, "data"));
        }
        case E::KucoinPerp: {
            std::string url =
                fmt::format("{}/api/v1/market/orderbook/level1?symbol={}", kucoin_spot_rest_base(), dash_usdt);
            auto a = co_await spot_get(std::move(client), std::move(url));
            co_return a&& text_or_empty(*a, "code") == "200000" && !json_member(*a, "data").is_null();
        }
        case E::Hyperliquid: {
            auto meta = co_await fetch_hyperliquid_spot_meta(client);
            if (!meta) co_return false;
            const Json& tokens = json_member(*meta, "tokens");
            if (!tokens.is_array()) co_return false;
            for (const Json& token : tokens)
                if (text_or_empty(token, "name") == upper) co_return true;
            co_return false;
        }
        default:
            co_return false;
    }
}

}  // namespace tolvek
