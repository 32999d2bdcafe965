/*
 * Answers with the engine's trading restrictions as JSON, serialised from a copy so that writing a
 * long text does not hold the engine lock.
 */
#include "api/symbol_blocks.hpp"

#include "delisting/symbol_blocks_dto.hpp"
#include "http/replies.hpp"
#include "json/record.hpp"

namespace tolvek {

net::HttpResponse get_symbol_blocks(AppState& state) {
    SymbolBlocksDto dto;
    {
        auto s = state.engine.state->lock();
        dto = symbol_blocks_dto(*s, s->block_announced_delisting, s->display_timezone);
    }
    return json_response(200, json::write(dto));
}

}  // namespace tolvek
