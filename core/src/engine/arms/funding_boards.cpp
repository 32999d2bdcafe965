/*
 * Builds boards of funding and quote rows per venue and lets simultaneous callers share one build.
 * A fetch function finds the venue's row, forms a BuildKey and a BoardCall, and gives both to
 * SharedBuilds::run, which either starts the arm or waits for the same build already under way.
 * Nothing is kept once a build ends, so the next call asks the venue again. Perpetual and spot
 * builds live in separate maps under one mutex and one counter. That mutex and the one inside a
 * PendingBuild are never held together, which rules out a lock-order deadlock.
 */
#include "engine/arms/funding_boards.hpp"

#include "base/log.hpp"
#include "binance/funding_board.hpp"
#include "bingx/funding_board.hpp"
#include "bitbank/funding_board.hpp"
#include "bitget/funding_board.hpp"
#include "bitget/market.hpp"
#include "bitopro/funding_board.hpp"
#include "bybit/funding_board.hpp"
#include "bybit/market.hpp"
#include "coinw/funding_board.hpp"
#include "engine/arms/row_lookup.hpp"
#include "grvt/funding_board.hpp"
#include "hyperliquid/funding_board.hpp"
#include "kucoin/funding_board.hpp"
#include "net/async.hpp"
#include "okx/funding_board.hpp"
#include "usdjpy/rate.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using E = ExchangeType;
using P = PerpBoardArm;
using S = SpotBoardArm;

// ---- One build in flight per (client, venue, board, product type) ----

struct BuildKey {
    BuildKey(const void* c, std::size_t v, bool s, std::string p)
        : client(c), venue(v), spot(s), product_type(std::move(p)) {}
    // An identity to compare, taken from the address of the client's options and never
    // dereferenced here. Calls share a build just when these addresses are equal.
    const void* client = nullptr;
    std::size_t venue = 0;
    bool spot = false;
    std::string product_type;
    // Gives std::map its order and compares the members as declared; calls meet in one build if
    // all four are equal.
    auto operator<=>(const BuildKey&) const = default;
};

// The meeting point of one builder and its waiters. Its mutex guards both the result and the list,
// and the result is set once. Shared pointers keep it alive after its map entry is gone.
template <typename R>
struct PendingBuild {
    std::mutex mutex;
    std::optional<R> result;
    std::vector<std::shared_ptr<net::AsyncNotify>> waiters;
};

// Guards the maps of both result types as well as the counter.
std::mutex g_builds_mutex;
// Equals the number of entries in both maps together; it changes in the same locked section as the
// insert or erase.
std::size_t g_builds = 0;

