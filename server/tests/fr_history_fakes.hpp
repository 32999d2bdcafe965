// Stand-in venues for the funding-rate history collectors' tests: every history host pointed at
// one FakeVenue, a context whose limiters wait 1 ms, and a Hyperliquid answer built from the
// window asked for.
#pragma once

#include "fr_history/mod.hpp"
#include "net/endpoints.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace fr_fakes {

inline constexpr std::uint64_t kHourMs = 3'600'000;

// Points the eight history venues' hosts at the fake for the scope.
struct VenueHosts {
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    explicit VenueHosts(const testkit::FakeVenue& venue) {
        for (const char* name : {"BYBIT_REST", "BITGET_REST", "KUCOIN_FUTURES_REST", "OKX_REST", "BINGX_REST",
                                 "HYPERLIQUID_API", "GRVT_MARKET_REST", "BINANCE_USDM_REST"})
            overrides.push_back(std::make_unique<tolvek::net::endpoints::ScopedOverride>(name, venue.http_url()));
    }
};

// One stand-in per history venue, each venue's host pointed at its own for the scope.
struct SeparateVenues {
    testkit::FakeVenue bybit, bitget, binance, kucoin, hyperliquid, okx, grvt, bingx;
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    SeparateVenues() {
        const std::vector<std::pair<const char*, const testkit::FakeVenue*>> hosts = {{"BYBIT_REST", &bybit},
                                                                                      {"BITGET_REST", &bitget},
                                                                                      {"BINANCE_USDM_REST", &binance},
                                                                                      {"KUCOIN_FUTURES_REST", &kucoin},
                                                                                      {"HYPERLIQUID_API", &hyperliquid},
                                                                                      {"OKX_REST", &okx},
                                                                                      {"GRVT_MARKET_REST", &grvt},
                                                                                      {"BINGX_REST", &bingx}};
        for (const auto& [name, venue] : hosts)
            overrides.push_back(std::make_unique<tolvek::net::endpoints::ScopedOverride>(name, venue->http_url()));
    }
};

// Polls the condition until it holds or the limit passes (a wide bound: the wait ends as soon as
// the condition holds).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Every limiter with a 1 ms interval.
inline tolvek::FrHistoryContext fast_context() {
    tolvek::FrHistoryRateLimitConfig fast;
    fast.bybit = fast.bitget_uta = fast.kucoin = fast.hyperliquid = fast.okx = fast.grvt = fast.bingx = 1000;
    fast.binance_perp_hold_ms = 1;
    return tolvek::make_fr_history_context(tolvek::net::HttpClient{}, fast);
}

// Hyperliquid answers the entries of the asked window, one per hour.
inline testkit::Reply hourly(const testkit::RecordedRequest& r) {
    const auto body = nlohmann::json::parse(r.body);
    const std::uint64_t start = body["startTime"], end = body["endTime"];
    nlohmann::json out = nlohmann::json::array();
    for (std::uint64_t t = (start + kHourMs - 1) / kHourMs * kHourMs; t <= end; t += kHourMs)
        out.push_back({{"coin", body["coin"]}, {"fundingRate", "0.0001"}, {"premium", "0"}, {"time", t}});
    return testkit::Reply::json(out.dump());
}

}  // namespace fr_fakes
