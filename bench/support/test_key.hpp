// The secp256k1 key the benchmarks sign with (Hyperliquid and GRVT): a published, never funded
// test key, and the address it signs as.
#pragma once

namespace tolvek::bench {

inline constexpr const char* kTestKey = "0x0123456789012345678901234567890123456789012345678901234567890123";
inline constexpr const char* kTestKeyAddress = "0x14791697260e4c9a71f18484c9f997b308e59325";

}  // namespace tolvek::bench
