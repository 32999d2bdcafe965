// The tab endpoints: creating and removing tabs (POST /api/tabs, DELETE /api/tabs/{tab_id}) and
// changing a tab's settings and memo (PUT /api/tabs/{tab_id}/config and /memo). Each ends by
// writing the configuration file back; none holds a lock across a restart of the tab's market data,
// a refresh of its order rules or the write-back.
#pragma once

#include "app_state.hpp"
#include "http/router.hpp"
#include "json/reader.hpp"
#include "json/record_fields.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace tolvek {

// The body of POST /api/tabs: texts only, absent ones as below (null is refused like any other
// wrong type).
struct AddTabReq {
    std::string name = "NEW";
    std::string account_id_a;
    std::string account_id_b;
    std::string symbol_a;
    std::string symbol_b;
    std::string product_type_a;  // empty: the first product type of the account's venue
    std::string product_type_b;
    std::string exchange_a;  // empty: the account's exchange
    std::string exchange_b;
    std::string page = "pro";
};

// The body of PUT /api/tabs/{tab_id}/config: every key optional, an absent or null key leaves its
// setting as it is.
struct TabConfigReq {
    std::optional<std::string> name;
    std::optional<std::string> token;
    std::optional<std::string> account_id_a;
    std::optional<std::string> account_id_b;
    std::optional<std::string> symbol_a;
    std::optional<std::string> symbol_b;
    std::optional<double> order_size1;
    std::optional<double> order_size2;
    std::optional<bool> auto_trade1_enabled;
    std::optional<bool> auto_trade1_close_only;
    std::optional<double> auto_trade1_threshold;
    std::optional<bool> auto_trade2_enabled;
    std::optional<bool> auto_trade2_close_only;
    std::optional<double> auto_trade2_threshold;
    std::optional<bool> reverse_stop1_enabled;
    std::optional<double> reverse_stop1_threshold;
    std::optional<bool> reverse_stop2_enabled;
    std::optional<double> reverse_stop2_threshold;
    std::optional<bool> auto_balancer_enabled;
    std::optional<double> max_pos_value;
    std::optional<double> delta_limit_multiplier;
    std::optional<std::string> product_type_a;
    std::optional<std::string> product_type_b;
    std::optional<bool> reset_last_trade;
};

template <>
struct json::Record<AddTabReq> {
    static constexpr std::string_view name = "AddTabReq";
    static constexpr auto fields = std::tuple{
        json::field("name", &AddTabReq::name),
        json::field("account_id_a", &AddTabReq::account_id_a),
        json::field("account_id_b", &AddTabReq::account_id_b),
        json::field("symbol_a", &AddTabReq::symbol_a),
        json::field("symbol_b", &AddTabReq::symbol_b),
        json::field("product_type_a", &AddTabReq::product_type_a),
        json::field("product_type_b", &AddTabReq::product_type_b),
        json::field("exchange_a", &AddTabReq::exchange_a),
        json::field("exchange_b", &AddTabReq::exchange_b),
        json::field("page", &AddTabReq::page),
    };
};

template <>
struct json::Record<TabConfigReq> {
    static constexpr std::string_view name = "TabConfigReq";
    static constexpr auto fields = std::tuple{
        json::field("name", &TabConfigReq::name),
        json::field("token", &TabConfigReq::token),
        json::field("account_id_a", &TabConfigReq::account_id_a),
        json::field("account_id_b", &TabConfigReq::account_id_b),
        json::field("symbol_a", &TabConfigReq::symbol_a),
        json::field("symbol_b", &TabConfigReq::symbol_b),
        json::field("order_size1", &TabConfigReq::order_size1),
        json::field("order_size2", &TabConfigReq::order_size2),
        json::field("auto_trade1_enabled", &TabConfigReq::auto_trade1_enabled),
        json::field("auto_trade1_close_only", &TabConfigReq::auto_trade1_close_only),
        json::field("auto_trade1_threshold", &TabConfigReq::auto_trade1_threshold),
        json::field("auto_trade2_enabled", &TabConfigReq::auto_trade2_enabled),
        json::field("auto_trade2_close_only", &TabConfigReq::auto_trade2_close_only),
        json::field("auto_trade2_threshold", &TabConfigReq::auto_trade2_threshold),
        json::field("reverse_stop1_enabled", &TabConfigReq::reverse_stop1_enabled),
        json::field("reverse_stop1_threshold", &TabConfigReq::reverse_stop1_threshold),
        json::field("reverse_stop2_enabled", &TabConfigReq::reverse_stop2_enabled),
        json::field("reverse_stop2_threshold", &TabConfigReq::reverse_stop2_threshold),
        json::field("auto_balancer_enabled", &TabConfigReq::auto_balancer_enabled),
        json::field("max_pos_value", &TabConfigReq::max_pos_value),
        json::field("delta_limit_multiplier", &TabConfigReq::delta_limit_multiplier),
        json::field("product_type_a", &TabConfigReq::product_type_a),
        json::field("product_type_b", &TabConfigReq::product_type_b),
        json::field("reset_last_trade", &TabConfigReq::reset_last_trade),
    };
};

// The automation limits of a new tab that is not on the "trade" page.
inline constexpr double kNewTabMaxPosValue = 400.0;
inline constexpr double kNewTabDeltaLimitMultiplier = 3.0;

// Every route below that names a tab answers 404 {"error":"tab not found"} for an id no tab has,
// and changes nothing. Request input is checked before anything is stored (api/input_checks.hpp):
// a refused value is 400 {"error":"<field>: <why>"}.
//
// POST /api/tabs: 201 {"tab_id":n}, or 409 {"error":"duplicate","message":"{name} のタブは既に存在します"}
// when a tab with the same two symbols and the same two accounts exists (checked only when both
// symbols and an account are given). On a "pro" page with both symbols the answer waits for the
// tab's order-rules refresh; elsewhere the refresh runs in the background.
boost::asio::awaitable<net::HttpResponse> add_tab(AppStateHandle state, RouteRequest request);
// DELETE /api/tabs/{tab_id}: 204.
boost::asio::awaitable<net::HttpResponse> delete_tab(AppStateHandle state, RouteRequest request);
// PUT /api/tabs/{tab_id}/config: 200 with an empty body.
boost::asio::awaitable<net::HttpResponse> update_tab_config(AppStateHandle state, RouteRequest request);
// PUT /api/tabs/{tab_id}/memo: any JSON body; its `memo` text (empty when it has none) becomes the
// memo (at most 10,000 characters). 200.
boost::asio::awaitable<net::HttpResponse> update_tab_memo(AppStateHandle state, RouteRequest request);

// The memo endpoint's body: any JSON value; only an object's `memo` text counts.
struct MemoBody {
    std::string memo;
};

template <>
struct json::ValueReader<MemoBody> {
    static void read(Reader& r, MemoBody& out) {
        if (r.peek_value() != '{') {
            r.skip_value();
            return;
        }
        r.read_object("a map", [&] {
            bool first = true;
            std::string key;
            while (r.next_key(first, key)) {
                r.object_colon();
                if (key != "memo") {
                    r.skip_value();
                } else if (r.peek_value() == '"') {
                    out.memo = r.read_string();
                } else {
                    out.memo.clear();  // a later non-text `memo` wins, as the last key does
                    r.skip_value();
                }
            }
        });
    }
};

}  // namespace tolvek
