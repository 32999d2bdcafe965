/*
 * Turns Bybit REST answers into balances, positions, chain flags and a position mode. The parsers
 * work on JSON already in memory; the coroutines build a query, await the request and hand the
 * answer to a parser. fetch_bybit_positions joins the balance read and the paged position list
 * into one snapshot and fails if either fails, while the coin status read keeps whatever it
 * obtained when a request fails. No state outlives a call, so client and keys are handed in each
 * time.
 */
#include "bybit/account.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "bybit/rest.hpp"
#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <tuple>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kPositionListBaseQuery = "category=linear&settleCoin=USDT&limit=200";

// A missing field and one that is not a string both give empty text; a numeric 5 therefore reads
// as "" instead of throwing, as get<std::string>() alone would.
std::string text_field(const Json& object, std::string_view field) {
    auto it = object.find(field);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// result -> list when it is an array, else null.
const Json* result_list(const Json& answer) {
    if (!answer.is_object()) return nullptr;
    auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) return nullptr;
    auto list = result->find("list");
    if (list == result->end() || !list->is_array()) return nullptr;
    return &*list;
}

// The absolute value keeps negative amounts: an equity of -3.5 stays in the result, while 5e-13
// and -5e-13 are dropped.
bool is_dust(double value) {
    return std::fabs(value) < kBybitDustThreshold;
}

// A side other than the exact texts Buy and Sell, the empty one included, passes through
// unchanged.
std::string position_side(std::string side) {
    if (side == "Buy") return "long";
    if (side == "Sell") return "short";
    return side;
}

std::string margin_mode(const Json& position) {
    auto it = position.find("tradeMode");
    // is_number_integer() covers signed and unsigned integers, never fractions.
    const bool crossed = it != position.end() && it->is_number_integer() && it->get<std::uint64_t>() == 0;
    return crossed ? "crossed" : "isolated";
}

}  // namespace

// Each coin becomes an entry of its own, so a coin held in two accounts appears twice and is not
// summed. Elements of an unexpected JSON type are skipped one by one, without giving up the rest.
std::vector<BalanceEntry> parse_bybit_balances(const Json& answer) {
    std::vector<BalanceEntry> balances;
    const Json* accounts = result_list(answer);
    if (accounts == nullptr) return balances;
    for (const auto& account : *accounts) {
        if (!account.is_object()) continue;
        auto coins = account.find("coin");
        if (coins == account.end() || !coins->is_array()) continue;
        for (const auto& coin : *coins) {
            if (!coin.is_object()) continue;
            const double equity = json_str_f64(coin, "equity");
            if (is_dust(equity)) continue;
            // The wallet balance is the starting value, replaced just when availableToWithdraw
            // holds a number. With walletBalance "100", the text "80" gives 80 and "0" gives 0,
            // while "" leaves 100.
            double available = json_str_f64(coin, "walletBalance");
            const std::string withdrawable = text_field(coin, "availableToWithdraw");
            if (!withdrawable.empty()) {
                if (auto parsed = parse_f64_finite(withdrawable)) available = *parsed;
            }
            balances.push_back(
                BalanceEntry{text_field(coin, "coin"), equity, available, json_str_f64(coin, "unrealisedPnl")});
        }
    }
    return balances;
}

// The cursor is taken before the list is looked at, so a page that has no list or holds only dust
// still leads on to the next one.
BybitPositionPage parse_bybit_position_page(const Json& answer) {
    BybitPositionPage page;
    if (answer.is_object()) {
        if (auto result = answer.find("result"); result != answer.end() && result->is_object()) {
            page.next_cursor = text_field(*result, "nextPageCursor");
        }
    }
    const Json* list = result_list(answer);
    if (list == nullptr) return page;
    for (const auto& item : *list) {
        if (!item.is_object()) continue;
        const double size = json_str_f64(item, "size");
        if (is_dust(size)) continue;
        PositionEntry entry;
        entry.symbol = text_field(item, "symbol");
        entry.side = position_side(text_field(item, "side"));
        entry.margin_mode = margin_mode(item);
        entry.size = size;
        entry.entry_price = json_str_f64(item, "avgPrice");
        entry.unrealized_pnl = json_str_f64(item, "unrealisedPnl");
        entry.realized_pnl = json_str_f64(item, "curRealisedPnl");
        entry.leverage = json_str_f64(item, "leverage");
        entry.liquidation_price = json_str_f64(item, "liqPrice");
        entry.updated_ms = now_ms();
        page.positions.push_back(std::move(entry));
    }
    return page;
}

