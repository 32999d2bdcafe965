/*
 * Keeps the choice between market and IOC limit orders per venue and product type, and serves it
 * over HTTP straight from the configuration file. One table of what each venue offers decides both
 * which keys are accepted and where "limit_ioc" is allowed. A read passes the stored map through
 * that table and leaves out what fails; a write is checked against it first, then applied to a
 * freshly loaded configuration. No copy of the settings is held here, so load, change and save
 * have to stay together under the write-back lock.
 */
#include "api/order_settings.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/app_config.hpp"
#include "exchange/order_types.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"
#include "json/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <span>

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_server::order_settings";

constexpr std::string_view kSpot = "SPOT";
constexpr std::string_view kUsdtFutures = "USDT-FUTURES";
constexpr std::string_view kUsdcFutures = "USDC-FUTURES";
constexpr std::string_view kCoinFutures = "COIN-FUTURES";

// What a venue offers for order settings: its product types and whether all of them take IOC
// limit orders (no venue takes them for only some).
struct OrderSettingOffer {
    // A view, not a copy: it has to point at arrays that live as long as the program, as the
    // constexpr ones below do, because offers are returned by value.
    std::span<const std::string_view> product_types;
    bool limit_ioc = false;
};

constexpr std::array<std::string_view, 1> kUsdtOnly{kUsdtFutures};
constexpr std::array<std::string_view, 1> kSpotOnly{kSpot};
constexpr std::array<std::string_view, 2> kUsdtAndSpot{kUsdtFutures, kSpot};
constexpr std::array<std::string_view, 3> kBybitProducts{kUsdtFutures, kUsdcFutures, kSpot};
constexpr std::array<std::string_view, 4> kBitgetProducts{kSpot, kUsdtFutures, kUsdcFutures, kCoinFutures};

// A venue without a case falls through to the empty offer, which has no products and no IOC, so
// every key naming it is refused. A new venue therefore needs a case here before any setting for
// it is accepted.
OrderSettingOffer offer_of(ExchangeType venue) {
    switch (venue) {
        case ExchangeType::Grvt:
            return {kUsdtOnly, false};
        case ExchangeType::Bitget:
        case ExchangeType::BitgetUta:
            return {kBitgetProducts, false};
        case ExchangeType::Bybit:
            return {kBybitProducts, true};
        case ExchangeType::BinancePerp:
            return {kUsdtOnly, true};
        case ExchangeType::BinanceSpot:
            return {kSpotOnly, true};
        case ExchangeType::BitoPro:
        case ExchangeType::Bitbank:
            return {kSpotOnly, false};
        case ExchangeType::Hyperliquid:
            return {kUsdtAndSpot, true};
        case ExchangeType::Okx:
            return {kUsdtOnly, false};
        case ExchangeType::KucoinPerp:
            return {kUsdtOnly, true};
        case ExchangeType::BinanceJapan:
            return {kSpotOnly, true};
        case ExchangeType::BinancePm:
            return {kUsdtAndSpot, true};
        case ExchangeType::CoinW:
        case ExchangeType::BingX:
            return {kUsdtOnly, false};
    }
    return {};
}

// The comparison is exact, including case: "spot" is not found even where "SPOT" is offered. An
// empty offer gives false for any product type.
bool offers(ExchangeType venue, std::string_view product_type) {
    const auto products = offer_of(venue).product_types;
    return std::find(products.begin(), products.end(), product_type) != products.end();
}

}  // namespace

std::string OrderSettingKey::canonical() const {
    return fmt::format("{}:{}", venue.as_str(), product_type);
}

// Only the first colon splits, so in "x:SPOT:y" the product type is "SPOT:y", which no venue
// offers, and the key is refused. The product type is copied into the result, which may therefore
// outlive the text passed in.
std::optional<OrderSettingKey> parse_order_setting_key(std::string_view key) {
    const auto colon = key.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto venue = ExchangeType::from_id(key.substr(0, colon));
    const std::string_view product = key.substr(colon + 1);
    // The venue test has to come first, since the second operand dereferences it.
    if (!venue || !offers(*venue, product)) return std::nullopt;
    return OrderSettingKey{*venue, std::string(product)};
}

