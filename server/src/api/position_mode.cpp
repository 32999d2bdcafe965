/*
 * Checks at a fixed rate whether accounts run in hedge mode and keeps a warning per account id in
 * the engine state. A pass copies the accounts under the engine lock, asks the venues one after
 * another without it, and takes it again briefly to record each result. The stop token is looked
 * at before and after each request.
 */
#include "api/position_mode.hpp"

#include "base/log.hpp"
#include "engine/jobs/background_jobs.hpp"
#include "net/async.hpp"

#include <fmt/format.h>

#include <vector>

namespace tolvek {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tolvek_server::position_mode";

// A copy of what one check needs, so that the request can run while the live account map changes.
struct AccountToCheck {
    std::string id;
    std::string exchange;
    AccountCredentials credentials;
};

}  // namespace

std::string position_mode_warning(std::string_view display_name) {
    return fmt::format(
        "{} は hedge mode で運用中です。Tolvek は one-way mode "
        "前提なので、発注ロジックが正しく動きません。取引所側で one-way mode に切り替えてください。",
        display_name);
}

asio::awaitable<void> run_position_mode_pass(AppStateHandle state, std::stop_token stop) {
    std::vector<AccountToCheck> accounts;
    {
        auto s = state->engine.state->lock();
        for (const auto& [id, account] : s->credentials.accounts) accounts.push_back({id, account.exchange, account});
    }
    for (AccountToCheck& account : accounts) {
        if (stop.stop_requested()) co_return;
        const auto venue = ExchangeType::from_id(account.exchange);
        // An unknown exchange id skips the account and leaves any warning it has as it is.
        if (!venue) continue;
        const std::string_view name = venue->display_name();
        const PositionModeOutcome outcome =
            co_await check_position_mode(state->http_client, *venue, std::move(account.credentials));
        // A pass left running after the stop writes nothing.
        if (stop.stop_requested()) co_return;
        // A failed check says nothing about the mode, so an earlier warning stays until a later
        // check succeeds.
        if (!outcome) {
            log::debug(kTarget, "[position-mode] {} ({}) check failed: {}", name, account.id, outcome.error());
            continue;
        }
        {
            // Any successful outcome other than hedge clears the warning; erasing an id that has
            // none does nothing.
            auto s = state->engine.state->lock();
            if (*outcome == PositionMode::hedge)
                s->position_mode_warnings[account.id] = position_mode_warning(name);
            else
                s->position_mode_warnings.erase(account.id);
        }
        if (*outcome == PositionMode::hedge)
            log::warn(kTarget, "[position-mode] {} ({}): hedge mode detected", name, account.id);
        else if (*outcome == PositionMode::one_way)
            log::debug(kTarget, "[position-mode] {} ({}): one-way mode OK", name, account.id);
    }
}

asio::awaitable<void> run_position_mode_checker(AppStateHandle state, std::stop_token stop) {
    // A false result means the stop came during the first wait, so no pass is started.
    if (!co_await net::sleep_for(kPositionModeFirstDelay.get(), stop)) co_return;
    // State and stop token are captured by value and passed on by value, so each pass owns its
    // copies across its suspensions.
    JobPass pass = [state, stop] { return run_position_mode_pass(state, stop); };
    std::string name = "position-mode checker";
    const JobPacing pacing = JobPacing::fixed_rate(kPositionModeInterval.get());
    co_await run_paced_job(std::move(name), pacing, stop, std::move(pass));
}

}  // namespace tolvek
