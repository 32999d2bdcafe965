/*
 * Creates, deletes and changes trading tabs over HTTP and keeps three places in step: the tab in
 * the engine state, its entry in trade_configs, and the file that persist_config writes. Creation
 * and configuration changes check the request before they alter anything, then work in several
 * short holds of the engine lock. Later holds look the tab up again by id, because it can be
 * deleted in between, and then skip their part. Market-data tasks are started, restarted and
 * stopped with no lock held here, and the file is written after both stores have changed.
 */
#include "api/tabs.hpp"

#include "api/config_writeback.hpp"
#include "api/input_checks.hpp"
#include "api/min_order_refresh.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/arms/leverage_setup.hpp"
#include "engine/tasks/streams.hpp"
#include "engine/tasks/tab_tasks.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"
#include "json/record.hpp"
#include "net/async.hpp"
#include "restore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace tolvek {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tolvek_server::api";

// An id that is missing or does not read as an unsigned 64-bit number becomes 0 and takes the
// ordinary lookup, so it ends in the usual 404 as long as no tab has id 0.
std::uint64_t path_tab_id(const RouteRequest& request) {
    return request.params.u64("tab_id").value_or(0);
}

// The side's product type when its account changes: the account venue's first product type, or
// "USDT-FUTURES" for an unknown account or a venue without any.
std::string account_default_product_type(const EngineState& state, const std::string& account_id) {
    return restored_product_type(state, account_id, std::string());
}

// An id without an account gives nullopt, and the caller chooses what that means: add_tab stores
// an empty exchange, update_tab_config keeps the exchange the side already had.
std::optional<std::string> account_exchange(const EngineState& state, const std::string& account_id) {
    auto it = state.credentials.accounts.find(account_id);
    if (it == state.credentials.accounts.end()) return std::nullopt;
    return it->second.exchange;
}

// The order-rules refresh of a tab: awaited on a "pro" page, so that the answer carries the new
// order sizes; in the background anywhere else.
asio::awaitable<void> refresh_after_change(AppStateHandle state, std::uint64_t tab_id, bool wait) {
    if (!wait) {
        spawn_refresh_min_order(co_await asio::this_coro::executor, std::move(state), tab_id);
        co_return;
    }
    // By now the tab has been changed, so a failed refresh is only logged. Letting the exception
    // out would end the handler early, and update_tab_config would then skip its remaining steps,
    // the file write among them.
    try {
        co_await refresh_min_order(std::move(state), tab_id);
    } catch (const std::exception& e) {
        log::error(kTarget, "Min order refresh of tab {} ended abnormally: {}", tab_id, e.what());
    }
}

// Step 4 of the configuration change: the symbols of both sides from a base token.
std::pair<std::string, std::string> symbols_for_token(const EngineState& state, const TabState* tab,
                                                      const std::string& token) {
    // Both venues stay unset when the tab is gone, and each side then takes its fixed form: token
    // "BTC" gives "BTC_USDT_Perp" for side A and "BTCUSDT" for side B. A known venue also uses the
    // side's stored product type, which step 3 may just have changed. Engine lock held by the
    // caller.
    std::optional<ExchangeType> venue_a;
    std::optional<ExchangeType> venue_b;
    if (tab != nullptr) {
        venue_a = side_exchange(state, tab->account_id_a, tab->exchange_type_a);
        venue_b = side_exchange(state, tab->account_id_b, tab->exchange_type_b);
    }
    std::string symbol_a =
        venue_a ? symbol_for_token(*venue_a, token, tab->product_type_a) : fmt::format("{}_USDT_Perp", token);
    std::string symbol_b =
        venue_b ? symbol_for_token(*venue_b, token, tab->product_type_b) : fmt::format("{}USDT", token);
    return {std::move(symbol_a), std::move(symbol_b)};
}

// Only an absent value leaves the target alone; a given false, 0 or empty text is written like any
// other value.
template <class T>
void apply_given(T& target, const std::optional<T>& value) {
    if (value) target = *value;
}

net::HttpResponse tab_not_found() {
    return json_error(404, "tab not found");
}

// Holds only for the moment of the lock: the tab can be gone when the caller goes on, so later
// steps must cope with a missing one.
bool tab_exists(AppState& state, std::uint64_t id) {
    auto guard = state.engine.state->lock();
    return guard->find_tab(id) != nullptr;
}

// An empty id passes, since a side may be without an account. The credentials are read here, so
// the engine lock must be held by the caller; nullopt means there is no problem.
InputProblem check_account(const EngineState& state, std::string_view field, const std::string& account_id) {
    if (account_id.empty() || state.credentials.accounts.contains(account_id)) return std::nullopt;
    return fmt::format("{}: no such account", field);
}

