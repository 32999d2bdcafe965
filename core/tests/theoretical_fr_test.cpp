/*
 * Checks the estimate of a funding rate from premium index points that theoretical_fr makes for a
 * venue family, a symbol and a pending sample. The sample carries its own time, the settlement
 * time and the interval in hours; with the family these decide which points count and how they are
 * averaged. The tests go from picking the family, through the formulas and their windows, to
 * KuCoin's switch of algorithm and the inputs that yield no rate.
 */
#include "engine/theoretical_fr.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using tolvek::PendingFrSample;
using tolvek::PremiumIndexSeries;
using tolvek::theoretical_fr;
using tolvek::TheoreticalFamily;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kMinute = 60'000;
// A settlement at 16:00 of some day; samples sit in the interval before it.
constexpr std::int64_t kSettle = 1'700'006'400'000;

// Points one minute apart ending at `last`, oldest first.
PremiumIndexSeries minutes_ending(std::int64_t last, const std::vector<double>& values) {
    PremiumIndexSeries s;
    // The oldest point goes size - 1 minutes before `last`, so the newest lands exactly on it:
    // three values ending at T sit at T - 120000, T - 60000 and T.
    std::int64_t t = last - static_cast<std::int64_t>(values.size() - 1) * kMinute;
    for (double v : values) {
        s.push_back({t, v});
        t += kMinute;
    }
    return s;
}

// Letter case does not matter, but the part after the venue name can: bybit_spot still maps to a
// family, while binance_spot and binance_japan have none although binance_perp does.
TEST(TheoreticalFr, FamiliesComeFromTheLowerCasedExchangeId) {
    struct Case {
        const char* exchange;
        TheoreticalFamily family;
    };
    for (const Case& c : {Case{"BYBIT", TheoreticalFamily::bybit}, Case{"bybit_spot", TheoreticalFamily::bybit},
                          Case{"binance_perp", TheoreticalFamily::binance},
                          Case{"binance_pm", TheoreticalFamily::binance}, Case{"binance_spot", TheoreticalFamily::none},
                          Case{"binance_japan", TheoreticalFamily::none}, Case{"Bitget_UTA", TheoreticalFamily::bitget},
                          Case{"kucoin_perp", TheoreticalFamily::kucoin}, Case{"okx", TheoreticalFamily::none},
                          Case{"hyperliquid", TheoreticalFamily::none}, Case{"", TheoreticalFamily::none}})
        EXPECT_EQ(tolvek::theoretical_family(c.exchange), c.family) << c.exchange;
}

TEST(TheoreticalFr, EachVenueFormulaOverTheElapsedWindow) {
    const std::int64_t t0 = kSettle - 2 * kHour;
    const PendingFrSample eight{t0, kSettle, 8};
    struct Case {
        const char* what;
        TheoreticalFamily family;
        const char* symbol;
        PendingFrSample sample;
        std::vector<double> values;
        double expected;
    };
    // Weighting multiplies the first point by 1, the second by 2 and so on: 0.001, 0.002, 0.003
    // give 0.014 / 6, about 0.002333, less the capped correction of 0.0005. For BNBUSDC a premium
    // of 0.0002 and an interest of 0.0001 differ by less than the cap, so the rate is the interest
    // itself. KuCoin's newer formula gives (0.001 + 0.008) / 3 = 0.003 before the cap.
    const std::vector<Case> cases{
        {"bybit clamps the interest gap down", TheoreticalFamily::bybit, "BTCUSDT", eight, {0.001, 0.001}, 0.0005},
        {"bybit clamps the interest gap up", TheoreticalFamily::bybit, "BTCUSDT", eight, {-0.0002, -0.0002}, 0.0003},
        {"later minutes weigh more",
         TheoreticalFamily::bybit,
         "BTCUSDT",
         eight,
         {0.001, 0.002, 0.003},
         (0.001 + 0.004 + 0.009) / 6 - 0.0005},
        {"binance BNBUSDT has no interest, any case",
         TheoreticalFamily::binance,
         "bnbusdt",
         eight,
         {0.0002, 0.0002},
         0.0},
        {"binance BNBUSDC has interest", TheoreticalFamily::binance, "BNBUSDC", eight, {0.0002, 0.0002}, 0.0001},
        {"binance four-hour interval halves the rate",
         TheoreticalFamily::binance,
         "BTCUSDT",
         PendingFrSample{t0, kSettle, 4},
         {0.0002, 0.0002},
         0.00005},
        {"bitget", TheoreticalFamily::bitget, "BTCUSDT", eight, {0.0009, 0.0009}, 0.0004},
        {"kucoin old algorithm: mean plus interest, unclamped",
         TheoreticalFamily::kucoin,
         "XBTUSDTM",
         eight,
         {0.001, 0.003},
         0.002 + 0.0001},
        {"kucoin phase-1 contract in lower case: weighted, clamped",
         TheoreticalFamily::kucoin,
         "solusdm",
         eight,
         {0.001, 0.004},
         0.003 - 0.0005},
    };
    for (const Case& c : cases) {
        const auto series = minutes_ending(c.sample.t0_ms, c.values);
        const auto rate = theoretical_fr(c.family, c.symbol, c.sample, series);
        // Stops the test before the next line reads a rate that is not there.
        ASSERT_TRUE(rate.has_value()) << c.what;
        EXPECT_NEAR(*rate, c.expected, 1e-12) << c.what;
    }
}

