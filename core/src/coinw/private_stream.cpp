/*
 * Reads one pushed text into plain rows and then applies those rows to the account's live balances
 * or positions. The two phases are kept apart: reading happens without the engine lock, and a
 * reading error ends the call before the state is touched. handle_text finds the type and the
 * data, read_data fills the rows through the asset or position reader, and the upsert functions
 * merge them by key. The parser, buffer and rows are kept in the handler and reused, so calls on
 * one handler must not overlap.
 */
#include "coinw/private_stream.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"
#include "coinw/frame_values.hpp"
#include "state/account_state.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tolvek {
namespace {

namespace od = frame_json::od;
using coinw_frame::read_f64;
using coinw_frame::read_i64;
using coinw_frame::read_u64;
using coinw_frame::real_error;

// Compared with the absolute baseSize, so that a tiny remainder left by rounding counts as no
// position.
constexpr double kDust = 1e-12;

// None covers both a type not seen yet and one that is not handled.
enum class Kind { None, Assets, Position };

// The defaults stand for members absent from the element: no currency means USDT, no number means
// 0.
struct AssetRow {
    std::string currency = "USDT";
    double available_margin = 0.0;
    double available = 0.0;
    double hold = 0.0;
    double profit_unreal = 0.0;
};

// An element without a status counts as open, and one without positionModel ends up as isolated.
// The empty instrument and direction make handle_text skip the row.
struct PositionRow {
    std::string instrument;
    std::string direction;
    std::string status = "open";
    double base_size = 0.0;
    double open_price = 0.0;
    double profit_unreal = 0.0;
    double net_profit = 0.0;
    double leverage = 0.0;
    double liquidation_price = 0.0;
    std::int64_t position_model = 0;
    std::uint64_t updated_date = 0;
};

// Separates two outcomes: a value of another type is no error and leaves out unchanged with
// is_text false, while broken JSON is returned as an error. The text is copied because the view
// points into memory the parser reuses for the next frame.
simdjson::error_code read_text(od::value& value, std::string& out, bool& is_text) {
    std::string_view text;
    const auto error = value.get_string().get(text);
    is_text = error == simdjson::SUCCESS;
    if (is_text) out.assign(text);
    return is_text ? simdjson::SUCCESS : real_error(error);
}

// The parser moves forward only, so each value is read as its key comes by, in whatever order the
// members arrive. If a key is repeated, the later number wins.
simdjson::error_code read_asset(od::object& element, AssetRow& row) {
    for (auto item : element) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::value& v = member->value();
        simdjson::error_code error = simdjson::SUCCESS;
        if (key == "currency") {
            bool is_text = false;
            std::string currency;
            error = read_text(v, currency, is_text);
            // Only a text replaces the default. Upper case makes "usdt" and "USDT" one balance,
            // since upsert_balance_entry compares exact text.
            if (is_text) {
                ascii_upper_in_place(currency);
                row.currency = std::move(currency);
            }
        } else if (key == "availableMargin") {
            error = read_f64(v, row.available_margin);
        } else if (key == "available") {
            error = read_f64(v, row.available);
        } else if (key == "hold") {
            error = read_f64(v, row.hold);
        } else if (key == "profitUnreal") {
            error = read_f64(v, row.profit_unreal);
        }
        // One check serves all branches; keys not listed above leave the error at success and are
        // passed over.
        if (error) return error;
    }
    return simdjson::SUCCESS;
}

// The status of a position: a text lower-cased; a number 1 "close", 2 "cancel", else "open".
simdjson::error_code read_status(od::value& value, std::string& status) {
    // The type is asked first because a status may be a text or a number, and each needs its own
    // reader.
    od::json_type type;
    if (auto error = value.type().get(type)) return error;
    if (type == od::json_type::string) {
        bool is_text = false;
        if (auto error = read_text(value, status, is_text)) return error;
        ascii_lower_in_place(status);
        return simdjson::SUCCESS;
    }
    std::int64_t number = 0;
    if (auto error = read_i64(value, number)) return error;
    status = number == 1 ? "close" : number == 2 ? "cancel" : "open";
    return simdjson::SUCCESS;
}