// What of a creation can be checked without the engine state; the accounts are checked under
// the engine lock by the caller.
InputProblem add_tab_problem(const AddTabReq& req, std::string_view body) {
    // Exchange and product type may be left empty in a creation, as add_tab later fills them from
    // the account; only a text that is there has to pass its check.
    auto optional_text = [](const std::string& text, auto check) { return text.empty() ? std::nullopt : check(); };
    return first_problem({
        check_body_numbers(body),
        check_tab_name("name", req.name),
        check_symbol("symbol_a", req.symbol_a),
        check_symbol("symbol_b", req.symbol_b),
        optional_text(req.exchange_a, [&] { return check_exchange_id("exchange_a", req.exchange_a); }),
        optional_text(req.exchange_b, [&] { return check_exchange_id("exchange_b", req.exchange_b); }),
        optional_text(req.product_type_a, [&] { return check_product_type("product_type_a", req.product_type_a); }),
        optional_text(req.product_type_b, [&] { return check_product_type("product_type_b", req.product_type_b); }),
        check_page("page", req.page),
    });
}

// The three small factories bind a field's name to a check, so that check_given can call it with
// the value alone. Thresholds only have to be finite, so a negative one is accepted, while sizes,
// the position limit and the multiplier must not be below 0. Accounts are left to the caller,
// which checks them under the engine lock.
InputProblem tab_config_problem(const TabConfigReq& req, std::string_view body) {
    auto text = [](std::string_view field, auto check) {
        return [field, check](const std::string& value) { return check(field, value); };
    };
    auto non_negative = [](std::string_view field) {
        return [field](double value) { return check_non_negative(field, value); };
    };
    auto finite = [](std::string_view field) { return [field](double value) { return check_finite(field, value); }; };
    return first_problem({
        check_body_numbers(body),
        check_given(req.name, text("name", check_tab_name)),
        // The token is trimmed and upper-cased before it makes the symbols.
        check_given(
            req.token,
            [](const std::string& token) { return check_symbol("token", to_ascii_upper(trim_unicode_space(token))); }),
        check_given(req.symbol_a, text("symbol_a", check_symbol)),
        check_given(req.symbol_b, text("symbol_b", check_symbol)),
        check_given(req.order_size1, non_negative("order_size1")),
        check_given(req.order_size2, non_negative("order_size2")),
        check_given(req.auto_trade1_threshold, finite("auto_trade1_threshold")),
        check_given(req.auto_trade2_threshold, finite("auto_trade2_threshold")),
        check_given(req.reverse_stop1_threshold, finite("reverse_stop1_threshold")),
        check_given(req.reverse_stop2_threshold, finite("reverse_stop2_threshold")),
        check_given(req.max_pos_value, non_negative("max_pos_value")),
        check_given(req.delta_limit_multiplier, non_negative("delta_limit_multiplier")),
        check_given(req.product_type_a, text("product_type_a", check_product_type)),
        check_given(req.product_type_b, text("product_type_b", check_product_type)),
    });
}

}  // namespace