// The builds of one result type, keyed; an entry lives while its build runs.
template <typename R>
class SharedBuilds {
public:
    // The first caller of a key becomes the builder, and later ones wait for its outcome without
    // calling their own build. Looking up and inserting happen under one lock, so two callers
    // cannot both become the builder.
    template <typename Build>
    asio::awaitable<R> run(BuildKey key, Build build) {
        std::shared_ptr<PendingBuild<R>> pending;
        bool joined = false;
        {
            std::lock_guard lock(g_builds_mutex);
            auto [it, inserted] = builds_.try_emplace(key);
            if (inserted) {
                // try_emplace leaves a null pointer for a new key; it is filled before the lock is
                // released, so a joining caller never sees the null.
                it->second = std::make_shared<PendingBuild<R>>();
                ++g_builds;
            }
            pending = it->second;
            joined = !inserted;
        }
        // The reference stays valid because this frame holds its own shared pointer, even after
        // the builder erases the entry.
        if (joined) co_return co_await wait_for(*pending);

        // Publishes an outcome also when this frame is dropped unfinished, so no caller waits for ever.
        struct Finish {
            SharedBuilds& owner;
            BuildKey key;
            std::shared_ptr<PendingBuild<R>> pending;
            // Turns the destructor into a no-op once an outcome has been published.
            bool done = false;
            void publish(const R& result) {
                done = true;
                {
                    std::lock_guard lock(g_builds_mutex);
                    // The pointer comparison makes sure that a build removes just its own entry
                    // and never one a later build placed under the same key. Erasing comes before
                    // the result is set, so a caller that arrives afterwards starts a new build
                    // instead of receiving a finished one.
                    if (auto it = owner.builds_.find(key); it != owner.builds_.end() && it->second == pending) {
                        owner.builds_.erase(it);
                        --g_builds;
                    }
                }
                std::vector<std::shared_ptr<net::AsyncNotify>> waiters;
                {
                    std::lock_guard lock(pending->mutex);
                    pending->result = result;
                    // The list is taken out under the lock and notified after it is released, so a
                    // woken waiter does not find the mutex still held by this thread.
                    waiters.swap(pending->waiters);
                }
                for (auto& w : waiters) w->notify();
            }
            ~Finish() {
                // Reached when build throws or the suspended frame is destroyed. The waiters then
                // get this error text, while an exception goes on to the builder's own caller.
                if (!done) publish(R(std::unexpect, "funding board build was abandoned"));
            }
        } finish{*this, key, pending};
        // The guard has to exist before this line, as the build can suspend or throw here.
        R result = co_await build();
        finish.publish(result);
        co_return result;
    }

private:
    static asio::awaitable<R> wait_for(PendingBuild<R>& pending) {
        // Bound to the executor of the waiting coroutine, which need not be the builder's.
        auto notify = std::make_shared<net::AsyncNotify>(co_await asio::this_coro::executor);
        for (;;) {
            {
                // Testing for the result and joining the list happen under one lock. A waiter
                // therefore either sees the result or is in the list that publish swaps out; it
                // cannot fall between the two.
                std::lock_guard lock(pending.mutex);
                if (pending.result) co_return *pending.result;
                // The loop can come round without a result, and this keeps the same notifier from
                // being listed twice.
                if (std::find(pending.waiters.begin(), pending.waiters.end(), notify) == pending.waiters.end())
                    pending.waiters.push_back(notify);
            }
            co_await notify->wait();
        }
    }

    // Guarded by g_builds_mutex, not by a lock of its own.
    std::map<BuildKey, std::shared_ptr<PendingBuild<R>>> builds_;
};

SharedBuilds<PerpBoardResult>& perp_builds() {
    static SharedBuilds<PerpBoardResult> builds;
    return builds;
}

SharedBuilds<FundingBoardResult>& spot_builds() {
    static SharedBuilds<FundingBoardResult> builds;
    return builds;
}

// Wraps rows from a fetcher that has no marks to give, so without_funding stays empty; okx_arm is
// the one arm that fills it.
PerpBoardResult plain(FundingBoardResult board) {
    if (!board) return std::unexpected(std::move(board.error()));
    return PerpBoard{std::move(*board), {}};
}

// The USD/JPY rate of this call, else the last one of the process; none when neither is usable.
std::optional<double> usdjpy_or_last(const std::expected<double, std::string>& fetched) {
    // A fetched rate of 0, a negative one or NaN is treated like a failed fetch and falls back to
    // the last rate.
    if (fetched && *fetched > 0.0) return *fetched;
    return usable_last_usdjpy_rate();
}

// ---- Perpetual arms ----

asio::awaitable<PerpBoardResult> binance_usdm_arm(BoardCall call) {
    co_return plain(co_await fetch_binance_perp_board(std::move(call.client)));
}

asio::awaitable<PerpBoardResult> bybit_arm(BoardCall call) {
    auto rows = co_await fetch_bybit_funding_rates(std::move(call.client));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    PerpBoard board;
    board.entries.reserve(rows->size());
    for (FundingBoardEntry& row : *rows) {
        FrCompareEntry entry;
        // Has to come before the next line, which moves the symbol away.
        entry.underlying = underlying_of_symbol(row.symbol, E::Bybit);
        entry.symbol = std::move(row.symbol);
        entry.fr = row.rate;
        entry.next_settlement = row.next_settlement_ms;
        entry.interval_hours = row.interval_hours;
        entry.bid = row.bid;
        entry.ask = row.ask;
        entry.fr_cap_lower = row.cap_lower;
        entry.fr_cap_upper = row.cap_upper;
        board.entries.push_back(std::move(entry));
    }
    co_return board;
}

