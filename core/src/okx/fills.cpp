#include "okx/fills.hpp"

#include "base/log.hpp"
#include "exchange/fill_fold.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"
#include "okx/account.hpp"
#include "okx_auth/rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvek {

std::string okx_fills_query(std::string_view order_id) {
    return fmt::format("ordId={}&instType=SWAP", net::percent_encode(order_id));
}

FillSummary fold_okx_fills(const nlohmann::json& answer, double ct_val) {
    if (!answer.is_object()) return empty_fill("USDT");
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_array()) return empty_fill("USDT");
    FillFold fold;
    for (const auto& fill : *data)
        fold.add(json_str_f64(fill, "fillPx"), json_str_f64(fill, "fillSz") * ct_val, json_str_f64(fill, "fee"));
    return fold.finish("USDT");
}

boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_okx_order_fills(
    net::HttpClient client, std::string api_key, std::string secret, std::string passphrase, std::string symbol,
    std::string order_id) {
    auto ct_val = co_await okx_ct_val(client, symbol);
    if (!ct_val) co_return std::unexpected(fmt::format("OKX ctVal fetch failed for {}: {}", symbol, ct_val.error()));
    std::string query = okx_fills_query(order_id);
    auto answer = co_await okx_signed_get(std::move(client), std::move(api_key), std::move(secret),
                                          std::move(passphrase), std::string(kOkxFillsPath), std::move(query));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    FillSummary summary = fold_okx_fills(*answer, *ct_val);
    log::info(kOkxLogTarget, "OKX fill: order={} ctVal={} total_base={:.6f} avg_price={:.6f}", order_id, *ct_val,
              summary.filled_qty, summary.avg_price);
    co_return summary;
}

}  // namespace tolvek
