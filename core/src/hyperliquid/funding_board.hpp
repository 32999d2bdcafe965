// Hyperliquid for the funding-rate comparison: the perpetual board (universe and asset contexts
// with the mid prices), the spot board (USDC pairs of the spot universe, a "U" token standing for
// the perpetual of the same asset) and the single-ticker check on the l2 book.
#pragma once

#include "exchange/funding_board.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace tolvek {

// The coins of the universe (metaAndAssetCtxs reply) that have a name, are not delisted and have
// a context: funding, interval 1, next settlement `next_ms`, bid and ask from impactPxs (each the
// mid when unreadable) or both the mid of the allMids reply. Errors: "metaAndAssetCtxs: expected
// array", "metaAndAssetCtxs: expected 2 elements", "no universe", "no assetCtxs".
FundingBoardResult build_hyperliquid_perp_board(const nlohmann::json& meta_and_ctxs, const nlohmann::json& mids,
                                                std::uint64_t next_ms);

// Both info requests at once; either one's error fails the board.
boost::asio::awaitable<FundingBoardResult> fetch_hyperliquid_perp_board(net::HttpClient client);

// The USDC pairs of the spotMetaAndAssetCtxs reply priced by midPx, the base asset of a "U" token
// being the perpetual name without the "U" when the meta reply lists it. Errors:
// "spotMetaAndAssetCtxs: expected array", "no tokens", "no universe".
FundingBoardResult build_hyperliquid_spot_board(const nlohmann::json& spot_meta_and_ctxs, const nlohmann::json& meta);

boost::asio::awaitable<FundingBoardResult> fetch_hyperliquid_spot_board(net::HttpClient client);

// POST {"type":"l2Book","coin":..}: the first bid and the first ask level's `px`. Errors:
// "Hyperliquid single ticker: levels missing for {}", "... best bid missing for {}", "... best
// ask missing for {}", and the non-positive-price text.
std::expected<BidAsk, std::string> read_hyperliquid_single_ticker(const nlohmann::json& book, std::string_view coin);
boost::asio::awaitable<std::expected<BidAsk, std::string>> fetch_hyperliquid_single_ticker(net::HttpClient client,
                                                                                           std::string coin);

}  // namespace tolvek
