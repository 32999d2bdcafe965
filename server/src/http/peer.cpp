/*
 * Decides whether a request comes from this machine, from two facts that must both hold: the peer
 * address is loopback and the Host header names this machine. The Host check goes through
 * split_authority, which folds case, so the comparisons after it are plain string equality. The
 * machine's own name is looked up once and then kept for the life of the process.
 */
#include "http/peer.hpp"

#include "base/helpers.hpp"
#include "base/text.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>

namespace tolvek {

namespace {

// An IPv6 address counts only in brackets, as split_authority leaves it; a bare "::1" goes to the
// IPv4 parser and fails.
bool is_ip_literal(std::string_view host) {
    boost::system::error_code ec;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        return !ec;
    }
    boost::asio::ip::make_address_v4(std::string(host), ec);
    return !ec;
}

const std::string& machine_name() {
    // Initialised on the first call, so a later renaming of the machine goes unnoticed and a
    // failed lookup stays an empty name.
    static const std::string name = [] {
        boost::system::error_code ec;
        std::string n = boost::asio::ip::host_name(ec);
        return ec ? std::string() : to_ascii_lower(n);
    }();
    return name;
}

}  // namespace

std::optional<Authority> split_authority(std::string_view text) {
    Authority out;
    std::string_view host = text;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(0, close + 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // A colon left in the host means IPv6 without brackets: "::1" splits at its last colon
        // into ":" and "1".
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    if (!port.empty()) {
        for (char c : port)
            if (!is_ascii_digit(c)) return std::nullopt;
        out.port = parse_u32_decimal(port);
        if (!out.port || *out.port > 65535) return std::nullopt;
    } else if (text.size() != host.size()) {
        return std::nullopt;  // "host:" with nothing after the colon
    }
    out.host = to_ascii_lower(host);
    return out;
}

bool is_local_peer(std::string_view address) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(address), ec);
    if (ec) return false;
    if (addr.is_v6()) {
        const auto v6 = addr.to_v6();
        if (v6.is_loopback()) return true;
        if (!v6.is_v4_mapped()) return false;
        addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    }
    return addr.to_v4().is_loopback();
}

bool host_is_own_name(const net::HttpHeaders& headers) {
    const auto value = headers.get("host");
    if (!value) return true;
    const auto authority = split_authority(*value);
    if (!authority) return false;
    const std::string& host = authority->host;
    if (host == "localhost" || is_ip_literal(host)) return true;
    const std::string& own = machine_name();
    // Without the empty check, a failed name lookup would let the host ".local" match.
    return !own.empty() && (host == own || host == own + ".local");
}

bool is_local_request(const net::ServerRequest& request) {
    return is_local_peer(request.peer_address) && host_is_own_name(request.headers);
}

}  // namespace tolvek
