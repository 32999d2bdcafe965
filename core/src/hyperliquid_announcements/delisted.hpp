// The Hyperliquid perpetuals whose trading has ended: the `universe` elements of the public `meta`
// info answer that carry `isDelisted` true.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

namespace tolvek {

// The `name`s (non-empty texts) of the `universe` elements whose `isDelisted` is the JSON value
// true, in answer order, repeats kept. Fails with "Hyperliquid meta: missing universe array" when
// the answer is not an object with a `universe` array.
std::expected<std::vector<std::string>, std::string> parse_hyperliquid_delisted_coins(const nlohmann::json& answer);

// POST /info with exactly {"dex":"","type":"meta"} (Content-Type application/json, no header of its
// own), the answer read as JSON whatever the HTTP status, then the parse above. Transport and
// decoding errors come from the client and the JSON reader.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> fetch_hyperliquid_delisted_coins(
    net::HttpClient client);

}  // namespace tolvek
