#include "hyperliquid/msgpack.hpp"

namespace tolvek {
namespace {

void put_be(MsgpackBuffer& buffer, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        buffer.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void write_bool(MsgpackBuffer& buffer, bool value) {
    buffer.push_back(value ? 0xC3 : 0xC2);
}

void write_map(MsgpackBuffer& buffer, std::uint8_t entries) {
    buffer.push_back(0x80 | entries);
}

void write_uint(MsgpackBuffer& buffer, std::uint64_t v) {
    if (v <= 0x7F) {
        buffer.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFF) {
        buffer.push_back(0xCC);
        put_be(buffer, v, 1);
    } else if (v <= 0xFFFF) {
        buffer.push_back(0xCD);
        put_be(buffer, v, 2);
    } else if (v <= 0xFFFFFFFFull) {
        buffer.push_back(0xCE);
        put_be(buffer, v, 4);
    } else {
        buffer.push_back(0xCF);
        put_be(buffer, v, 8);
    }
}

}  // namespace

void msgpack_write_str(MsgpackBuffer& buffer, std::string_view text) {
    const std::uint64_t n = text.size();
    if (n < 32) {
        buffer.push_back(static_cast<std::uint8_t>(0xA0 | n));
    } else if (n <= 0xFF) {
        buffer.push_back(0xD9);
        put_be(buffer, n, 1);
    } else if (n <= 0xFFFF) {
        buffer.push_back(0xDA);
        put_be(buffer, n, 2);
    } else {
        buffer.push_back(0xDB);
        put_be(buffer, n, 4);
    }
    buffer.insert(buffer.end(), text.begin(), text.end());
}

void msgpack_write_int(MsgpackBuffer& buffer, std::int64_t value) {
    if (value >= 0) {
        write_uint(buffer, static_cast<std::uint64_t>(value));
        return;
    }
    const auto bits = static_cast<std::uint64_t>(value);
    if (value >= -32) {
        buffer.push_back(static_cast<std::uint8_t>(bits));
    } else if (value >= INT8_MIN) {
        buffer.push_back(0xD0);
        put_be(buffer, bits, 1);
    } else if (value >= INT16_MIN) {
        buffer.push_back(0xD1);
        put_be(buffer, bits, 2);
    } else if (value >= INT32_MIN) {
        buffer.push_back(0xD2);
        put_be(buffer, bits, 4);
    } else {
        buffer.push_back(0xD3);
        put_be(buffer, bits, 8);
    }
}

MsgpackBuffer encode_hyperliquid_order_action(std::uint64_t asset, bool is_buy, std::string_view price,
                                              std::string_view size, bool reduce_only) {
    MsgpackBuffer b;
    b.reserve(128);
    write_map(b, 3);
    msgpack_write_str(b, "type");
    msgpack_write_str(b, "order");
    msgpack_write_str(b, "orders");
    b.push_back(0x91);
    write_map(b, 6);
    msgpack_write_str(b, "a");
    write_uint(b, asset);
    msgpack_write_str(b, "b");
    write_bool(b, is_buy);
    msgpack_write_str(b, "p");
    msgpack_write_str(b, price);
    msgpack_write_str(b, "s");
    msgpack_write_str(b, size);
    msgpack_write_str(b, "r");
    write_bool(b, reduce_only);
    msgpack_write_str(b, "t");
    write_map(b, 1);
    msgpack_write_str(b, "limit");
    write_map(b, 1);
    msgpack_write_str(b, "tif");
    msgpack_write_str(b, "Ioc");
    msgpack_write_str(b, "grouping");
    msgpack_write_str(b, "na");
    return b;
}

MsgpackBuffer encode_hyperliquid_isolated_margin_action(std::uint64_t asset, bool is_buy, std::int64_t ntli) {
    MsgpackBuffer b;
    b.reserve(64);
    write_map(b, 4);
    msgpack_write_str(b, "type");
    msgpack_write_str(b, "updateIsolatedMargin");
    msgpack_write_str(b, "asset");
    write_uint(b, asset);
    msgpack_write_str(b, "isBuy");
    write_bool(b, is_buy);
    msgpack_write_str(b, "ntli");
    msgpack_write_int(b, ntli);
    return b;
}

MsgpackBuffer encode_hyperliquid_leverage_action(std::uint64_t asset, bool is_cross, std::uint32_t leverage) {
    MsgpackBuffer b;
    b.reserve(64);
    write_map(b, 4);
    msgpack_write_str(b, "type");
    msgpack_write_str(b, "updateLeverage");
    msgpack_write_str(b, "asset");
    write_uint(b, asset);
    msgpack_write_str(b, "isCross");
    write_bool(b, is_cross);
    msgpack_write_str(b, "leverage");
    write_uint(b, leverage);
    return b;
}

}  // namespace tolvek
