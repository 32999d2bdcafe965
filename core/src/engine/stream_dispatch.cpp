#include "engine/stream_dispatch.hpp"

#include "base/log.hpp"
#include "binance/stream.hpp"
#include "binance_spot/private_stream.hpp"
#include "binance_spot/stream.hpp"
#include "bybit/private_stream.hpp"
#include "bybit/stream.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"

namespace tolvek {
namespace {

constexpr std::string_view kLog = "tolvek_core::exchange";

std::expected<void, std::string> not_built(ExchangeType exchange, std::string_view what) {
    std::string text = fmt::format("{} {} is not built yet", exchange.display_name(), what);
    log::error(kLog, "{}", text);
    return std::unexpected(std::move(text));
}

}  // namespace

SharedStreamLoop shared_stream_loop(ExchangeType exchange, bool spot) noexcept {
    switch (exchange) {
        case ExchangeType::Grvt:
            return SharedStreamLoop::Grvt;
        case ExchangeType::Bitget:
        case ExchangeType::BitgetUta:
            return SharedStreamLoop::Bitget;
        case ExchangeType::Bybit:
            return spot ? SharedStreamLoop::BybitSpot : SharedStreamLoop::BybitLinear;
        case ExchangeType::BinancePerp:
            return SharedStreamLoop::BinanceUsdm;
        case ExchangeType::BinanceSpot:
        case ExchangeType::BinanceJapan:
            return SharedStreamLoop::BinanceSpot;
        case ExchangeType::BitoPro:
            return SharedStreamLoop::BitoPro;
        case ExchangeType::Bitbank:
            return SharedStreamLoop::Bitbank;
        case ExchangeType::Hyperliquid:
            return spot ? SharedStreamLoop::HyperliquidSpot : SharedStreamLoop::HyperliquidPerp;
        case ExchangeType::Okx:
            return SharedStreamLoop::Okx;
        case ExchangeType::KucoinPerp:
            return SharedStreamLoop::Kucoin;
        case ExchangeType::BinancePm:
            return spot ? SharedStreamLoop::BinanceSpot : SharedStreamLoop::BinanceUsdm;
        case ExchangeType::CoinW:
            return SharedStreamLoop::CoinW;
        case ExchangeType::BingX:
            return SharedStreamLoop::BingX;
    }
    return SharedStreamLoop::BybitLinear;  // not reached: every venue has its case
}

std::string_view shared_stream_loop_name(SharedStreamLoop loop) noexcept {
    switch (loop) {
        case SharedStreamLoop::Grvt:
            return "grvt";
        case SharedStreamLoop::Bitget:
            return "bitget";
        case SharedStreamLoop::BybitLinear:
            return "bybit_linear";
        case SharedStreamLoop::BybitSpot:
            return "bybit_spot";
        case SharedStreamLoop::BinanceUsdm:
            return "binance_usdm";
        case SharedStreamLoop::BinanceSpot:
            return "binance_spot";
        case SharedStreamLoop::BitoPro:
            return "bitopro";
        case SharedStreamLoop::Bitbank:
            return "bitbank";
        case SharedStreamLoop::HyperliquidPerp:
            return "hyperliquid_perp";
        case SharedStreamLoop::HyperliquidSpot:
            return "hyperliquid_spot";
        case SharedStreamLoop::Okx:
            return "okx";
        case SharedStreamLoop::Kucoin:
            return "kucoin";
        case SharedStreamLoop::CoinW:
            return "coinw";
        case SharedStreamLoop::BingX:
            return "bingx";
    }
    return "unknown";
}

BybitPublicStream bybit_public_stream(bool spot) {
    if (spot) return {net::endpoints::base("BYBIT_WS_SPOT") + "/v5/public/spot", "spot"};
    return {net::endpoints::base("BYBIT_WS_LINEAR") + "/v5/public/linear", "linear"};
}

boost::asio::awaitable<std::expected<void, std::string>> run_shared_market_stream(
    EngineStateHandle state, net::UnboundedReceiver<StreamCommand> commands, ExchangeType exchange, bool spot) {
    const std::string_view what = spot ? "shared spot market stream" : "shared market stream";
    switch (shared_stream_loop(exchange, spot)) {
        case SharedStreamLoop::BybitLinear:
        case SharedStreamLoop::BybitSpot: {
            BybitPublicStream endpoint = bybit_public_stream(spot);
            co_await run_bybit_shared_stream(std::move(endpoint.url), std::move(endpoint.kind), std::move(state),
                                             std::move(commands));
            co_return std::expected<void, std::string>{};
        }
        case SharedStreamLoop::BinanceUsdm:
            co_await run_binance_shared_stream(std::move(state), std::move(commands));
            co_return std::expected<void, std::string>{};
        case SharedStreamLoop::BinanceSpot:
            co_await run_binance_spot_shared_stream(std::move(state), std::move(commands));
            co_return std::expected<void, std::string>{};
        case SharedStreamLoop::Grvt:
        case SharedStreamLoop::Bitget:
        case SharedStreamLoop::BitoPro:
        case SharedStreamLoop::Bitbank:
        case SharedStreamLoop::HyperliquidPerp:
        case SharedStreamLoop::HyperliquidSpot:
        case SharedStreamLoop::Okx:
        case SharedStreamLoop::Kucoin:
        case SharedStreamLoop::CoinW:
        case SharedStreamLoop::BingX:
            co_return not_built(exchange, what);
    }
    co_return not_built(exchange, what);
}

PrivateStreamKind private_stream_kind(ExchangeType exchange) noexcept {
    switch (exchange) {
        case ExchangeType::Grvt:
            return PrivateStreamKind::Grvt;
        case ExchangeType::Bitget:
            return PrivateStreamKind::Bitget;
        case ExchangeType::BitgetUta:
            return PrivateStreamKind::BitgetUta;
        case ExchangeType::Bybit:
            return PrivateStreamKind::Bybit;
        case ExchangeType::BinancePerp:
            return PrivateStreamKind::BinanceUsdm;
        case ExchangeType::BinanceSpot:
        case ExchangeType::BinanceJapan:
            return PrivateStreamKind::BinanceSpot;
        case ExchangeType::BitoPro:
            return PrivateStreamKind::BitoPro;
        case ExchangeType::Bitbank:
            return PrivateStreamKind::Bitbank;
        case ExchangeType::Hyperliquid:
            return PrivateStreamKind::Hyperliquid;
        case ExchangeType::Okx:
            return PrivateStreamKind::Okx;
        case ExchangeType::KucoinPerp:
            return PrivateStreamKind::Kucoin;
        case ExchangeType::BinancePm:
            return PrivateStreamKind::BinancePm;
        case ExchangeType::CoinW:
            return PrivateStreamKind::CoinW;
        case ExchangeType::BingX:
            return PrivateStreamKind::BingX;
    }
    return PrivateStreamKind::Bybit;  // not reached
}

std::vector<std::string_view> private_stream_fields(ExchangeType exchange) {
    switch (private_stream_kind(exchange)) {
        case PrivateStreamKind::Grvt:
            return {"sub_account_id"};
        case PrivateStreamKind::Bitget:
        case PrivateStreamKind::BitgetUta:
        case PrivateStreamKind::Okx:
        case PrivateStreamKind::Kucoin:
            return {"api_key", "secret_key", "passphrase"};
        case PrivateStreamKind::BitoPro:
            return {"api_key", "secret_key", "email"};
        case PrivateStreamKind::Hyperliquid:
            return {"wallet_address"};
        case PrivateStreamKind::Bybit:
        case PrivateStreamKind::BinanceUsdm:
        case PrivateStreamKind::BinanceSpot:
        case PrivateStreamKind::Bitbank:
        case PrivateStreamKind::BinancePm:
        case PrivateStreamKind::CoinW:
        case PrivateStreamKind::BingX:
            return {"api_key", "secret_key"};
    }
    return {};
}

boost::asio::awaitable<PrivateStreamResult> run_private_account_stream(std::string account_id, EngineStateHandle engine,
                                                                       const AccountCredentials& credentials,
                                                                       std::optional<std::string> grvt_session,
                                                                       ExchangeType exchange) {
    constexpr std::string_view what = "private stream";
    (void)grvt_session;  // read by the grvt arm once GRVT's stream is available
    switch (private_stream_kind(exchange)) {
        case PrivateStreamKind::Bybit: {
            std::string api_key = credential_field(credentials, "api_key");
            std::string secret_key = credential_field(credentials, "secret_key");
            co_return co_await run_bybit_private_stream(std::move(account_id), std::move(api_key),
                                                        std::move(secret_key), std::move(engine));
        }
        case PrivateStreamKind::BinanceSpot: {
            std::string api_key = credential_field(credentials, "api_key");
            std::string secret_key = credential_field(credentials, "secret_key");
            co_return co_await run_binance_spot_private_stream(std::move(account_id), std::move(api_key),
                                                               std::move(secret_key), std::move(engine));
        }
        case PrivateStreamKind::Grvt:
        case PrivateStreamKind::Bitget:
        case PrivateStreamKind::BitgetUta:
        case PrivateStreamKind::BinanceUsdm:
        case PrivateStreamKind::BitoPro:
        case PrivateStreamKind::Bitbank:
        case PrivateStreamKind::Hyperliquid:
        case PrivateStreamKind::Okx:
        case PrivateStreamKind::Kucoin:
        case PrivateStreamKind::BinancePm:
        case PrivateStreamKind::CoinW:
        case PrivateStreamKind::BingX:
            co_return not_built(exchange, what);
    }
    co_return not_built(exchange, what);
}

}  // namespace tolvek
