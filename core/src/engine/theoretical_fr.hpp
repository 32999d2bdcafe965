// The theoretical funding rate of a recorded funding sample: the venue's own formula applied to the
// premium index seen over the sample's part of the running funding interval (KuCoin's older
// algorithm: one interval length ending at the sample), before the venue's caps.
#pragma once

#include "engine/arms/premium_index.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

// The venues whose funding formula is known, chosen from an exchange id.
enum class TheoreticalFamily { none, kucoin, bybit, binance, bitget };

// By the id in ASCII lower case, first match: "kucoin…", "bybit…", "binance…" without "spot" or
// "japan", "bitget…"; none otherwise.
TheoreticalFamily theoretical_family(std::string_view exchange);

// KuCoin contracts whose funding follows the newer algorithm: the first list at all times, the
// second for samples at or after kKucoinNewAlgoPhase2StartMs (2026-06-01 08:00 UTC).
inline constexpr std::array<std::string_view, 6> kucoin_new_algo_phase1{"NMRUSDTM", "PENGUUSDTM", "SOLUSDM",
                                                                        "SUIUSDCM", "XRPUSDCM",   "ZRCUSDTM"};
inline constexpr std::array<std::string_view, 140> kucoin_new_algo_phase2{
    "0GUSDTM",      "1000BONKUSDTM", "ADAUSDTM",      "AEROUSDTM",    "AGLDUSDTM",    "AMZNUSDTM",    "APEUSDTM",
    "API3USDTM",    "APTUSDTM",      "ARBUSDTM",      "ARUSDTM",      "ASTERUSDTM",   "ATHUSDTM",     "ATOMUSDTM",
    "AUCTIONUSDTM", "AUSDTM",        "AVAXUSDTM",     "AWEUSDTM",     "AXSUSDTM",     "BANANAUSDTM",  "BANDUSDTM",
    "BARDUSDTM",    "BATUSDTM",      "BBUSDTM",       "BELUSDTM",     "BERAUSDTM",    "BIGTIMEUSDTM", "BLURUSDTM",
    "BNBUSDTM",     "BSVUSDTM",      "C98USDTM",      "CAKEUSDTM",    "CARVUSDTM",    "CFXUSDTM",     "COMPUSDTM",
    "COTIUSDTM",    "CRCLUSDTM",     "CRVUSDTM",      "CUSDTM",       "DASHUSDTM",    "DEEPUSDTM",    "DUSDTM",
    "EDUUSDTM",     "ETHFIUSDTM",    "EVAAUSDTM",     "EWJUSDTM",     "FFUSDTM",      "FILUSDTM",     "FLUIDUSDTM",
    "FUSDTM",       "GALAUSDTM",     "GMTUSDTM",      "GRASSUSDTM",   "HAEDALUSDTM",  "HOLOUSDTM",    "HUMAUSDTM",
    "HUSDTM",       "HYPERUSDTM",    "ILVUSDTM",      "INITUSDTM",    "INJUSDTM",     "INTCUSDTM",    "INUSDTM",
    "IOUSDTM",      "IPUSDTM",       "JTOUSDTM",      "JUPUSDTM",     "KAITOUSDTM",   "KAVAUSDTM",    "KERNELUSDTM",
    "LDOUSDTM",     "LIGHTUSDTM",    "LINKUSDTM",     "LPTUSDTM",     "LRCUSDTM",     "MAGICUSDTM",   "MANAUSDTM",
    "MAVIAUSDTM",   "MBOXUSDTM",     "METAUSDTM",     "MEUSDTM",      "MINAUSDTM",    "MITOUSDTM",    "MOCAUSDTM",
    "MOODENGUSDTM", "MOVEUSDTM",     "MUUSDTM",       "MYXUSDTM",     "NEOUSDTM",     "NEWTUSDTM",    "NOMUSDTM",
    "NXPCUSDTM",    "ONDOUSDTM",     "ONEUSDTM",      "OPENUSDTM",    "OPUSDTM",      "ORDIUSDTM",    "PARTIUSDTM",
    "PAXGUSDTM",    "PEOPLEUSDTM",   "PIXELUSDTM",    "POLUSDTM",     "POPCATUSDTM",  "PROMUSDTM",    "PYTHUSDTM",
    "QNTUSDTM",     "QQQUSDTM",      "REDSTONEUSDTM", "RVNUSDTM",     "SAPIENUSDTM",  "SKYUSDTM",     "SNDKUSDTM",
    "SOMIUSDTM",    "SOPHUSDTM",     "SPKUSDTM",      "STEEMUSDTM",   "STORJUSDTM",   "STOUSDTM",     "STXUSDTM",
    "TAIKOUSDTM",   "THETAUSDTM",    "TONUSDTM",      "TRADOORUSDTM", "TRBUSDTM",     "TRXUSDTM",     "USDCUSDTM",
    "USELESSUSDTM", "USTCUSDTM",     "USUALUSDTM",    "VICUSDTM",     "VIRTUALUSDTM", "XMRUSDTM",     "XRPUSDTM",
    "YGGUSDTM",     "ZBTUSDTM",      "ZECUSDTM",      "ZENUSDTM",     "ZEREBROUSDTM", "ZETAUSDTM",    "ZROUSDTM"};
inline constexpr std::int64_t kKucoinNewAlgoPhase2StartMs = 1'780'300'800'000;

// Whether the KuCoin contract (any letter case) uses the newer algorithm for a sample at t0.
bool kucoin_uses_new_algo(std::string_view symbol, std::int64_t t0_ms);

// A recorded sample still without a theoretical rate.
struct PendingFrSample {
    std::int64_t t0_ms = 0;               // the sample's time
    std::int64_t next_settlement_ms = 0;  // > 0
    std::int64_t interval_hours = 8;      // > 0
};

// The premium-index times the sample's rate is computed from, both ends included.
struct FrWindow {
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;
};

// The sample's window: [next settlement - interval, t0], for KuCoin's older algorithm
// [t0 - interval, t0]. None when t0 <= 0 or the interval length overflows or is not positive.
std::optional<FrWindow> theoretical_window(TheoreticalFamily family, std::string_view symbol,
                                           const PendingFrSample& sample);

// The rate of the sample over a series in ascending time order without repeated times; none when
// the window holds fewer than two usable points or the result is not finite.
std::optional<double> theoretical_fr(TheoreticalFamily family, std::string_view symbol, const PendingFrSample& sample,
                                     const PremiumIndexSeries& series);

// (t0, rate) of each pending sample that gets a rate, in order. A sample whose window is not inside
// the range [covered_start, covered_end] the series was fetched for gets none: the series may lack
// points of its window that the venue has, and a stored rate is never computed again.
std::vector<std::pair<std::int64_t, double>> theoretical_rates(TheoreticalFamily family, std::string_view symbol,
                                                               const std::vector<PendingFrSample>& pending,
                                                               const PremiumIndexSeries& series,
                                                               std::int64_t covered_start, std::int64_t covered_end);

}  // namespace tolvek