simdjson::error_code read_position(od::object& element, PositionRow& row) {
    for (auto item : element) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::value& v = member->value();
        simdjson::error_code error = simdjson::SUCCESS;
        bool is_text = false;
        if (key == "instrument") {
            error = read_text(v, row.instrument, is_text);
        } else if (key == "direction") {
            error = read_text(v, row.direction, is_text);
            // Also runs on the empty text left by a direction that is not a text; that row is
            // dropped later as neither long nor short.
            ascii_lower_in_place(row.direction);
        } else if (key == "status") {
            error = read_status(v, row.status);
        } else if (key == "baseSize") {
            error = read_f64(v, row.base_size);
        } else if (key == "openPrice") {
            error = read_f64(v, row.open_price);
        } else if (key == "profitUnreal") {
            error = read_f64(v, row.profit_unreal);
        } else if (key == "netProfit") {
            error = read_f64(v, row.net_profit);
        } else if (key == "leverage") {
            error = read_f64(v, row.leverage);
        } else if (key == "liquidationPrice") {
            error = read_f64(v, row.liquidation_price);
        } else if (key == "positionModel") {
            error = read_i64(v, row.position_model);
        } else if (key == "updatedDate") {
            error = read_u64(v, row.updated_date);
        }
        if (error) return error;
    }
    return simdjson::SUCCESS;
}

}  // namespace

// Replacing in place keeps the order of the list, and a currency gets no second entry through this
// function.
void upsert_balance_entry(std::vector<BalanceEntry>& balances, BalanceEntry entry) {
    auto it = std::find_if(balances.begin(), balances.end(),
                           [&](const BalanceEntry& b) { return b.currency == entry.currency; });
    if (it != balances.end())
        *it = std::move(entry);
    else
        balances.push_back(std::move(entry));
}

void upsert_position_entry(std::vector<PositionEntry>& positions, PositionEntry entry) {
    // The side is part of the key, so a long and a short position on the same symbol are kept side
    // by side.
    auto it = std::find_if(positions.begin(), positions.end(),
                           [&](const PositionEntry& p) { return p.symbol == entry.symbol && p.side == entry.side; });
    if (it != positions.end())
        *it = std::move(entry);
    else
        positions.push_back(std::move(entry));
}

// State that lasts from one push to the next. The parsed document refers to the parser and the
// buffer, so both must stay unchanged until the rows have been read.
struct CoinwPrivateHandler::Impl {
    od::parser parser;
    // simdjson may read a little past the end of its input, so the text is parsed through a view
    // with padding.
    frame_json::PaddedBuffer buffer;
    std::vector<AssetRow> assets;
    std::vector<PositionRow> positions;
    // Counted apart from the rows, so a push such as [1] still marks the list as coming from the
    // stream although it yields no row.
    std::size_t elements = 0;  // of the push's `data`, objects or not

    // Reads `data` into the rows of its kind; an error means the frame is not JSON.
    simdjson::error_code read_data(Kind kind, od::value& value) {
        od::array data;
        // A value that is not an array passes as success with elements still 0, and handle_text
        // then stops without a change.
        if (auto error = value.get_array().get(data)) return real_error(error);
        for (auto item : data) {
            od::value element;
            if (auto error = item.get(element)) return error;
            ++elements;
            od::object object;
            if (auto error = element.get_object().get(object)) {
                if (real_error(error)) return error;
                continue;  // not an object: no balance and no position in it
            }
            if (kind == Kind::Assets) {
                AssetRow row;
                // Rows read before the error stay in the vector, but the caller returns without
                // applying them and the next push clears them.
                if (auto error = read_asset(object, row)) return error;
                assets.push_back(std::move(row));
            } else {
                PositionRow row;
                if (auto error = read_position(object, row)) return error;
                positions.push_back(std::move(row));
            }
        }
        return simdjson::SUCCESS;
    }
};

CoinwPrivateHandler::CoinwPrivateHandler() : impl_(std::make_unique<Impl>()) {}

// Defined here because destroying the unique_ptr needs the complete Impl type, which the header
// only declares.
CoinwPrivateHandler::~CoinwPrivateHandler() = default;

