// Shared set-up of the tab-task tests: an engine with a runtime of its own, a command channel filed
// for every stream key (so no test starts a real stream unless it removes the key), one fake venue
// standing in for every REST base the jobs and pollers call, a fixed clock, and small builders.
#pragma once

#include "base/log.hpp"
#include "engine/arms/leverage_setup.hpp"
#include "engine/tasks/funding_pollers.hpp"
#include "engine/tasks/streams.hpp"
#include "engine/tasks/tab_tasks.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tab_tasks_test {

using namespace std::chrono_literals;
using tolvek::ExchangeType;
using tolvek::StreamChannelKey;
using tolvek::StreamCommand;

inline constexpr std::int64_t kNow = 1'700'000'000'000;

struct TabTaskTest : testing::Test {
    testkit::FakeVenue venue;
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    // Jobs and pollers give up on a silent venue quickly; the pollers run one cycle unless a test
    // shortens their pause.
    tolvek::stream::ScopedTiming timeout{tolvek::kTabTaskRequestTimeout, 2000ms};
    tolvek::stream::ScopedTiming poll{tolvek::kFundingPollInterval, 3600000ms};
    tolvek::stream::ScopedTiming history_poll{tolvek::kFundingHistoryPollInterval, 3600000ms};
    testkit::ScopedEnv source_key{"TOLVEK_BINGX_SOURCE_KEY", std::nullopt};
    tolvek::log::Capture logs;
    tolvek::Engine engine;
    std::map<StreamChannelKey, tolvek::net::UnboundedReceiver<StreamCommand>> channels;

    TabTaskTest() {
        for (const char* name : {"BINANCE_USDM_REST", "BINANCE_PM_REST", "BYBIT_REST", "BINGX_REST", "BITGET_REST",
                                 "OKX_REST", "KUCOIN_FUTURES_REST", "HYPERLIQUID_API", "COINW_REST"})
            overrides.push_back(std::make_unique<tolvek::net::endpoints::ScopedOverride>(name, venue.http_url()));
        engine.runtime = std::make_shared<tolvek::net::Runtime>(2);
        engine.state->lock()->tabs.clear();
        for (std::size_t i = 0; i < ExchangeType::count; ++i)
            for (const bool spot : {false, true}) {
                const ExchangeType v{static_cast<ExchangeType::Value>(i)};
                auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
                engine.stream_channels->lock()->emplace(StreamChannelKey{v, spot}, std::move(tx));
                channels.emplace(StreamChannelKey{v, spot}, std::move(rx));
            }
    }

    // A thread left running would outlive the fixture; the limit is generous for a loaded machine.
    void TearDown() override {
        const auto left = tolvek::stop_engine_tasks(engine, 10000ms);
        std::string names;
        for (const auto& name : left) names += name + "; ";
        EXPECT_TRUE(left.empty()) << names;
        tolvek::net::shutdown_http_transfers();
    }

    std::vector<StreamCommand> drain(ExchangeType venue_type, bool spot) {
        return channels.at(StreamChannelKey{venue_type, spot}).drain();
    }
    // Every command sent so far, over all channels, keyed by channel.
    std::map<StreamChannelKey, std::vector<StreamCommand>> drain_all() {
        std::map<StreamChannelKey, std::vector<StreamCommand>> out;
        for (auto& [key, rx] : channels) {
            auto got = rx.drain();
            if (!got.empty()) out.emplace(key, std::move(got));
        }
        return out;
    }

    void add_account(const std::string& id, const std::string& exchange,
                     std::map<std::string, std::string> fields = {{"api_key", "test-key"},
                                                                  {"secret_key", "test-secret"}}) {
        engine.state->lock()->credentials.put_account(tolvek::AccountCredentials{id, exchange, id, std::move(fields)});
    }

    void add_tab(tolvek::TabState tab) { engine.state->lock()->tabs.push_back(std::move(tab)); }

    tolvek::TabState tab_copy(std::uint64_t id) { return *engine.state->lock()->find_tab(id); }

    // Waits until the tab's status history holds the text.
    bool wait_history(std::uint64_t id, const std::string& text, std::chrono::milliseconds limit = 10s) {
        return stream_test::wait_until(
            [&] {
                auto guard = engine.state->lock();
                const auto* tab = guard->find_tab(id);
                if (tab == nullptr) return false;
                for (const auto& e : tab->status_history)
                    if (e.text == text) return true;
                return false;
            },
            limit);
    }

    // spawn_tab_tasks, counting the two pollers it starts for a tab that exists.
    void spawn(std::uint64_t id) {
        if (engine.state->lock()->find_tab(id) != nullptr) pollers += 2;
        tolvek::spawn_tab_tasks(engine, id);
    }

    // Waits until every one-shot job has ended: only the pollers (which run until their tab moves
    // on) are left.
    bool wait_jobs_done(std::chrono::milliseconds limit = 10s) {
        return stream_test::wait_until([&] { return engine.threads->running() == pollers; }, limit);
    }
    std::size_t pollers = 0;
};

// A tab whose sides have no account: each side's venue comes from its exchange-type text.
inline tolvek::TabState venue_tab(std::uint64_t id, std::string ext_a, std::string sym_a, std::string pt_a,
                                  std::string ext_b, std::string sym_b, std::string pt_b) {
    tolvek::TabState t;
    t.id = id;
    t.exchange_type_a = std::move(ext_a);
    t.symbol_a = std::move(sym_a);
    t.product_type_a = std::move(pt_a);
    t.exchange_type_b = std::move(ext_b);
    t.symbol_b = std::move(sym_b);
    t.product_type_b = std::move(pt_b);
    return t;
}

// A tab whose sides trade on the accounts.
inline tolvek::TabState account_tab(std::uint64_t id, std::string acc_a, std::string sym_a, std::string pt_a,
                                    std::string acc_b, std::string sym_b, std::string pt_b) {
    tolvek::TabState t;
    t.id = id;
    t.account_id_a = std::move(acc_a);
    t.symbol_a = std::move(sym_a);
    t.product_type_a = std::move(pt_a);
    t.account_id_b = std::move(acc_b);
    t.symbol_b = std::move(sym_b);
    t.product_type_b = std::move(pt_b);
    return t;
}

}  // namespace tab_tasks_test
