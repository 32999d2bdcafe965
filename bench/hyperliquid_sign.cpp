// Time to encode and sign one order action (Hyperliquid: msgpack, the hashes, the signature and its
// self-check) beside the bare libsecp256k1 work that signature needs (sign one digest, recover the
// key, test s and compare the key); to build and sign one GRVT order (the digest, the signature, the
// records and body text) beside the bare libsecp256k1 work it needs (key check and sign); and one
// HMAC-SHA256 request signature for scale. Medians over repetitions.
#include "grvt/order.hpp"
#include "hyperliquid/msgpack.hpp"
#include "hyperliquid/signing.hpp"
#include "support/figures.hpp"
#include "support/test_key.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

namespace tb = tolvek::bench;

constexpr const char* kKey = tb::kTestKey;

void BM_EncodeAndSignOrder(benchmark::State& state) {
    std::uint64_t nonce = 1'700'000'000'000;
    for (auto _ : state) {
        auto bytes = tolvek::encode_hyperliquid_order_action(4, true, "2.5075", "13.2", false);
        auto sig = tolvek::sign_hyperliquid_action(bytes, nonce++, kKey);
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_EncodeAndSignOrder)->Repetitions(tb::repetitions(9))->ReportAggregatesOnly(true);

// Digest, signature, records and body text of one GRVT order, as the order arm builds them.
void BM_BuildAndSignGrvtOrder(benchmark::State& state) {
    tolvek::GrvtOrderInput input;
    input.instrument = "BTC_USDT_Perp";
    input.instrument_hash = "0x030501";
    input.base_decimals = 9;
    input.size = 0.5;
    input.sub_account_id = "12345";
    input.signer_address = tb::kTestKeyAddress;
    input.expiration_ns = 1'700'000'060'000'000'000;
    input.client_order_id = "1700000000000";
    std::uint32_t nonce = 1;
    for (auto _ : state) {
        input.nonce = nonce++;
        auto order = tolvek::sign_grvt_order(input, kKey + 2);  // GRVT takes the key without "0x"
        if (!order) state.SkipWithError(order.error().c_str());
        benchmark::DoNotOptimize(order);
    }
}
BENCHMARK(BM_BuildAndSignGrvtOrder)->Repetitions(tb::repetitions(9))->ReportAggregatesOnly(true);

// What a Hyperliquid signature needs of the library: the digest signed, the signer's key recovered
// from the signature, the low-s test that stands for verifying the signature against that key (a
// verification against a recovered key fails only for a high s, see recover_public_key), and the
// recovered key serialized and compared with the signer's.
void BM_BareSecp256k1SignAndRecover(benchmark::State& state) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<unsigned char, 32> secret{};
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<unsigned char>(i + 1);
    secp256k1_pubkey own;
    std::array<unsigned char, 33> expected{};
    std::size_t len = expected.size();
    if (!secp256k1_ec_pubkey_create(ctx, &own, secret.data()) ||
        !secp256k1_ec_pubkey_serialize(ctx, expected.data(), &len, &own, SECP256K1_EC_COMPRESSED)) {
        state.SkipWithError("no public key");
    }
    std::array<unsigned char, 32> digest{};
    std::uint64_t n = 0;
    for (auto _ : state) {
        digest[0] = static_cast<unsigned char>(n);
        digest[1] = static_cast<unsigned char>(n++ >> 8);
        secp256k1_ecdsa_recoverable_signature sig;
        secp256k1_pubkey pub;
        secp256k1_ecdsa_signature plain;
        std::array<unsigned char, 33> recovered{};
        std::size_t out_len = recovered.size();
        int ok = secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), secret.data(), nullptr, nullptr);
        ok &= secp256k1_ecdsa_recover(ctx, &pub, &sig, digest.data());
        ok &= secp256k1_ecdsa_recoverable_signature_convert(ctx, &plain, &sig);
        ok &= !secp256k1_ecdsa_signature_normalize(ctx, nullptr, &plain);
        ok &= secp256k1_ec_pubkey_serialize(ctx, recovered.data(), &out_len, &pub, SECP256K1_EC_COMPRESSED);
        ok &= recovered == expected;
        benchmark::DoNotOptimize(ok);
    }
    secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_BareSecp256k1SignAndRecover)->Repetitions(tb::repetitions(9))->ReportAggregatesOnly(true);

// What a GRVT order signature needs of the library: the key checked, the digest signed.
void BM_BareSecp256k1CheckAndSign(benchmark::State& state) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<unsigned char, 32> secret{};
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<unsigned char>(i + 1);
    std::array<unsigned char, 32> digest{};
    std::uint64_t n = 0;
    for (auto _ : state) {
        digest[0] = static_cast<unsigned char>(n);
        digest[1] = static_cast<unsigned char>(n++ >> 8);
        secp256k1_ecdsa_recoverable_signature sig;
        int ok = secp256k1_ec_seckey_verify(ctx, secret.data());
        ok &= secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), secret.data(), nullptr, nullptr);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(sig);
    }
    secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_BareSecp256k1CheckAndSign)->Repetitions(tb::repetitions(9))->ReportAggregatesOnly(true);

void BM_HmacSha256RequestSignature(benchmark::State& state) {
    const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string message =
        "1700000000000POST/api/v2/mix/order/place-order{\"marginCoin\":\"USDT\",\"orderType\":\"market\","
        "\"productType\":\"USDT-FUTURES\",\"side\":\"buy\",\"size\":\"0.01\",\"symbol\":\"BTCUSDT\"}";
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    for (auto _ : state) {
        HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_HmacSha256RequestSignature)->Repetitions(tb::repetitions(3))->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    return tb::run_with_figures(
        argc, argv,
        {
            {"6. Hyperliquid order action encode and sign",
             {"BM_EncodeAndSignOrder", "cpu"},
             tb::Measure{"BM_BareSecp256k1SignAndRecover", "cpu"},
             tb::Bound::ratio_at_most,
             1.05,
             "ns",
             "CPU time; reference: bare libsecp256k1 sign, recover, low-s test and key comparison"},
            {"6. GRVT order build and sign",
             {"BM_BuildAndSignGrvtOrder", "cpu"},
             tb::Measure{"BM_BareSecp256k1CheckAndSign", "cpu"},
             tb::Bound::ratio_at_most,
             1.15,
             "ns",
             "CPU time; reference: bare libsecp256k1 key check and sign"},
        });
}
