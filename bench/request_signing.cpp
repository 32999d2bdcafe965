// One signed order request per HMAC venue, built as its order arm builds it (the order body or
// form, the timestamp text, the prehash, the signature and its encoding, the headers and the
// request), beside a bare one-shot OpenSSL HMAC of the very bytes that request signs. The
// difference is what our string building costs on top of the HMAC a venue requires.
#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "binance_common/order.hpp"
#include "binance_common/rest.hpp"
#include "binance/order.hpp"
#include "bingx/order.hpp"
#include "bingx/rest.hpp"
#include "bitbank/order.hpp"
#include "bitbank/rest.hpp"
#include "bitget/order.hpp"
#include "bitget/rest.hpp"
#include "bitopro/order.hpp"
#include "bitopro/rest.hpp"
#include "bybit/order.hpp"
#include "bybit/rest.hpp"
#include "coinw/order.hpp"
#include "coinw/rest.hpp"
#include "kucoin/order.hpp"
#include "kucoin/rest.hpp"
#include "okx/order.hpp"
#include "okx_auth/rest.hpp"
#include "support/figures.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace tolvek;
namespace tb = tolvek::bench;

// The signed builds and the bare HMACs share these constants, so both sides of a venue's
// comparison run with the same key length.
constexpr std::string_view kKey = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
constexpr std::string_view kSecret = "NhqMdurVZNhDcYAxH3XZu3Mcz5G0HFvS2l1XCnSvHtJF41MWplbaD0D1H7pFTf7v";
constexpr std::string_view kPassphrase = "bench-passphrase";

// Reads the clock on every call, so the clock read and the decimal formatting are part of each
// timed build. Calls made at different moments give different digits but the same length, which
// keeps the reference message as long as the one the request signs.
std::string timestamp_text() {
    return std::to_string(now_ms());
}

// One venue's request: `build` makes a whole signed request and gives its size; `signed_bytes`
// are the bytes it signs (taken once, for the bare HMAC), each signed with `digest`.
struct Venue {
    // Appended to both "BM_SignedOrder/" and "BM_BareHmac/", here and again in main. It must be
    // unique per venue, since the figures find their two timings by these full names.
    std::string id;     // benchmark name part
    std::string label;  // the figure's name
    // Runs once per timed iteration, so it must be repeatable. A return of 0 means the request
    // could not be built.
    std::function<std::size_t()> build;
    // Holds a list because one request may need more than one HMAC, as KuCoin's does. An empty
    // list or an empty first message marks a failure.
    std::function<std::vector<std::string>()> signed_bytes;
    // Stands last so that an entry can leave it out and get SHA-256; BitoPro's entry sets SHA-384
    // instead.
    const EVP_MD* (*digest)() = EVP_sha256;
};

// Turns a failed build into 0, which the benchmark later reports as an error. The sum covers the
// URL and the body but no headers, so it is a sign of success and not the size on the wire.
std::size_t size_of(const std::expected<net::HttpRequest, std::string>& request) {
    if (!request) return 0;
    return request->url.size() + request->body.value_or("").size();
}

// Parameters for the reference message only. The arguments must stay equal to those in the Binance
// build lambda, or the bare HMAC would run over a different text.
std::string binance_params() {
    return binance_order_params(binance_usdm_order_route(), "BTCUSDT", true, 0.012, false, std::nullopt);
}

