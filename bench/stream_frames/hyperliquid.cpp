// Stream frame cases of Hyperliquid l2Book, activeAssetCtx and webData2; the table at the bottom
// names their benchmarks.
#include "hyperliquid/private_stream.hpp"
#include "hyperliquid/stream.hpp"
#include "stream_frames/cases.hpp"
#include "stream_frames/harness.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::bench::frames {
namespace {

// ---- Hyperliquid: l2Book, activeAssetCtx and webData2 ----
// Ten tabs whose side A trades the perpetual COIN{i} on Hyperliquid. Books as the venue sends them
// (20 levels a side, every level {"px","sz","n"}), asset contexts with every member the venue
// includes, and webData2 account messages that also carry the venue's metadata and contexts of
// 150 assets, of which the handler reads only the account's own members.

struct HyperliquidTabs {
    // Without a quote currency, unlike coin(). The frames' "coin", the tabs' symbol_a and the
    // subscriptions all take it from here and must agree.
    static std::string symbol(std::size_t i) { return fmt::format("COIN{}", i); }

    // Shared by the two market cases. Symbols go by position, so in the shuffled list of 200 tabs
    // the frames' COIN0 to COIN9 belong to the first ten entries, and each subscription takes the
    // id of the tab found there, which need not be i + 1.
    static void prepare(EngineState& state, SubscriptionRegistry& registry) {
        add_hedge_tabs(state, false);
        for (std::size_t i = 0; i < state.tabs.size(); ++i) {
            state.tabs[i].symbol_a = symbol(i);
            tolvek::update_subscriptions(registry, StreamCommand::subscribe(symbol(i), "", state.tabs[i].id, true));
        }
    }

    struct Handler {
        tolvek::HyperliquidMarketHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
            handler.handle_padded_text(frame, registry, state);
        }
    };

    // `channel`, then data's `coin` and `read` of every other member of data.
    template <class Read>
    static double bare(od::parser& parser, const simdjson::padded_string& frame, Read&& read) {
        // bare_envelope finds the channel and adds its length, this adds the coin's length, and
        // `read` adds the rest. For an l2Book frame of COIN0 that is 6 + 5 = 11 before any price
        // is added.
        return bare_envelope(parser, frame, "channel", [&](std::string_view key, od::value value) {
            if (!is(key, "coin")) return read(key, value);
            std::string_view coin;
            // get() gives an error code, so the true branch is the failure: a coin that is not a
            // text counts as 0 and the walk goes on.
            return value.get_string().get(coin) ? 0.0 : static_cast<double>(coin.size());
        });
    }
};

// Each frame holds 40 levels, about 1.5 KB of text, so the set comes to about 6 MB and gives every
// coin 400 frames. It is a multiple of kTabs, so a run that cycles through the frames keeps the
// coins in even turn.
constexpr std::size_t kHyperliquidBookFrames = 4'000;

struct HyperliquidL2Book : HyperliquidTabs {
    static std::vector<std::string> frames() {
        MidWalk walk(31);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_int_distribution<int> lots(1, 5000);
        std::uniform_int_distribution<int> orders(1, 12);
        std::vector<std::string> out;
        out.reserve(kHyperliquidBookFrames);
        std::uint64_t ts = 1'700'000'000'000;
        for (std::size_t n = 0; n < kHyperliquidBookFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            // The ten coins take turns, so two frames of one coin are 70 apart.
            ts += 7;
            std::string bids;
            std::string asks;
            for (int level = 0; level < 20; ++level) {
                // Level 0 lies 0.01 from the mid and level 19 lies 0.20 from it, so both lists run
                // from the best price outwards. Bare reads only the first element of each side and
                // relies on this order.
                const double offset = 0.01 * (level + 1);
                // Lots from 1 to 5000 over 100 give sizes from 0.010 to 50.000. They are never
                // zero, which written() needs when it asks for a positive size.
                bids += fmt::format(R"({}{{"px":"{:.2f}","sz":"{:.3f}","n":{}}})", level ? "," : "", mid[i] - offset,
                                    lots(rng) / 100.0, orders(rng));
                asks += fmt::format(R"({}{{"px":"{:.2f}","sz":"{:.3f}","n":{}}})", level ? "," : "", mid[i] + offset,
                                    lots(rng) / 100.0, orders(rng));
            }
            // Bids are the first array of "levels" and asks the second; the format has no key that
            // tells them apart.
            out.push_back(fmt::format(R"({{"channel":"l2Book","data":{{"coin":"{}","time":{},"levels":[[{}],[{}]]}}}})",
                                      symbol(i), ts, bids, asks));
        }
        return out;
    }

