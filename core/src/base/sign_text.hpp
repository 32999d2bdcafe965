// Signatures written straight into the text a request builder sends, and the BingX signing
// scheme on views: the forms of the helpers in base/helpers.hpp for the order paths, where every
// copy and allocation counts. The same digests and the same bytes as those helpers.
#pragma once

#include "base/helpers.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

// The HMAC digests appended to `out` (SHA-256: 64 hex digits or 44 Base64 characters; SHA-384: 96
// hex digits), made in full before anything is appended, so that the message may be a view into
// `out` itself. Nothing is appended on failure.
std::expected<void, std::string> append_hmac_sha256_hex(std::string& out, std::string_view secret,
                                                        std::string_view message);
std::expected<void, std::string> append_hmac_sha256_base64(std::string& out, std::string_view secret,
                                                           std::string_view message);
std::expected<void, std::string> append_hmac_sha384_hex(std::string& out, std::string_view secret,
                                                        std::string_view message);

// hex_encode and base64_encode appended to `out`.
void append_hex(std::string& out, std::string_view bytes);
void append_base64(std::string& out, std::string_view bytes);

// One pair of a query as views.
using QueryView = std::pair<std::string_view, std::string_view>;

// The BingX signing scheme of sign_query_params without copies, for a builder that writes the
// query itself: `order` (old content replaced) gets the pairs in signing order as views of
// `params`, of `timestamp` and of constant text; the hex signature is appended to `signature`.
// sign_query_params is this with now_ms as the timestamp and the views copied.
std::expected<void, std::string> sign_query_views(const QueryParams& params, std::string_view timestamp,
                                                  std::string_view secret, std::vector<QueryView>& order,
                                                  std::string& signature);

}  // namespace tolvek