// Each entry pairs a timed build with the text it signs. Order arguments and paths are written out
// in both lambdas, so a change to one needs the same change in the other. The lambdas capture
// nothing, so the entries can be copied and outlive this call.
std::vector<Venue> venues() {
    std::vector<Venue> out;
    out.push_back({"BinanceUsdm", "Binance USD-M market order",
                   [] {
                       const BinanceOrderRoute route = binance_usdm_order_route();
                       return size_of(build_binance_signed_post(
                           route.base, route.order_path,
                           binance_order_params(route, "BTCUSDT", true, 0.012, false, std::nullopt), timestamp_text(),
                           kKey, kSecret));
                   },
                   [] { return std::vector<std::string>{binance_query_text(binance_params(), timestamp_text())}; }});
    out.push_back({"Bybit", "Bybit linear market order",
                   [] {
                       return size_of(build_bybit_signed_post(
                           bybit_rest_base(), "/v5/order/create",
                           build_bybit_order_body("linear", "BTCUSDT", true, 0.012, false, std::nullopt), kKey, kSecret,
                           timestamp_text()));
                   },
                   [] {
                       // The key is an input to this prehash along with the time and the body, so
                       // it adds to the length being hashed.
                       return std::vector<std::string>{bybit_prehash(
                           timestamp_text(), kKey,
                           build_bybit_order_body("linear", "BTCUSDT", true, 0.012, false, std::nullopt))};
                   }});
    out.push_back({"Okx", "OKX swap market order",
                   [] {
                       return size_of(build_okx_signed_post(okx_rest_base(), "/api/v5/trade/order",
                                                            build_okx_order_body("BTC-USDT-SWAP", true, "12", "cross"),
                                                            kKey, kSecret, kPassphrase, okx_timestamp()));
                   },
                   [] {
                       // The prehash is put together by hand: timestamp, method, path and body
                       // with no separators. The path here has to follow the one passed to the
                       // build above.
                       return std::vector<std::string>{fmt::format("{}POST/api/v5/trade/order{}", okx_timestamp(),
                                                                   build_okx_order_body("BTC-USDT-SWAP", true, "12",
                                                                                        "cross"))};
                   }});
    out.push_back({"Bitget", "Bitget USDT-futures market order",
                   [] {
                       // Kept in a local because it is passed twice, alone and as the start of the
                       // full URL. The prehash below takes the path without it.
                       const std::string base = bitget_rest_base();
                       return size_of(build_bitget_signed_post(
                           base, base + "/api/v2/mix/order/place-order",
                           build_bitget_futures_order_body("BTCUSDT", "crossed", "USDT-FUTURES", true, 0.012, false),
                           kKey, kSecret, kPassphrase, timestamp_text()));
                   },
                   [] {
                       return std::vector<std::string>{bitget_post_prehash(
                           timestamp_text(), "/api/v2/mix/order/place-order",
                           build_bitget_futures_order_body("BTCUSDT", "crossed", "USDT-FUTURES", true, 0.012, false))};
                   }});
    out.push_back({"Kucoin", "KuCoin futures market order",
                   [] {
                       return size_of(build_kucoin_signed_post(
                           kucoin_rest_base(), "/api/v1/orders",
                           kucoin_body_text(build_kucoin_order_body("1700000000000", "XBTUSDTM", true, 12, false,
                                                                    std::nullopt)),
                           kKey, kSecret, kPassphrase, timestamp_text()));
                   },
                   // The prehash, and the passphrase the venue wants signed with the same secret.
                   [] {
                       // Two messages make the reference run two HMACs per iteration. The prehash
                       // comes first, and it is the one checked for being empty.
                       return std::vector<std::string>{
                           kucoin_prehash(timestamp_text(), "POST", "/api/v1/orders",
                                          kucoin_body_text(build_kucoin_order_body("1700000000000", "XBTUSDTM", true,
                                                                                   12, false, std::nullopt))),
                           std::string(kPassphrase)};
                   }});
    out.push_back({"Bingx", "BingX swap market order",
                   [] {
                       return size_of(build_bingx_signed_request(
                           net::HttpMethod::Post, bingx_rest_base(), "/openApi/swap/v2/trade/order",
                           build_bingx_order_params("BTC-USDT", true, 0.012, false, std::nullopt), kKey, kSecret));
                   },
                   // The signed text is the query before "&signature=".
                   [] {
                       // The builder is given no timestamp, so the text is cut out of a finished
                       // request instead of being assembled separately.
                       auto request = build_bingx_signed_request(
                           net::HttpMethod::Post, bingx_rest_base(), "/openApi/swap/v2/trade/order",
                           build_bingx_order_params("BTC-USDT", true, 0.012, false, std::nullopt), kKey, kSecret);
                       // For a URL ending in "?a=1&signature=ff" this keeps "a=1&signature=ff",
                       // and the next line cuts it to "a=1". A failed build gives an empty text,
                       // which ends in the "no signed bytes" error.
                       std::string query = request ? request->url.substr(request->url.find('?') + 1) : "";
                       return std::vector<std::string>{query.substr(0, query.find("&signature="))};
                   }});
    out.push_back({"Coinw", "CoinW futures open order",
                   [] {
                       return size_of(build_coinw_signed_body(net::HttpMethod::Post, coinw_rest_base(),
                                                              "/v1/perpum/order",
                                                              coinw_open_body_text("BTC", true, "crossed", 12), kKey,
                                                              kSecret, coinw_timestamp()));
                   },
                   [] {
                       return std::vector<std::string>{
                           coinw_body_prehash(coinw_timestamp(), net::HttpMethod::Post, "/v1/perpum/order",
                                              coinw_open_body_text("BTC", true, "crossed", 12))};
                   }});
    out.push_back({"Bitbank", "bitbank spot market order",
                   [] {
                       return size_of(build_bitbank_signed_post(bitbank_rest_base(), "/v1/user/spot/order",
                                                                bitbank_order_body("btc_jpy", true, 0.012), kKey,
                                                                kSecret, timestamp_text()));
                   },
                   [] {
                       return std::vector<std::string>{
                           bitbank_post_message(timestamp_text(), bitbank_order_body("btc_jpy", true, 0.012))};
                   }});
    out.push_back({"Bitopro", "BitoPro spot market order",
                   [] {
                       // The time goes in as a number inside the body, so no separate timestamp
                       // argument follows.
                       return size_of(build_bitopro_signed_post_text(bitopro_rest_base(), "/orders/btc_twd",
                                                                     bitopro_order_body_text(true, 0.012, now_ms()),
                                                                     kKey, kSecret));
                   },
                   [] {
                       // Signs once during setup just to obtain the payload, which is the text the
                       // HMAC covers. A failure becomes an empty message.
                       auto signed_payload = bitopro_sign_text(bitopro_order_body_text(true, 0.012, now_ms()), kSecret);
                       return std::vector<std::string>{signed_payload ? signed_payload->payload : ""};
                   },
                   EVP_sha384});
    return out;
}