    // The coin and the first level's px and sz of both sides.
    struct Bare {
        od::parser parser;
        // Sums px and sz of the first level and leaves the loop. simdjson parses on demand, so the
        // other 19 levels are not turned into values; the caller's loop steps over them when it
        // advances to the next side. An empty side gives 0.
        static double first_level(od::value side) {
            od::array levels;
            if (side.get_array().get(levels)) return 0.0;
            double sum = 0.0;
            for (auto level : levels) {
                od::object object;
                if (level.get_object().get(object)) return 0.0;
                for (auto member : object) {
                    od::field f;
                    if (std::move(member).get(f)) return 0.0;
                    const std::string_view key = plain_key(f);
                    if (is(key, "px") || is(key, "sz")) sum += text_f64(f.value());
                }
                break;
            }
            return sum;
        }
        double read(const simdjson::padded_string& frame) {
            // Members of data other than "coin" and "levels", here "time", add 0. The walk over
            // the members is bare_envelope's; this function only says what each one contributes.
            return bare(parser, frame, [](std::string_view key, od::value value) {
                if (!is(key, "levels")) return 0.0;
                od::array sides;
                if (value.get_array().get(sides)) return 0.0;
                double sum = 0.0;
                std::size_t k = 0;
                for (auto side : sides) {
                    od::value v;
                    if (side.get(v)) return 0.0;
                    sum += first_level(v);
                    // Two sides are all a book has, so the loop ends without asking for a third
                    // element.
                    if (++k == 2) break;
                }
                return sum;
            });
        }
    };

    // Tests the size of one side and the price of the other, so a handler that filled only one
    // side does not pass. prepare gives add_hedge_tabs false for `books`, so that function has put
    // no prices here.
    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.book_a.updated_ms != 0 && tab.book_a.best_ask_size > 0 && tab.book_a.best_bid_price > 0)
                return true;
        return false;
    }
};

struct HyperliquidAssetCtx : HyperliquidTabs {
    static std::vector<std::string> frames() {
        MidWalk walk(37);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        // Rates fall on both sides of zero, so the parsers also meet texts with a minus sign.
        // Eight decimals keep the digits of such small values: 0.00005 is written as 0.00005000.
        std::uniform_real_distribution<double> funding(-0.00005, 0.00005);
        std::vector<std::string> out;
        out.reserve(kFrames);
        for (std::size_t n = 0; n < kFrames; ++n) {
            const std::size_t i = n % kTabs;
            walk.step(i);
            // The placeholders fill in order, so a new member needs its argument at the same place
            // in the list. Open interest is 20000 plus n % 977: COIN0 has 20000 at n = 0, 20010 at
            // n = 10 and 20003 at n = 980. As 977 and 10 share no factor, a coin's value changes
            // with each of its frames.
            out.push_back(fmt::format(
                R"({{"channel":"activeAssetCtx","data":{{"coin":"{}","ctx":{{"funding":"{:.8f}",)"
                R"("openInterest":"{:.2f}","prevDayPx":"{:.2f}","dayNtlVlm":"1523456789.12","premium":"0.0001",)"
                R"("oraclePx":"{:.2f}","markPx":"{:.2f}","midPx":"{:.2f}","impactPxs":["{:.2f}","{:.2f}"],)"
                R"("dayBaseVlm":"15234.5"}}}}}})",
                symbol(i), funding(rng), 20000.0 + static_cast<double>(n % 977), mid[i] * 0.98, mid[i] + 0.02,
                mid[i] + 0.01, mid[i], mid[i] - 0.01, mid[i] + 0.01));
        }
        return out;
    }

    // The coin, then funding, openInterest and markPx of ctx.
    struct Bare {
        od::parser parser;
        // Goes one object deeper than the book's read: data, then ctx. If ctx is malformed its
        // part is 0, while the lengths of the channel and the coin still count, since
        // bare_envelope goes on with the other members.
        double read(const simdjson::padded_string& frame) {
            return bare(parser, frame, [](std::string_view key, od::value value) {
                if (!is(key, "ctx")) return 0.0;
                od::object ctx;
                if (value.get_object().get(ctx)) return 0.0;
                double sum = 0.0;
                for (auto member : ctx) {
                    od::field f;
                    if (std::move(member).get(f)) return 0.0;
                    const std::string_view name = plain_key(f);
                    // The remaining members of ctx, among them the array impactPxs, are stepped
                    // over without their values being parsed.
                    if (is(name, "funding") || is(name, "openInterest") || is(name, "markPx"))
                        sum += text_f64(f.value());
                }
                return sum;
            });
        }
    };

