#include "okx/leverage.hpp"

#include "base/log.hpp"
#include "net/async.hpp"
#include "net/runtime.hpp"
#include "okx_auth/rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace tolvek {

namespace {

// The job's own client: every request has a deadline.
net::HttpClientOptions job_client_options() {
    net::HttpClientOptions options;
    options.timeout = std::chrono::seconds(30);
    options.connect_timeout = std::chrono::seconds(10);
    return options;
}

}  // namespace

nlohmann::json build_okx_leverage_body(std::string_view inst_id, std::uint32_t leverage, std::string_view margin_mode) {
    nlohmann::json body = nlohmann::json::object();
    body["instId"] = std::string(inst_id);
    body["lever"] = std::to_string(leverage);
    body["mgnMode"] = std::string(margin_mode);
    return body;
}

boost::asio::awaitable<std::expected<void, std::string>> set_okx_leverage(net::HttpClient client, std::string api_key,
                                                                          std::string secret, std::string passphrase,
                                                                          std::string inst_id, std::uint32_t leverage,
                                                                          std::string margin_mode) {
    nlohmann::json body = build_okx_leverage_body(inst_id, leverage, margin_mode);
    auto answer = co_await okx_signed_post(std::move(client), std::move(api_key), std::move(secret),
                                           std::move(passphrase), std::string(kOkxSetLeveragePath), std::move(body));
    if (!answer) co_return std::unexpected(answer.error());
    log::info(kOkxLogTarget, "OKX set leverage: {} {} → {}x", inst_id, margin_mode, leverage);
    co_return std::expected<void, std::string>();
}

std::vector<OkxLeverageEntry> okx_leverage_entries(const EngineState& state, const TabState& tab) {
    std::vector<OkxLeverageEntry> entries;
    std::vector<std::pair<std::string, std::string>> seen;  // (account id, symbol)
    auto consider = [&](const std::string& account_id, const std::string& symbol, const std::string& product_type) {
        if (account_id.empty() || symbol.empty() || product_type == "SPOT") return;
        auto account = state.credentials.accounts.find(account_id);
        if (account == state.credentials.accounts.end() || account->second.exchange != "okx") return;
        std::pair<std::string, std::string> key{account_id, symbol};
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
        seen.push_back(std::move(key));
        entries.push_back(OkxLeverageEntry{symbol, credential_field(account->second, "api_key"),
                                           credential_field(account->second, "secret_key"),
                                           credential_field(account->second, "passphrase")});
    };
    consider(tab.account_id_a, tab.symbol_a, tab.product_type_a);
    consider(tab.account_id_b, tab.symbol_b, tab.product_type_b);
    return entries;
}

boost::asio::awaitable<void> okx_leverage_setup_job(std::vector<OkxLeverageEntry> entries, net::HttpClient client,
                                                    EngineStateHandle state, std::uint64_t tab_id) {
    for (OkxLeverageEntry& entry : entries) {
        auto result = co_await set_okx_leverage(client, entry.api_key, entry.secret, entry.passphrase, entry.inst_id,
                                                kOkxTabLeverage, std::string(kOkxTabMarginMode));
        std::string status;
        if (result) {
            status = fmt::format("OKX {}: レバレッジを 5x (cross) に設定しました", entry.inst_id);
            log::info(kOkxLogTarget, "OKX leverage set: {} -> 5x cross (tab {})", entry.inst_id, tab_id);
        } else {
            status = fmt::format("OKX {}: レバレッジ設定失敗 — {}", entry.inst_id, result.error());
            log::warn(kOkxLogTarget, "Failed to set OKX leverage for {} (tab {}): {}", entry.inst_id, tab_id,
                      result.error());
        }
        auto guard = state->lock();
        if (TabState* tab = guard->find_tab(tab_id)) set_status(*tab, status);
    }
}

void run_okx_leverage_setup(std::vector<OkxLeverageEntry> entries, std::shared_ptr<net::Runtime> runtime,
                            EngineStateHandle state, std::uint64_t tab_id) {
    net::HttpClient client(job_client_options());
    net::block_on(runtime->context(),
                  okx_leverage_setup_job(std::move(entries), std::move(client), std::move(state), tab_id));
}

}  // namespace tolvek
