#include "delisting/symbol_blocks_dto.hpp"

namespace tolvek {
namespace {

template <class Set>
std::vector<std::string> members(const Set& set) {
    return std::vector<std::string>(set.begin(), set.end());
}

}  // namespace

SymbolBlocksDto symbol_blocks_dto(const SymbolBlocks& blocks, bool block_announced_delisting,
                                  std::string_view display_timezone) {
    SymbolBlocksDto dto;
    dto.hyperliquid_oi_capped = members(blocks.hyperliquid_oi_capped);
    dto.bybit_prelaunch = members(blocks.bybit_prelaunch);
    dto.bybit_price_limit = members(blocks.bybit_price_limit);
    dto.binance_blocked = blocks.binance_blocked;
    dto.binance_position_risk_control = blocks.binance_position_risk_control;
    dto.bitget_blocked = blocks.bitget_blocked;
    dto.kucoin_blocked = blocks.kucoin_blocked;
    dto.pending_delistings = blocks.pending_delistings;
    dto.binance_percent_price = members(blocks.binance_percent_price);
    dto.block_announced_delisting = block_announced_delisting;
    dto.display_timezone =
        display_timezone.empty() ? std::string(kDefaultDisplayTimezone) : std::string(display_timezone);
    return dto;
}

}  // namespace tolvek