    // The three marks must stand on the same tab, so funding, mark price and open interest all
    // have to come from the stream for the run to count.
    static bool written(const EngineState& state) {
        for (const auto& tab : state.tabs)
            if (tab.funding_a.from_ws && tab.book_a.mark_price_from_ws && tab.book_a.oi_from_ws) return true;
        return false;
    }
};

// The handler is given this id with each frame and written() looks up balances and positions under
// it, so both must use the one constant. The tabs' accounts have other ids.
const std::string kHyperliquidAccount = "7a2b4c6d-8e9f-4a1b-9c3d-5e6f7a8b9c0d";
// A frame is about 40 KB, nearly all of it the 150 assets' metadata and contexts, so 200 frames
// already come to about 8 MB.
constexpr std::size_t kWebDataFrames = 200;
constexpr std::size_t kWebDataAssets = 150;

// An account message rather than a market one: the handler receives an account id in place of the
// registry, and the result is looked up by account, not by tab. What the account needs is a small
// part of the text, so the bare read consists largely of passing over the rest.
struct HyperliquidWebData2 {
    // bare_note() detects this member and appends it after "; the bare read keeps ", so the text
    // has to read on from those words. Update it when Bare keeps something else.
    static constexpr const char* kBareKeeps = "the positions in a plain array";
    static std::vector<std::string> frames() {
        MidWalk walk(41);
        auto& rng = walk.rng;
        const auto& mid = walk.mid;
        std::uniform_real_distribution<double> pnl(-50.0, 50.0);
        // The market part of the message: the same for every message of one run.
        std::string universe;
        // Built once, before the loop over frames, because nothing in it depends on n. Entry a of
        // the universe and entry a of the contexts describe the same asset, so both lists are
        // filled in one loop.
        std::string ctxs;
        for (std::size_t a = 0; a < kWebDataAssets; ++a) {
            universe += fmt::format(R"({}{{"szDecimals":{},"name":"ASSET{}","maxLeverage":{},"marginTableId":{}}})",
                                    a ? "," : "", a % 6, a, 3 + a % 48, 50 + a % 3);
            ctxs += fmt::format(
                R"({}{{"funding":"0.0000125","openInterest":"{}.5","prevDayPx":"{}.1","dayNtlVlm":"1234567.8",)"
                R"("premium":"0.0002","oraclePx":"{}.2","markPx":"{}.3","midPx":"{}.25","impactPxs":["{}.2","{}.3"],)"
                R"("dayBaseVlm":"9876.5"}})",
                a ? "," : "", 1000 + a, 10 + a, 10 + a, 10 + a, 10 + a, 10 + a, 10 + a);
        }
        std::vector<std::string> out;
        out.reserve(kWebDataFrames);
        for (std::size_t n = 0; n < kWebDataFrames; ++n) {
            std::string positions;
            // These three coins each take a step in every frame, unlike the market cases, where
            // one coin moves per frame. written() expects exactly this number of positions.
            for (std::size_t i = 0; i < 3; ++i) {
                walk.step(i);
                // COIN1 is short with -1.5, the other two are long with 2.25, so both signs are
                // parsed. The value and margin texts come from the mid price alone and not from
                // szi, so the numbers serve for timing and not for checking sums.
                positions += fmt::format(
                    R"({}{{"type":"oneWay","position":{{"coin":"COIN{}","szi":"{}","leverage":{{"type":"cross","value":5}},)"
                    R"("entryPx":"{:.2f}","positionValue":"{:.2f}","unrealizedPnl":"{:.4f}","returnOnEquity":"0.01",)"
                    R"("liquidationPx":"{:.2f}","marginUsed":"{:.2f}","maxLeverage":40,)"
                    R"("cumFunding":{{"allTime":"12.5","sinceOpen":"1.25","sinceChange":"0.5"}}}}}})",
                    i ? "," : "", i, i % 2 ? "-1.5" : "2.25", mid[i], mid[i] * 2, pnl(rng), mid[i] * 0.7, mid[i] * 0.4);
            }
            // Two objects carry accountValue and totalRawUsd, and only those of marginSummary
            // change from frame to frame. spotState stands after meta and assetCtxs, so a reader
            // has to get across the large market part before it reaches the balances.
            out.push_back(fmt::format(
                R"({{"channel":"webData2","data":{{"clearinghouseState":{{"marginSummary":{{"accountValue":"{:.4f}",)"
                R"("totalNtlPos":"3000.0","totalRawUsd":"{:.4f}","totalMarginUsed":"600.0"}},"crossMarginSummary":)"
                R"({{"accountValue":"10000.0","totalNtlPos":"3000.0","totalRawUsd":"9900.0","totalMarginUsed":"600.0"}},)"
                R"("crossMaintenanceMarginUsed":"80.0","withdrawable":"9000.0","assetPositions":[{}],"time":{}}},)"
                R"("leadingVaults":[],"totalVaultEquity":"0.0","openOrders":[{{"coin":"COIN1","side":"B",)"
                R"("limitPx":"150.0","sz":"1.0","oid":123456,"timestamp":1700000000000,"origSz":"1.0"}}],)"
                R"("agentAddress":"0x1111111111111111111111111111111111111111","agentValidUntil":1700100000000,)"
                R"("cumLedger":"10000.0","meta":{{"universe":[{}],"marginTables":[]}},"assetCtxs":[{}],)"
                R"("serverTime":{},"isVault":false,"user":"0x2222222222222222222222222222222222222222",)"
                R"("twapStates":[],"spotState":{{"balances":[{{"coin":"USDC","token":0,"hold":"0.0","total":"{:.4f}",)"
                R"("entryNtl":"0.0"}},{{"coin":"PURR","token":1,"hold":"0.0","total":"1000.0","entryNtl":"200.0"}}]}},)"
                R"("perpsAtOpenInterestCap":["ASSET7"]}}}})",
                10000.0 + pnl(rng), 9900.0 + pnl(rng), positions, 1700000000000 + n, universe, ctxs, 1700000000000 + n,
                500.0 + pnl(rng)));
        }
        return out;
    }

