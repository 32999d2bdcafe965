/*
 * Starts the market-data and account streams of a venue through two static tables, one of shared
 * arms and one of private arms. A call looks up its arm, by venue and spot flag for market data
 * and by venue alone for accounts, and awaits the arm's adapter, which unpacks the common
 * arguments into the venue's own task. For accounts, the arm also names the credential fields, and
 * their order in the table is the order in which the adapter indexes them. A venue without an arm
 * or task gets a logged error instead of a stream.
 */
#include "engine/arms/stream_dispatch.hpp"

#include "base/log.hpp"
#include "binance/private_stream.hpp"
#include "binance/stream.hpp"
#include "binance_pm/private_stream.hpp"
#include "binance_spot/private_stream.hpp"
#include "binance_spot/stream.hpp"
#include "bingx/private_stream.hpp"
#include "bingx/stream.hpp"
#include "bitbank/private_stream.hpp"
#include "bitbank/stream.hpp"
#include "bitget/private_stream.hpp"
#include "bitget/stream.hpp"
#include "bitget_uta/private_stream.hpp"
#include "bitopro/private_stream.hpp"
#include "bitopro/stream.hpp"
#include "bybit/private_stream.hpp"
#include "bybit/stream.hpp"
#include "coinw/private_stream.hpp"
#include "coinw/stream.hpp"
#include "engine/arms/not_built.hpp"
#include "grvt/private_stream.hpp"
#include "grvt/stream.hpp"
#include "hyperliquid/private_stream.hpp"
#include "hyperliquid/stream.hpp"
#include "kucoin/private_stream.hpp"
#include "kucoin/stream.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"
#include "okx/private_stream.hpp"
#include "okx/stream.hpp"
#include "stream/kit.hpp"

