#include "hyperliquid/order.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "hyperliquid/format.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace tolvek {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kTarget = "tolvek_core::hyperliquid";

std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string hyperliquid_json_head(const Json& value, std::size_t chars) {
    const std::string text = compact(value);
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character starts at every byte that is not a UTF-8 continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == chars) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

std::expected<HyperliquidAssetSetup, std::string> hyperliquid_perp_setup(const Json& meta, std::string_view coin) {
    const Json* universe = nullptr;
    if (meta.is_object()) {
        auto it = meta.find("universe");
        if (it != meta.end() && it->is_array()) universe = &*it;
    }
    if (universe == nullptr) {
        return std::unexpected(
            fmt::format("Hyperliquid: no universe in meta. response_head={}", hyperliquid_json_head(meta)));
    }
    auto index = hyperliquid_asset_index(*universe, coin);
    if (!index) return std::unexpected(fmt::format("Hyperliquid: {} not found in universe", coin));
    return HyperliquidAssetSetup{*index, hyperliquid_sz_decimals(*universe, coin).value_or(2), std::string(coin)};
}

std::expected<HyperliquidAssetSetup, std::string> hyperliquid_spot_setup(const Json& spot_meta, std::string_view coin) {
    auto asset = hyperliquid_spot_asset_id(spot_meta, coin);
    auto key = hyperliquid_spot_coin(spot_meta, coin);
    if (!asset || !key) {
        return std::unexpected(fmt::format("Hyperliquid Spot: {} not found or no ws symbol. spotMeta head={}", coin,
                                           hyperliquid_json_head(spot_meta)));
    }
    return HyperliquidAssetSetup{*asset, hyperliquid_spot_sz_decimals(spot_meta, coin).value_or(2), std::move(*key)};
}

std::optional<double> hyperliquid_mid_price(const Json& all_mids, std::string_view key) {
    if (!all_mids.is_object()) return std::nullopt;
    auto it = all_mids.find(key);
    if (it == all_mids.end() || !it->is_string()) return std::nullopt;
    auto v = parse_f64_finite(it->get_ref<const std::string&>());
    if (!v || !std::isfinite(*v) || *v <= 0.0) return std::nullopt;
    return v;
}

HyperliquidSetupVerdict judge_hyperliquid_setup_attempt(int attempt, const std::expected<Json, std::string>& all_mids,
                                                        const std::expected<Json, std::string>* metadata,
                                                        std::string_view coin, bool spot) {
    const int n = kHyperliquidSetupAttempts;
    const bool last = attempt >= n;
    HyperliquidSetupVerdict verdict;
    if (!all_mids) {
        if (last) {
            verdict.error = fmt::format("Hyperliquid: allMids fetch failed after {} attempts: {}", n, all_mids.error());
        } else {
            verdict.retry_warning = fmt::format("Hyperliquid: allMids fetch attempt {}/{} failed: {} (retrying)",
                                                attempt, n, all_mids.error());
        }
        return verdict;
    }

    std::expected<HyperliquidAssetSetup, std::string> asset = std::unexpected(std::string());
    if (metadata == nullptr) {
        asset = std::unexpected(std::string("metadata was not fetched"));
    } else if (!*metadata) {
        asset = std::unexpected(spot ? fmt::format("Hyperliquid spotMeta fetch error: {}", metadata->error())
                                     : fmt::format("Hyperliquid meta fetch error: {}", metadata->error()));
    } else {
        asset = spot ? hyperliquid_spot_setup(**metadata, coin) : hyperliquid_perp_setup(**metadata, coin);
    }
    if (!asset) {
        if (last) {
            verdict.error = asset.error();
        } else {
            verdict.retry_warning =
                fmt::format("Hyperliquid: meta setup attempt {}/{} failed: {} (retrying)", attempt, n, asset.error());
        }
        return verdict;
    }

    auto mid = hyperliquid_mid_price(*all_mids, asset->mid_key);
    if (!mid) {
        if (last) {
            verdict.error = fmt::format("Hyperliquid: no mid price for {} (key={}) after {} attempts. allMids head={}",
                                        coin, asset->mid_key, n, hyperliquid_json_head(*all_mids));
        } else {
            verdict.retry_warning = fmt::format("Hyperliquid: no mid price for {} (key={}) attempt {}/{} (retrying)",
                                                coin, asset->mid_key, attempt, n);
        }
        return verdict;
    }
    verdict.setup = HyperliquidOrderSetup{std::move(*asset), *mid};
    return verdict;
}

double hyperliquid_limit_price(double mid, bool is_buy, std::string_view order_type) {
    double s = order_type == "limit_ioc" ? 0.03 : 0.08;
    if (!is_buy) s = -s;
    return mid * (1.0 + s);
}

Json hyperliquid_order_action_json(std::uint64_t asset, bool is_buy, std::string_view price, std::string_view size,
                                   bool reduce_only) {
    Json order = {{"a", asset}, {"b", is_buy},      {"p", price},
                  {"s", size},  {"r", reduce_only}, {"t", {{"limit", {{"tif", "Ioc"}}}}}};
    return Json{{"type", "order"}, {"orders", Json::array({std::move(order)})}, {"grouping", "na"}};
}