asio::awaitable<net::HttpResponse> add_tab(AppStateHandle state, RouteRequest request) {
    // 1.
    auto body = read_json_body<AddTabReq>(request.request);
    if (!body) co_return std::move(body.error());
    const AddTabReq req = std::move(*body);
    if (auto problem = add_tab_problem(req, request.request.body)) co_return input_refused(*problem);
    // A tab may be created with a symbol missing. It is then stored without the duplicate check,
    // the start of its tasks in step 6 and the order-rules refresh in step 12.
    const bool both_symbols = !req.symbol_a.empty() && !req.symbol_b.empty();
    Engine& engine = state->engine;
    {
        auto guard = engine.state->lock();
        auto problem = first_problem({check_account(*guard, "account_id_a", req.account_id_a),
                                      check_account(*guard, "account_id_b", req.account_id_b)});
        if (problem) co_return input_refused(*problem);
    }
    // 2.
    if (both_symbols && (!req.account_id_a.empty() || !req.account_id_b.empty())) {
        std::optional<std::string> existing;
        {
            auto guard = engine.state->lock();
            // A duplicate has the same symbols and the same accounts on the same sides; the pair
            // with A and B swapped counts as another tab. The token is copied out so that the
            // message can be built after the lock is released.
            for (const TabState& tab : guard->tabs)
                if (tab.symbol_a == req.symbol_a && tab.symbol_b == req.symbol_b &&
                    tab.account_id_a == req.account_id_a && tab.account_id_b == req.account_id_b) {
                    existing = tab.token;
                    break;
                }
        }
        if (existing)
            co_return json_response(409, SortedObject()
                                             .add("error", "duplicate")
                                             .add("message", fmt::format("{} のタブは既に存在します", *existing))
                                             .text());
    }
    // 3 to 5.
    std::uint64_t id = 0;
    {
        // The id is taken and the tab stored under one hold, so two creations at once cannot get
        // the same number. The counter is not turned back by a deletion, which keeps an old id
        // from pointing at a newer tab.
        auto guard = engine.state->lock();
        id = guard->next_tab_id++;
        TabState tab;
        tab.id = id;
        tab.token = req.name;
        tab.account_id_a = req.account_id_a;
        tab.account_id_b = req.account_id_b;
        tab.symbol_a = req.symbol_a;
        tab.symbol_b = req.symbol_b;
        // The request's exchange wins, then the account's; with neither the text stays empty.
        tab.exchange_type_a =
            !req.exchange_a.empty() ? req.exchange_a : account_exchange(*guard, req.account_id_a).value_or("");
        tab.exchange_type_b =
            !req.exchange_b.empty() ? req.exchange_b : account_exchange(*guard, req.account_id_b).value_or("");
        guard->tabs.push_back(std::move(tab));
    }
    // 6.
    if (both_symbols) spawn_tab_tasks(engine, id);
    // 7.
    std::string product_type_a;
    std::string product_type_b;
    {
        // Both types are also kept outside the lock for step 8. An empty page in the request
        // leaves the one a new TabState starts with.
        auto guard = engine.state->lock();
        product_type_a =
            !req.product_type_a.empty() ? req.product_type_a : account_default_product_type(*guard, req.account_id_a);
        product_type_b =
            !req.product_type_b.empty() ? req.product_type_b : account_default_product_type(*guard, req.account_id_b);
        if (TabState* tab = guard->find_tab(id)) {
            tab->product_type_a = product_type_a;
            tab->product_type_b = product_type_b;
            if (!req.page.empty()) tab->page = req.page;
        }
    }
    // 8. The first subscription went out with the default product types.
    auto resubscribes = [](const std::string& type) { return type == "SPOT" || type == "USDC-FUTURES"; };
    // One such side is enough to restart the tab's tasks; with other types on both sides the first
    // subscription stands.
    if (resubscribes(product_type_a) || resubscribes(product_type_b)) restart_tab_tasks(engine, id);
    // 9.
    const bool trade_page = req.page == "trade";
    double usdjpy = 0.0;
    TradeDefaults defaults;
    {
        auto guard = engine.state->lock();
        usdjpy = guard->usdjpy_rate;
        defaults = guard->trade_defaults;
    }
    if (trade_page) {
        auto guard = engine.state->lock();
        if (TabState* tab = guard->find_tab(id)) {
            // The default size is in yen and is divided by the rate: 150000 at a rate of 150 gives
            // 1000 for both sides. While the rate is still 0 the size becomes 0 instead of a
            // division by zero.
            const double size = usdjpy > 0.0 ? defaults.size_jpy / usdjpy : 0.0;
            tab->size1 = size;
            tab->size2 = size;
            tab->threshold1 = defaults.threshold;
            tab->threshold2 = defaults.threshold;
        }
    }
    // 10.
    {
        // Every new tab gets an entry, whatever its page, because update_tab_config only changes
        // an entry it finds and never adds one. The list has a lock of its own, taken here after
        // the engine lock was released, so neither is held while waiting for the other.
        TabTradeConfig entry;
        entry.tab_id = id;
        entry.max_pos_value = trade_page ? defaults.max_pv_jpy : kNewTabMaxPosValue;
        entry.delta_limit_multiplier = trade_page ? defaults.delta_lim : kNewTabDeltaLimitMultiplier;
        state->trade_configs.lock()->push_back(entry);
    }
    // 11.
    (void)persist_config(*state);
    // 12. The request's page decides, not the stored one.
    if (both_symbols) co_await refresh_after_change(state, id, req.page == "pro");
    // 13.
    co_return json_response(201, SortedObject().add("tab_id", id).text());
}

