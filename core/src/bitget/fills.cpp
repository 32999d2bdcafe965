#include "bitget/fills.hpp"

#include "base/log.hpp"
#include "bitget/rest.hpp"
#include "exchange/fill_fold.hpp"

namespace tolvek {

FillSummary fetch_bitget_order_fills() {
    log::warn(kBitgetLogTarget, "Bitget Classic fill取得は未実装です（v2 APIドキュメント未確認）");
    return empty_fill("USDT");
}

}  // namespace tolvek
