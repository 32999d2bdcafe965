// WebSocket machinery over plain TCP, compiled once here.
#include "net/ws_core_impl.hpp"

namespace tolvek::net::detail {
template class WsCoreImpl<PlainStream>;
}  // namespace tolvek::net::detail