std::string bybit_position_list_query(std::string_view cursor) {
    std::string query(kPositionListBaseQuery);
    // Encoding the cursor again would turn a %3D in it into %253D and change the cursor the venue
    // receives.
    if (!cursor.empty()) query.append("&cursor=").append(cursor);
    return query;
}

boost::asio::awaitable<std::expected<std::vector<BalanceEntry>, std::string>> fetch_bybit_balances(
    net::HttpClient client, std::string api_key, std::string api_secret) {
    auto answer =
        co_await bybit_signed_get(std::move(client), std::string(kBybitWalletBalancePath),
                                  std::string(kBybitWalletBalanceQuery), std::move(api_key), std::move(api_secret));
    if (!answer) co_return std::unexpected(answer.error());
    co_return parse_bybit_balances(*answer);
}

// Starts with an empty cursor, which asks for the first page. Cursors "A", "B" and then "" make
// three requests, and the third page still counts because its entries are moved over before the
// cursor is tested. On an error the pages gathered so far are dropped.
boost::asio::awaitable<std::expected<std::vector<PositionEntry>, std::string>> fetch_bybit_position_list(
    net::HttpClient client, std::string api_key, std::string api_secret) {
    std::vector<PositionEntry> positions;
    std::string cursor;
    for (;;) {
        // Client and keys are passed without std::move because the next turn of the loop needs
        // them again.
        auto answer = co_await bybit_signed_get(client, std::string(kBybitPositionListPath),
                                                bybit_position_list_query(cursor), api_key, api_secret);
        if (!answer) co_return std::unexpected(answer.error());
        BybitPositionPage page = parse_bybit_position_page(*answer);
        for (auto& entry : page.positions) positions.push_back(std::move(entry));
        // A cursor handed back unchanged would ask for the same page forever.
        if (page.next_cursor.empty() || page.next_cursor == cursor) break;
        cursor = std::move(page.next_cursor);
    }
    co_return positions;
}

boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_bybit_positions(net::HttpClient client,
                                                                                          std::string api_key,
                                                                                          std::string api_secret) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Calling these coroutines only creates them; neither request starts before the co_await
    // below. Each takes its own copies of the client and keys, so the two share no strings.
    auto balances_job = fetch_bybit_balances(client, api_key, api_secret);
    auto positions_job = fetch_bybit_position_list(client, api_key, api_secret);
    // The && waits for both and would cancel the other side only on an exception. Failures come
    // back as std::expected values, so a failed balance read does not cut the position read short.
    auto [balances, positions] = co_await (std::move(balances_job) && std::move(positions_job));
    if (!balances) co_return std::unexpected(balances.error());
    if (!positions) co_return std::unexpected(positions.error());
    AccountSnapshot snapshot;
    snapshot.balances = std::move(*balances);
    snapshot.positions = std::move(*positions);
    co_return snapshot;
}

// ---- Coin wallet status and position mode ----

namespace {

// An empty optional never equals a filled one, so a flag for which json_text yields no text is
// simply not a match.
bool chain_text_is(const nlohmann::json& object, std::string_view key, std::string_view wanted) {
    return json_text(json_member(object, key)) == std::optional<std::string_view>(wanted);
}

// positionIdx as an integer, or a text holding one; anything else 0.
std::int64_t position_idx(const nlohmann::json& element) {
    if (!element.is_object()) return 0;
    const auto idx = element.find("positionIdx");
    if (idx == element.end()) return 0;
    if (idx->is_number_integer()) return idx->get<std::int64_t>();
    if (idx->is_string()) {
        const std::string& text = idx->get_ref<const std::string&>();
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text has to be a number: "2" gives 2, but "2x" stops before its end and ""
        // fails to parse, so both fall through to 0, which never signals hedge mode.
        if (ec == std::errc() && end == text.data() + text.size()) return value;
    }
    return 0;
}

}  // namespace

// The flags are gathered over all chains of all rows: one chain with deposits open and another
// with withdrawals open give true for both, although neither chain offers both.
ChainFlags read_bybit_coin_status_chains(const nlohmann::json& answer) {
    bool withdraw = false;
    bool deposit = false;
    const nlohmann::json& rows = json_member(json_member(answer, "result"), "rows");
    if (rows.is_array()) {
        for (const nlohmann::json& entry : rows) {
            const nlohmann::json& chains = json_member(entry, "chains");
            if (!chains.is_array()) continue;
            for (const nlohmann::json& chain : chains) {
                withdraw = withdraw || chain_text_is(chain, "chainWithdraw", "1");
                deposit = deposit || chain_text_is(chain, "chainDeposit", "1");
            }
        }
    }
    return ChainFlags{deposit, withdraw};
}

