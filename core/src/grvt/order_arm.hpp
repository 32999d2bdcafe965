// One GRVT market order (immediate-or-cancel) on a USDT perpetual: the instrument is looked up in
// the market-data API for every order, the order is signed with the account's key and posted with
// the account's session cookie. The venue's whole answer comes back.
#pragma once

#include "exchange/order_types.hpp"
#include "grvt/rest.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

// The rate-limit record of the create-order answers.
inline constexpr std::string_view kGrvtCreateOrderLimitKey = "/api/v1/create_order";

struct GrvtInstrumentInfo {
    std::string instrument_hash;
    std::int32_t base_decimals = 0;
    bool operator==(const GrvtInstrumentInfo&) const = default;
};

// {"is_active":true,"kind":["PERPETUAL"],"quote":["USDT"],"underlying":[the text before the first "_"]}.
std::string grvt_instruments_filter(std::string_view symbol);

// The entry of `result` whose `instrument` equals the symbol. Errors: "instruments API: no result
// array", "instrument '{}' not found in Grvt instruments API", "no instrument_hash", "no base_decimals".
std::expected<GrvtInstrumentInfo, std::string> read_grvt_instrument_info(const nlohmann::json& answer,
                                                                         std::string_view symbol);

// POSTs the filter to the market-data API (the status is not looked at) and reads the answer.
boost::asio::awaitable<std::expected<GrvtInstrumentInfo, std::string>> fetch_grvt_instrument_info(
    net::HttpClient client, std::string symbol);

// Looks the instrument up, signs the order (nonce and client order id from the clock, expiring 60 s
// ahead) and posts it with "Cookie: gravity={session}". Records the answer's rate limit. An answer
// outside 2xx, or a 2xx answer without a `result` object, fails with "Grvt order failed: {}".
boost::asio::awaitable<OrderResponse> place_grvt_order(net::HttpClient client, std::string symbol, double quantity,
                                                       bool buy, bool reduce_only, std::string sub_account_id,
                                                       std::string signer_address, std::string private_key,
                                                       std::optional<std::string> session);

}  // namespace tolvek
