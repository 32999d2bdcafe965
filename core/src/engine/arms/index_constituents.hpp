// What a perpetual contract's index price is made of: the constituent markets (venue, pair, price,
// weight) and the index price, read live from the contract's venue. One table of venue arms by
// exchange id. Never fails: a failure is the answer's `error`.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

struct IndexConstituent {
    std::string exchange;
    std::string pair;
    std::string price = "0";
    std::string weight = "0";
};

// One of: the constituents and the index price (possibly ""); an error alone (the request
// failed); an error with no constituents (an exchange id without an arm).
struct IndexConstituentsAnswer {
    std::optional<std::string> error;
    std::optional<std::string> index_price;
    std::optional<std::vector<IndexConstituent>> constituents;
};

// The answer as a JSON object, its keys in ascending byte order.
std::string index_constituents_json(const IndexConstituentsAnswer& answer);

// The index names of the venues: KuCoin ".K" + the symbol without trailing "M" letters; OKX the
// symbol without trailing "-SWAP"; the others the symbol itself.
std::string kucoin_index_name(std::string_view symbol);
std::string okx_index_name(std::string_view symbol);

// "exchange and symbol required" when either is empty; "unsupported exchange: {}" for an id
// without an arm.
boost::asio::awaitable<IndexConstituentsAnswer> fetch_index_constituents(net::HttpClient client, std::string exchange,
                                                                         std::string symbol);

}  // namespace tolvek
