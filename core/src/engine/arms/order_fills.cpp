/*
 * Asks an order's venue how the order was filled, through one table row per arm. The row names the
 * credential fields its task needs; the query copies them in that order into an OrderFillsCall,
 * adds the order's own data and awaits the task. Each arm then picks fields by position and moves
 * them into its reader, whose result goes back as it is. The order of names in a row and the
 * indexes in its arm therefore form one contract and must change together.
 */
#include "engine/arms/order_fills.hpp"

#include "binance/fills.hpp"
#include "binance_pm/fills.hpp"
#include "binance_spot/fills.hpp"
#include "bingx/fills.hpp"
#include "bitbank/fills.hpp"
#include "bitget/fills.hpp"
#include "bitget_uta/fills.hpp"
#include "bitopro/fills.hpp"
#include "bybit/fills.hpp"
#include "coinw/account.hpp"
#include "engine/arms/row_lookup.hpp"
#include "grvt/fills.hpp"
#include "hyperliquid/fills.hpp"
#include "kucoin/fills.hpp"
#include "okx/fills.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using E = ExchangeType;
using A = OrderFillsArm;

// ---- Arms: each adapts the table's call to its venue's reader ----

asio::awaitable<FillsResult> binance_spot_arm(OrderFillsCall call) {
    // Here fields[0] is the API key and fields[1] the secret, by the order in kKeySecret. Each
    // element is moved from once, and the call is not used again.
    co_return co_await fetch_binance_spot_order_fills(std::move(call.client), std::move(call.fields[0]),
                                                      std::move(call.fields[1]), std::move(call.symbol),
                                                      std::move(call.order_id));
}

asio::awaitable<FillsResult> binance_usdm_arm(OrderFillsCall call) {
    co_return co_await fetch_binance_order_fills(std::move(call.client), std::move(call.fields[0]),
                                                 std::move(call.fields[1]), std::move(call.symbol),
                                                 std::move(call.order_id));
}

// Passes the product type on as well, unlike the two Binance arms above.
asio::awaitable<FillsResult> binance_pm_arm(OrderFillsCall call) {
    co_return co_await fetch_binance_pm_order_fills(std::move(call.client), std::move(call.fields[0]),
                                                    std::move(call.fields[1]), std::move(call.symbol),
                                                    std::move(call.order_id), std::move(call.product_type));
}

// Identifies the order by its id and product type; the symbol is not passed on.
asio::awaitable<FillsResult> bybit_arm(OrderFillsCall call) {
    co_return co_await fetch_bybit_order_fills(std::move(call.client), std::move(call.fields[0]),
                                               std::move(call.fields[1]), std::move(call.order_id),
                                               std::move(call.product_type));
}

// The reader takes no arguments and is not awaited, so nothing of the call is used. That is why
// this arm's row lists no credential fields.
asio::awaitable<FillsResult> bitget_arm(OrderFillsCall) {
    co_return fetch_bitget_order_fills();
}

// Reads three fields, so its row must use the list with the passphrase, which arrives as
// fields[2].
asio::awaitable<FillsResult> bitget_uta_arm(OrderFillsCall call) {
    co_return co_await fetch_bitget_uta_order_fills(std::move(call.client), std::move(call.fields[0]),
                                                    std::move(call.fields[1]), std::move(call.fields[2]),
                                                    std::move(call.order_id));
}

// Needs the symbol besides the order id, unlike the other two arms that take a passphrase.
asio::awaitable<FillsResult> okx_arm(OrderFillsCall call) {
    co_return co_await fetch_okx_order_fills(std::move(call.client), std::move(call.fields[0]),
                                             std::move(call.fields[1]), std::move(call.fields[2]),
                                             std::move(call.symbol), std::move(call.order_id));
}

asio::awaitable<FillsResult> kucoin_arm(OrderFillsCall call) {
    co_return co_await fetch_kucoin_order_fills(std::move(call.client), std::move(call.fields[0]),
                                                std::move(call.fields[1]), std::move(call.fields[2]),
                                                std::move(call.order_id));
}

// BingX requests go through the connector's own client, not the caller's.
asio::awaitable<FillsResult> bingx_arm(OrderFillsCall call) {
    co_return co_await fetch_bingx_order_fills(std::move(call.fields[0]), std::move(call.fields[1]),
                                               std::move(call.symbol), std::move(call.order_id));
}

// The only credential is the wallet address in fields[0]; no key or secret is copied for this
// query.
asio::awaitable<FillsResult> hyperliquid_arm(OrderFillsCall call) {
    co_return co_await fetch_hyperliquid_order_fills(std::move(call.client), std::move(call.fields[0]),
                                                     std::move(call.order_id));
}

asio::awaitable<FillsResult> bitbank_arm(OrderFillsCall call) {
    co_return co_await fetch_bitbank_order_fills(std::move(call.client), std::move(call.fields[0]),
                                                 std::move(call.fields[1]), std::move(call.symbol),
                                                 std::move(call.order_id));
}

