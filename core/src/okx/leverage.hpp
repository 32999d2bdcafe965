// OKX leverage: the signed set-leverage request, the list of OKX swap sides of one tab that need
// it, and the job that sets 5x cross on each of them when the tab's tasks start and shows each
// outcome in the tab's status.
#pragma once

#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

namespace net {
class Runtime;
}

inline constexpr std::string_view kOkxSetLeveragePath = "/api/v5/account/set-leverage";
// What the tab job sets on every OKX swap side.
inline constexpr std::uint32_t kOkxTabLeverage = 5;
inline constexpr std::string_view kOkxTabMarginMode = "cross";

// {"instId":...,"lever":"N","mgnMode":...}: every value a JSON string.
nlohmann::json build_okx_leverage_body(std::string_view inst_id, std::uint32_t leverage, std::string_view margin_mode);

// One signed POST; success only for a 2xx answer with `code` "0" (then logs "OKX set leverage: {}
// {} → {}x"), else the signed POST's error unchanged.
boost::asio::awaitable<std::expected<void, std::string>> set_okx_leverage(net::HttpClient client, std::string api_key,
                                                                          std::string secret, std::string passphrase,
                                                                          std::string inst_id, std::uint32_t leverage,
                                                                          std::string margin_mode);

// One side of a tab that trades an OKX swap, with its account's credentials (secrets: never log).
struct OkxLeverageEntry {
    std::string inst_id;
    std::string api_key;
    std::string secret;
    std::string passphrase;
    bool operator==(const OkxLeverageEntry&) const = default;
};

// Side A, then side B, of the tab: skips a side without account id or symbol, a "SPOT" side, an
// account that is not in the engine's store or not of exchange "okx", and a repeated (account,
// symbol) pair. Missing credential fields read as empty texts. Call with the engine lock held.
std::vector<OkxLeverageEntry> okx_leverage_entries(const EngineState& state, const TabState& tab);

// The job's body: for each entry in turn, set 5x cross, log the outcome and write
// "OKX {inst}: レバレッジを 5x (cross) に設定しました" or "OKX {inst}: レバレッジ設定失敗 — {error}"
// into the tab's status (dropped when the tab is gone). No retry; the lock is taken only to write.
boost::asio::awaitable<void> okx_leverage_setup_job(std::vector<OkxLeverageEntry> entries, net::HttpClient client,
                                                    EngineStateHandle state, std::uint64_t tab_id);

// Runs the job with a client of its own on the engine's runtime and blocks the calling thread until
// it ends; the tab start runs it on a thread of its own when the entry list is not empty. Never
// call it from a thread of that runtime.
void run_okx_leverage_setup(std::vector<OkxLeverageEntry> entries, std::shared_ptr<net::Runtime> runtime,
                            EngineStateHandle state, std::uint64_t tab_id);

}  // namespace tolvek