// Both halves are needed, because the flag speaks for the venue as a whole. Bybit has the flag but
// not "COIN-FUTURES", so that pair gives false; Bitget offers "SPOT" but lacks the flag, so that
// gives false too.
bool limit_ioc_supported(ExchangeType venue, std::string_view product_type) {
    return offer_of(venue).limit_ioc && offers(venue, product_type);
}

// For example " Limit_IOC " becomes "limit_ioc", while "limit" or an empty text gives none.
// Callers compare the result with the constants directly, so it must already be in normal form.
std::optional<std::string> normalize_order_type(std::string_view value) {
    std::string normalized = to_lower_unicode(trim_unicode_space(value));
    if (normalized == kMarketOrderType || normalized == kLimitIocOrderType) return normalized;
    return std::nullopt;
}

// Invalid entries are left out of the result without an error, and the stored map is not touched.
// An alias key and the canonical key of the same pair can both appear, since keys are not
// rewritten.
std::map<std::string, std::string> valid_order_settings(const std::map<std::string, std::string>& stored) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : stored) {
        auto type = normalize_order_type(value);
        if (!type) continue;
        auto parsed = parse_order_setting_key(key);
        if (!parsed) continue;
        // A "market" entry needs no such test: every offered product type takes market orders,
        // while "limit_ioc" on, say, Bitget "SPOT" is dropped here.
        if (*type == kLimitIocOrderType && !limit_ioc_supported(parsed->venue, parsed->product_type)) continue;
        out.emplace(key, std::move(*type));
    }
    return out;
}

std::expected<OrderSettingChange, net::HttpResponse> check_order_setting(const OrderSettingUpdateReq& req) {
    auto refused = [](std::string_view error) {
        return std::unexpected(json_response(400, SortedObject().add("error", error).text()));
    };
    auto key = parse_order_setting_key(req.key);
    if (!key) return refused("invalid key format or unsupported exchange/product_type");
    auto type = normalize_order_type(req.value);
    if (!type) return refused("value must be 'market' or 'limit_ioc'");
    if (*type == kLimitIocOrderType && !limit_ioc_supported(key->venue, key->product_type))
        return refused("limit_ioc is not supported for this exchange/product_type");
    // The key as received travels along with the parsed one, because removing a setting has to
    // erase both spellings.
    return OrderSettingChange{std::move(*key), req.key, std::move(*type)};
}

// Works on the map alone, so the caller does the loading, locking and saving. Applying the same
// change twice leaves the same map.
void apply_order_setting(std::map<std::string, std::string>& order_settings, const OrderSettingChange& change) {
    const std::string canonical = change.key.canonical();
    if (change.order_type == kLimitIocOrderType) {
        order_settings[canonical] = std::string(kLimitIocOrderType);
        return;
    }
    order_settings.erase(canonical);
    // When the received key already is the canonical one, this finds nothing and does nothing.
    order_settings.erase(change.received_key);
}

net::HttpResponse get_order_settings() {
    return json_response(200, json::write(valid_order_settings(load_config().order_settings)));
}

// Both refusals come before the lock is taken, so a bad request neither waits for a write-back nor
// reads the file.
net::HttpResponse put_order_settings(AppState& state, const net::ServerRequest& request) {
    auto req = read_json_body<OrderSettingUpdateReq>(request);
    if (!req) return std::move(req.error());
    auto change = check_order_setting(*req);
    if (!change) return std::move(change.error());
    std::expected<void, std::string> saved;
    {
        // Held from load to save: another writer under this lock that saved in between would have
        // its change overwritten by the older configuration loaded here. The block ends before the
        // logging and the answer, which need no lock.
        std::lock_guard write_back(state.config_write_lock);
        AppConfig config = load_config();
        apply_order_setting(config.order_settings, *change);
        saved = save_config(config);
    }
    if (!saved) {
        log::error(kTarget, "Order settings save failed: {}", saved.error());
        return json_response(500, SortedObject().add("error", "設定ファイルの保存に失敗しました").text());
    }
    return json_response(200, SortedObject().add("status", "saved").text());
}

}  // namespace tolvek
