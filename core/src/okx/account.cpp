#include "okx/account.hpp"

#include "base/clock.hpp"
#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"
#include "okx_auth/rest.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

struct CtValCache {
    std::mutex mutex;
    std::map<std::string, double, std::less<>> values;
};

CtValCache& ct_val_cache() {
    static CtValCache cache;
    return cache;
}

bool usable_ct_val(double value) {
    return std::isfinite(value) && value > 0.0;
}

bool is_dust(double value) {
    return !(std::fabs(value) >= kOkxDustThreshold);
}

// Rows of the positions read, already in base units, or the first contract value that could not
// be had.
boost::asio::awaitable<std::expected<std::vector<PositionEntry>, std::string>> fetch_position_list(
    net::HttpClient client, std::string api_key, std::string secret, std::string passphrase) {
    auto answer = co_await okx_signed_get(client, std::move(api_key), std::move(secret), std::move(passphrase),
                                          std::string(kOkxPositionsPath), std::string(kOkxPositionsQuery));
    if (!answer) co_return std::unexpected(answer.error());
    std::vector<PositionEntry> list;
    for (OkxPositionRow& row : parse_okx_position_rows(*answer)) {
        auto ct_val = co_await okx_ct_val(client, row.entry.symbol);
        if (!ct_val) {
            co_return std::unexpected(
                fmt::format("OKX ctVal fetch failed for {}: {}", row.entry.symbol, ct_val.error()));
        }
        row.entry.size *= *ct_val;
        merge_okx_position(list, std::move(row), now_ms());
    }
    co_return list;
}

boost::asio::awaitable<std::expected<std::vector<BalanceEntry>, std::string>> fetch_balance_list(
    net::HttpClient client, std::string api_key, std::string secret, std::string passphrase) {
    auto answer = co_await okx_signed_get(std::move(client), std::move(api_key), std::move(secret),
                                          std::move(passphrase), std::string(kOkxBalancePath), std::string());
    if (!answer) co_return std::unexpected(answer.error());
    co_return parse_okx_balances(*answer);
}

}  // namespace

std::expected<OkxContractInfo, std::string> parse_okx_contract_info(const Json& answer, std::string_view inst_id) {
    if (okx_text(answer, "code") != "0") {
        return std::unexpected(fmt::format("OKX instruments error: {}", okx_text(answer, "msg")));
    }
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_array() || data->empty()) {
        return std::unexpected(fmt::format("OKX instruments: no data for {}", inst_id));
    }
    const Json& first = data->front();
    OkxContractInfo info{json_str_f64(first, "ctVal"), json_str_f64(first, "lotSz")};
    if (!usable_ct_val(info.ct_val))
        return std::unexpected(fmt::format("OKX instruments: invalid ctVal for {}", inst_id));
    return info;
}

boost::asio::awaitable<std::expected<OkxContractInfo, std::string>> fetch_okx_contract_info(net::HttpClient client,
                                                                                            std::string inst_id) {
    const std::vector<std::pair<std::string, std::string>> query = {{"instType", "SWAP"}, {"instId", inst_id}};
    std::string url = fmt::format("{}{}?{}", okx_rest_base(), kOkxInstrumentsPath, net::form_encode(query));
    net::HttpRequest request(net::HttpMethod::Get, std::move(url));
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    auto answer = decode_okx_body(response->body);
    if (!answer) co_return std::unexpected(answer.error());
    co_return parse_okx_contract_info(*answer, inst_id);
}

namespace okx_ct_val_cache {

std::optional<double> lookup(std::string_view inst_id) {
    auto& cache = ct_val_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.values.find(inst_id);
    if (it == cache.values.end()) return std::nullopt;
    return it->second;
}

void store(std::string_view inst_id, double ct_val) {
    if (!usable_ct_val(ct_val)) return;
    auto& cache = ct_val_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.values.find(inst_id);
    if (it != cache.values.end()) {
        it->second = ct_val;
    } else if (cache.values.size() < kOkxCtValCacheLimit) {
        cache.values.emplace(std::string(inst_id), ct_val);
    }
}

void clear() {
    auto& cache = ct_val_cache();
    std::lock_guard lock(cache.mutex);
    cache.values.clear();
}

std::size_t size() {
    auto& cache = ct_val_cache();
    std::lock_guard lock(cache.mutex);
    return cache.values.size();
}

}  // namespace okx_ct_val_cache

boost::asio::awaitable<std::expected<double, std::string>> okx_ct_val(net::HttpClient client, std::string inst_id) {
    if (auto cached = okx_ct_val_cache::lookup(inst_id)) co_return *cached;
    auto info = co_await fetch_okx_contract_info(std::move(client), inst_id);
    if (!info) co_return std::unexpected(info.error());
    okx_ct_val_cache::store(inst_id, info->ct_val);
    co_return info->ct_val;
}

boost::asio::awaitable<std::expected<double, std::string>> okx_contracts_to_base(net::HttpClient client,
                                                                                 std::string inst_id,
                                                                                 double contracts) {
    auto ct_val = co_await okx_ct_val(std::move(client), std::move(inst_id));
    if (!ct_val) co_return std::unexpected(ct_val.error());
    co_return contracts** ct_val;
}

std::string_view okx_position_side(std::string_view pos_side, double pos) {
    if (pos_side == "long") return "long";
    if (pos_side == "short") return "short";
    return pos < 0 ? "short" : "long";
}

std::string_view okx_margin_mode(std::string_view mgn_mode) {
    return mgn_mode == "isolated" ? "isolated" : "crossed";
}

