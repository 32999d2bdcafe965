// The fills of a classic Bitget order. The classic v2 fill list is not read: every query gives
// the empty fill in "USDT" with a warning, so the trade finalizer keeps the leg pending until its
// own time limit finalizes it with what it has.
#pragma once

#include "exchange/query_types.hpp"

namespace tolvek {

// Sends nothing; warns "Bitget Classic fill取得は未実装です（v2 APIドキュメント未確認）" on each call.
FillSummary fetch_bitget_order_fills();

}  // namespace tolvek
