#include "exchange/product_types.hpp"

#include <array>

namespace tolvek {

namespace {

using Options = std::vector<ProductTypeOption>;

struct Row {
    std::string_view id;
    const Options* options;
};

const Options kGrvt{{"USDT-FUTURES", "USDT Perp"}};
const Options kBitget{{"USDT-FUTURES", "USDT Futures"}, {"USDC-FUTURES", "USDC Futures"}, {"SPOT", "Spot"}};
const Options kBitgetUta{{"USDT-FUTURES", "USDT Futures"},
                         {"USDC-FUTURES", "USDC Futures"},
                         {"COIN-FUTURES", "Coin Futures"},
                         {"SPOT", "Spot"}};
const Options kBybit{{"USDT-FUTURES", "USDT Perp"}, {"SPOT", "Spot"}};
const Options kBinancePerp{{"USDT-FUTURES", "USDT Futures"}};
const Options kBinancePm{{"USDT-FUTURES", "USDT Futures"}, {"SPOT", "Spot (Margin)"}};
const Options kBinanceSpot{{"SPOT", "Spot (USDT)"}};
const Options kHyperliquid{{"USDT-FUTURES", "USDT Perp"}, {"SPOT", "Spot (USDC)"}};
const Options kOkx{{"USDT-FUTURES", "USDT Swap"}};
const Options kUsdtPerp{{"USDT-FUTURES", "USDT Perp"}};
const Options kBitopro{{"SPOT", "Spot (TWD)"}};
const Options kJpySpot{{"SPOT", "Spot (JPY)"}};
const Options kNone{};

const std::array kRows{
    Row{"grvt", &kGrvt},
    Row{"bitget", &kBitget},
    Row{"bitget_uta", &kBitgetUta},
    Row{"bybit", &kBybit},
    Row{"binance", &kBinancePerp},
    Row{"binance_perp", &kBinancePerp},
    Row{"binance_pm", &kBinancePm},
    Row{"binance_spot", &kBinanceSpot},
    Row{"hyperliquid", &kHyperliquid},
    Row{"okx", &kOkx},
    Row{"kucoin", &kUsdtPerp},
    Row{"kucoin_perp", &kUsdtPerp},
    Row{"coinw", &kUsdtPerp},
    Row{"bingx", &kUsdtPerp},
    Row{"bitopro", &kBitopro},
    Row{"bitbank", &kJpySpot},
    Row{"binance_japan", &kJpySpot},
};

}  // namespace

const std::vector<ProductTypeOption>& product_types(std::string_view exchange_id) {
    for (const Row& row : kRows)
        if (row.id == exchange_id) return *row.options;
    return kNone;
}

}  // namespace tolvek
