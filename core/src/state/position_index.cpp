#include "state/position_index.hpp"

#include <bit>
#include <functional>

namespace tolvek {

std::size_t PositionIndex::hash_of(std::string_view account, std::string_view symbol) noexcept {
    const std::size_t a = std::hash<std::string_view>{}(account);
    const std::size_t s = std::hash<std::string_view>{}(symbol);
    return a ^ (s + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

PositionIndex::PositionIndex(const std::map<std::string, std::vector<PositionEntry>>& positions) {
    std::size_t total = 0;
    for (const auto& [account, list] : positions) total += list.size();
    if (total == 0) return;
    slots_.resize(std::bit_ceil(total * 2));
    const std::size_t mask = slots_.size() - 1;
    for (const auto& [account, list] : positions) {
        for (const PositionEntry& p : list) {
            const std::size_t h = hash_of(account, p.symbol);
            for (std::size_t i = h & mask;; i = (i + 1) & mask) {
                Slot& slot = slots_[i];
                if (slot.position == nullptr) {
                    slot = Slot{account, &p, h};
                    ++count_;
                    break;
                }
                // A later entry of the same symbol in the same list: the first one stays.
                if (slot.hash == h && slot.account == account && slot.position->symbol == p.symbol) break;
            }
        }
    }
}

const PositionEntry* PositionIndex::find(std::string_view account_id, std::string_view symbol) const noexcept {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    const std::size_t h = hash_of(account_id, symbol);
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.position == nullptr) return nullptr;
        if (slot.hash == h && slot.account == account_id && slot.position->symbol == symbol) return slot.position;
    }
}

}  // namespace tolvek