OkxPositionRow make_okx_position_row(const OkxPositionFields& f) {
    OkxPositionRow out;
    out.net = f.pos_side != "long" && f.pos_side != "short";
    out.closed = is_dust(f.pos);
    PositionEntry& e = out.entry;
    e.symbol = std::string(f.inst_id);
    e.side = std::string(okx_position_side(f.pos_side, f.pos));
    e.margin_mode = std::string(okx_margin_mode(f.mgn_mode));
    e.size = std::fabs(f.pos);
    e.entry_price = f.avg_px;
    e.unrealized_pnl = f.upl;
    e.realized_pnl = f.realized_pnl;
    e.leverage = f.lever;
    e.liquidation_price = f.liq_px;
    return out;
}

OkxPositionRow read_okx_position_row(const Json& row) {
    const std::string inst_id = okx_text(row, "instId");
    const std::string pos_side = okx_text(row, "posSide");
    const std::string mgn_mode = okx_text(row, "mgnMode");
    OkxPositionFields f;
    f.inst_id = inst_id;
    f.pos_side = pos_side;
    f.mgn_mode = mgn_mode;
    f.pos = json_str_f64(row, "pos");
    f.avg_px = json_str_f64(row, "avgPx");
    f.upl = json_str_f64(row, "upl");
    f.realized_pnl = json_str_f64(row, "realizedPnl");
    f.lever = json_str_f64(row, "lever");
    f.liq_px = json_str_f64(row, "liqPx");
    return make_okx_position_row(f);
}

void merge_okx_position(std::vector<PositionEntry>& list, OkxPositionRow row, std::uint64_t now) {
    // Copies: the row's entry is moved into the list below.
    const std::string symbol = row.entry.symbol;
    const std::string side = row.entry.side;
    const bool net = row.net;
    auto same = [&](const PositionEntry& e) { return e.symbol == symbol && (net || e.side == side); };
    if (row.closed) {
        std::erase_if(list, same);
        return;
    }
    row.entry.updated_ms = now;
    auto first = std::find_if(list.begin(), list.end(), same);
    if (first == list.end()) {
        list.push_back(std::move(row.entry));
        return;
    }
    *first = std::move(row.entry);
    if (net) {
        // Entries of the symbol after the replaced one belonged to the former side.
        const auto keep = static_cast<std::size_t>(first - list.begin());
        std::size_t index = 0;
        std::erase_if(list, [&](const PositionEntry& e) { return index++ > keep && e.symbol == symbol; });
    }
}

std::vector<BalanceEntry> parse_okx_balances(const Json& answer) {
    std::vector<BalanceEntry> balances;
    if (!answer.is_object()) return balances;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_array() || data->empty() || !data->front().is_object()) return balances;
    auto details = data->front().find("details");
    if (details == data->front().end() || !details->is_array()) return balances;
    for (const Json& detail : *details) {
        const double equity = json_str_f64(detail, "eq");
        if (is_dust(equity)) continue;
        balances.push_back(BalanceEntry{okx_text(detail, "ccy"), equity, json_str_f64(detail, "availBal"),
                                        json_str_f64(detail, "upl")});
    }
    return balances;
}

std::vector<OkxPositionRow> parse_okx_position_rows(const Json& answer) {
    std::vector<OkxPositionRow> rows;
    if (!answer.is_object()) return rows;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_array()) return rows;
    for (const Json& item : *data) {
        OkxPositionRow row = read_okx_position_row(item);
        if (!row.closed) rows.push_back(std::move(row));
    }
    return rows;
}

boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_okx_positions(net::HttpClient client,
                                                                                        std::string api_key,
                                                                                        std::string secret,
                                                                                        std::string passphrase) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto balances_job = fetch_balance_list(client, api_key, secret, passphrase);
    auto positions_job = fetch_position_list(client, api_key, secret, passphrase);
    auto [balances, positions] = co_await (std::move(balances_job) && std::move(positions_job));
    if (!balances) co_return std::unexpected(balances.error());
    if (!positions) co_return std::unexpected(positions.error());
    AccountSnapshot snapshot;
    snapshot.balances = std::move(*balances);
    snapshot.positions = std::move(*positions);
    co_return snapshot;
}

// ---- Position mode ----

PositionModeOutcome read_okx_pos_mode(const nlohmann::json& answer) {
    const nlohmann::json& data = json_member(answer, "data");
    const nlohmann::json* mode = nullptr;
    if (data.is_array() && !data.empty()) mode = &json_member(data.front(), "posMode");
    if (mode == nullptr || !mode->is_string())
        return std::unexpected(std::string("OKX account/config: missing posMode"));
    const std::string& text = mode->get_ref<const std::string&>();
    if (text == "net_mode") return PositionMode::one_way;
    if (text == "long_short_mode") return PositionMode::hedge;
    return PositionMode::undetermined;
}

boost::asio::awaitable<PositionModeOutcome> fetch_okx_position_mode(net::HttpClient client, std::string api_key,
                                                                    std::string secret, std::string passphrase) {
    // Named locals: g++ 12 destroys temporaries built inside a co_await expression twice.
    std::string path = "/api/v5/account/config";
    std::string no_query;
    auto answer = co_await okx_signed_get(std::move(client), std::move(api_key), std::move(secret),
                                          std::move(passphrase), std::move(path), std::move(no_query));
    if (!answer) co_return std::unexpected(answer.error());
    co_return read_okx_pos_mode(*answer);
}

}  // namespace tolvek
