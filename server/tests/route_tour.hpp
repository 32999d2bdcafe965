// Every row of the server's route table as requests to try: one (method, path) per method of a
// row, path parameters filled with plausible values, in registration order.
#pragma once

#include "http/routes.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server_test {

inline std::vector<std::pair<std::string, std::string>> every_route() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const tolvek::RouteRow& row : tolvek::route_rows()) {
        std::string path(row.path);
        for (const auto& [name, value] : {std::pair{"{tab_id}", "1"}, std::pair{"{exchange}", "acct1"}})
            if (auto at = path.find(name); at != std::string::npos) path.replace(at, std::strlen(name), value);
        std::string_view methods = row.methods;
        while (!methods.empty()) {
            const auto comma = methods.find(',');
            out.emplace_back(std::string(methods.substr(0, comma)), path);
            methods = comma == std::string_view::npos ? std::string_view() : methods.substr(comma + 1);
        }
    }
    return out;
}

}  // namespace server_test
