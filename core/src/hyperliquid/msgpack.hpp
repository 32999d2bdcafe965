// MessagePack bytes of the three exchange actions. The venue hashes exactly these bytes, so map sizes,
// key order and value forms are fixed per action and written by hand rather than by a general serializer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tolvek {

using MsgpackBuffer = std::vector<std::uint8_t>;

// One string in its shortest form (fixstr, str8, str16, str32), then its bytes.
void msgpack_write_str(MsgpackBuffer& buffer, std::string_view text);
// One integer in its shortest form; non-negative values always take the unsigned forms.
void msgpack_write_int(MsgpackBuffer& buffer, std::int64_t value);

// {"type":"order","orders":[{"a","b","p","s","r","t":{"limit":{"tif":"Ioc"}}}],"grouping":"na"}
MsgpackBuffer encode_hyperliquid_order_action(std::uint64_t asset, bool is_buy, std::string_view price,
                                              std::string_view size, bool reduce_only);
// {"type":"updateIsolatedMargin","asset","isBuy","ntli"}
MsgpackBuffer encode_hyperliquid_isolated_margin_action(std::uint64_t asset, bool is_buy, std::int64_t ntli);
// {"type":"updateLeverage","asset","isCross","leverage"}
MsgpackBuffer encode_hyperliquid_leverage_action(std::uint64_t asset, bool is_cross, std::uint32_t leverage);

}  // namespace tolvek
