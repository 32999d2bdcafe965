/*
 * Sends one order to its venue: the request's exchange picks a row from a static table, and the
 * row's coroutine unpacks the request into the arguments of that connector's order function. The
 * request is passed by value and moved at each step, so the running arm owns it until the venue
 * has answered. Arms read account fields by name at the moment of the call, and pass on only those
 * parts of the request that their venue's function takes. The lookups by arm at the end read the
 * same table.
 */
#include "engine/arms/place_order.hpp"

#include "binance/order.hpp"
#include "binance_pm/order.hpp"
#include "binance_spot/order.hpp"
#include "bingx/order.hpp"
#include "bitbank/order.hpp"
#include "bitget/order.hpp"
#include "bitget_uta/order_arm.hpp"
#include "bitopro/order.hpp"
#include "bybit/order_arm.hpp"
#include "coinw/order.hpp"
#include "engine/arms/not_built.hpp"
#include "engine/arms/row_lookup.hpp"
#include "grvt/order_arm.hpp"
#include "hyperliquid/rest.hpp"
#include "kucoin/order.hpp"
#include "okx/order.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using E = ExchangeType;
using A = OrderArm;

// A field of the request's account; an absent field (or account) reads as the empty text, and the
// venue's refusal of the empty value comes back as the error.
std::string field(const OrderRequest& request, std::string_view name) {
    // Reads nothing of the request but its credentials. The arms rely on this when they call it
    // beside std::move of other members in one argument list, where the evaluation order is
    // unspecified.
    return request.credentials ? credential_field(*request.credentials, name) : std::string();
}

// Takes the request by reference and empties its symbol and order type, so call it once per
// request. The client and product type stay intact for the caller to move afterwards.
BinanceOrderArgs binance_args(OrderRequest& request) {
    BinanceOrderArgs args;
    args.api_key = field(request, "api_key");
    args.secret = field(request, "secret_key");
    args.symbol = std::move(request.symbol);
    args.buy = request.is_buy;
    args.quantity = request.quantity;
    args.reduce_only = request.reduce_only;
    args.order_type = std::move(request.order_type);
    return args;
}

// ---- Arms: each adapts the request to its venue's order function ----

asio::awaitable<OrderResponse> binance_usdm_arm(OrderRequest request) {
    // Finished as its own statement before the client is moved into the call, so the two uses of
    // the request do not overlap.
    BinanceOrderArgs args = binance_args(request);
    co_return co_await place_binance_order(std::move(request.client), std::move(args));
}

asio::awaitable<OrderResponse> binance_spot_arm(OrderRequest request) {
    BinanceOrderArgs args = binance_args(request);
    co_return co_await place_binance_spot_order(std::move(request.client), std::move(args));
}

asio::awaitable<OrderResponse> binance_pm_arm(OrderRequest request) {
    BinanceOrderArgs args = binance_args(request);
    // The product type is still whole here because binance_args leaves it alone.
    co_return co_await place_binance_pm_order(std::move(request.client), std::move(args),
                                              std::move(request.product_type));
}

asio::awaitable<OrderResponse> bingx_arm(OrderRequest request) {
    // Every BingX request goes through the connector's own client; the request's is not used.
    co_return co_await place_bingx_order(field(request, "api_key"), field(request, "secret_key"),
                                         std::move(request.symbol), request.is_buy, request.quantity,
                                         request.reduce_only, std::move(request.order_type));
}

// The reduce-only flag and the order type are not passed on, so neither changes what this arm
// sends.
asio::awaitable<OrderResponse> bitbank_arm(OrderRequest request) {
    co_return co_await place_bitbank_order(std::move(request.client), field(request, "api_key"),
                                           field(request, "secret_key"), std::move(request.symbol), request.is_buy,
                                           request.quantity);
}

// As for Bitbank, only symbol, side and quantity describe the order; the reduce-only flag and
// order type stay behind.
asio::awaitable<OrderResponse> bitopro_arm(OrderRequest request) {
    co_return co_await place_bitopro_order(std::move(request.client), field(request, "api_key"),
                                           field(request, "secret_key"), std::move(request.symbol), request.is_buy,
                                           request.quantity);
}

