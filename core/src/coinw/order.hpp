// One order leg on a CoinW perpetual. Opening: a market order of whole contracts (the size in coins
// over the instrument's contract size, cut down) at leverage 5, in isolated or cross margin, sized
// with the cached contract rules. Reduce-only: the account's open positions on the opposite side
// are closed one by one through the close-position request until the size is covered; the answers
// of those requests come back together in one synthetic answer.
#pragma once

#include "exchange/order_types.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kCoinwOrderPath = "/v1/perpum/order";
inline constexpr std::string_view kCoinwPositionsPath = "/v1/perpum/positions";
inline constexpr std::int64_t kCoinwOrderLeverage = 5;

// floor(size / contract_size) as a signed 64-bit count: NaN gives 0, values beyond the range the
// nearest end of it.
std::int64_t coinw_contract_count(double size, double contract_size);
// The smallest order in contracts: ceil(min_contracts) when that is positive, else 1.
std::int64_t coinw_min_contract_count(double min_contracts);

// The compact text of {"direction":"long"|"short","instrument":X,"leverage":5,"positionModel":0|1,
//  "positionType":"execute","quantity":"<contracts>","quantityUnit":1}, written in place in this
// order (the keys' byte order) as coinw_body_text writes the object; positionModel 0 only for a
// margin mode of exactly "isolated".
std::string coinw_open_body_text(std::string_view instrument, bool is_buy, std::string_view margin_mode,
                                 std::int64_t contracts);
// {"closeNum":<double>,"id":<integer>,"positionType":"execute"}.
nlohmann::json build_coinw_close_body(std::int64_t position_id, double close_num);

// The close requests a reduce-only leg sends, decided from the positions answer before anything is
// sent (each close depends only on the rows and the size). `error`, when set, ends the leg after
// the listed closes have gone out.
struct CoinwCloseStep {
    std::int64_t position_id = 0;
    double close_num = 0.0;
    bool operator==(const CoinwCloseStep&) const = default;
};
struct CoinwClosePlan {
    std::vector<CoinwCloseStep> closes;
    std::optional<std::string> error;
    bool operator==(const CoinwClosePlan&) const = default;
};
// Rows of `data` whose direction is the side the order closes ("short" for a buy, "long" for a
// sell) and whose status is not "close" (both compared in lower case), in answer order. Each row
// gives contracts to close from its own coins per contract: all of them when the size is not
// positive, else floor(remaining / per contract) capped at the row's contracts, at least one;
// the plan stops once the size is covered. Errors: "CoinW reduce-only: no open {side} position
// found for {X}", "CoinW reduce-only: missing position id", "CoinW reduce-only: no closable
// position found".
CoinwClosePlan plan_coinw_closes(const nlohmann::json& positions_answer, std::string_view instrument, bool is_buy,
                                 double size);

// The result unchanged on success; a failure becomes "CoinW close position failed: id={}: {cause}".
std::expected<nlohmann::json, std::string> coinw_close_error_context(std::expected<nlohmann::json, std::string> result,
                                                                     std::int64_t position_id);

// {"code":0,"data":[answers in the order sent],"msg":""}.
nlohmann::json coinw_close_answer(std::vector<nlohmann::json> answers);

// Places one leg (see the top of this file). Errors, each ending the leg with nothing further
// sent: the contract rules' request error or "CoinW instruments: no data for {}", "CoinW {}:
// instrument.oneLotSize is not positive (got {})", "CoinW {}: requested base size {} -> {}
// contracts is below min {} contracts (oneLotSize={})", the close plan's errors, a failed close,
// an envelope or transport error. A reduce-only leg that fails after closing earlier positions
// first logs a warning per executed close: "CoinW reduce-only: closed id={} closeNum={} before
// failure".
boost::asio::awaitable<OrderResponse> place_coinw_order(std::string symbol, std::string margin_mode,
                                                        std::string api_key, std::string secret_key, double size,
                                                        EngineStateHandle engine, net::HttpClient client, bool is_buy,
                                                        bool reduce_only);

}  // namespace tolvek