// Serves both Bitget venues. The venue decides how the underlying is derived from the symbol, and
// the product type decides which tickers are fetched.
asio::awaitable<PerpBoardResult> bitget_tickers_board(net::HttpClient client, ExchangeType venue,
                                                      std::string product_type) {
    auto tickers = co_await fetch_bitget_funding_tickers(std::move(client), std::move(product_type));
    if (!tickers) co_return std::unexpected(std::move(tickers.error()));
    PerpBoard board;
    board.entries.reserve(tickers->size());
    for (BitgetFundingTicker& t : *tickers) {
        FrCompareEntry entry;
        entry.underlying = underlying_of_symbol(t.symbol, venue);
        entry.symbol = std::move(t.symbol);
        entry.fr = t.funding_rate;
        entry.next_settlement = t.next_update_ms;
        entry.interval_hours = t.interval_hours;
        entry.bid = t.bid;
        entry.ask = t.ask;
        entry.fr_cap_lower = t.min_funding_rate;
        entry.fr_cap_upper = t.max_funding_rate;
        board.entries.push_back(std::move(entry));
    }
    co_return board;
}

// Fixes the product type itself, so its row does not set reads_product_type, unlike that of
// bitget_uta_arm.
asio::awaitable<PerpBoardResult> bitget_arm(BoardCall call) {
    co_return co_await bitget_tickers_board(std::move(call.client), E::Bitget, std::string(kUsdtFuturesProductType));
}

asio::awaitable<PerpBoardResult> bitget_uta_arm(BoardCall call) {
    co_return co_await bitget_tickers_board(std::move(call.client), E::BitgetUta, std::move(call.product_type));
}

asio::awaitable<PerpBoardResult> kucoin_arm(BoardCall call) {
    co_return plain(co_await fetch_kucoin_perp_board(std::move(call.client)));
}

asio::awaitable<PerpBoardResult> bingx_arm(BoardCall call) {
    co_return plain(co_await fetch_bingx_perp_board(std::move(call.client)));
}

asio::awaitable<PerpBoardResult> coinw_arm(BoardCall call) {
    co_return plain(co_await fetch_coinw_perp_board(std::move(call.client)));
}

asio::awaitable<PerpBoardResult> hyperliquid_arm(BoardCall call) {
    co_return plain(co_await fetch_hyperliquid_perp_board(std::move(call.client)));
}

asio::awaitable<PerpBoardResult> grvt_arm(BoardCall call) {
    co_return plain(co_await fetch_grvt_perp_board(std::move(call.client)));
}

asio::awaitable<PerpBoardResult> okx_arm(BoardCall call) {
    auto entries = co_await fetch_okx_board_entries(std::move(call.client));
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    PerpBoard board;
    board.entries.reserve(entries->size());
    board.without_funding.reserve(entries->size());
    for (OkxBoardEntry& e : *entries) {
        board.entries.push_back(std::move(e.entry));
        // Pushed in the same pass as the entry, so index i of both vectors means the same market.
        // The flag is inverted: true marks a row whose funding was not read.
        board.without_funding.push_back(!e.funding_read);
    }
    co_return board;
}

asio::awaitable<PerpBoardResult> bitopro_arm(BoardCall call) {
    co_return plain(co_await fetch_bitopro_board(std::move(call.client)));
}

asio::awaitable<PerpBoardResult> bitbank_arm(BoardCall call) {
    using namespace asio::experimental::awaitable_operators;
    // Both jobs take a copy of the client, and neither starts until they are awaited together
    // below.
    auto tickers_job = fetch_bitbank_tickers(call.client);
    auto rate_job = fetch_usdjpy_rate(call.client);
    auto [tickers, fetched] = co_await (std::move(tickers_job) && std::move(rate_job));
    if (!tickers) co_return std::unexpected(std::move(tickers.error()));
    const auto rate = usdjpy_or_last(fetched);
    // A missing rate is not an error: the caller gets an empty board as a success and the log
    // tells why. Failed tickers are tested first and do give an error.
    if (!rate) {
        log::warn(kFrCompareLogTarget, "USD/JPY rate unavailable, skipping bitbank from fr_compare");
        co_return PerpBoard{};
    }
    co_return plain(build_bitbank_board(*tickers, *rate));
}