asio::awaitable<FillsResult> bitopro_arm(OrderFillsCall call) {
    co_return co_await fetch_bitopro_order_fills(std::move(call.client), std::move(call.fields[0]),
                                                 std::move(call.fields[1]), std::move(call.symbol),
                                                 std::move(call.order_id));
}

// The reader takes the symbol and order id before the credentials, the reverse of most arms here,
// so check the argument order when copying from a neighbour.
asio::awaitable<FillsResult> coinw_arm(OrderFillsCall call) {
    co_return co_await fetch_coinw_fill_summary(std::move(call.client), std::move(call.symbol),
                                                std::move(call.order_id), std::move(call.fields[0]),
                                                std::move(call.fields[1]));
}

// fields[0] is the sub-account id, not an API key, and it follows the order id. The session text
// comes from the caller, not from the credential fields.
asio::awaitable<FillsResult> grvt_arm(OrderFillsCall call) {
    co_return co_await fetch_grvt_order_fills(std::move(call.client), std::move(call.order_id),
                                              std::move(call.fields[0]), std::move(call.grvt_session));
}

// The positions in these two lists are the indexes the arms use: 0 for the key, 1 for the secret,
// 2 for the passphrase. The rows copy the lists when the table is first built, so that first call
// must come after this file's static initialisation.
const std::vector<std::string_view> kKeySecret{"api_key", "secret_key"};
const std::vector<std::string_view> kWithPassphrase{"api_key", "secret_key", "passphrase"};

}  // namespace

// The arms index call.fields without a bounds check, so a row's list must be at least as long as
// the highest index its task reads: okx_arm reads fields[2] and kWithPassphrase has three names.
// Each venue stands in one row.
const std::vector<OrderFillsRow>& order_fills_arms() {
    static const std::vector<OrderFillsRow> rows = {
        {A::BinanceSpot, {E::BinanceSpot, E::BinanceJapan}, kKeySecret, binance_spot_arm},
        {A::BinanceUsdm, {E::BinancePerp}, kKeySecret, binance_usdm_arm},
        {A::BinancePm, {E::BinancePm}, kKeySecret, binance_pm_arm},
        {A::Bybit, {E::Bybit}, kKeySecret, bybit_arm},
        {A::Bitget, {E::Bitget}, {}, bitget_arm},
        {A::BitgetUta, {E::BitgetUta}, kWithPassphrase, bitget_uta_arm},
        {A::Okx, {E::Okx}, kWithPassphrase, okx_arm},
        {A::Kucoin, {E::KucoinPerp}, kWithPassphrase, kucoin_arm},
        {A::BingX, {E::BingX}, kKeySecret, bingx_arm},
        {A::Hyperliquid, {E::Hyperliquid}, {"wallet_address"}, hyperliquid_arm},
        {A::Bitbank, {E::Bitbank}, kKeySecret, bitbank_arm},
        {A::BitoPro, {E::BitoPro}, kKeySecret, bitopro_arm},
        {A::CoinW, {E::CoinW}, kKeySecret, coinw_arm},
        {A::Grvt, {E::Grvt}, {"sub_account_id"}, grvt_arm},
    };
    return rows;
}

// The fallback value only fills the return type; fetch_order_fills does its own lookup and reports
// an error for a venue without a row, so it does not query Binance by mistake.
OrderFillsArm order_fills_arm(ExchangeType exchange) noexcept {
    const OrderFillsRow* row = row_for(order_fills_arms(), exchange);
    return row != nullptr ? row->arm : OrderFillsArm::BinanceUsdm;  // every venue has its row
}

// Returns a copy of the list, but the views in it point at string literals and stay valid. An
// empty list means either that the arm reads no credentials, as for Bitget, or that no row was
// found.
std::vector<std::string_view> order_fills_fields(ExchangeType exchange) {
    const OrderFillsRow* row = row_for(order_fills_arms(), exchange);
    return row != nullptr ? row->fields : std::vector<std::string_view>{};
}

asio::awaitable<FillsResult> fetch_order_fills(net::HttpClient client, ExchangeType exchange,
                                               const AccountCredentials& credentials, std::string symbol,
                                               std::string order_id, std::string product_type,
                                               std::string grvt_session) {
    const OrderFillsRow* row = row_for(order_fills_arms(), exchange);
    // Only a missing row is caught here, so each row has to carry a task.
    if (row == nullptr) co_return std::unexpected(fmt::format("{} order fills: no arm", exchange.display_name()));
    OrderFillsCall call;
    call.client = std::move(client);
    // Copies the values out before the arm starts, so that the arm works on its own strings. An
    // absent field still takes its slot as empty text, which keeps later indexes in place: for OKX
    // without a secret, the passphrase is still fields[2].
    for (std::string_view field : row->fields) call.fields.push_back(credential_field(credentials, field));
    call.symbol = std::move(symbol);
    call.order_id = std::move(order_id);
    call.product_type = std::move(product_type);
    call.grvt_session = std::move(grvt_session);
    co_return co_await row->task(std::move(call));
}

}  // namespace tolvek
