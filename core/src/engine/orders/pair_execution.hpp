// The execution of one hedge order: both legs sent at once through place_order, retryable failures
// counted in the venues' circuit breakers, the outcome written into the tab's status, automatic
// trading stopped where a venue refuses for reasons that will not pass by themselves (reduce-only
// mode, open-interest cap, unsigned Bybit stock terms, repeated one-sided results), the tab released
// and the trade recorded as pending for the finalizer. Discord messages go out last, so that a slow
// webhook never keeps the tab placing.
#pragma once

#include "credentials/credential_store.hpp"
#include "exchange/exchange.hpp"
#include "exchange/order_types.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace tolvek {

class TradeDb;

// Whole-request limit of the job's client (both legs and the job's webhook posts) and of the
// forced position fetch's client: a hung venue or webhook must not keep a tab placing.
inline constexpr std::chrono::milliseconds kPairOrderRequestTimeout{10'000};

struct PairOrderSettings {
    std::chrono::milliseconds request_timeout = kPairOrderRequestTimeout;
    // Tests only: behave as if the operating system refused a new thread.
    bool refuse_thread_start = false;
};

// The values in force (the defaults unless a ScopedPairOrderSettings is alive).
PairOrderSettings pair_order_settings();

// Replaces the values for its lifetime (tests only); restores the previous ones after.
class ScopedPairOrderSettings {
public:
    explicit ScopedPairOrderSettings(PairOrderSettings settings);
    ~ScopedPairOrderSettings();
    ScopedPairOrderSettings(const ScopedPairOrderSettings&) = delete;
    ScopedPairOrderSettings& operator=(const ScopedPairOrderSettings&) = delete;

private:
    PairOrderSettings previous_;
};

// One side of the order.
struct LegRequest {
    AccountCredentials account;
    std::optional<ExchangeType> exchange;  // none: the account's exchange text names no venue
    std::string product_type;
    std::string symbol;
    std::string grvt_session;  // empty: none
    bool reduce_only = false;
    double position_size = 0.0;  // held quantity: the cap of a reduce-only leg
    double qty_step = 0.0;       // 0 or less: no rounding
};

// Everything the execution thread needs, owned by the job.
struct PairExecutionJob {
    std::uint64_t tab_id = 0;
    std::string tab_name;
    std::string alert_webhook;  // empty: no Discord messages
    LegRequest leg_a;
    LegRequest leg_b;
    std::string margin_mode_b = "crossed";
    double order_size = 0.0;  // base units, before capping and rounding
    bool direction = false;   // false: A buys and B sells; true: A sells and B buys
    double order_price_a = 0.0;
    double order_price_b = 0.0;
    double usdjpy_at_order = 0.0;
    bool is_auto = false;
    bool is_liquidation_avoidance = false;
    EngineStateHandle state;
    std::shared_ptr<TradeDb> trade_db;  // null: no trade record
};

// Both error classes lower-case the failure text; a success never matches.
// "reduce" together with "only" or "reducing".
bool is_reduce_only_error(const OrderResponse& result);
// "open interest" together with "cap".
bool is_oi_cap_error(const OrderResponse& result);

// Both legs as two concurrent operations of one task; returns when both have answered.
boost::asio::awaitable<std::pair<OrderResponse, OrderResponse>> place_both_legs(const PairExecutionJob& job,
                                                                                double size_a, double size_b,
                                                                                net::HttpClient client);

// The whole execution: sizes, legs, breakers, stops, tab update, trade record, then messages.
boost::asio::awaitable<void> execute_pair_legs(PairExecutionJob job);

// The body of the execution thread (a worker of net::order_workers()): spawns execute_pair_legs on the
// thread's own single-threaded context, which the thread runs until the job ends. Should the job
// fail fatally before it released the tab, the tab's placing flag is cleared and the failure set as
// its status and logged at error level.
void run_pair_execution_thread(boost::asio::io_context& context, PairExecutionJob job);

}  // namespace tolvek