void CoinwPrivateHandler::handle_text(std::string_view text, const std::string& account_id,
                                      Shared<EngineState>& state) {
    Impl& p = *impl_;
    // Clearing drops rows left from the previous push, including one that ended early, and keeps
    // the vectors' storage for reuse.
    p.assets.clear();
    p.positions.clear();
    p.elements = 0;
    od::document doc;
    if (p.parser.iterate(p.buffer.view(text)).get(doc)) return;
    od::object root;
    if (doc.get_object().get(root)) return;

    Kind kind = Kind::None;
    bool data_seen = false;
    bool data_read = false;
    for (auto item : root) {
        od::field* member = nullptr;
        std::string_view key;
        if (frame_json::next_member(item, member, key)) return;
        od::value& value = member->value();
        if (key == "event") {
            const auto event = frame_json::text(value);
            if (event && *event == "pong") return;
        } else if (key == "type") {
            const auto type = frame_json::text(value).value_or(std::string_view());
            kind = type == "assets" ? Kind::Assets : type == "position" ? Kind::Position : Kind::None;
            if (kind == Kind::None) return;
        } else if (key == "data") {
            data_seen = true;
            // Without a type yet there is no telling which reader fits, so the value is passed
            // over and fetched again after the loop.
            if (kind != Kind::None) {
                if (p.read_data(kind, value)) return;
                data_read = true;
            }
        }
    }
    if (kind == Kind::None || !data_seen) return;
    if (!data_read) {
        // `data` came before `type`: go back for it.
        bool empty = false;
        // The loop has used up the object, so it is rewound before the lookup. This serves a push
        // such as {"data":[...],"type":"assets"}.
        if (root.reset().get(empty)) return;
        od::value data;
        if (frame_json::field(root, "data").get(data)) return;
        if (p.read_data(kind, data)) return;
    }
    if (p.elements == 0) return;

    // Taken once before locking, so all positions of a push share one time and the lock is held no
    // longer than needed.
    const std::uint64_t now = now_ms();
    // The guard lives to the end of the function; the references to the engine and its lists below
    // are used only while it is held.
    auto guard = state.lock();
    EngineState& engine = *guard;
    if (kind == Kind::Assets) {
        mark_balances_from_ws(engine, account_id);
        auto& balances = live_balances(engine, account_id);
        for (AssetRow& row : p.assets) {
            // With availableMargin 0, available 70 and hold 30 the equity is 100; with
            // availableMargin 120 it is 120.
            const double equity = row.available_margin > 0 ? row.available_margin : row.available + row.hold;
            upsert_balance_entry(balances,
                                 BalanceEntry{std::move(row.currency), equity, row.available, row.profit_unreal});
        }
        return;
    }
    mark_positions_from_ws(engine, account_id);
    auto& positions = live_positions(engine, account_id);
    for (PositionRow& row : p.positions) {
        // Both the removal and the upsert below compare this converted name with the stored
        // symbol, not the instrument text as received.
        std::string symbol = coinw_instrument_name(row.instrument);
        if (symbol.empty() || (row.direction != "long" && row.direction != "short")) continue;
        if (std::fabs(row.base_size) < kDust || row.status == "close" || row.status == "cancel") {
            // Must run before symbol and direction are moved into an entry below. Finding no match
            // is fine and leaves the list as it was.
            std::erase_if(positions, [&](const PositionEntry& entry) {
                return entry.symbol == symbol && entry.side == row.direction;
            });
            continue;
        }
        PositionEntry entry;
        entry.symbol = std::move(symbol);
        entry.side = std::move(row.direction);
        entry.margin_mode = row.position_model == 1 ? "crossed" : "isolated";
        // The sign is dropped because the side already gives the direction: -2 is stored as 2.
        entry.size = std::fabs(row.base_size);
        entry.entry_price = row.open_price;
        entry.unrealized_pnl = row.profit_unreal;
        entry.realized_pnl = row.net_profit;
        entry.leverage = row.leverage;
        entry.liquidation_price = row.liquidation_price;
        // A missing updatedDate is 0 and so becomes the local time; a later venue time is kept.
        entry.updated_ms = std::max(row.updated_date, now);
        upsert_position_entry(positions, std::move(entry));
    }
}

}  // namespace tolvek