TEST(TheoreticalFr, WindowsBoundWhatCounts) {
    const std::int64_t t0 = kSettle - 2 * kHour;
    // Bybit reads from the interval's start (settlement - 8 h); the point before it and the one after
    // the sample do not count.
    PremiumIndexSeries series{{kSettle - 8 * kHour - 1, 1.0}, {kSettle - 8 * kHour, 0.001}, {t0, 0.001}, {t0 + 1, 1.0}};
    // Both points that count hold 0.001, so the average is 0.001 whatever their weights. The outer
    // points of 1.0 would push the result far off if either were let in.
    EXPECT_NEAR(*theoretical_fr(TheoreticalFamily::bybit, "BTCUSDT", {t0, kSettle, 8}, series), 0.0005, 1e-12);

    // KuCoin's old algorithm looks one interval back from the sample instead: with a one-hour
    // interval a point 61 minutes before the sample is outside.
    PremiumIndexSeries kucoin{{t0 - 61 * kMinute, 1.0}, {t0 - kMinute, 0.002}, {t0, 0.004}};
    // Interest for one hour out of a daily 0.0003, which is 0.0000125. The mean of 0.002 and 0.004
    // adds 0.003.
    const double interest = 0.0003 / 24.0;
    EXPECT_NEAR(*theoretical_fr(TheoreticalFamily::kucoin, "XBTUSDTM", {t0, t0 + kHour, 1}, kucoin), 0.003 + interest,
                1e-12);
}

TEST(TheoreticalFr, KucoinPhaseTwoStartsAtItsTime) {
    const std::int64_t start = tolvek::kKucoinNewAlgoPhase2StartMs;
    EXPECT_FALSE(tolvek::kucoin_uses_new_algo("ADAUSDTM", start - 1));
    EXPECT_TRUE(tolvek::kucoin_uses_new_algo("adausdtm", start));
    EXPECT_TRUE(tolvek::kucoin_uses_new_algo("NMRUSDTM", 1));
    EXPECT_FALSE(tolvek::kucoin_uses_new_algo("XBTUSDTM", start));

    // The mean plus interest before the start; the weighted average, clamped, from it on.
    for (std::int64_t t0 : {start - 1, start}) {
        // The time of the sample picks the algorithm, not the settlement: in both rounds the
        // settlement lies after the start. The same values give 0.003333 + 0.0001 by the old way
        // and 0.003667 - 0.0005 by the new one.
        const auto series = minutes_ending(t0, {0.002, 0.004, 0.004});
        const double mean = (0.002 + 0.004 + 0.004) / 3;
        const double weighted = (0.002 + 0.008 + 0.012) / 6;
        const double expected = t0 < start ? mean + 0.0001 : weighted - 0.0005;
        EXPECT_NEAR(*theoretical_fr(TheoreticalFamily::kucoin, "ADAUSDTM", {t0, t0 + 4 * kHour, 8}, series), expected,
                    1e-12)
            << t0;
    }
}

TEST(TheoreticalFr, SamplesWithoutAUsableWindowGetNothing) {
    const std::int64_t t0 = kSettle - kHour;
    const auto two = minutes_ending(t0, {0.001, 0.001});
    EXPECT_FALSE(theoretical_fr(TheoreticalFamily::bybit, "BTCUSDT", {t0, kSettle, 8}, minutes_ending(t0, {0.001})));
    EXPECT_FALSE(theoretical_fr(TheoreticalFamily::bybit, "BTCUSDT", {0, kSettle, 8}, two));
    // So many hours overflow 64 bits when turned into milliseconds; such an interval must yield no
    // rate.
    EXPECT_FALSE(theoretical_fr(TheoreticalFamily::bybit, "BTCUSDT",
                                {t0, kSettle, std::numeric_limits<std::int64_t>::max() / 1000}, two));
    EXPECT_FALSE(theoretical_fr(TheoreticalFamily::none, "BTCUSDT", {t0, kSettle, 8}, two));
    // A single NaN inside the window is enough to refuse the rate instead of returning NaN.
    const auto with_nan = minutes_ending(t0, {0.001, std::numeric_limits<double>::quiet_NaN()});
    EXPECT_FALSE(theoretical_fr(TheoreticalFamily::binance, "BTCUSDT", {t0, kSettle, 8}, with_nan));
    // KuCoin needs two points up to the sample even before its window is looked at.
    EXPECT_FALSE(theoretical_fr(TheoreticalFamily::kucoin, "XBTUSDTM", {t0, kSettle, 8}, minutes_ending(t0, {0.1})));
}

}  // namespace
