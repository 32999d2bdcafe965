// Shared pieces of the fuzz targets: inputs that name their row, several frames in one input, and
// the check that stops a run on a broken promise of the code under test.
//
// A target that covers several entry points keeps one row per entry point. Its input names the
// row on the first line ("bybit.linear\n{...}"): names stay valid when rows are added, and the
// stored corpus reads as what it holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The text of the input.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

struct NamedInput {
    std::string_view name;
    std::string_view payload;
};

// "name\npayload"; none without a first line.
inline std::optional<NamedInput> split_name(std::string_view input) {
    const auto end = input.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    return NamedInput{input.substr(0, end), input.substr(end + 1)};
}

// The row of that name, or null.
template <class Row>
const Row* find_row(std::span<const Row> rows, std::string_view name) {
    for (const Row& row : rows)
        if (row.name == name) return &row;
    return nullptr;
}

// Runs the row the input names (rows with a `run(payload)` member); an input naming none is skipped.
template <class Row, std::size_t N>
void run_named_row(const std::array<Row, N>& rows, const std::uint8_t* data, std::size_t size) {
    const auto input = split_name(text_of(data, size));
    if (!input) return;
    if (const Row* row = find_row(std::span<const Row>(rows), input->name)) row->run(input->payload);
}

// The frames of a payload that holds several, split at the record separator (0x1e), which JSON
// text never holds raw.
inline std::vector<std::string_view> split_frames(std::string_view payload) {
    std::vector<std::string_view> frames;
    for (;;) {
        const auto end = payload.find('\x1e');
        frames.push_back(payload.substr(0, end));
        if (end == std::string_view::npos) return frames;
        payload.remove_prefix(end + 1);
    }
}

[[noreturn]] inline void fail(const char* file, int line, const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n%.*s\n", file, line, what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

}  // namespace fuzz

// Aborts the run (the fuzzer keeps the input as a crash) when the condition does not hold.
#define FUZZ_CHECK(condition, detail)                                             \
    do {                                                                          \
        if (!(condition)) ::fuzz::fail(__FILE__, __LINE__, #condition, (detail)); \
    } while (false)
