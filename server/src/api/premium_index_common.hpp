// What the premium-index handlers share (not part of the routes' interface).
#pragma once

#include "exchange/premium_index.hpp"
#include "net/http_types.hpp"

#include <string_view>

namespace tolvek::premium_detail {

// 502 {"error": text}.
net::HttpResponse premium_error(std::string_view text);

}  // namespace tolvek::premium_detail
