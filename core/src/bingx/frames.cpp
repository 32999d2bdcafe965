#include "bingx/frames.hpp"

#include "bingx/rest.hpp"

#include "base/clock.hpp"
#include "exchange/exchange.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <simdjson.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tolvek {

using Json = nlohmann::json;

namespace {

constexpr std::size_t kInflateStep = 32u * 1024;

// Compact, keys in byte order (dataType, id, reqType); the symbol is escaped as JSON text.
std::string control_frame(std::string_view dashed, std::string_view kind, std::string_view id_prefix,
                          std::string_view id_kind, std::string_view req_type) {
    Json frame{{"dataType", fmt::format("{}@{}", dashed, kind)},
               {"id", fmt::format("{}-{}-{}-{}", id_prefix, dashed, id_kind, now_ms())},
               {"reqType", std::string(req_type)}};
    return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::array<std::string, 2> control_frames(std::string_view symbol, std::string_view req_type) {
    const std::string dashed = to_dash_symbol(symbol);
    std::string book = control_frame(dashed, "bookTicker", req_type, "bt", req_type);
    std::string mark = control_frame(dashed, "markPrice", req_type, "mp", req_type);
    return {std::move(book), std::move(mark)};
}

std::string gzip_error(std::string_view detail) {
    return fmt::format("BingX gzip decode: {}", detail);
}

}  // namespace

std::string bingx_swap_market_url() {
    return net::endpoints::base(kBingxWsEndpoint) + std::string(kBingxSwapMarketPath);
}

std::string bingx_private_stream_url(std::string_view listen_key) {
    return fmt::format("{}?listenKey={}", bingx_swap_market_url(), net::percent_encode(listen_key));
}

std::array<std::string, 2> bingx_subscribe_messages(std::string_view symbol) {
    return control_frames(symbol, "sub");
}

std::array<std::string, 2> bingx_unsubscribe_messages(std::string_view symbol) {
    return control_frames(symbol, "unsub");
}

bool is_bingx_ping(std::string_view text) noexcept {
    constexpr std::string_view kWord = "ping";
    if (text.size() != kWord.size()) return false;
    for (std::size_t i = 0; i < kWord.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kWord[i]) return false;
    }
    return true;
}

bool bingx_unsubscribe_needed(const SubscriptionRegistry& registry, std::string_view removed_key) {
    const std::string dashed = to_dash_symbol(removed_key);
    return std::none_of(registry.begin(), registry.end(),
                        [&](const auto& entry) { return to_dash_symbol(entry.first) == dashed; });
}

struct BingxGzipDecoder::Impl {
    z_stream stream{};
    bool ready = false;
    std::string out;

    Impl() { ready = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK; }
    ~Impl() {
        if (ready) inflateEnd(&stream);
    }
};

BingxGzipDecoder::BingxGzipDecoder() : impl_(std::make_unique<Impl>()) {}
BingxGzipDecoder::~BingxGzipDecoder() = default;

std::expected<std::string_view, std::string> BingxGzipDecoder::decode(std::string_view bytes) {
    Impl& p = *impl_;
    if (!p.ready) return std::unexpected(gzip_error("zlib could not be initialised"));
    if (inflateReset(&p.stream) != Z_OK) return std::unexpected(gzip_error("zlib could not be reset"));
    z_stream& z = p.stream;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    std::size_t produced = 0;
    for (;;) {
        // One byte of room beyond the limit tells a frame of exactly the limit from a larger one.
        if (produced > kBingxInflateLimit)
            return std::unexpected(gzip_error(fmt::format("frame inflates beyond {} bytes", kBingxInflateLimit)));
        const std::size_t room = std::min(kInflateStep, kBingxInflateLimit + 1 - produced);
        if (p.out.size() < produced + room) p.out.resize(produced + room);
        z.next_out = reinterpret_cast<Bytef*>(p.out.data() + produced);
        z.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&z, Z_NO_FLUSH);
        produced += room - z.avail_out;
        if (rc == Z_STREAM_END) {
            if (produced > kBingxInflateLimit) continue;  // refused above
            break;                                        // bytes after the first member are not read
        }
        if (rc == Z_OK) {
            // Output room left over with all input taken: the member's end never came.
            if (z.avail_in == 0 && z.avail_out != 0) return std::unexpected(gzip_error("unexpected end of file"));
            continue;
        }
        if (rc == Z_BUF_ERROR) return std::unexpected(gzip_error("unexpected end of file"));
        return std::unexpected(gzip_error(z.msg != nullptr ? z.msg : zError(rc)));
    }
    const std::string_view text(p.out.data(), produced);
    // simdjson's vectorised check: a byte-by-byte one costs as much as the inflate of a small frame.
    if (!simdjson::validate_utf8(text.data(), text.size()))
        return std::unexpected(gzip_error("stream did not contain valid UTF-8"));
    return text;
}

std::expected<std::string, std::string> decode_bingx_gzip(std::string_view bytes) {
    BingxGzipDecoder decoder;
    auto text = decoder.decode(bytes);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::string(*text);
}

}  // namespace tolvek