    // Subscribes nothing, since the handler takes no registry. The tabs are there so that the
    // state has the same size as in the other cases.
    static void prepare(EngineState& state, SubscriptionRegistry&) { add_hedge_tabs(state, false); }

    struct Handler {
        tolvek::HyperliquidPrivateHandler handler;
        void handle(std::string_view frame, const SubscriptionRegistry&, Shared<EngineState>& state) {
            handler.handle_padded_text(frame, kHyperliquidAccount, state);
        }
    };

    // The channel, the margin summary's two values, the position members the handler reads, and the
    // spot balances' coin and total, passing over everything else. The positions are kept in a plain
    // array, the coin's text copied (the handler keeps the account's positions).
    struct Bare {
        // Holds its text in place, so storing a position allocates nothing. Entries are
        // overwritten and not reset between frames: a member absent from a frame would keep its
        // former value, and a shorter coin the tail of the longer one. These frames give every
        // position the same members.
        struct Position {
            std::array<char, 32> coin{};
            double szi = 0.0, entry = 0.0, pnl = 0.0, liquidation = 0.0, leverage = 0.0, since_open = 0.0;
        };
        od::parser parser;
        // Room for 64, while the frames carry three. `count` tells how many entries belong to the
        // current frame; those beyond it are left over or empty.
        std::array<Position, 64> positions{};
        std::size_t count = 0;

