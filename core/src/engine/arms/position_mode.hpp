// Whether a derivatives account runs in one-way or hedge mode, asked of its venue with the
// account's keys. One table of venue arms: a venue with a position-mode request adds one row in
// position_mode.cpp; a venue without a row is undetermined without a request.
#pragma once

#include "exchange/account.hpp"
#include "exchange/exchange.hpp"
#include "exchange/position_mode.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace tolvek {

// The account's api_key, secret_key and passphrase (empty when absent).
struct PositionModeCall {
    net::HttpClient client;
    ExchangeType venue;
    std::string api_key;
    std::string secret;
    std::string passphrase;
};
using PositionModeTask = boost::asio::awaitable<PositionModeOutcome> (*)(PositionModeCall call);

struct PositionModeRow {
    std::vector<ExchangeType> venues;
    PositionModeTask task = nullptr;
};

const std::vector<PositionModeRow>& position_mode_arms();

// Asks the venue with the account's keys; undetermined without a request where the venue has no row.
boost::asio::awaitable<PositionModeOutcome> check_position_mode(net::HttpClient client, ExchangeType venue,
                                                                AccountCredentials account);

}  // namespace tolvek