// Registers the timed build and its reference under matching names. Both lambdas capture copies,
// because the benchmarks run after main's loop has ended and the venue list behind the reference
// is gone.
void register_venue(const Venue& v) {
    benchmark::RegisterBenchmark(("BM_SignedOrder/" + v.id).c_str(), [build = v.build](benchmark::State& st) {
        std::size_t bytes = 0;
        for (auto _ : st) {
            bytes = build();
            benchmark::DoNotOptimize(bytes);
        }
        // Looks at the size left by the last iteration, outside the loop so that the check is not
        // timed.
        if (bytes == 0) st.SkipWithError("the request was not built");
    })->Repetitions(tb::repetitions(9))->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("BM_BareHmac/" + v.id).c_str(), [v](benchmark::State& st) {
        // Built before the loop, so the reference times hashing alone, without any string work.
        const std::vector<std::string> messages = v.signed_bytes();
        const EVP_MD* md = v.digest();
        // EVP_MAX_MD_SIZE has room for either digest used here: 32 bytes for SHA-256 and 48 for
        // SHA-384.
        std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
        unsigned int len = 0;
        for (auto _ : st) {
            // One iteration signs the whole list, to match the one complete request made per
            // iteration of the signed benchmark.
            for (const auto& m : messages)
                HMAC(md, kSecret.data(), static_cast<int>(kSecret.size()),
                     reinterpret_cast<const unsigned char*>(m.data()), m.size(), out.data(), &len);
            benchmark::DoNotOptimize(out);
        }
        if (messages.empty() || messages.front().empty()) st.SkipWithError("no signed bytes");
    })->Repetitions(tb::repetitions(9))->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<tb::Figure> figures;
    // The temporary vector lives only until this loop ends, so nothing registered here may keep a
    // reference to an element.
    for (const Venue& v : venues()) {
        register_venue(v);
        // The two names must match the registered ones exactly. The bound compares the signed
        // build with the bare HMAC: at 1.5, a reference of 1000 ns leaves room for 1500 ns.
        figures.push_back({"5. HMAC-signed request, " + v.label,
                           {"BM_SignedOrder/" + v.id, "cpu"},
                           tb::Measure{"BM_BareHmac/" + v.id, "cpu"},
                           tb::Bound::ratio_at_most,
                           1.5,
                           "ns",
                           "CPU time; reference: one-shot HMAC of the signed bytes"});
    }
    // Comes after the loop because the benchmarks have to be registered before they can run.
    return tb::run_with_figures(argc, argv, std::move(figures));
}