namespace tolvek {
namespace {

namespace asio = boost::asio;
using E = ExchangeType;
using L = SharedStreamLoop;
using K = PrivateStreamKind;

constexpr std::string_view kLog = "tolvek_core::exchange";

// Logs the text first and moves it into the error afterwards, so both the log and the caller get
// it. The shared and the private runner both co_return this value directly.
std::expected<void, std::string> not_built(ExchangeType exchange, std::string_view what) {
    std::string text = not_built_text(exchange, what);
    log::error(kLog, "{}", text);
    return std::unexpected(std::move(text));
}

// ---- Shared arms: each adapts the table's call to its venue's task ----

asio::awaitable<void> bybit_shared(EngineStateHandle state, stream::SharedStreamInput input, ExchangeType, bool spot) {
    // Serves two rows, BybitLinear and BybitSpot, and is the one shared adapter that reads the
    // spot flag: the flag picks the address and the kind, which have to go to the task as a
    // matching pair.
    BybitPublicStream endpoint = bybit_public_stream(spot);
    co_await run_bybit_shared_stream(std::move(endpoint.url), std::move(endpoint.kind), std::move(state),
                                     std::move(input));
}

// Both Bitget venues run the same task, each on its own channel.
asio::awaitable<void> bitget_shared(EngineStateHandle state, stream::SharedStreamInput input, ExchangeType, bool) {
    co_await run_bitget_shared_stream(std::move(state), std::move(input));
}

// Runs for BinancePerp and for the futures side of BinancePm. The venue is not passed on, so the
// task's arguments do not tell the two apart; the same holds for the three venues of
// binance_spot_shared below.
asio::awaitable<void> binance_usdm_shared(EngineStateHandle state, stream::SharedStreamInput input, ExchangeType,
                                          bool) {
    co_await run_binance_shared_stream(std::move(state), std::move(input));
}

asio::awaitable<void> binance_spot_shared(EngineStateHandle state, stream::SharedStreamInput input, ExchangeType,
                                          bool) {
    co_await run_binance_spot_shared_stream(std::move(state), std::move(input));
}

asio::awaitable<void> okx_shared(EngineStateHandle state, stream::SharedStreamInput input, ExchangeType, bool) {
    // The table's call carries no options, so the task gets default ones. The KuCoin and
    // Hyperliquid adapters do the same.
    OkxStreamOptions options;
    co_await run_okx_shared_stream(std::move(state), std::move(input), std::move(options));
}

asio::awaitable<void> coinw_shared(EngineStateHandle state, stream::SharedStreamInput input, ExchangeType, bool) {
    co_await run_coinw_shared_stream(std::move(state), std::move(input));
}

asio::awaitable<void> grvt_shared(EngineStateHandle state, stream::SharedStreamInput input, ExchangeType, bool) {
    co_await run_grvt_shared_stream(std::move(state), std::move(input));
}

asio::awaitable<void> kucoin_shared(EngineStateHandle state, stream::SharedStreamInput input, ExchangeType, bool) {
    KucoinStreamOptions options;
    co_await run_kucoin_shared_stream(std::move(state), std::move(input), std::move(options));
}

// Hyperliquid has a separate task for each market, so the choice is already made by the row that
// matched and the flag is ignored here. Bybit, in contrast, has two rows that share one adapter.
asio::awaitable<void> hyperliquid_perp_shared(EngineStateHandle state, stream::SharedStreamInput input, ExchangeType,
                                              bool) {
    HyperliquidStreamOptions options;
    co_await run_hyperliquid_shared_stream(std::move(state), std::move(input), std::move(options));
}

asio::awaitable<void> hyperliquid_spot_shared(EngineStateHandle state, stream::SharedStreamInput input, ExchangeType,
                                              bool) {
    HyperliquidStreamOptions options;
    co_await run_hyperliquid_spot_stream(std::move(state), std::move(input), std::move(options));
}

asio::awaitable<void> bingx_shared(EngineStateHandle state, stream::SharedStreamInput input, ExchangeType, bool) {
    co_await run_bingx_shared_stream(std::move(state), std::move(input));
}

asio::awaitable<void> bitopro_shared(EngineStateHandle state, stream::SharedStreamInput input, ExchangeType, bool) {
    co_await run_bitopro_shared_stream(std::move(state), std::move(input));
}

asio::awaitable<void> bitbank_shared(EngineStateHandle state, stream::SharedStreamInput input, ExchangeType, bool) {
    co_await run_bitbank_shared_stream(std::move(state), std::move(input));
}

// ---- Private arms ----

asio::awaitable<PrivateStreamResult> bybit_private(PrivateStreamCall call) {
    // The fields are positional: kKeySecret in this arm's row puts the API key at 0 and the secret
    // key at 1. Nothing checks the size before indexing, so a row must name at least as many
    // fields as its adapter reads.
    co_return co_await run_bybit_private_stream(std::move(call.account_id), std::move(call.fields[0]),
                                                std::move(call.fields[1]), std::move(call.engine), call.stop);
}

asio::awaitable<PrivateStreamResult> binance_usdm_private(PrivateStreamCall call) {
    co_return co_await run_binance_private_stream(std::move(call.account_id), std::move(call.fields[0]),
                                                  std::move(call.fields[1]), std::move(call.engine), call.stop);
}

// Binance PM borrows the USD-M and spot loops for market data, but its account stream is a task of
// its own.
asio::awaitable<PrivateStreamResult> binance_pm_private(PrivateStreamCall call) {
    co_return co_await run_binance_pm_private_stream(std::move(call.account_id), std::move(call.fields[0]),
                                                     std::move(call.fields[1]), std::move(call.engine), call.stop);
}

asio::awaitable<PrivateStreamResult> bitget_private(PrivateStreamCall call) {
    co_return co_await run_bitget_private_stream(std::move(call.account_id), std::move(call.fields[0]),
                                                 std::move(call.fields[1]), std::move(call.fields[2]),
                                                 std::move(call.engine), call.stop);
}

// The two Bitget venues share one market-data task but not the account task. Both read three
// fields, with the passphrase at index 2.
asio::awaitable<PrivateStreamResult> bitget_uta_private(PrivateStreamCall call) {
    co_return co_await run_bitget_uta_private_stream(std::move(call.account_id), std::move(call.fields[0]),
                                                     std::move(call.fields[1]), std::move(call.fields[2]),
                                                     std::move(call.engine), call.stop);
}

// Serves BinanceSpot and BinanceJapan alike; the venue is not among the arguments the task
// receives.
asio::awaitable<PrivateStreamResult> binance_spot_private(PrivateStreamCall call) {
    co_return co_await run_binance_spot_private_stream(std::move(call.account_id), std::move(call.fields[0]),
                                                       std::move(call.fields[1]), std::move(call.engine), call.stop);
}

asio::awaitable<PrivateStreamResult> okx_private(PrivateStreamCall call) {
    OkxStreamOptions options;
    // Besides the stop token this task takes the credential generation, as do those of KuCoin,
    // Hyperliquid, BitoPro and bitbank. The other adapters leave call.generation unused.
    co_return co_await run_okx_private_stream(std::move(call.account_id), std::move(call.fields[0]),
                                              std::move(call.fields[1]), std::move(call.fields[2]),
                                              std::move(call.engine), call.generation, call.stop, std::move(options));
}

asio::awaitable<PrivateStreamResult> coinw_private(PrivateStreamCall call) {
    co_return co_await run_coinw_private_stream(std::move(call.account_id), std::move(call.fields[0]),
                                                std::move(call.fields[1]), std::move(call.engine), call.stop);
}

asio::awaitable<PrivateStreamResult> grvt_private(PrivateStreamCall call) {
    // A missing session does not prevent the start: the task then receives an empty string. The
    // row names a single credential, the sub-account id, so index 0 is the only one that exists.
    std::string session = call.grvt_session.value_or("");
    co_return co_await run_grvt_private_stream(std::move(call.account_id), std::move(call.fields[0]),
                                               std::move(session), std::move(call.engine), call.stop);
}

asio::awaitable<PrivateStreamResult> kucoin_private(PrivateStreamCall call) {
    KucoinStreamOptions options;
    co_return co_await run_kucoin_private_stream(
        std::move(call.account_id), std::move(call.fields[0]), std::move(call.fields[1]), std::move(call.fields[2]),
        std::move(call.engine), call.generation, call.stop, std::move(options));
}

// The single field is the wallet address; no key or secret is handed to this task.
asio::awaitable<PrivateStreamResult> hyperliquid_private(PrivateStreamCall call) {
    HyperliquidStreamOptions options;
    co_return co_await run_hyperliquid_private_stream(std::move(call.account_id), std::move(call.fields[0]),
                                                      std::move(call.engine), call.generation, call.stop,
                                                      std::move(options));
}

asio::awaitable<PrivateStreamResult> bingx_private(PrivateStreamCall call) {
    co_return co_await run_bingx_private_stream(std::move(call.account_id), std::move(call.fields[0]),
                                                std::move(call.fields[1]), std::move(call.engine), call.stop);
}

// Index 2 is the account's email here, not a passphrase as in the other arms with three fields.
asio::awaitable<PrivateStreamResult> bitopro_private(PrivateStreamCall call) {
    co_return co_await run_bitopro_private_stream(std::move(call.account_id), std::move(call.fields[0]),
                                                  std::move(call.fields[1]), std::move(call.fields[2]),
                                                  std::move(call.engine), call.generation, call.stop);
}

asio::awaitable<PrivateStreamResult> bitbank_private(PrivateStreamCall call) {
    co_return co_await run_bitbank_private_stream(std::move(call.account_id), std::move(call.fields[0]),
                                                  std::move(call.fields[1]), std::move(call.engine), call.generation,
                                                  call.stop);
}

// These two lists are copied into the rows when private_stream_arms first runs, so that first call
// belongs after this file's namespace-scope objects are initialised. The views point at literals
// and stay valid for the whole run.
const std::vector<std::string_view> kKeySecret{"api_key", "secret_key"};
const std::vector<std::string_view> kWithPassphrase{"api_key", "secret_key", "passphrase"};

// Any accepts both markets; otherwise the entry's market must equal the flag. For an entry {Bybit,
// Futures} and spot = false, the inner comparison is false, false == false holds and the entry
// matches; with spot = true it does not.
bool matches(const VenueMatch& match, ExchangeType venue, bool spot) {
    if (match.venue != venue) return false;
    return match.spot == SpotMatch::Any || (match.spot == SpotMatch::Spot) == spot;
}

}  // namespace

// A venue whose markets run on different loops appears in two rows with opposite SpotMatch values:
// BinancePm futures goes to the USD-M loop and BinancePm spot to the spot loop. If two entries
// ever matched the same venue and flag, the earlier row would win, so a new entry must not overlap
// an older one.
const std::vector<SharedStreamArm>& shared_stream_arms() {
    static const std::vector<SharedStreamArm> arms = {
        {L::Grvt, "grvt", {{E::Grvt}}, grvt_shared},
        {L::Bitget, "bitget", {{E::Bitget}, {E::BitgetUta}}, bitget_shared},
        {L::BybitLinear, "bybit_linear", {{E::Bybit, SpotMatch::Futures}}, bybit_shared},
        {L::BybitSpot, "bybit_spot", {{E::Bybit, SpotMatch::Spot}}, bybit_shared},
        {L::BinanceUsdm, "binance_usdm", {{E::BinancePerp}, {E::BinancePm, SpotMatch::Futures}}, binance_usdm_shared},
        {L::BinanceSpot,
         "binance_spot",
         {{E::BinanceSpot}, {E::BinanceJapan}, {E::BinancePm, SpotMatch::Spot}},
         binance_spot_shared},
        {L::BitoPro, "bitopro", {{E::BitoPro}}, bitopro_shared},
        {L::Bitbank, "bitbank", {{E::Bitbank}}, bitbank_shared},
        {L::HyperliquidPerp, "hyperliquid_perp", {{E::Hyperliquid, SpotMatch::Futures}}, hyperliquid_perp_shared},
        {L::HyperliquidSpot, "hyperliquid_spot", {{E::Hyperliquid, SpotMatch::Spot}}, hyperliquid_spot_shared},
        {L::Okx, "okx", {{E::Okx}}, okx_shared},
        {L::Kucoin, "kucoin", {{E::KucoinPerp}}, kucoin_shared},
        {L::CoinW, "coinw", {{E::CoinW}}, coinw_shared},
        {L::BingX, "bingx", {{E::BingX}}, bingx_shared},
    };
    return arms;
}

// The order of the names in a row is a contract with its adapter, which reads them by index:
// swapping "api_key" and "secret_key" would still compile but hand each to the task in the other's
// place. Change a row and its adapter together.
const std::vector<PrivateStreamArm>& private_stream_arms() {
    static const std::vector<PrivateStreamArm> arms = {
        {K::Grvt, {E::Grvt}, {"sub_account_id"}, grvt_private},
        {K::Bitget, {E::Bitget}, kWithPassphrase, bitget_private},
        {K::BitgetUta, {E::BitgetUta}, kWithPassphrase, bitget_uta_private},
        {K::Bybit, {E::Bybit}, kKeySecret, bybit_private},
        {K::BinanceUsdm, {E::BinancePerp}, kKeySecret, binance_usdm_private},
        {K::BinanceSpot, {E::BinanceSpot, E::BinanceJapan}, kKeySecret, binance_spot_private},
        {K::BitoPro, {E::BitoPro}, {"api_key", "secret_key", "email"}, bitopro_private},
        {K::Bitbank, {E::Bitbank}, kKeySecret, bitbank_private},
        {K::Hyperliquid, {E::Hyperliquid}, {"wallet_address"}, hyperliquid_private},
        {K::Okx, {E::Okx}, kWithPassphrase, okx_private},
        {K::Kucoin, {E::KucoinPerp}, kWithPassphrase, kucoin_private},
        {K::BinancePm, {E::BinancePm}, kKeySecret, binance_pm_private},
        {K::CoinW, {E::CoinW}, kKeySecret, coinw_private},
        {K::BingX, {E::BingX}, kKeySecret, bingx_private},
    };
    return arms;
}

namespace {

// Returns a pointer into the static table, which is const and lives until the program ends, so
// callers may keep it across a co_await. Null means that no entry matches this venue and market.
const SharedStreamArm* shared_arm(ExchangeType exchange, bool spot) noexcept {
    for (const SharedStreamArm& arm : shared_stream_arms())
        for (const VenueMatch& match : arm.venues)
            if (matches(match, exchange, spot)) return &arm;
    return nullptr;
}

// Takes no spot flag, because an account stream is chosen by venue alone: Bybit has two shared
// arms but one private arm.
const PrivateStreamArm* private_arm(ExchangeType exchange) noexcept {
    for (const PrivateStreamArm& arm : private_stream_arms())
        for (ExchangeType venue : arm.venues)
            if (venue == exchange) return &arm;
    return nullptr;
}

}  // namespace

// The return type has no way to say that a venue has no arm, hence the fallback value.
// run_shared_market_stream does its own lookup and reports an error in that case, so the fallback
// never starts a stream there.
SharedStreamLoop shared_stream_loop(ExchangeType exchange, bool spot) noexcept {
    const SharedStreamArm* arm = shared_arm(exchange, spot);
    return arm != nullptr ? arm->loop : SharedStreamLoop::BybitLinear;  // every venue has its row
}

// Searches by loop rather than by venue, which works because each loop value has exactly one row.
// The name refers to static data, so the view does not expire.
std::string_view shared_stream_loop_name(SharedStreamLoop loop) noexcept {
    for (const SharedStreamArm& arm : shared_stream_arms())
        if (arm.loop == loop) return arm.name;
    return "unknown";
}

// The base address is looked up by key and the path is appended to it, so the configured base must
// not already contain the path. The second value names the same market and is passed to the stream
// task beside the address.
BybitPublicStream bybit_public_stream(bool spot) {
    if (spot) return {net::endpoints::base("BYBIT_WS_SPOT") + "/v5/public/spot", "spot"};
    return {net::endpoints::base("BYBIT_WS_LINEAR") + "/v5/public/linear", "linear"};
}

boost::asio::awaitable<std::expected<void, std::string>> run_shared_market_stream(EngineStateHandle state,
                                                                                  stream::SharedStreamInput input,
                                                                                  ExchangeType exchange, bool spot) {
    // Used only in the error text; the arm is chosen by the flag itself.
    const std::string_view what = spot ? "shared spot market stream" : "shared market stream";
    const SharedStreamArm* arm = shared_arm(exchange, spot);
    if (arm == nullptr || arm->task == nullptr) co_return not_built(exchange, what);
    // A shared task returns nothing, so its ordinary end counts as success below. The error value
    // is thus reserved for a venue without an arm or task, and an exception from the task passes
    // through to the caller.
    co_await arm->task(std::move(state), std::move(input), exchange, spot);
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> run_shared_market_stream(
    EngineStateHandle state, net::UnboundedReceiver<StreamCommand> commands, ExchangeType exchange, bool spot) {
    // Wraps a plain command receiver in the input type the arms expect, then goes through the
    // overload above, so both entry points share one lookup and one error path.
    stream::SharedStreamInput input(std::move(commands));
    co_return co_await run_shared_market_stream(std::move(state), std::move(input), exchange, spot);
}

// Falls back in the same way as shared_stream_loop; run_private_account_stream checks for a
// missing arm itself and does not depend on this value.
PrivateStreamKind private_stream_kind(ExchangeType exchange) noexcept {
    const PrivateStreamArm* arm = private_arm(exchange);
    return arm != nullptr ? arm->kind : PrivateStreamKind::Bybit;  // every venue has its row
}

// Gives the names in the order the arm's adapter indexes them, as a copy the caller may change
// without touching the table. A venue without an arm gives an empty list.
std::vector<std::string_view> private_stream_fields(ExchangeType exchange) {
    const PrivateStreamArm* arm = private_arm(exchange);
    return arm != nullptr ? arm->fields : std::vector<std::string_view>{};
}

// The credentials are held by reference, and a Boost.Asio awaitable does not run until it is
// awaited or spawned. The caller must therefore keep them alive at least until the loop below has
// read them.
boost::asio::awaitable<PrivateStreamResult> run_private_account_stream(std::string account_id, EngineStateHandle engine,
                                                                       const AccountCredentials& credentials,
                                                                       std::optional<std::string> grvt_session,
                                                                       ExchangeType exchange, std::uint64_t generation,
                                                                       std::stop_token stop) {
    const PrivateStreamArm* arm = private_arm(exchange);
    if (arm == nullptr || arm->task == nullptr) co_return not_built(exchange, "private stream");
    PrivateStreamCall call;
    call.account_id = std::move(account_id);
    call.engine = std::move(engine);
    // Fills the fields in the row's order, which is what makes the adapters' indexes right: for
    // OKX, 0 is the API key, 1 the secret key and 2 the passphrase.
    for (std::string_view field : arm->fields) call.fields.push_back(credential_field(credentials, field));
    // A session given for another venue is dropped here, so only the GRVT adapter can receive one.
    if (exchange == ExchangeType::Grvt) call.grvt_session = std::move(grvt_session);
    call.generation = generation;
    call.stop = stop;
    co_return co_await arm->task(std::move(call));
}

boost::asio::awaitable<PrivateStreamResult> run_private_account_stream(std::string account_id, EngineStateHandle engine,
                                                                       const AccountCredentials& credentials,
                                                                       std::optional<std::string> grvt_session,
                                                                       ExchangeType exchange) {
    // Must stay a statement of its own ahead of the call below, which moves both engine and
    // account_id; read among those arguments, it could see them already moved from. It also ends
    // the temporary returned by lock() before the co_await, so that object is not held while the
    // stream runs.
    const std::uint64_t generation = engine->lock()->credentials.generation(account_id);
    // A default-constructed stop token has no stop source, so a stop can never be requested
    // through it. Callers that need to end the stream that way use the overload that takes a
    // token.
    co_return co_await run_private_account_stream(std::move(account_id), std::move(engine), credentials,
                                                  std::move(grvt_session), exchange, generation, std::stop_token());
}

}  // namespace tolvek
