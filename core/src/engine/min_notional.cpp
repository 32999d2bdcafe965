#include "engine/min_notional.hpp"

#include "engine/order_locks.hpp"

namespace tolvek {

double min_notional_usdt(std::string_view exchange_id, double min_notional, double usdjpy_rate) noexcept {
    if (!(min_notional > 0.0)) return 0.0;
    if (is_jpy_exchange_id(exchange_id) && usdjpy_rate > 0.0) return min_notional / usdjpy_rate;
    return min_notional;
}

}  // namespace tolvek
