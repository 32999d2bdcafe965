#include "net/endpoints.hpp"

#include "base/log.hpp"
#include "net/url.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

// The host of the maker's download site, a setting of the build (CMake TOLVEK_UPDATE_HOST).
#ifndef TOLVEK_UPDATE_HOST
#define TOLVEK_UPDATE_HOST "downloads.tolvek.invalid"
#endif

namespace tolvek::net::endpoints {
namespace {

// Connectors add their services here, one row per base URL.
const std::vector<Entry> kEntries = {
    {"BYBIT_REST", "https://api.bybit.com", "Bybit v5 REST API"},
    {"BYBIT_WS_LINEAR", "wss://stream.bybit.com", "Bybit public stream of linear contracts (/v5/public/linear)"},
    {"BYBIT_WS_SPOT", "wss://stream.bybit.com", "Bybit public stream of spot pairs (/v5/public/spot)"},
    {"BYBIT_WS_PRIVATE", "wss://stream.bybit.com", "Bybit private account stream (/v5/private)"},
    {"HYPERLIQUID_API", "https://api.hyperliquid.xyz", "Hyperliquid API: info (/info) and exchange (/exchange)"},
    {"HYPERLIQUID_WS", "wss://api.hyperliquid.xyz",
     "Hyperliquid stream: perpetual and spot books, asset contexts, account data (/ws)"},
    {"BINANCE_USDM_REST", "https://fapi.binance.com", "Binance USD-M futures REST API (/fapi/)"},
    {"BINANCE_PM_REST", "https://papi.binance.com", "Binance portfolio-margin REST API (/papi/)"},
    {"BINANCE_SPOT_REST", "https://api.binance.com", "Binance spot REST API (/api/v3/, /sapi/)"},
    {"BINANCE_USDM_WS", "wss://fstream.binance.com",
     "Binance futures streams: USD-M market (/public/stream, /market/stream), user data (/ws/{key}, /pm/ws/{key})"},
    {"BINANCE_SPOT_WS", "wss://stream.binance.com:9443", "Binance spot market streams (/stream, /ws)"},
    {"BINANCE_SPOT_WS_API", "wss://ws-api.binance.com:443", "Binance spot WebSocket API (/ws-api/v3)"},
    {"GRVT_AUTH", "https://edge.grvt.io", "GRVT API-key session login (/auth/api_key/login)"},
    {"GRVT_TRADES_REST", "https://trades.grvt.io",
     "GRVT trading REST API (/full/v1/create_order, order, fill_history, account_summary)"},
    {"GRVT_TRADES_WS", "wss://trades.grvt.io", "GRVT private stream of positions (/ws)"},
    {"GRVT_MARKET_REST", "https://market-data.grvt.io",
     "GRVT market-data REST API (/full/v1/instruments, ticker, funding)"},
    {"GRVT_MARKET_WS", "wss://market-data.grvt.io", "GRVT market-data stream of tickers (/ws)"},
    {"BITGET_REST", "https://api.bitget.com",
     "Bitget REST API: classic v2 (/api/v2/) and unified account v3 (/api/v3/)"},
    {"BITGET_WS_PUBLIC", "wss://ws.bitget.com", "Bitget public market stream (/v3/ws/public)"},
    {"BITGET_WS_PRIVATE", "wss://ws.bitget.com", "Bitget private account stream (/v3/ws/private)"},
    {"OKX_REST", "https://www.okx.com", "OKX v5 REST API (/api/v5/)"},
    {"OKX_WS_PUBLIC", "wss://ws.okx.com:8443", "OKX public stream (/ws/v5/public)"},
    {"OKX_WS_PRIVATE", "wss://ws.okx.com:8443", "OKX private account stream (/ws/v5/private)"},
    {"KUCOIN_FUTURES_REST", "https://api-futures.kucoin.com",
     "KuCoin futures REST API (/api/v1/, /api/v2/); stream addresses come from its connection-token replies"},
    {"BINGX_REST", "https://open-api.bingx.com", "BingX REST API (/openApi/)"},
    {"BINGX_WS", "wss://open-api-swap.bingx.com", "BingX perpetual-swap market and user streams (/swap-market)"},
    {"KUCOIN_SPOT_REST", "https://api.kucoin.com",
     "KuCoin spot and unified REST API (/api/v1/, /api/ua/v1/), announcements included"},
    {"BITOPRO_REST", "https://api.bitopro.com/v3", "BitoPro REST API v3 (/accounts/balance, /orders/, /order-book/)"},
    {"BITOPRO_WS", "wss://stream.bitopro.com:443",
     "BitoPro streams: order books (/ws/v1/pub/order-books/) and account balance (/ws/v1/pub/auth/account-balance)"},
    {"YAHOO_FINANCE", "https://query1.finance.yahoo.com",
     "Yahoo Finance chart service for the USD/TWD rate (/v8/finance/chart/)"},
    {"GMO_FX_REST", "https://forex-api.coin.z.com",
     "GMO Coin FX public REST API for USD/JPY (/public/v1/ticker, /public/v1/klines)"},
    {"GMO_FX_WS", "wss://forex-api.coin.z.com", "GMO Coin FX public stream for USD/JPY (/ws/public/v1)"},
    {"BITBANK_REST_PRIVATE", "https://api.bitbank.cc/v1", "Bitbank private REST API below its root /v1 (/user/...)"},
    {"BITBANK_REST_PUBLIC", "https://public.bitbank.cc", "Bitbank public REST API (/tickers, /{pair}/candlestick/...)"},
    {"BITBANK_WS_PUBLIC", "wss://stream.bitbank.cc", "Bitbank public depth stream, Socket.IO (/socket.io/)"},
    {"BITBANK_PUBNUB", "https://ps.pndsn.com", "PubNub subscribe API of Bitbank's private channel (/v2/subscribe/)"},
    {"COINW_REST", "https://api.coinw.com", "CoinW perpetual-futures REST API (/v1/perpum/, /v1/perpumPublic/)"},
    {"COINW_WS", "wss://ws.futurescw.com", "CoinW futures stream, market and account channels (/perpum)"},
    {"TELEGRAM_PREVIEW", "https://t.me", "Public web preview of Telegram channels (/s/<channel>)"},
    {"UPDATE", "https://" TOLVEK_UPDATE_HOST, "The maker's download site: update manifest and builds (/downloads/...)"},
};

struct Overrides {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> urls;
    std::set<std::string, std::less<>> unknown_logged;
};

Overrides& overrides() {
    static Overrides o;
    return o;
}

std::string strip_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Logs a refused override; the entry keeps what it had.
void log_refused(std::string_view name, std::string_view why) {
    log::error("tolvek_core::net", "endpoint {} override refused: {}", name, why);
}

}  // namespace

std::expected<void, std::string> check_override_url(std::string_view url) {
    return check_secure_url(url, {"https", "wss"}, {"http", "ws"});
}

const std::vector<Entry>& entries() {
    return kEntries;
}

std::string base(std::string_view name) {
    auto& o = overrides();
    {
        std::lock_guard lock(o.mutex);
        if (auto it = o.urls.find(name); it != o.urls.end()) return it->second;
    }
    for (const auto& e : kEntries)
        if (e.name == name) return strip_slash(std::string(e.default_url));
    std::lock_guard lock(o.mutex);
    if (o.unknown_logged.insert(std::string(name)).second)
        log::error("tolvek_core::net", "unknown endpoint entry {}", name);
    return "";
}

void init_from_env() {
    auto& o = overrides();
    for (const auto& e : kEntries) {
        const std::string var = "TOLVEK_URL_" + std::string(e.name);
        const char* value = std::getenv(var.c_str());
        if (value == nullptr || *value == '\0') continue;
        if (auto checked = check_override_url(value); !checked) {
            log_refused(e.name, checked.error());
            continue;
        }
        {
            std::lock_guard lock(o.mutex);
            o.urls[std::string(e.name)] = strip_slash(value);
        }
        log::warn("tolvek_core::net", "endpoint {} overridden by {}: {}", e.name, var, value);
    }
}

bool set_override(std::string_view name, std::string url) {
    if (auto checked = check_override_url(url); !checked) {
        log_refused(name, checked.error());
        return false;
    }
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    o.urls[std::string(name)] = strip_slash(std::move(url));
    return true;
}

void clear_overrides() {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    o.urls.clear();
}

ScopedOverride::ScopedOverride(std::string_view name, std::string url) : name_(name), had_previous_(false) {
    auto checked = check_override_url(url);
    if (!checked) {
        log_refused(name, checked.error());
        return;
    }
    applied_ = true;
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    if (auto it = o.urls.find(name); it != o.urls.end()) {
        previous_ = it->second;
        had_previous_ = true;
    }
    o.urls[name_] = strip_slash(std::move(url));
}

ScopedOverride::~ScopedOverride() {
    if (!applied_) return;
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    if (had_previous_)
        o.urls[name_] = previous_;
    else
        o.urls.erase(name_);
}

}  // namespace tolvek::net::endpoints
