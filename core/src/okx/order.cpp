#include "okx/order.hpp"

#include "base/helpers.hpp"
#include "json/writer.hpp"
#include "base/log.hpp"
#include "okx/account.hpp"
#include "okx_auth/rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

std::string_view okx_td_mode(std::string_view margin_mode) {
    return margin_mode == "isolated" ? "isolated" : "cross";
}

std::string okx_contract_size_text(double quantity, double ct_val, double lot_sz) {
    const double contracts = quantity / ct_val;
    const double step = lot_sz > 0.0 ? lot_sz : 1.0;
    double floored = round_to_step(contracts, step, false);
    if (!std::isfinite(floored) || floored < 0.0) floored = 0.0;
    std::size_t decimals = 0;
    if (lot_sz > 0.0) {
        const std::string step_text = plain_decimal(lot_sz);
        const auto point = step_text.find('.');
        if (point != std::string::npos) decimals = step_text.size() - point - 1;
    }
    return fmt::format("{:.{}f}", floored, decimals);
}

std::string build_okx_order_body(std::string_view inst_id, bool buy, std::string_view sz, std::string_view td_mode) {
    // Written in place, the keys in byte order.
    json::Writer w;
    w.reserve(112);
    w.begin_object();
    w.key("instId");
    w.string_value(inst_id);
    w.key("ordType");
    w.string_value("market");
    w.key("side");
    w.string_value(buy ? "buy" : "sell");
    w.key("sz");
    w.string_value(sz);
    w.key("tdMode");
    w.string_value(td_mode);
    w.end_object();
    return w.take();
}

boost::asio::awaitable<OrderResponse> place_okx_order(net::HttpClient client, std::string inst_id,
                                                      std::string margin_mode, std::string api_key,
                                                      std::string secret_key, std::string passphrase, double quantity,
                                                      bool buy, bool reduce_only) {
    const std::string_view td_mode = okx_td_mode(margin_mode);
    const std::string_view side = buy ? "buy" : "sell";
    // A missing or zero contract value fails here: a size in contracts cannot be known without it.
    auto info = co_await fetch_okx_contract_info(client, inst_id);
    if (!info) co_return std::unexpected(std::move(info.error()));
    const std::string sz = okx_contract_size_text(quantity, info->ct_val, info->lot_sz);
    log::info(kOkxLogTarget,
              "OKX order: {} side={} size={:.6f}(base) → {}(contracts) ctVal={} lotSz={} reduceOnly={} tdMode={}",
              inst_id, side, quantity, sz, plain_decimal(info->ct_val), plain_decimal(info->lot_sz), reduce_only,
              td_mode);
    const std::string body_text = build_okx_order_body(inst_id, buy, sz, td_mode);
    Json body = Json::parse(body_text);
    auto answer = co_await okx_signed_post(std::move(client), std::move(api_key), std::move(secret_key),
                                           std::move(passphrase), std::string(kOkxOrderPath), std::move(body));
    if (!answer) {
        log::error(kOkxLogTarget, "OKX order failed: {} | body sent: {}", answer.error(), body_text);
        co_return std::unexpected(std::move(answer.error()));
    }
    log::info(kOkxLogTarget, "OKX order response: {}", answer->dump());
    co_return std::move(*answer);
}

}  // namespace tolvek