// ---- Spot arms ----

asio::awaitable<FundingBoardResult> binance_spot_arm(BoardCall call) {
    auto book = co_await fetch_binance_spot_book_tickers(std::move(call.client));
    if (!book) co_return std::unexpected(std::move(book.error()));
    // Reads the same ticker book as the Japan arm but with the USDT quote, and with 1.0 where that
    // arm passes the USD/JPY rate.
    co_return build_spot_ticker_board(*book, E::BinanceSpot,
                                      SpotTickerRules{"USDT", "bidPrice", "askPrice", 1.0, true});
}

asio::awaitable<FundingBoardResult> binance_japan_arm(BoardCall call) {
    using namespace asio::experimental::awaitable_operators;
    auto book_job = fetch_binance_spot_book_tickers(call.client);
    auto rate_job = fetch_usdjpy_rate(call.client);
    auto [book, fetched] = co_await (std::move(book_job) && std::move(rate_job));
    if (!book) co_return std::unexpected(std::move(book.error()));
    const auto rate = usdjpy_or_last(fetched);
    // As for bitbank, having no usable rate gives an empty board and a warning, not an error.
    if (!rate) {
        log::warn(kFrCompareLogTarget, "USD/JPY rate unavailable, skipping BinanceJapan from fr_compare");
        co_return FundingBoard{};
    }
    co_return build_spot_ticker_board(*book, E::BinanceJapan,
                                      SpotTickerRules{"JPY", "bidPrice", "askPrice", *rate, true});
}

asio::awaitable<FundingBoardResult> bitget_spot_arm(BoardCall call) {
    co_return co_await fetch_bitget_spot_board(std::move(call.client), call.venue);
}

asio::awaitable<FundingBoardResult> bybit_spot_arm(BoardCall call) {
    co_return co_await fetch_bybit_spot_board(std::move(call.client));
}

asio::awaitable<FundingBoardResult> hyperliquid_spot_arm(BoardCall call) {
    co_return co_await fetch_hyperliquid_spot_board(std::move(call.client));
}

// Returns the perpetual rows with their funding values intact. The inner fetch goes through the
// other build map, so it can join a perpetual build in flight and cannot wait on itself.
asio::awaitable<FundingBoardResult> perp_board_as_is_arm(BoardCall call) {
    co_return co_await fetch_usdt_perp_board(std::move(call.client), call.venue);
}

asio::awaitable<FundingBoardResult> fallback_arm(BoardCall call) {
    auto board = co_await fetch_usdt_perp_board(std::move(call.client), call.venue);
    if (!board) co_return board;
    // Keeps symbols and quotes but clears the funding fields, since a spot holding pays no
    // funding. These rows are this caller's own copy, so others who shared the perpetual build
    // keep their values.
    for (FrCompareEntry& entry : *board) {
        entry.fr = 0.0;
        entry.next_settlement = 0;
        entry.interval_hours = 0;
        entry.fr_cap_lower = 0.0;
        entry.fr_cap_upper = 0.0;
    }
    co_return board;
}

}  // namespace

// The None row names venues that have no perpetual board; its null task makes the fetch return an
// empty board. The trailing true on the BitgetUta row is reads_product_type, which the other rows
// leave out.
const std::vector<PerpBoardRow>& perp_board_arms() {
    static const std::vector<PerpBoardRow> rows = {
        {P::None, {E::BinanceSpot, E::BinanceJapan}, nullptr},
        {P::BinanceUsdm, {E::BinancePerp, E::BinancePm}, binance_usdm_arm},
        {P::Bybit, {E::Bybit}, bybit_arm},
        {P::Bitget, {E::Bitget}, bitget_arm},
        {P::BitgetUta, {E::BitgetUta}, bitget_uta_arm, true},
        {P::Kucoin, {E::KucoinPerp}, kucoin_arm},
        {P::BingX, {E::BingX}, bingx_arm},
        {P::CoinW, {E::CoinW}, coinw_arm},
        {P::Hyperliquid, {E::Hyperliquid}, hyperliquid_arm},
        {P::Grvt, {E::Grvt}, grvt_arm},
        {P::Okx, {E::Okx}, okx_arm},
        {P::BitoPro, {E::BitoPro}, bitopro_arm},
        {P::Bitbank, {E::Bitbank}, bitbank_arm},
    };
    return rows;
}

