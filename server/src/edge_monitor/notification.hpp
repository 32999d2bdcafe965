// The text of one edge notification: a Japanese report of the token, both venues, the edge, spot
// listings, deposit and withdrawal status, funding rates and the next settlement, in a code block
// under an "@everyone" mention, then a link that opens the pair as a tab of the trading page.
#pragma once

#include "credentials/credential_store.hpp"
#include "edge_monitor/checks.hpp"
#include "edge_monitor/monitor_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// The venue as messages, links and the alert file name it: Binance Perp becomes Binance PM.
ExchangeType notification_venue(ExchangeType venue) noexcept;

// "まもなく" for a time not after now (now_ms), else "{h}h{m}m後" from one hour on, "{m}m後" below.
std::string format_time_until(std::uint64_t t_ms);

// The message from the looked-up facts: spot listings of A and B, the status entries (A's, then
// B's), the time stamp at its head given as milliseconds since the epoch, shown in the host's
// local time zone.
std::string edge_notification_text(const TriggeredEntry& entry, std::string_view base_url, bool spot_a, bool spot_b,
                                   const std::vector<DepositWithdrawStatus>& statuses, std::uint64_t local_time_ms);

// Looks up both venues' spot markets together, then both deposit statuses together, and writes
// the message at the current time. Never fails.
boost::asio::awaitable<std::string> build_edge_notification(TriggeredEntry entry, std::string base_url,
                                                            net::HttpClient client,
                                                            std::shared_ptr<const CredentialStore> credentials);

}  // namespace tolvek
