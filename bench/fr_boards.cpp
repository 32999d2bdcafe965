// The funding boards of the comparison from recorded-style answers of 600 markets: the Binance
// USD-M board (premium index, funding settings, book tickers, all decoded from text), the Bybit
// board (tickers joined with instruments), and the join of two 600-entry boards; beside them a
// bare simdjson read of the same fields, the floor any reader of these answers pays.
#include "binance/funding_board.hpp"
#include "binance/market.hpp"
#include "bybit/market.hpp"
#include "engine/fr_compare.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

constexpr int kMarkets = 600;

// Each object carries its comma in front, except the first, so nothing has to be trimmed at the
// end. The doubled braces are fmt's escape for single ones. The last digit of the funding rate is
// i % 10: market 17 gets "0.0007" and market 20 gets "0.0000".
std::string binance_premium_index() {
    std::string out = "[";
    for (int i = 0; i < kMarkets; ++i)
        out += fmt::format(
            R"({}{{"symbol":"C{}USDT","markPrice":"1.234","indexPrice":"1.233","estimatedSettlePrice":"1.2",)"
            R"("lastFundingRate":"0.000{}","interestRate":"0.0001","nextFundingTime":1700003600000,)"
            R"("time":1700000000000}})",
            i == 0 ? "" : ",", i, i % 10);
    return out + "]";
}

std::string binance_funding_info() {
    std::string out = "[";
    // Only every third market has an entry (0, 3, up to 597), which makes 200; the other 400
    // premium rows have no settings in the table.
    for (int i = 0; i < kMarkets; i += 3)
        out +=
            fmt::format(R"({}{{"symbol":"C{}USDT","adjustedFundingRateCap":"0.02","adjustedFundingRateFloor":"-0.02",)"
                        R"("fundingIntervalHours":4,"disclaimer":false}})",
                        i == 0 ? "" : ",", i);
    return out + "]";
}

std::string binance_book() {
    std::string out = "[";
    for (int i = 0; i < kMarkets; ++i)
        out += fmt::format(R"({}{{"symbol":"C{}USDT","bidPrice":"1.2340","bidQty":"100","askPrice":"1.2350",)"
                           R"("askQty":"120","time":1700000000000}})",
                           i == 0 ? "" : ",", i);
    return out + "]";
}

std::string bybit_tickers() {
    std::string out = R"({"retCode":0,"retMsg":"OK","result":{"category":"linear","list":[)";
    for (int i = 0; i < kMarkets; ++i)
        out += fmt::format(R"({}{{"symbol":"C{}USDT","lastPrice":"1.2345","markPrice":"1.2344","indexPrice":"1.2343",)"
                           R"("fundingRate":"0.0001","nextFundingTime":"1700003600000","bid1Price":"1.234",)"
                           R"("bid1Size":"10","ask1Price":"1.235","ask1Size":"12","volume24h":"123456"}})",
                           i == 0 ? "" : ",", i);
    // Closes the list, the result object and the answer itself.
    return out + "]}}";
}

// The symbols are the same C0USDT to C599USDT as in bybit_tickers(), so each ticker has an
// instrument to join with.
std::string bybit_instruments() {
    std::string out = R"({"retCode":0,"result":{"list":[)";
    for (int i = 0; i < kMarkets; ++i)
        out += fmt::format(R"({}{{"symbol":"C{}USDT","status":"Trading","fundingInterval":480,)"
                           R"("lowerFundingRate":"-0.005","upperFundingRate":"0.005"}})",
                           i == 0 ? "" : ",", i);
    return out + "]}}";
}

void BM_BinanceBoard(benchmark::State& state) {
    const std::string premium = binance_premium_index();
    const std::string info = binance_funding_info();
    const std::string book = binance_book();
    for (auto _ : state) {
        // The settings come first because the reader of the premium rows takes their table. The
        // book is the only one of the three texts parsed to an nlohmann document here, and that
        // parse is timed too.
        auto table = tolvek::parse_binance_funding_info(info);
        auto rows = tolvek::parse_binance_premium_index_rows(premium, *table);
        auto board = tolvek::build_binance_perp_board(*rows, nlohmann::json::parse(book));
        benchmark::DoNotOptimize(board);
    }
}
BENCHMARK(BM_BinanceBoard)->Unit(benchmark::kMicrosecond);

void BM_BybitBoard(benchmark::State& state) {
    // The texts are wrapped as answers with status 200, the type the board builder takes, so no
    // request is sent.
    const tolvek::net::HttpResult tickers = tolvek::net::HttpResponse(200, "OK", {}, bybit_tickers());
    const tolvek::net::HttpResult instruments = tolvek::net::HttpResponse(200, "OK", {}, bybit_instruments());
    for (auto _ : state) {
        auto board = tolvek::build_bybit_funding_board(tickers, instruments);
        benchmark::DoNotOptimize(board);
    }
}
BENCHMARK(BM_BybitBoard)->Unit(benchmark::kMicrosecond);

// The same fields of the same answers with simdjson and nothing else (no board, no maps).
void BM_BareSimdjsonRead(benchmark::State& state) {
    // simdjson may read past the end of its input, and padded_string reserves the room for that.
    // The copies are made outside the timed loop.
    const simdjson::padded_string premium(binance_premium_index());
    const simdjson::padded_string book(binance_book());
    const simdjson::padded_string tickers(bybit_tickers());
    // One parser serves all three texts and keeps its buffers between rounds. A new parse
    // invalidates the elements of the one before, so each loop has to finish with its array before
    // the next parse.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        // The sum uses every field that is read, so the compiler can't drop a read.
        std::size_t n = 0;
        for (auto item : parser.parse(premium).get_array()) {
            std::string_view symbol = item["symbol"].get_string();
            std::string_view rate = item["lastFundingRate"].get_string();
            n += symbol.size() + rate.size() + item["nextFundingTime"].get_uint64().value();
        }
        for (auto item : parser.parse(book).get_array()) {
            std::string_view bid = item["bidPrice"].get_string();
            std::string_view ask = item["askPrice"].get_string();
            n += bid.size() + ask.size();
        }
        // The funding settings and the instruments are not read here, so this floor covers three
        // of the five texts.
        for (auto item : parser.parse(tickers)["result"]["list"].get_array()) {
            std::string_view bid = item["bid1Price"].get_string();
            std::string_view rate = item["fundingRate"].get_string();
            n += bid.size() + rate.size();
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_BareSimdjsonRead)->Unit(benchmark::kMicrosecond);

// Market i gets fr times i % 7: with 0.0001, market 10 has 0.0003 and market 14 has 0. A call with
// the opposite sign gives the same symbols in the same order, so in the join every entry has a
// partner.
tolvek::FundingBoard board_of(double fr) {
    tolvek::FundingBoard board;
    for (int i = 0; i < kMarkets; ++i)
        board.push_back(tolvek::FrCompareEntry{fmt::format("C{}USDT", i), fmt::format("C{}", i), fr * (i % 7), 0, 8,
                                               1.234, 1.235, 0.0, 0.0});
    return board;
}

void BM_JoinTwoBoards(benchmark::State& state) {
    const auto a = board_of(0.0001);
    const auto b = board_of(-0.0001);
    for (auto _ : state) {
        auto rows = tolvek::join_fr_compare(a, b);
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_JoinTwoBoards)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
