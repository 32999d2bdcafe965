// The query-string reader: the decoded pairs of any query, and every query record the API reads
// from them. The JSON text the reader builds from a query is JSON whatever the query holds, so a
// query is only ever refused for what its values say (or for bytes that are no UTF-8), never for
// a text the reader made itself, and always with 400.
#include "api/fr_history.hpp"
#include "api/fr_live_history.hpp"
#include "api/fr_realtime_history.hpp"
#include "api/klines.hpp"
#include "api/markets.hpp"
#include "api/premium_index.hpp"
#include "api/trades.hpp"
#include "base/text.hpp"
#include "engine/fr_compare.hpp"
#include "fuzz_support.hpp"
#include "http/request_readers.hpp"
#include "json/record.hpp"

#include <array>

namespace {

using namespace tolvek;

void pairs(std::string_view query) {
    // Decoding only ever shortens: "%41" gives one byte, "+" one blank.
    std::size_t decoded = 0;
    for (const auto& [key, value] : query_pairs(query)) decoded += key.size() + value.size();
    FUZZ_CHECK(decoded <= query.size(), std::string(query));
}

template <class T>
void read_record(std::string_view query) {
    const std::string text = detail::query_as_json<T>(query);
    auto value = json::read<T>(text);
    // Decoded bytes that are no UTF-8 make a text the reader refuses as such, and a number token
    // beyond what any number holds ("1E551615") is refused as out of range, which JSON readers
    // count as a fault of the text; anything else it refuses must be a value of the wrong kind.
    FUZZ_CHECK(value || value.error().is_data() || value.error().message == "number out of range" ||
                   !is_valid_utf8(text),
               text + "\n" + value.error().text());
    net::ServerRequest request;
    request.method = "GET";
    request.query = std::string(query);
    auto read = read_query<T>(request);
    FUZZ_CHECK(read.has_value() == value.has_value(), text);
    if (!read) FUZZ_CHECK(read.error().status == 400, read.error().body);
}

struct Row {
    std::string_view name;
    void (*run)(std::string_view payload);
};

constexpr std::array kRows{
    Row{"pairs", pairs},
    Row{"fr_matrix_all", read_record<MatrixAllQuery>},
    Row{"fr_matrix", read_record<MatrixQuery>},
    Row{"fr_detail", read_record<DetailQuery>},
    Row{"fr_by_symbol", read_record<BySymbolQuery>},
    Row{"fr_live_history", read_record<FrHistoryQuery>},
    Row{"fr_realtime_history", read_record<FrRealtimeHistoryQuery>},
    Row{"kline_divergence", read_record<KlineDivergenceQuery>},
    Row{"common_tokens", read_record<CommonTokensQuery>},
    Row{"exchange_pair", read_record<ExchangePairQuery>},
    Row{"premium_index", read_record<PremiumIndexQuery>},
    Row{"bitget_premium_index", read_record<BitgetPremiumIndexQuery>},
    Row{"trade_log", read_record<TradeLogQuery>},
    Row{"spread_history", read_record<SpreadHistoryQuery>},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::run_named_row(kRows, data, size);
    return 0;
}