// Passes on both the product type and the order type, but not the margin mode.
asio::awaitable<OrderResponse> bybit_arm(OrderRequest request) {
    co_return co_await place_bybit_order_with_leverage_retry(
        std::move(request.client), field(request, "api_key"), field(request, "secret_key"), std::move(request.symbol),
        request.is_buy, request.quantity, request.reduce_only, std::move(request.product_type),
        std::move(request.order_type));
}

asio::awaitable<OrderResponse> bitget_arm(OrderRequest request) {
    // Exactly "SPOT" takes the spot API; every other product type (lower-case "spot" included) the
    // futures API. Both place market orders whatever the order type.
    if (request.product_type == "SPOT") {
        // The spot call takes neither the margin mode nor the reduce-only flag; the futures call
        // below takes both.
        co_return co_await place_bitget_spot_order(std::move(request.client), std::move(request.symbol),
                                                   field(request, "api_key"), field(request, "secret_key"),
                                                   field(request, "passphrase"), request.quantity, request.is_buy);
    }
    // The product type goes on unchanged, so a lower-case "spot" reaches the futures function as
    // that text.
    co_return co_await place_bitget_order(
        std::move(request.client), std::move(request.symbol), std::move(request.margin_mode),
        std::move(request.product_type), field(request, "api_key"), field(request, "secret_key"),
        field(request, "passphrase"), request.quantity, request.is_buy, request.reduce_only);
}

asio::awaitable<OrderResponse> bitget_uta_arm(OrderRequest request) {
    // Always a market order: the order type is not passed on.
    co_return co_await place_bitget_uta_order_with_leverage_retry(
        std::move(request.client), std::move(request.product_type), std::move(request.symbol),
        field(request, "api_key"), field(request, "secret_key"), field(request, "passphrase"), request.quantity,
        request.is_buy, request.reduce_only);
}

asio::awaitable<OrderResponse> hyperliquid_arm(OrderRequest request) {
    // Symbol and order type are copied rather than moved, so the request stays whole while the
    // order runs.
    HyperliquidOrderInput input;
    input.coin = request.symbol;
    // An exact comparison: "SPOT" gives true, while "spot" or an empty text gives false.
    input.spot = request.product_type == "SPOT";
    input.order_type = request.order_type;
    input.is_buy = request.is_buy;
    input.quantity = request.quantity;
    input.reduce_only = request.reduce_only;
    input.private_key = field(request, "private_key");
    input.wallet_address = field(request, "wallet_address");
    // The client lives in this frame's request until the order is done.
    co_return co_await place_hyperliquid_order(request.client, std::move(input));
}

// Takes the engine handle too, because this venue's orders are sized from contract rules cached in
// the engine state. The handle is moved along with the client, so the request no longer holds
// either once the call is made.
asio::awaitable<OrderResponse> coinw_arm(OrderRequest request) {
    // Always a market order: the order type is not passed on.
    co_return co_await place_coinw_order(std::move(request.symbol), std::move(request.margin_mode),
                                         field(request, "api_key"), field(request, "secret_key"), request.quantity,
                                         std::move(request.engine), std::move(request.client), request.is_buy,
                                         request.reduce_only);
}

// The order type is passed on; the margin mode and product type are not.
asio::awaitable<OrderResponse> kucoin_arm(OrderRequest request) {
    co_return co_await place_kucoin_order(std::move(request.client), field(request, "api_key"),
                                          field(request, "secret_key"), field(request, "passphrase"),
                                          std::move(request.symbol), request.quantity, request.is_buy,
                                          request.reduce_only, std::move(request.order_type));
}

