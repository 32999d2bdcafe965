// The tab loop's remembered look-ups against the direct ones they stand in for (side_account,
// side_exchange_id, is_jpy_exchange_id, circuit_breaker_reason, fetch_errors and a scan of the
// account's position list), pass after pass, over a run of changes to the state and to the sides
// asked for: each change alters at least one answer, so a remembered answer that outlives it fails.
#include "loop/loop_lookups.hpp"

#include "engine/orders/order_locks.hpp"
#include "engine/orders/pretrade_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace tolvek;

// Callers give the entries of a list different sizes, so a failure message shows which of several
// positions with one symbol was found.
PositionEntry position(std::string symbol, double size, std::string side = "long") {
    PositionEntry p;
    p.symbol = std::move(symbol);
    p.size = size;
    p.side = std::move(side);
    return p;
}

// Steps also call this with an id that is already held, to move that account to another exchange.
void add_account(EngineState& s, const std::string& id, const std::string& exchange) {
    s.credentials.put_account(AccountCredentials{id, exchange, "label " + id, {}});
}

// What the direct look-ups give for one side.
struct Answer {
    // The defaulted comparison compares pointers by address. A remembered pointer must therefore
    // lead to the very object now in the state, and one into an equal but replaced list counts as
    // wrong.
    const AccountCredentials* account = nullptr;
    // An own copy, so the previous pass's answers can still be compared after a step has removed
    // or changed the account.
    std::string exchange;
    bool jpy = false;
    bool breaker = false;
    bool fetch_error = false;
    const PositionEntry* position = nullptr;
    bool operator==(const Answer&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Answer.
void PrintTo(const Answer& a, std::ostream* os) {
    *os << "{account " << (a.account ? a.account->id : "none") << ", exchange '" << a.exchange << "', jpy " << a.jpy
        << ", breaker " << a.breaker << ", fetch error " << a.fetch_error << ", position "
        << (a.position ? a.position->symbol + " " + std::to_string(a.position->size) : "none") << "}";
}

Answer direct(const EngineState& s, const std::string& account_id, const std::string& symbol) {
    Answer a;
    a.account = side_account(s, account_id);
    a.exchange = std::string(side_exchange_id(s, account_id));
    a.jpy = is_jpy_exchange_id(a.exchange);
    a.breaker = circuit_breaker_reason(s, a.exchange, "").has_value();
    // Looked up by the id itself, so an id without an account can have a fetch error too.
    a.fetch_error = s.fetch_errors.contains(account_id);
    if (auto it = s.positions.find(account_id); it != s.positions.end()) {
        for (const PositionEntry& p : it->second) {
            if (p.symbol == symbol) {
                // The first match wins. With BTCUSDT at sizes 1 and 3 in that order, the answer
                // points at size 1. The pointer holds only until the list changes.
                a.position = &p;
                break;
            }
        }
    }
    return a;
}

// The values are matched to Answer's members by position. Three of them in a row are bools, so a
// swapped pair would compile and compare the wrong facts.
Answer remembered(const ResolvedSide& side) {
    return {side.facts.account,     std::string(side.facts.exchange_id),
            side.facts.jpy,         side.facts.breaker_open,
            side.facts.fetch_error, side.position};
}

// One tab side asked every pass, with its own hint.
struct Side {
    std::string account;
    std::string symbol;
    // Carried from pass to pass and not reset when a step changes the account or symbol beside it,
    // so a hint that has gone stale must not lead to a wrong answer.
    SideHint hint;
};

struct Step {
    const char* name;
    // Gets the sides as well as the state, since a remembered answer can go out of date through
    // either.
    std::function<void(EngineState&, std::vector<Side>&)> change;
    std::uint64_t idle_passes = 0;  // passes that ask for nothing, after the change
};

// At 43 characters this is past the small-string buffers of the usual standard libraries, so its
// text lives on the heap.
constexpr const char* kLong = "A_SYMBOL_LONGER_THAN_ANY_INLINE_STRING_USDT";

// One SideLookups lives through all the steps. Each step changes something, then a single pass
// asks every side both ways and compares. The changes build on each other: the yen venue's breaker
// matters only because acc-a was moved there one step earlier.
TEST(LoopLookups, EveryPassAnswersAsTheDirectLookUpsDoWhateverChangedBetween) {
    EngineState s;
    add_account(s, "acc-a", "bybit");
    add_account(s, "acc-b", "okx");
    add_account(s, "acc-a2", "bitget");  // an id with the same start as another
    add_account(s, "", "grvt");          // the empty id is an id like any other
    s.positions["acc-a"] = {position("BTCUSDT", 1), position("ETHUSDT", 2), position("BTCUSDT", 3, "short"),
                            position("btcusdt", 4), position(kLong, 5)};
    s.positions["acc-b"] = {position("BTC-USDT-SWAP", 6)};
    s.positions["acc-gone"] = {position("BTCUSDT", 7)};  // positions of an id with no account
    s.positions[""] = {position("BTCUSDT", 8)};
    // Many symbols, some twice, so that the first place of each is found among many.
    auto& bulk = s.positions["acc-bulk"];
    // 7 and 45 share no factor, so the first 45 entries cover COIN0 to COIN44 once each and the
    // last 15 repeat the first 15 in order. COIN0, for instance, stands at places 0 and 45.
    for (int i = 0; i < 60; ++i) bulk.push_back(position("COIN" + std::to_string((i * 7) % 45) + "USDT", i));
    add_account(s, "acc-bulk", "binance_perp");

    // Besides plain hits, these ask for a symbol not held, an empty symbol, symbols and ids that
    // differ only in case, and ids without an account. Later steps address sides 0, 1, 2 and 6 by
    // index, so new entries belong after those.
    std::vector<Side> sides = {
        {"acc-a", "BTCUSDT", {}},  {"acc-a", "ETHUSDT", {}},
        {"acc-a", "XRPUSDT", {}},  {"acc-a", "btcusdt", {}},
        {"acc-a", kLong, {}},      {"acc-a", "", {}},
        {"acc-b", "BTCUSDT", {}},  {"acc-b", "BTC-USDT-SWAP", {}},
        {"acc-a2", "BTCUSDT", {}}, {"acc-gone", "BTCUSDT", {}},
        {"", "BTCUSDT", {}},       {"ACC-A", "BTCUSDT", {}},
    };
    // COIN45, COIN46 and COIN47 are not in the list, so these three sides must find nothing.
    for (int i = 0; i < 48; ++i) sides.push_back({"acc-bulk", "COIN" + std::to_string(i) + "USDT", {}});

    const std::vector<Step> steps = {
        {"nothing changed yet", [](EngineState&, std::vector<Side>&) {}},
        {"a position appears",
         [](EngineState& s, std::vector<Side>&) { s.positions["acc-a"].push_back(position("XRPUSDT", 9)); }},
        {"a position of a symbol held is put in front of it",
         [](EngineState& s, std::vector<Side>&) {
             auto& list = s.positions["acc-a"];
             // ETHUSDT now resolves to the entry of size 10 in place of size 2, and every older
             // entry moves by one place.
             list.insert(list.begin(), position("ETHUSDT", 10, "short"));
         }},
        {"the list reordered in place, its length kept",
         [](EngineState& s, std::vector<Side>&) {
             auto& list = s.positions["acc-a"];
             // The storage and the length stay the same, so neither reveals the change. BTCUSDT
             // stood with size 1 before size 3, and now size 3 comes first.
             std::reverse(list.begin(), list.end());
         }},
        {"a symbol changed in place",
         [](EngineState& s, std::vector<Side>&) {
             // Here the length, the storage and the order all stay the same. Only the text of one
             // entry differs, and the side asking for XRPUSDT must go from a hit to nothing.
             for (PositionEntry& p : s.positions["acc-a"])
                 if (p.symbol == "XRPUSDT") p.symbol = "XRPUSDC";
         }},
        {"the list replaced by an equal copy",
         [](EngineState& s, std::vector<Side>&) {
             // The old list lives on until the copy is in, so the copy sits elsewhere.
             const std::vector<PositionEntry> old = std::move(s.positions["acc-a"]);
             // Every value equals the old one, so the answers differ from the last pass in their
             // addresses alone.
             s.positions["acc-a"] = old;
         }},
        {"the many symbols rotated",
         [](EngineState& s, std::vector<Side>&) {
             auto& list = s.positions["acc-bulk"];
             // COIN0 moves from places 0 and 45 to places 43 and 28, so its first entry is now the
             // one of size 45.
             std::rotate(list.begin(), list.begin() + 17, list.end());
         }},
        {"a position of the empty symbol appears",
         [](EngineState& s, std::vector<Side>&) { s.positions["acc-a"].push_back(position("", 11)); }},
        {"an account's positions removed", [](EngineState& s, std::vector<Side>&) { s.positions.erase("acc-b"); }},
        {"the positions come back",
         [](EngineState& s, std::vector<Side>&) { s.positions["acc-b"] = {position("BTCUSDT", 12)}; }},
        {"an account removed", [](EngineState& s, std::vector<Side>&) { s.credentials.remove_account("acc-b"); }},
        {"an account added under the id of positions without one",
         [](EngineState& s, std::vector<Side>&) { add_account(s, "acc-gone", "kucoin_perp"); }},
        {"a side's account renamed",
         [](EngineState& s, std::vector<Side>& sides) {
             // A rename is a removal and an addition under a new id. The side keeps the hint it
             // got under the old id.
             s.credentials.remove_account("acc-a2");
             add_account(s, "acc-a3", "bitget");
             s.positions["acc-a3"] = {position("BTCUSDT", 13)};
             for (Side& side : sides)
                 if (side.account == "acc-a2") side.account = "acc-a3";
         }},
        {"an account moved to a yen venue",
         [](EngineState& s, std::vector<Side>&) { add_account(s, "acc-a", "bitbank"); }},
        {"a breaker opens", [](EngineState& s, std::vector<Side>&) { s.circuit_breakers["bitbank"].is_open = true; }},
        {"that breaker closes and one of an exchange no account has opens",
         [](EngineState& s, std::vector<Side>&) {
             s.circuit_breakers["bitbank"].is_open = false;
             s.circuit_breakers["okx"].is_open = true;
         }},
        {"a fetch error recorded, one of an id without an account too",
         [](EngineState& s, std::vector<Side>&) {
             // acc-a's answer changes through its account, and ACC-A's through the bare id, which
             // has no account at all.
             s.fetch_errors["acc-a"] = FetchError{1, "timeout"};
             s.fetch_errors["ACC-A"] = FetchError{1, "timeout"};
         }},
        {"the fetch error cleared", [](EngineState& s, std::vector<Side>&) { s.fetch_errors.erase("acc-a"); }},
        {"a side's symbol changed",
         [](EngineState&, std::vector<Side>& sides) {
             // Sides 0 and 1 trade symbols but keep their hints, so each hint leads to a real
             // entry of the wrong symbol.
             sides[0].symbol = "ETHUSDT";
             sides[1].symbol = "BTCUSDT";
             sides[2].symbol = kLong;
         }},
        {"a side moved to another account with the same symbol",
         [](EngineState&, std::vector<Side>& sides) { sides[6].account = "acc-a"; }},
        {"every account idle for long, then its positions changed",
         [](EngineState& s, std::vector<Side>&) {
             // The change is applied first and the idle passes follow. The erase moves every
             // remaining entry of acc-a down one place, and the pop_back takes away the only
             // COIN22.
             s.positions["acc-a"].erase(s.positions["acc-a"].begin());
             s.positions["acc-bulk"].pop_back();
         },
         SideLookups::kIdlePasses + 1},
    };

    // Declared outside the loop on purpose: answers remembered in one step must be able to go
    // wrong in the next.
    SideLookups lookups;
    std::vector<Answer> before;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(s, sides);
        // A pass that is begun and dropped without resolving a side counts as idle for every
        // entry.
        for (std::uint64_t i = 0; i < step.idle_passes; ++i) (void)lookups.begin(s);
        if (step.idle_passes > 0) {
            EXPECT_EQ(lookups.size(), 0u) << "idle entries are dropped";
        }
        std::vector<Answer> now;
        // Begun after the change, and the state is left alone until all the sides are resolved, so
        // the pointers compared below stay valid.
        SideLookups::Pass pass = lookups.begin(s);
        for (Side& side : sides) {
            now.push_back(direct(s, side.account, side.symbol));
            EXPECT_EQ(remembered(pass.resolve(side.account, side.symbol, side.hint)), now.back())
                << side.account << " / " << side.symbol;
        }
        // Before is empty only in the first step, which changes nothing. A later step that altered
        // no answer could not expose an outdated one, so it fails here.
        if (!before.empty()) {
            EXPECT_NE(now, before) << "every step must change an answer";
        }
        before = std::move(now);
    }
    // One entry per account id asked for: acc-a, acc-b, acc-a3, acc-gone, "", ACC-A and acc-bulk.
    EXPECT_EQ(lookups.size(), 7u);
}

// No account is added here, so only the positions are under test.
TEST(LoopLookups, AnEntryOfThePositionsListsFindsTheFirstOfEachSymbol) {
    // Every order of a list with repeated symbols: the first of each wins, wherever it stands.
    std::vector<std::string> symbols = {"A", "B", "A", "C", "B", "AB"};
    // next_permutation visits every distinct order only when it starts from the sorted one.
    std::sort(symbols.begin(), symbols.end());
    EngineState s;
    SideLookups lookups;
    std::vector<Side> sides;
    // D and the empty symbol are never in the list, and AB starts like A but must not be taken for
    // it.
    for (const char* symbol : {"A", "B", "C", "AB", "D", ""}) sides.push_back({"acc", symbol, {}});
    std::size_t orders = 0;
    do {
        auto& list = s.positions["acc"];
        // clear() keeps the capacity, so after the first order the list is refilled in the same
        // storage to the same length. Only the contents tell one order from the next.
        list.clear();
        for (std::size_t i = 0; i < symbols.size(); ++i) list.push_back(position(symbols[i], static_cast<double>(i)));
        SideLookups::Pass pass = lookups.begin(s);
        for (Side& side : sides)
            ASSERT_EQ(pass.resolve(side.account, side.symbol, side.hint).position,
                      direct(s, side.account, side.symbol).position)
                << side.symbol << " in order " << orders;
        ++orders;
    } while (std::next_permutation(symbols.begin(), symbols.end()));
    EXPECT_EQ(orders, 180u);  // 6! / (2! 2!)
}

}  // namespace
