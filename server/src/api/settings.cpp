/*
 * Reads and changes the user-editable settings held in the engine state. A write goes through a
 * fixed sequence: the body is read into a record, its values are checked, the state is changed
 * under the engine lock, and the configuration is persisted after that lock is released. A body
 * refused at either of the first two steps changes nothing. A read copies the settings under the
 * same lock and writes the JSON afterwards.
 */
#include "api/settings.hpp"

#include "api/config_writeback.hpp"
#include "api/input_checks.hpp"
#include "base/text.hpp"
#include "delisting/symbol_blocks_dto.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"
#include "json/record.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvek {

namespace {

// Both the request check and the clamp use these bounds, so a count that passes the check is
// stored unchanged.
constexpr std::uint32_t kKucoinDepthMin = 1;
constexpr std::uint32_t kKucoinDepthMax = 50;

// The first value of the request that is refused: it would be stored as something else than
// was sent, or not be usable where it is used.
InputProblem settings_problem(const SettingsReq& req, std::string_view body) {
    // The checks are elements of one list, so all of them are evaluated, and their order sets
    // which problem is reported when several values are bad. The raw body is checked as well as
    // the record, because the record holds only the converted numbers.
    return first_problem({
        check_body_numbers(body),
        check_given(req.webhook_url, [](const std::string& url) { return check_webhook("webhook_url", url); }),
        check_given(req.error_webhook_url,
                    [](const std::string& url) { return check_webhook("error_webhook_url", url); }),
        check_given(req.kucoin_depth_display_count,
                    [](std::uint32_t count) -> InputProblem {
                        if (count >= kKucoinDepthMin && count <= kKucoinDepthMax) return std::nullopt;
                        return fmt::format("kucoin_depth_display_count: must be from {} to {}", kKucoinDepthMin,
                                           kKucoinDepthMax);
                    }),
        check_given(req.display_timezone,
                    [](const std::string& zone) { return check_time_zone("display_timezone", zone); }),
        check_given(req.trade_defaults,
                    [](const TradeDefaults& d) {
                        return first_problem({check_non_negative("trade_defaults.size_jpy", d.size_jpy),
                                              check_finite("trade_defaults.threshold", d.threshold),
                                              check_non_negative("trade_defaults.max_pv_jpy", d.max_pv_jpy),
                                              check_non_negative("trade_defaults.delta_lim", d.delta_lim)});
                    }),
    });
}

}  // namespace

// Brings any count into range: 0 becomes 1, 80 becomes 50 and 20 stays 20.
std::uint32_t clamp_kucoin_depth_display_count(std::uint32_t count) noexcept {
    return std::clamp(count, kKucoinDepthMin, kKucoinDepthMax);
}

// The caller must hold the engine lock for the whole call, because the fields are read one by one
// from the live state.
SettingsDto settings_dto(const EngineState& state) {
    SettingsDto dto;
    dto.webhook_url = state.webhook_url;
    dto.error_webhook_url = state.error_webhook_url;
    dto.restore_auto_on_restart = state.restore_auto_on_restart;
    dto.block_announced_delisting = state.block_announced_delisting;
    // Clamped on reading too, so a stored count outside the range is still shown as a usable one;
    // the stored value is not altered.
    dto.kucoin_depth_display_count = clamp_kucoin_depth_display_count(state.kucoin_depth_display_count);
    dto.display_timezone =
        state.display_timezone.empty() ? std::string(kDefaultDisplayTimezone) : state.display_timezone;
    dto.trade_defaults = state.trade_defaults;
    dto.single_side_abort_count = state.single_side_abort_count;
    return dto;
}

// A partial update: a field absent from the request keeps its stored value, while a given one
// replaces it, even with false or an empty text. Values are not checked here, so settings_problem
// has to run first, and the caller must hold the engine lock.
void apply_settings(EngineState& state, const SettingsReq& req) {
    if (req.webhook_url) state.webhook_url = *req.webhook_url;
    if (req.error_webhook_url) state.error_webhook_url = *req.error_webhook_url;
    if (req.restore_auto_on_restart) state.restore_auto_on_restart = *req.restore_auto_on_restart;
    if (req.block_announced_delisting) state.block_announced_delisting = *req.block_announced_delisting;
    if (req.kucoin_depth_display_count)
        state.kucoin_depth_display_count = clamp_kucoin_depth_display_count(*req.kucoin_depth_display_count);
    if (req.display_timezone) {
        // The view points into the request's text, which outlives it here; the state receives its
        // own string. A zone of spaces only is stored as the default, so "  " has the same effect
        // as an empty text.
        const std::string_view zone = trim_unicode_space(*req.display_timezone);
        state.display_timezone = zone.empty() ? std::string(kDefaultDisplayTimezone) : std::string(zone);
    }
    // Replaced as a whole, not merged field by field with the stored defaults.
    if (req.trade_defaults) state.trade_defaults = *req.trade_defaults;
    if (req.single_side_abort_count) state.single_side_abort_count = *req.single_side_abort_count;
}

net::HttpResponse get_settings(AppState& state) {
    SettingsDto dto;
    {
        auto s = state.engine.state->lock();
        dto = settings_dto(*s);
    }
    return json_response(200, json::write(dto));
}

}  // namespace tolvek

namespace tolvek {

net::HttpResponse put_settings(AppState& state, const net::ServerRequest& request) {
    auto req = read_json_body<SettingsReq>(request);
    if (!req) return std::move(req.error());
    // Checked before the lock is taken, so a refused request does not touch the engine and no part
    // of it is applied.
    if (auto problem = settings_problem(*req, request.body)) return input_refused(*problem);
    {
        // The block applies all given fields under one lock, so other holders of the lock see
        // either the old settings or the new ones. It ends before persist_config, which therefore
        // does not run with this lock held.
        auto s = state.engine.state->lock();
        apply_settings(*s, *req);
    }
    (void)persist_config(state);
    return empty_response(200);
}

net::HttpResponse put_webhook(AppState& state, const net::ServerRequest& request) {
    auto req = read_json_body<WebhookReq>(request);
    if (!req) return std::move(req.error());
    // Must come before the move below, which leaves the request's text in an unspecified state.
    if (auto problem = check_webhook("url", req->url)) return input_refused(*problem);
    {
        auto s = state.engine.state->lock();
        s->webhook_url = std::move(req->url);
    }
    (void)persist_config(state);
    return empty_response(200);
}

}  // namespace tolvek
