#include "grvt/order.hpp"

#include "base/helpers.hpp"
#include "json/record.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvek {

std::string grvt_size_text(std::uint64_t contract_size, std::int32_t base_decimals) {
    std::string digits = fmt::format("{}", contract_size);
    if (contract_size == 0) return digits;
    if (base_decimals <= 0) {
        digits.append(static_cast<std::size_t>(-static_cast<std::int64_t>(base_decimals)), '0');
        return digits;
    }
    const auto decimals = static_cast<std::size_t>(base_decimals);
    if (digits.size() <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
    digits.insert(digits.size() - decimals, 1, '.');
    while (digits.back() == '0') digits.pop_back();
    if (digits.back() == '.') digits.pop_back();
    return digits;
}

GrvtCreateOrderRequest grvt_create_order_request(const GrvtOrderInput& input, const GrvtOrderSignature& signature) {
    GrvtCreateOrderRequest request;
    GrvtOrder& order = request.order;
    order.sub_account_id = input.sub_account_id;
    order.reduce_only = input.reduce_only;
    order.legs.push_back(GrvtOrderLeg{
        input.instrument,
        grvt_size_text(grvt_contract_size(input.size, input.base_decimals), input.base_decimals),
        input.is_buy,
        std::nullopt,
    });
    order.signature = GrvtSignature{
        input.signer_address, signature.r, signature.s, signature.v, fmt::format("{}", input.expiration_ns),
        input.nonce};
    order.metadata.client_order_id = input.client_order_id;
    return request;
}

std::string write_grvt_create_order_request(const GrvtCreateOrderRequest& request) {
    return json::write(request, json::Style::compact);
}

std::expected<GrvtSignedOrder, std::string> sign_grvt_order(const GrvtOrderInput& input, std::string_view private_key) {
    const auto sub_account = parse_u64_decimal(input.sub_account_id);
    if (!sub_account) return std::unexpected(fmt::format("invalid sub_account_id: {}", input.sub_account_id));
    auto digest = grvt_order_digest(input.instrument_hash, input.base_decimals, input.size, input.is_buy,
                                    input.reduce_only, *sub_account, input.nonce, input.expiration_ns);
    if (!digest) return std::unexpected(std::move(digest.error()));
    auto signature = grvt_sign_order(private_key, *digest);
    if (!signature) return std::unexpected(std::move(signature.error()));
    GrvtSignedOrder signed_order;
    signed_order.digest = *digest;
    signed_order.signature = std::move(*signature);
    signed_order.request = grvt_create_order_request(input, signed_order.signature);
    signed_order.body = write_grvt_create_order_request(signed_order.request);
    return signed_order;
}

}  // namespace tolvek
