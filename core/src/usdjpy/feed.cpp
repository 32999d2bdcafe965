#include "usdjpy/feed.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "exchange/frame_json.hpp"
#include "usdjpy/rate.hpp"

#include <fmt/format.h>

namespace tolvek {
namespace {

namespace od = simdjson::ondemand;

}  // namespace

std::string usdjpy_ws_url(std::string_view base) {
    return fmt::format("{}{}", base, kUsdjpyWsPath);
}

std::string usdjpy_subscribe_frame() {
    return fmt::format(R"({{"channel":"ticker","command":"subscribe","symbol":"{}"}})", kUsdjpySymbol);
}

std::string_view usdjpy_log_excerpt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // A byte of the form 10xxxxxx continues the character before it: cut before that character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

struct UsdjpyTickerHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;

    std::optional<double> read_mid(std::string_view text) {
        od::document doc;
        if (parser.iterate(buffer.view(text)).get(doc) != simdjson::SUCCESS) return std::nullopt;
        od::object root;
        if (doc.get_object().get(root) != simdjson::SUCCESS) return std::nullopt;
        std::optional<std::string_view> symbol;
        std::optional<std::string_view> ask;
        std::optional<std::string_view> bid;
        for (auto member : root) {
            od::field* field = nullptr;
            std::string_view key;
            if (frame_json::next_member(member, field, key)) return std::nullopt;
            if (key == "symbol")
                symbol = frame_json::text(field->value());
            else if (key == "ask")
                ask = frame_json::text(field->value());
            else if (key == "bid")
                bid = frame_json::text(field->value());
        }
        if (!symbol) return std::nullopt;
        return usdjpy_quote_mid(*symbol, ask, bid);
    }
};

UsdjpyTickerHandler::UsdjpyTickerHandler() : impl_(std::make_unique<Impl>()) {}
UsdjpyTickerHandler::~UsdjpyTickerHandler() = default;

std::optional<double> UsdjpyTickerHandler::read_mid(std::string_view text) {
    return impl_->read_mid(text);
}

std::optional<double> UsdjpyTickerHandler::handle_text(std::string_view text, Shared<EngineState>& state) {
    log::debug(kUsdjpyLogTarget, "GMO FX WS recv: {}", usdjpy_log_excerpt(text));
    const auto mid = impl_->read_mid(text);
    if (!mid) return std::nullopt;
    store_last_usdjpy_rate(*mid);
    const std::uint64_t now = now_ms();
    auto guard = state.lock();
    apply_usdjpy_rate(*guard, *mid, now);
    return mid;
}

}  // namespace tolvek
