#include "grvt/order.hpp"

#include "base/helpers.hpp"
#include "json/record.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <utility>

namespace tolvek {

namespace {

std::string decimal_text(std::int64_t value) {
    char digits[20];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

std::string grvt_size_text(std::uint64_t contract_size, std::int32_t base_decimals) {
    // The text is put together on the stack and made a string once.
    char digits[20];
    const auto length =
        static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, contract_size).ptr - digits);
    const std::string_view number(digits, length);
    if (contract_size == 0) return std::string(number);
    if (base_decimals <= 0) {
        std::string text(number);
        text.append(static_cast<std::size_t>(-static_cast<std::int64_t>(base_decimals)), '0');
        return text;
    }
    const auto decimals = static_cast<std::size_t>(base_decimals);
    if (decimals > 64) {
        // More decimals than any integer has digits: the zeros in front, built by the string.
        std::string text(number);
        text.insert(0, decimals + 1 - text.size(), '0');
        text.insert(text.size() - decimals, 1, '.');
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
        return text;
    }
    // "0." and zeros in front where the number has no more digits than decimals; no trailing zeros
    // (the number is not 0, so a digit other than 0 is left) and no trailing point.
    char text[96];
    std::size_t size = 0;
    const std::size_t whole = length > decimals ? length - decimals : 0;
    if (whole == 0) {
        text[size++] = '0';
        text[size++] = '.';
        std::memset(text + size, '0', decimals - length);
        size += decimals - length;
        std::memcpy(text + size, digits, length);
        size += length;
    } else {
        std::memcpy(text, digits, whole);
        size = whole;
        text[size++] = '.';
        std::memcpy(text + size, digits + whole, length - whole);
        size += length - whole;
    }
    while (text[size - 1] == '0') --size;
    if (text[size - 1] == '.') --size;
    return std::string(text, size);
}

namespace {

// The records of one order, filled in member by member: `request` is as default-constructed, with the
// members that never change (the time in force among them) already holding their values.
void fill_create_order_request(GrvtCreateOrderRequest& request, const GrvtOrderInput& input,
                               const GrvtOrderSignature& signature) {
    GrvtOrder& order = request.order;
    order.sub_account_id = input.sub_account_id;
    order.reduce_only = input.reduce_only;
    GrvtOrderLeg& leg = order.legs.emplace_back();
    leg.instrument = input.instrument;
    leg.size = grvt_size_text(grvt_contract_size(input.size, input.base_decimals), input.base_decimals);
    leg.is_buying_asset = input.is_buy;
    GrvtSignature& sig = order.signature;
    sig.signer = input.signer_address;
    sig.r = signature.r;
    sig.s = signature.s;
    sig.v = signature.v;
    sig.expiration = decimal_text(input.expiration_ns);
    sig.nonce = input.nonce;
    order.metadata.client_order_id = input.client_order_id;
}

}  // namespace

GrvtCreateOrderRequest grvt_create_order_request(const GrvtOrderInput& input, const GrvtOrderSignature& signature) {
    GrvtCreateOrderRequest request;
    fill_create_order_request(request, input, signature);
    return request;
}

std::string write_grvt_create_order_request(const GrvtCreateOrderRequest& request) {
    // Room for the whole body at once: the keys, punctuation and literals take under 400 bytes
    // (numbers included), the rest is the texts; one that needs escaping only grows it.
    const GrvtOrder& order = request.order;
    std::size_t texts = order.sub_account_id.size() + order.time_in_force.size() + order.signature.signer.size() +
                        order.signature.r.size() + order.signature.s.size() + order.signature.expiration.size() +
                        order.metadata.client_order_id.size();
    for (const GrvtOrderLeg& leg : order.legs)
        texts += 100 + leg.instrument.size() + leg.size.size() + (leg.limit_price ? leg.limit_price->size() : 0);
    json::Writer w(json::Style::compact);
    w.reserve(400 + texts);
    json::write_value(w, request);
    return w.take();
}

namespace {

// The signed order built in the answer itself, each member once: the records from the signature, the
// body from the records.
std::expected<GrvtSignedOrder, std::string> signed_order(const GrvtOrderInput& input, const Hash32& digest,
                                                         GrvtOrderSignature&& signature) {
    std::expected<GrvtSignedOrder, std::string> answer(std::in_place);
    GrvtSignedOrder& order = *answer;
    order.digest = digest;
    order.signature = std::move(signature);
    fill_create_order_request(order.request, input, order.signature);
    order.body = write_grvt_create_order_request(order.request);
    return answer;
}

}  // namespace

std::expected<GrvtSignedOrder, std::string> sign_grvt_order(const GrvtOrderInput& input, std::string_view private_key) {
    const auto sub_account = parse_u64_decimal(input.sub_account_id);
    if (!sub_account) return std::unexpected(fmt::format("invalid sub_account_id: {}", input.sub_account_id));
    auto digest = grvt_order_digest(input.instrument_hash, input.base_decimals, input.size, input.is_buy,
                                    input.reduce_only, *sub_account, input.nonce, input.expiration_ns);
    if (!digest) return std::unexpected(std::move(digest.error()));
    auto signature = grvt_sign_order(private_key, *digest);
    if (!signature) return std::unexpected(std::move(signature.error()));
    return signed_order(input, *digest, std::move(*signature));
}

}  // namespace tolvek