asio::awaitable<OrderResponse> okx_arm(OrderRequest request) {
    // Always a market order on a swap: the order and product types are not passed on.
    co_return co_await place_okx_order(std::move(request.client), std::move(request.symbol),
                                       std::move(request.margin_mode), field(request, "api_key"),
                                       field(request, "secret_key"), field(request, "passphrase"), request.quantity,
                                       request.is_buy, request.reduce_only);
}

// Signs with the private key and names the signer's address and sub-account; no API key is read.
// The session cookie comes from the request, not from the account's fields.
asio::awaitable<OrderResponse> grvt_arm(OrderRequest request) {
    // An empty session text counts as absent: the cookie is then "gravity=".
    co_return co_await place_grvt_order(std::move(request.client), std::move(request.symbol), request.quantity,
                                        request.is_buy, request.reduce_only, field(request, "sub_account_id"),
                                        field(request, "signer_address"), field(request, "private_key"),
                                        std::move(request.grvt_cookie));
}

}  // namespace

// Built on first use and constant afterwards, so row pointers stay valid across suspensions. Each
// venue stands in one row, with binance_spot and binance_japan sharing theirs. The text in a row
// is what order_arm_name returns, so changing it changes that function's output.
const std::vector<OrderArmRow>& order_arms() {
    static const std::vector<OrderArmRow> arms = {
        {A::Grvt, "grvt", {E::Grvt}, grvt_arm},
        {A::Bitget, "bitget", {E::Bitget}, bitget_arm},
        {A::BitgetUta, "bitget_uta", {E::BitgetUta}, bitget_uta_arm},
        {A::Bybit, "bybit", {E::Bybit}, bybit_arm},
        {A::BinanceUsdm, "binance_usdm", {E::BinancePerp}, binance_usdm_arm},
        {A::BinanceSpot, "binance_spot", {E::BinanceSpot, E::BinanceJapan}, binance_spot_arm},
        {A::BitoPro, "bitopro", {E::BitoPro}, bitopro_arm},
        {A::Bitbank, "bitbank", {E::Bitbank}, bitbank_arm},
        {A::Hyperliquid, "hyperliquid", {E::Hyperliquid}, hyperliquid_arm},
        {A::Okx, "okx", {E::Okx}, okx_arm},
        {A::Kucoin, "kucoin", {E::KucoinPerp}, kucoin_arm},
        {A::BinancePm, "binance_pm", {E::BinancePm}, binance_pm_arm},
        {A::CoinW, "coinw", {E::CoinW}, coinw_arm},
        {A::BingX, "bingx", {E::BingX}, bingx_arm},
    };
    return arms;
}

// The Bybit fallback affects only this lookup. place_order searches the table itself and refuses a
// venue without a row, so no order is sent to Bybit through this value.
OrderArm order_arm(ExchangeType exchange) noexcept {
    const OrderArmRow* row = row_for(order_arms(), exchange);
    return row != nullptr ? row->arm : OrderArm::Bybit;  // every venue has its row
}

// Searches by arm, not by venue, so row_for does not apply. An arm without a row gives "unknown".
std::string_view order_arm_name(OrderArm arm) noexcept {
    for (const OrderArmRow& row : order_arms())
        if (row.arm == arm) return row.name;
    return "unknown";
}

// False both for an arm without a row and for a row with a null task, the same two cases that
// place_order refuses.
bool order_arm_built(OrderArm arm) noexcept {
    for (const OrderArmRow& row : order_arms())
        if (row.arm == arm) return row.task != nullptr;
    return false;
}

asio::awaitable<OrderResponse> place_order(OrderRequest request) {
    // The exchange is read before the request is moved below; the error text needs it as well.
    const OrderArmRow* row = row_for(order_arms(), request.exchange);
    // Refused before any arm runs, so no request goes out and the caller gets an ordinary error
    // value.
    if (row == nullptr || row->task == nullptr)
        co_return std::unexpected(not_built_text(request.exchange, "order placement"));
    // The request moves into the arm's own frame, and nothing here may read it afterwards. The
    // arm's response is returned unchanged, errors included.
    co_return co_await row->task(std::move(request));
}

}  // namespace tolvek
