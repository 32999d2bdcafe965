#include "hyperliquid/account.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/text.hpp"
#include "exchange/http_status.hpp"
#include "hyperliquid/rest.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>

namespace tolvek {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kAddressHexDigits = 40;
constexpr std::string_view kAddressMark = "0x<address>";

bool is_hex(char c) {
    return hex_digit_value(c) >= 0;
}

bool is_word(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// Every "0x" + 40 hex digits that stands alone (no letter or digit right before or after it).
std::string redact_addresses(std::string text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const bool start = text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
                           (i == 0 || !is_word(text[i - 1]));
        if (start) {
            std::size_t j = i + 2;
            while (j < text.size() && is_hex(text[j])) ++j;
            if (j - (i + 2) == kAddressHexDigits && (j == text.size() || !is_word(text[j]))) {
                out += kAddressMark;
                i = j;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A JSON text holding a finite decimal number; 0 for anything else (a JSON number included).
double text_number(const Json* value) {
    if (value == nullptr || !value->is_string()) return 0.0;
    const double number = parse_f64_decimal(value->get_ref<const std::string&>()).value_or(0.0);
    return std::isfinite(number) ? number : 0.0;
}

double text_number(const Json& object, std::string_view name) {
    return text_number(member(object, name));
}

std::string text_or_empty(const Json* value) {
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

HyperliquidPositionFields position_fields(const Json& position) {
    HyperliquidPositionFields f;
    f.coin = text_or_empty(member(position, "coin"));
    f.szi = text_number(position, "szi");
    f.entry_px = text_number(position, "entryPx");
    f.unrealized_pnl = text_number(position, "unrealizedPnl");
    f.liquidation_px = text_number(position, "liquidationPx");
    if (const Json* funding = member(position, "cumFunding"))
        f.cum_funding_since_open = text_number(*funding, "sinceOpen");
    if (const Json* leverage = member(position, "leverage")) {
        const Json* type = member(*leverage, "type");
        f.cross = type == nullptr || !type->is_string() || type->get_ref<const std::string&>() == "cross";
        const Json* value = member(*leverage, "value");
        if (value != nullptr && value->is_string()) {
            f.leverage = text_number(value);
        } else if (value != nullptr && value->is_number()) {
            const double number = value->get<double>();
            f.leverage = std::isfinite(number) ? number : 0.0;
        }
    }
    return f;
}

std::string unexpected_answer(std::string_view request, const Json& answer) {
    return fmt::format("Hyperliquid {}: unexpected answer: {}", request,
                       hyperliquid_redacted_head(answer, kHyperliquidAnswerHeadChars));
}

}  // namespace

std::optional<PositionEntry> hyperliquid_position_entry(const HyperliquidPositionFields& f, std::uint64_t now) {
    if (!(std::fabs(f.szi) >= kHyperliquidDustThreshold)) return std::nullopt;
    PositionEntry entry;
    entry.symbol = f.coin;
    entry.side = f.szi > 0 ? "long" : "short";
    entry.margin_mode = f.cross ? "crossed" : "isolated";
    entry.size = std::fabs(f.szi);
    entry.entry_price = f.entry_px;
    entry.unrealized_pnl = f.unrealized_pnl;
    entry.realized_pnl = -f.cum_funding_since_open;
    entry.leverage = f.leverage;
    entry.liquidation_price = f.liquidation_px;
    entry.updated_ms = now;
    return entry;
}

std::optional<BalanceEntry> hyperliquid_usdc_balance(double account_value, double total_raw_usd,
                                                     double spot_usdc_total) {
    const double equity = account_value + spot_usdc_total;
    if (!(std::fabs(equity) > kHyperliquidDustThreshold)) return std::nullopt;
    return BalanceEntry{"USDC", equity, equity, account_value - total_raw_usd};
}

std::string hyperliquid_redacted_head(const Json& value, std::size_t chars) {
    std::string text;
    if (value.is_object() && value.contains("user")) {
        Json copy = value;
        copy.erase("user");
        text = copy.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
        text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return std::string(utf8_prefix(redact_addresses(std::move(text)), chars));
}

Json hyperliquid_margin_state_body(std::string_view user) {
    return Json{{"type", "clearinghouseState"}, {"user", user}};
}

Json hyperliquid_spot_state_body(std::string_view user) {
    return Json{{"type", "spotClearinghouseState"}, {"user", user}};
}

std::expected<void, std::string> check_hyperliquid_margin_state(const HyperliquidInfoReply& reply) {
    if (!reply) return std::unexpected(reply.error());
    const Json* summary = member(*reply, "marginSummary");
    const Json* positions = member(*reply, "assetPositions");
    if (summary == nullptr || !summary->is_object() || positions == nullptr || !positions->is_array())
        return std::unexpected(unexpected_answer("clearinghouseState", *reply));
    return {};
}

std::expected<void, std::string> check_hyperliquid_spot_state(const HyperliquidInfoReply& reply) {
    if (!reply) return std::unexpected(reply.error());
    const Json* balances = member(*reply, "balances");
    if (balances == nullptr || !balances->is_array())
        return std::unexpected(unexpected_answer("spotClearinghouseState", *reply));
    return {};
}

double hyperliquid_spot_usdc_total(const Json& spot_state) {
    const Json* balances = member(spot_state, "balances");
    if (balances == nullptr || !balances->is_array()) return 0.0;
    for (const Json& balance : *balances) {
        const Json* coin = member(balance, "coin");
        if (coin != nullptr && coin->is_string() && coin->get_ref<const std::string&>() == "USDC")
            return text_number(balance, "total");
    }
    return 0.0;
}

std::vector<BalanceEntry> parse_hyperliquid_spot_tokens(const Json& spot_state) {
    std::vector<BalanceEntry> out;
    const Json* balances = member(spot_state, "balances");
    if (balances == nullptr || !balances->is_array()) return out;
    for (const Json& balance : *balances) {
        const std::string coin = text_or_empty(member(balance, "coin"));
        const double total = text_number(balance, "total");
        if (!(std::fabs(total) >= kHyperliquidDustThreshold) || coin == "USDC") continue;
        out.push_back(BalanceEntry{fmt::format("{}_SPOT", coin), total, total - text_number(balance, "hold"),
                                   -text_number(balance, "entryNtl")});
    }
    return out;
}

std::vector<PositionEntry> parse_hyperliquid_positions(const Json& margin_state) {
    std::vector<PositionEntry> out;
    const Json* list = member(margin_state, "assetPositions");
    if (list == nullptr || !list->is_array()) return out;
    for (const Json& element : *list) {
        const Json* position = member(element, "position");
        if (position == nullptr) continue;
        if (auto entry = hyperliquid_position_entry(position_fields(*position), now_ms()))
            out.push_back(std::move(*entry));
    }
    return out;
}

std::expected<AccountSnapshot, std::string> build_hyperliquid_snapshot(const HyperliquidInfoReply& usdc_margin,
                                                                       const HyperliquidInfoReply& usdc_spot,
                                                                       const HyperliquidInfoReply& spot,
                                                                       const HyperliquidInfoReply& positions_margin) {
    if (auto ok = check_hyperliquid_margin_state(usdc_margin); !ok) return std::unexpected(ok.error());
    // Without the spot USDC total the line would hold the perpetual value alone and overwrite the
    // stream's full one: a failed read fails the poll instead.
    if (auto ok = check_hyperliquid_spot_state(usdc_spot); !ok) return std::unexpected(ok.error());
    if (auto ok = check_hyperliquid_spot_state(spot); !ok) return std::unexpected(ok.error());

    AccountSnapshot snapshot;
    const Json& summary = (*usdc_margin)["marginSummary"];
    if (auto usdc = hyperliquid_usdc_balance(text_number(summary, "accountValue"), text_number(summary, "totalRawUsd"),
                                             hyperliquid_spot_usdc_total(*usdc_spot)))
        snapshot.balances.push_back(std::move(*usdc));
    for (BalanceEntry& token : parse_hyperliquid_spot_tokens(*spot)) snapshot.balances.push_back(std::move(token));

    if (auto ok = check_hyperliquid_margin_state(positions_margin); !ok) return std::unexpected(ok.error());
    snapshot.positions = parse_hyperliquid_positions(*positions_margin);
    return snapshot;
}

namespace {

struct UsdcReplies {
    HyperliquidInfoReply margin;
    HyperliquidInfoReply spot;
};

boost::asio::awaitable<UsdcReplies> read_usdc_replies(const net::HttpClient& client, const std::string& address) {
    UsdcReplies replies;
    replies.margin = co_await hyperliquid_info_post(client, hyperliquid_margin_state_body(address));
    // The spot state is asked only once the margin state is there: without it there is no line.
    if (replies.margin) {
        replies.spot = co_await hyperliquid_info_post(client, hyperliquid_spot_state_body(address));
    } else {
        replies.spot = std::unexpected(std::string("not requested"));
    }
    co_return replies;
}

boost::asio::awaitable<HyperliquidInfoReply> read_reply(const net::HttpClient& client, Json body) {
    co_return co_await hyperliquid_info_post(client, std::move(body));
}

}  // namespace

boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_hyperliquid_positions(net::HttpClient client,
                                                                                                std::string address) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto usdc_job = read_usdc_replies(client, address);
    auto spot_job = read_reply(client, hyperliquid_spot_state_body(address));
    auto positions_job = read_reply(client, hyperliquid_margin_state_body(address));
    auto [usdc, spot, positions] = co_await (std::move(usdc_job) && std::move(spot_job) && std::move(positions_job));
    co_return build_hyperliquid_snapshot(usdc.margin, usdc.spot, spot, positions);
}

}  // namespace tolvek