std::expected<HyperliquidSignedRequest, std::string> sign_hyperliquid_exchange_request(const Json& action,
                                                                                       const MsgpackBuffer& msgpack,
                                                                                       std::uint64_t nonce,
                                                                                       std::string_view private_key) {
    auto signature = sign_hyperliquid_action(msgpack, nonce, private_key);
    if (!signature) return std::unexpected(std::move(signature.error()));
    Json body = {{"action", action},
                 {"nonce", nonce},
                 {"signature", {{"r", signature->r}, {"s", signature->s}, {"v", signature->v}}},
                 {"vaultAddress", nullptr}};
    return HyperliquidSignedRequest{compact(body), std::move(*signature), nonce};
}

std::expected<HyperliquidSignedRequest, std::string> prepare_hyperliquid_order(const HyperliquidOrderInput& input,
                                                                               const HyperliquidOrderSetup& setup,
                                                                               std::uint64_t nonce) {
    const auto& a = setup.asset;
    const double limit = hyperliquid_limit_price(setup.mid, input.is_buy, input.order_type);
    const std::string price =
        format_hyperliquid_price(limit, hyperliquid_max_price_decimals(a.sz_decimals, input.spot));
    const std::string size = format_hyperliquid_size(input.quantity, a.sz_decimals);

    const Json action = hyperliquid_order_action_json(a.asset, input.is_buy, price, size, input.reduce_only);
    const MsgpackBuffer bytes = encode_hyperliquid_order_action(a.asset, input.is_buy, price, size, input.reduce_only);
    auto request = sign_hyperliquid_exchange_request(action, bytes, nonce, input.private_key);
    if (!request) return request;

    if (auto address = hyperliquid_address_from_key(input.private_key)) {
        log::info(kTarget, "Hyperliquid: derived address from private key: {}", *address);
        log::info(kTarget, "Hyperliquid: registered wallet_address: {}", input.wallet_address);
    }
    log::info(kTarget, "Hyperliquid: placing order {} {} {} sz={} px={}", input.is_buy ? "BUY" : "SELL", input.coin,
              input.reduce_only ? "reduceOnly" : "", size, price);
    return request;
}

std::optional<std::string> hyperliquid_exchange_refusal(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto status = answer.find("status");
    if (status == answer.end() || !status->is_string() || status->get_ref<const std::string&>() != "err") {
        return std::nullopt;
    }
    auto response = answer.find("response");
    if (response != answer.end() && response->is_string()) return response->get<std::string>();
    return std::string("unknown error");
}

std::expected<Json, std::string> read_hyperliquid_order_answer(Json answer, const HyperliquidSignedRequest& request) {
    const auto& sig = request.signature;
    if (auto reason = hyperliquid_exchange_refusal(answer)) {
        log::warn(kTarget, "Hyperliquid order failed: status=err msg={} sig_r={} sig_s={} sig_v={} nonce={} body={}",
                  *reason, sig.r, sig.s, sig.v, request.nonce, compact(answer));
        return std::unexpected(fmt::format("Hyperliquid order failed: {}", *reason));
    }
    const Json* statuses = nullptr;
    if (answer.is_object()) {
        auto response = answer.find("response");
        if (response != answer.end() && response->is_object()) {
            auto data = response->find("data");
            if (data != response->end() && data->is_object()) {
                auto list = data->find("statuses");
                if (list != data->end() && list->is_array()) statuses = &*list;
            }
        }
    }
    if (statuses == nullptr) return answer;
    for (const auto& entry : *statuses) {
        if (!entry.is_object()) continue;
        if (auto error = entry.find("error"); error != entry.end()) {
            const std::string err = compact(*error);
            log::warn(kTarget, "Hyperliquid order status error: err={} sig_r={} sig_s={} sig_v={} nonce={} body={}",
                      err, sig.r, sig.s, sig.v, request.nonce, compact(answer));
            return std::unexpected(fmt::format("Hyperliquid order status error: {}", err));
        }
        if (auto filled = entry.find("filled"); filled != entry.end()) {
            auto field = [&](const char* key) {
                if (!filled->is_object()) return std::string("null");
                auto it = filled->find(key);
                return it == filled->end() ? std::string("null") : compact(*it);
            };
            log::info(kTarget, "Hyperliquid: order filled - oid={}, avgPx={}, totalSz={}", field("oid"), field("avgPx"),
                      field("totalSz"));
        } else if (auto resting = entry.find("resting"); resting != entry.end()) {
            std::string oid = "null";
            if (resting->is_object()) {
                if (auto it = resting->find("oid"); it != resting->end()) oid = compact(*it);
            }
            log::info(kTarget, "Hyperliquid: order resting - oid={}", oid);
        }
    }
    return answer;
}

}  // namespace tolvek