asio::awaitable<net::HttpResponse> delete_tab(AppStateHandle state, RouteRequest request) {
    const std::uint64_t id = path_tab_id(request);
    if (!tab_exists(*state, id)) co_return tab_not_found();
    // The market data is stopped while the tab is still stored; the other order would leave tasks
    // running for a tab that is already gone.
    unsubscribe_tab(state->engine, id);
    {
        auto guard = state->engine.state->lock();
        // Another request may have removed the tab since the check above; erase_if then finds
        // nothing and the answer is still 204.
        std::erase_if(guard->tabs, [id](const TabState& tab) { return tab.id == id; });
    }
    {
        auto configs = state->trade_configs.lock();
        // The entry has to go before persist_config runs, so that the file is written from lists
        // that both lack this tab.
        std::erase_if(*configs, [id](const TabTradeConfig& entry) { return entry.tab_id == id; });
    }
    (void)persist_config(*state);
    co_return empty_response(204);
}

asio::awaitable<net::HttpResponse> update_tab_config(AppStateHandle state, RouteRequest request) {
    // 1.
    const std::uint64_t id = path_tab_id(request);
    auto body = read_json_body<TabConfigReq>(request.request);
    if (!body) co_return std::move(body.error());
    const TabConfigReq req = std::move(*body);
    if (auto problem = tab_config_problem(req, request.request.body)) co_return input_refused(*problem);
    Engine& engine = state->engine;
    {
        auto guard = engine.state->lock();
        // The order of refusals is fixed: a bad body first, then an unknown tab, then an unknown
        // account. Nothing has been changed up to here.
        if (guard->find_tab(id) == nullptr) co_return tab_not_found();
        auto problem = first_problem(
            {check_given(req.account_id_a,
                         [&](const std::string& account) { return check_account(*guard, "account_id_a", account); }),
             check_given(req.account_id_b,
                         [&](const std::string& account) { return check_account(*guard, "account_id_b", account); })});
        if (problem) co_return input_refused(*problem);
    }
    // 2.
    const bool restart = req.account_id_a || req.account_id_b || req.product_type_a || req.product_type_b;
    // 3.
    {
        auto guard = engine.state->lock();
        std::optional<std::string> type_a;
        std::optional<std::string> type_b;
        if (req.account_id_a) type_a = account_default_product_type(*guard, *req.account_id_a);
        if (req.account_id_b) type_b = account_default_product_type(*guard, *req.account_id_b);
        const auto exchange_a = req.account_id_a ? account_exchange(*guard, *req.account_id_a) : std::nullopt;
        const auto exchange_b = req.account_id_b ? account_exchange(*guard, *req.account_id_b) : std::nullopt;
        if (TabState* tab = guard->find_tab(id)) {
            apply_given(tab->token, req.name);
            // Naming an account resets the product type to that account's default, even if it is
            // the same account as before. An empty id clears the account and gives "USDT-FUTURES",
            // while the exchange stays as it was because there is none to copy.
            if (req.account_id_a) {
                tab->account_id_a = *req.account_id_a;
                tab->product_type_a = *type_a;
                apply_given(tab->exchange_type_a, exchange_a);
            }
            if (req.account_id_b) {
                tab->account_id_b = *req.account_id_b;
                tab->product_type_b = *type_b;
                apply_given(tab->exchange_type_b, exchange_b);
            }
            apply_given(tab->size1, req.order_size1);
            apply_given(tab->size2, req.order_size2);
            apply_given(tab->auto_trade1_enabled, req.auto_trade1_enabled);
            apply_given(tab->auto_trade1_close_only, req.auto_trade1_close_only);
            apply_given(tab->threshold1, req.auto_trade1_threshold);
            apply_given(tab->auto_trade2_enabled, req.auto_trade2_enabled);
            apply_given(tab->auto_trade2_close_only, req.auto_trade2_close_only);
            apply_given(tab->threshold2, req.auto_trade2_threshold);
            apply_given(tab->reverse_stop1_enabled, req.reverse_stop1_enabled);
            apply_given(tab->reverse_stop1_threshold, req.reverse_stop1_threshold);
            apply_given(tab->reverse_stop2_enabled, req.reverse_stop2_enabled);
            apply_given(tab->reverse_stop2_threshold, req.reverse_stop2_threshold);
            // Must come after the account blocks, which overwrite the product type. With a new
            // account whose default is "USDT-FUTURES" and a given "SPOT", the side ends as "SPOT";
            // the other way round the request's own choice would be lost.
            apply_given(tab->product_type_a, req.product_type_a);
            apply_given(tab->product_type_b, req.product_type_b);
            // The reset runs before the balancer line on purpose of the result: a request with
            // both sets the time to 0 and then to now, whereas the reverse order would leave 0.
            // Turning the balancer on alone keeps a time that is already there. An absent member
            // compares unequal to true.
            if (req.reset_last_trade == true) tab->last_trade_ms = 0;
            if (req.auto_balancer_enabled == true && tab->last_trade_ms == 0) tab->last_trade_ms = now_ms();
        }
    }
    // 4. A token wins over the symbols.
    const bool symbol_change = req.token || req.symbol_a || req.symbol_b;
    if (req.token) {
        const std::string token = to_ascii_upper(trim_unicode_space(*req.token));
        std::pair<std::string, std::string> symbols;
        {
            // The symbols are worked out under the lock but applied after its release, from the
            // account and product type that step 3 has stored.
            auto guard = engine.state->lock();
            symbols = symbols_for_token(*guard, guard->find_tab(id), token);
        }
        apply_symbol_change(engine, id, std::move(symbols.first), std::move(symbols.second));
    } else if (symbol_change) {
        // A request may name one symbol only, and the other side then keeps its own: symbol_b
        // "ETHUSDT" alone leaves symbol_a unchanged. Both are read under one hold so that they
        // belong together.
        std::string current_a;
        std::string current_b;
        {
            auto guard = engine.state->lock();
            if (const TabState* tab = guard->find_tab(id)) {
                current_a = tab->symbol_a;
                current_b = tab->symbol_b;
            }
        }
        apply_symbol_change(engine, id, req.symbol_a.value_or(current_a), req.symbol_b.value_or(current_b), req.name);
    }
    if (symbol_change) {
        // Here the stored page decides whether the refresh is awaited, since this request carries
        // none.
        bool pro = false;
        {
            auto guard = engine.state->lock();
            const TabState* tab = guard->find_tab(id);
            pro = tab != nullptr && tab->page == "pro";
        }
        co_await refresh_after_change(state, id, pro);
    }
    // 5. A symbol change has restarted the market data already.
    if (!symbol_change && restart) restart_tab_tasks(engine, id);
    // 6.
    {
        auto configs = state->trade_configs.lock();
        // The automatic-trade and reverse-stop switches are kept twice, on the tab and in this
        // entry, so a new switch of that kind has to be applied in both places. The balancer
        // switch, the position limit and the multiplier are set only here, sizes and thresholds
        // only on the tab.
        if (TabTradeConfig* entry = find_trade_config(*configs, id)) {
            apply_given(entry->auto_trade1_enabled, req.auto_trade1_enabled);
            apply_given(entry->auto_trade1_close_only, req.auto_trade1_close_only);
            apply_given(entry->auto_trade2_enabled, req.auto_trade2_enabled);
            apply_given(entry->auto_trade2_close_only, req.auto_trade2_close_only);
            apply_given(entry->reverse_stop1_enabled, req.reverse_stop1_enabled);
            apply_given(entry->reverse_stop2_enabled, req.reverse_stop2_enabled);
            apply_given(entry->auto_balancer_enabled, req.auto_balancer_enabled);
            apply_given(entry->max_pos_value, req.max_pos_value);
            apply_given(entry->delta_limit_multiplier, req.delta_limit_multiplier);
        }
    }
    // 7. Leverage 5 on the Binance futures sides, in the background.
    if (symbol_change || req.account_id_a || req.account_id_b) {
        // The targets are gathered under the lock and moved into the task, which therefore needs
        // no pointer to the tab and can outlive this request. Being detached, it neither delays
        // the answer nor changes it.
        std::vector<BinanceLeverageTarget> targets;
        {
            auto guard = engine.state->lock();
            if (const TabState* tab = guard->find_tab(id)) targets = binance_leverage_targets(*guard, *tab);
        }
        if (!targets.empty())
            asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                           setup_binance_tab_leverage(std::move(targets)), asio::detached);
    }
    // 8, 9.
    (void)persist_config(*state);
    // The result of the file write is ignored, so the answer is 200 as well when only the running
    // state could take the new values.
    co_return empty_response(200);
}

asio::awaitable<net::HttpResponse> update_tab_memo(AppStateHandle state, RouteRequest request) {
    const std::uint64_t id = path_tab_id(request);
    auto body = read_json_body<MemoBody>(request.request);
    if (!body) co_return std::move(body.error());
    // Has to come before the memo is moved into the tab, which leaves the body's text unspecified.
    if (auto problem = check_memo(body->memo)) co_return input_refused(*problem);
    bool found = false;
    {
        auto guard = state->engine.state->lock();
        if (TabState* tab = guard->find_tab(id)) {
            // The flag carries the outcome out of the locked block, so that both the 404 and the
            // file write happen after the release. An unknown tab leaves the file untouched.
            tab->memo = std::move(body->memo);
            found = true;
        }
    }
    if (!found) co_return tab_not_found();
    (void)persist_config(*state);
    co_return empty_response(200);
}

}  // namespace tolvek
