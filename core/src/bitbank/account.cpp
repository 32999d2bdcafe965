#include "bitbank/account.hpp"

#include "base/log.hpp"
#include "bitbank/rest.hpp"
#include "exchange/exchange.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"
#include "state/account_state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

namespace tolvek {
namespace {

using Json = nlohmann::json;

double amount(const Json& element, std::string_view field) {
    const double value = json_str_f64(element, field);
    return std::isfinite(value) ? value : 0.0;
}

}  // namespace

BitbankAsset read_bitbank_asset(const Json& element) {
    BitbankAsset asset;
    if (element.is_object()) {
        auto name = element.find("asset");
        if (name != element.end() && name->is_string()) asset.currency = to_upper_unicode(name->get<std::string>());
    }
    asset.onhand = amount(element, "onhand_amount");
    asset.free = amount(element, "free_amount");
    return asset;
}

bool keep_new_bitbank_asset(const BitbankAsset& asset) noexcept {
    return asset.onhand > kBitbankDustAmount || asset.currency == "JPY";
}

std::expected<std::vector<BalanceEntry>, std::string> parse_bitbank_assets(const Json& answer) {
    const Json* assets = nullptr;
    if (answer.is_object()) {
        auto data = answer.find("data");
        if (data != answer.end() && data->is_object()) {
            auto list = data->find("assets");
            if (list != data->end() && list->is_array()) assets = &*list;
        }
    }
    if (assets == nullptr) return std::unexpected(std::string("no assets array"));
    std::vector<BalanceEntry> balances;
    for (const Json& element : *assets) {
        BitbankAsset asset = read_bitbank_asset(element);
        if (asset.currency.empty() || !keep_new_bitbank_asset(asset)) continue;
        balances.push_back(BalanceEntry{std::move(asset.currency), asset.onhand, asset.free, 0.0});
    }
    return balances;
}

boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_bitbank_positions(net::HttpClient client,
                                                                                            std::string api_key,
                                                                                            std::string secret) {
    auto answer = co_await bitbank_signed_get(std::move(client), std::string(kBitbankAssetsPath), std::string(),
                                              std::move(api_key), std::move(secret));
    if (!answer) co_return std::unexpected(answer.error());
    auto balances = parse_bitbank_assets(*answer);
    if (!balances) co_return std::unexpected(balances.error());
    AccountSnapshot snapshot;
    snapshot.balances = std::move(*balances);
    co_return snapshot;
}

std::string bitbank_trade_history_query(std::string_view pair, std::string_view order_id) {
    return fmt::format("pair={}&order_id={}", net::percent_encode(pair), net::percent_encode(order_id));
}

boost::asio::awaitable<std::expected<Json, std::string>> fetch_bitbank_trade_history(
    net::HttpClient client, std::string pair, std::string order_id, std::string api_key, std::string secret) {
    std::string query = bitbank_trade_history_query(pair, order_id);
    co_return co_await bitbank_signed_get(std::move(client), std::string(kBitbankTradeHistoryPath), std::move(query),
                                          std::move(api_key), std::move(secret));
}

void apply_bitbank_asset_update(Shared<EngineState>& state, const std::string& account_id, const Json& assets) {
    // Read every element before the lock is taken; the merge itself is all that runs under it.
    std::vector<BitbankAsset> updates;
    if (assets.is_array()) {
        updates.reserve(assets.size());
        for (const Json& element : assets) {
            BitbankAsset asset = read_bitbank_asset(element);
            if (!asset.currency.empty()) updates.push_back(std::move(asset));
        }
    }
    std::size_t listed = 0;
    {
        auto guard = state.lock();
        mark_balances_from_ws(*guard, account_id);
        std::vector<BalanceEntry>& balances = live_balances(*guard, account_id);
        for (BitbankAsset& asset : updates) {
            BalanceEntry* entry = nullptr;
            for (BalanceEntry& candidate : balances) {
                if (candidate.currency == asset.currency) {
                    entry = &candidate;
                    break;
                }
            }
            if (entry != nullptr) {
                entry->equity = asset.onhand;
                entry->available = asset.free;
            } else if (keep_new_bitbank_asset(asset)) {
                balances.push_back(BalanceEntry{std::move(asset.currency), asset.onhand, asset.free, 0.0});
            }
        }
        listed = balances.size();
    }
    log::debug(kBitbankLogTarget, "Bitbank asset_update: {} balances updated", listed);
}

}  // namespace tolvek