        // Adds up the texts of those members whose key is in `keys` and steps over the others. The
        // callback returns true throughout, so only a malformed object ends the walk early; what
        // was added until then is still returned, and a value that is not an object gives 0.
        static double members(od::value value, std::initializer_list<std::string_view> keys) {
            double sum = 0.0;
            for_members(value, [&](std::string_view key, od::value v) {
                for (std::string_view k : keys)
                    if (key == k) sum += text_f64(v);
                return true;
            });
            return sum;
        }
        // Fills `p` in one pass, whatever the order of the members. The callback's true means "go
        // on", so unknown keys and a coin that is not a text are passed over; false comes back
        // only when the value is not a well-formed object.
        static bool position(od::value value, Position& p) {
            return for_members(value, [&](std::string_view key, od::value v) {
                if (is(key, "coin")) {
                    std::string_view coin;
                    if (v.get_string().get(coin)) return true;
                    // Cuts the coin to the 32 bytes of the array. No terminator is added, so a
                    // coin of 32 bytes or more fills it to the end.
                    const std::size_t n = std::min(coin.size(), p.coin.size());
                    std::memcpy(p.coin.data(), coin.data(), n);
                } else if (is(key, "szi")) {
                    p.szi = text_f64(v);
                } else if (is(key, "entryPx")) {
                    p.entry = text_f64(v);
                } else if (is(key, "unrealizedPnl")) {
                    p.pnl = text_f64(v);
                } else if (is(key, "liquidationPx")) {
                    p.liquidation = text_f64(v);
                } else if (is(key, "leverage")) {
                    // Leverage is an object such as {"type":"cross","value":5}. Its value is a
                    // JSON number, hence number() and not text_f64(), which would give 0 for it.
                    for_members(v, [&](std::string_view name, od::value l) {
                        if (is(name, "value")) p.leverage = number(l);
                        return true;
                    });
                } else if (is(key, "cumFunding")) {
                    p.since_open = members(v, {"sinceOpen"});
                }
                return true;
            });
        }
        // For one of these frames the sum is about 21410: 8 for the channel's length, 10000 and
        // 9900 from the margin summary, 500 and 1000 from the balances and 2.25 from the first
        // position, with up to 50 either way on the three varying amounts.
        double read(const simdjson::padded_string& frame) {
            count = 0;
            const double sum = bare_envelope(parser, frame, "channel", [&](std::string_view key, od::value value) {
                double part = 0.0;
                if (is(key, "clearinghouseState")) {
                    for_members(value, [&](std::string_view name, od::value v) {
                        // The name is compared whole, so crossMarginSummary, which has members of
                        // the same names, is not counted as well.
                        if (is(name, "marginSummary")) {
                            part += members(v, {"accountValue", "totalRawUsd"});
                        } else if (is(name, "assetPositions")) {
                            od::array list;
                            // Returning false ends the walk over clearinghouseState only. What
                            // `part` holds by then is kept, and bare_envelope goes on to the next
                            // member of data.
                            if (v.get_array().get(list)) return false;
                            for (auto element : list) {
                                od::value e;
                                if (element.get(e)) return false;
                                for_members(e, [&](std::string_view m, od::value pv) {
                                    // The bound is tested before count++ runs, so a 65th position
                                    // would be passed over without a write or a change of the
                                    // count. The "type" beside each position falls through.
                                    if (is(m, "position") && count < positions.size()) position(pv, positions[count++]);
                                    return true;
                                });
                            }
                        }
                        return true;
                    });
                } else if (is(key, "spotState")) {
                    for_members(value, [&](std::string_view name, od::value v) {
                        if (!is(name, "balances")) return true;
                        od::array balances;
                        if (v.get_array().get(balances)) return false;
                        for (auto b : balances) {
                            od::value bv;
                            if (b.get(bv)) return false;
                            // Adds "total" for each balance and leaves "hold" and "entryNtl"
                            // alone. With USDC at 500 and PURR at 1000 this adds 1500.
                            part += members(bv, {"total"});
                        }
                        return true;
                    });
                }
                return part;
            });
            // Takes one value back out of the array, so the result depends on what was stored and
            // not only on the running sum. Without positions in this frame, entry 0 belongs to an
            // earlier one or is empty, so it is left out.
            return count ? sum + positions[0].szi : sum;
        }
    };

    // Exactly three positions, as frames() writes them: change the two together. The check runs
    // after many frames, so it also fails if positions pile up from message to message instead of
    // being replaced. find() is needed because the state is const and a missing account must give
    // false.
    static bool written(const EngineState& state) {
        auto balances = state.balances.find(kHyperliquidAccount);
        auto positions = state.positions.find(kHyperliquidAccount);
        return balances != state.balances.end() && !balances->second.empty() && positions != state.positions.end() &&
               positions->second.size() == 3;
    }
};

}  // namespace

// Each row makes the three benchmarks of one case, for example BM_Handler/hyperliquid/webData2.
// HyperliquidTabs has no row: it is only the base of the two market cases and has no frames of its
// own.
std::vector<FrameCase> hyperliquid_cases() {
    return {
        frame_case<HyperliquidL2Book>("hyperliquid", "l2Book"),
        frame_case<HyperliquidAssetCtx>("hyperliquid", "activeAssetCtx"),
        frame_case<HyperliquidWebData2>("hyperliquid", "webData2"),
    };
}

}  // namespace tolvek::bench::frames