// `seen` tells a coin with every chain closed, which gives two false flags, from an answer that
// lists no chain at all. A row whose chains array is empty does not set it.
ChainFlags read_bybit_coin_chains(const nlohmann::json& answer) {
    bool seen = false;
    bool deposit = false;
    bool withdraw = false;
    if (const nlohmann::json& rows = json_member(json_member(answer, "result"), "rows"); rows.is_array()) {
        for (const nlohmann::json& row : rows) {
            const nlohmann::json& chains = json_member(row, "chains");
            if (!chains.is_array()) continue;
            for (const nlohmann::json& chain : chains) {
                seen = true;
                deposit = deposit || chain_text_is(chain, "chainDeposit", "1");
                withdraw = withdraw || chain_text_is(chain, "chainWithdraw", "1");
            }
        }
    }
    if (!seen) return {};
    return ChainFlags{deposit, withdraw};
}

// The two reads run one after the other, and a failure of either still returns the row. If the
// instrument request fails, the signed one is made all the same when keys are given, so the row
// can have chain flags with spot_available left as it started.
boost::asio::awaitable<CoinWalletStatus> fetch_bybit_coin_status(net::HttpClient client, std::string coin,
                                                                 std::optional<ApiKeyPair> keys) {
    CoinWalletStatus row;
    const QueryParams pairs = {{"category", "spot"}, {"symbol", coin + "USDT"}};
    net::HttpRequest request =
        net::HttpRequest::get(public_query_url(bybit_rest_base(), "/v5/market/instruments-info", pairs));
    auto instruments = co_await public_json_request(client, std::move(request));
    if (instruments) {
        const nlohmann::json& list = json_member(json_member(*instruments, "result"), "list");
        row.spot_available = list.is_array() && !list.empty();
    }
    if (!keys) co_return row;
    auto info = co_await bybit_signed_get(client, "/v5/asset/coin/query-info", "coin=" + net::percent_encode(coin),
                                          keys->api_key, keys->secret_key);
    if (!info) co_return row;
    const ChainFlags flags = read_bybit_coin_status_chains(*info);
    row.withdraw_enabled = flags.withdraw;
    row.deposit_enabled = flags.deposit;
    co_return row;
}

boost::asio::awaitable<std::expected<ChainFlags, std::string>> fetch_bybit_coin_chains(net::HttpClient client,
                                                                                       std::string coin,
                                                                                       ApiKeyPair keys) {
    // The coin is encoded before signing, so the signature covers exactly the text sent.
    std::string query = "coin=" + net::percent_encode(coin);
    auto answer = co_await bybit_signed_get(std::move(client), std::string("/v5/asset/coin/query-info"),
                                            std::move(query), std::move(keys.api_key), std::move(keys.secret_key));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return read_bybit_coin_chains(*answer);
}

// An empty or missing list is undetermined, not one-way, since no entry tells the mode. Otherwise
// the first index 1 or 2 decides: 0, 0, 2 gives hedge, and 0, 0 gives one-way.
PositionModeOutcome read_bybit_position_mode(const nlohmann::json& answer) {
    const nlohmann::json& list = json_member(json_member(answer, "result"), "list");
    if (!list.is_array() || list.empty()) return PositionMode::undetermined;
    for (const nlohmann::json& element : list) {
        const std::int64_t idx = position_idx(element);
        if (idx == 1 || idx == 2) return PositionMode::hedge;
    }
    return PositionMode::one_way;
}

boost::asio::awaitable<PositionModeOutcome> fetch_bybit_position_mode(net::HttpClient client, std::string api_key,
                                                                      std::string secret) {
    // Named locals: g++ 12 destroys temporaries built inside a co_await expression twice.
    std::string path = "/v5/position/list";
    std::string query = "category=linear&settleCoin=USDT";
    auto answer = co_await bybit_signed_get(std::move(client), std::move(path), std::move(query), std::move(api_key),
                                            std::move(secret));
    if (!answer) co_return std::unexpected(answer.error());
    co_return read_bybit_position_mode(*answer);
}

}  // namespace tolvek