PerpBoardArm perp_board_arm(ExchangeType venue) noexcept {
    const PerpBoardRow* row = row_for(perp_board_arms(), venue);
    return row != nullptr ? row->arm : PerpBoardArm::None;
}

const std::vector<SpotBoardRow>& spot_board_arms() {
    static const std::vector<SpotBoardRow> rows = {
        {S::BinanceSpot, {E::BinanceSpot}, binance_spot_arm},
        {S::BinanceJapan, {E::BinanceJapan}, binance_japan_arm},
        {S::Bitget, {E::Bitget, E::BitgetUta}, bitget_spot_arm},
        {S::Bybit, {E::Bybit}, bybit_spot_arm},
        {S::Hyperliquid, {E::Hyperliquid}, hyperliquid_spot_arm},
        {S::PerpBoard, {E::BitoPro, E::Bitbank}, perp_board_as_is_arm},
        {S::Fallback, {E::Grvt, E::BinancePerp, E::Okx, E::KucoinPerp, E::BinancePm, E::CoinW, E::BingX}, fallback_arm},
    };
    return rows;
}

// A venue without a row is reported as Fallback, whereas perp_board_arm reports None.
SpotBoardArm spot_board_arm(ExchangeType venue) noexcept {
    const SpotBoardRow* row = row_for(spot_board_arms(), venue);
    return row != nullptr ? row->arm : SpotBoardArm::Fallback;
}

asio::awaitable<PerpBoardResult> fetch_marked_perp_board(net::HttpClient client, ExchangeType venue,
                                                         std::string product_type) {
    const PerpBoardRow* row = row_for(perp_board_arms(), venue);
    if (row == nullptr || row->task == nullptr) co_return PerpBoard{};
    // An arm that ignores the product type must not have it in its key. Two Bybit calls with
    // different product types thus share one build, while two BitgetUta calls do not.
    if (!row->reads_product_type) product_type.clear();
    // Formed while client and product_type are still intact, as the next line moves both. The
    // venue index is part of the key, so BinancePerp and BinancePm build separately although they
    // use the same arm.
    BuildKey key{&client.options(), venue.index(), false, product_type};
    BoardCall call{std::move(client), venue, std::move(product_type)};
    const PerpBoardTask task = row->task;
    auto build =
        perp_builds().run(std::move(key), [task, call = std::move(call)]() mutable { return task(std::move(call)); });
    co_return co_await std::move(build);
}

asio::awaitable<FundingBoardResult> fetch_perp_board(net::HttpClient client, ExchangeType venue,
                                                     std::string product_type) {
    auto board = co_await fetch_marked_perp_board(std::move(client), venue, std::move(product_type));
    if (!board) co_return std::unexpected(std::move(board.error()));
    // Drops the without_funding marks; a caller that needs them uses fetch_marked_perp_board.
    co_return std::move(board->entries);
}

asio::awaitable<FundingBoardResult> fetch_usdt_perp_board(net::HttpClient client, ExchangeType venue) {
    co_return co_await fetch_perp_board(std::move(client), venue, std::string(kUsdtFuturesProductType));
}

asio::awaitable<FundingBoardResult> fetch_spot_board(net::HttpClient client, ExchangeType venue) {
    const SpotBoardRow* row = row_for(spot_board_arms(), venue);
    if (row == nullptr || row->task == nullptr) co_return FundingBoard{};
    // Spot boards take no product type, so that part of the key stays empty.
    BuildKey key{&client.options(), venue.index(), true, {}};
    BoardCall call{std::move(client), venue, {}};
    const SpotBoardTask task = row->task;
    auto build =
        spot_builds().run(std::move(key), [task, call = std::move(call)]() mutable { return task(std::move(call)); });
    co_return co_await std::move(build);
}

// Counts perpetual and spot builds together. One spot call for Okx counts as 2 while its fallback
// arm starts and awaits a perpetual build.
std::size_t board_builds_in_flight() {
    std::lock_guard lock(g_builds_mutex);
    return g_builds;
}

}  // namespace tolvek
