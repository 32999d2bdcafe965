#include "loop/loop_lookups.hpp"

#include "base/same_text.hpp"
#include "engine/orders/order_locks.hpp"

#include <algorithm>
#include <numeric>

namespace tolvek {

namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

// Whether the list holds exactly these symbols in this order (no list holds none).
bool same_symbols(const std::vector<PositionEntry>* list, const std::vector<std::string>& symbols) noexcept {
    const std::size_t count = list == nullptr ? 0 : list->size();
    if (count != symbols.size()) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (!same_text((*list)[i].symbol, symbols[i])) return false;
    return true;
}

}  // namespace

AccountFacts account_facts(const EngineState& state, const std::string& account_id) {
    AccountFacts facts;
    if (auto it = state.credentials.accounts.find(account_id); it != state.credentials.accounts.end()) {
        facts.account = &it->second;
        facts.exchange_id = it->second.exchange;
    }
    facts.jpy = is_jpy_exchange_id(facts.exchange_id);
    if (!facts.exchange_id.empty()) {
        auto breaker = state.circuit_breakers.find(facts.account->exchange);
        facts.breaker_open = breaker != state.circuit_breakers.end() && breaker->second.is_open;
    }
    facts.fetch_error = state.fetch_errors.contains(account_id);
    return facts;
}

SideLookups::Pass SideLookups::begin(const EngineState& state) {
    ++pass_;
    const auto idle = [&](const Entry& e) { return pass_ - e.used > kIdlePasses; };
    if (std::any_of(entries_.begin(), entries_.end(), idle)) {
        // Places move: the sides of the entries that stay find them again through `slots_` once,
        // since a moved entry no longer sits at the place their hints name.
        std::erase_if(entries_, idle);
        slots_.clear();
        for (std::size_t i = 0; i < entries_.size(); ++i) slots_.emplace(entries_[i].id, static_cast<std::uint32_t>(i));
    }
    for (Entry& e : entries_) refresh(state, e);
    return Pass(*this, state);
}

void SideLookups::refresh(const EngineState& state, Entry& entry) {
    entry.facts = account_facts(state, entry.id);
    auto it = state.positions.find(entry.id);
    entry.positions = it == state.positions.end() ? nullptr : &it->second;
    if (same_symbols(entry.positions, entry.symbols)) return;
    // The list changed shape: its symbols again, the first place of each, and a stamp no hint holds.
    entry.symbols.clear();
    if (entry.positions != nullptr)
        for (const PositionEntry& p : *entry.positions) entry.symbols.push_back(p.symbol);
    std::vector<std::uint32_t>& firsts = entry.firsts;
    firsts.resize(entry.symbols.size());
    std::iota(firsts.begin(), firsts.end(), 0u);
    // Stable: of the places of one symbol the first stays in front and is the one kept.
    std::stable_sort(firsts.begin(), firsts.end(),
                     [&](std::uint32_t x, std::uint32_t y) { return entry.symbols[x] < entry.symbols[y]; });
    firsts.erase(std::unique(firsts.begin(), firsts.end(),
                             [&](std::uint32_t x, std::uint32_t y) { return entry.symbols[x] == entry.symbols[y]; }),
                 firsts.end());
    entry.stamp = ++last_stamp_;
}

std::uint32_t SideLookups::first_place(const Entry& entry, const std::string& symbol) noexcept {
    auto it = std::lower_bound(entry.firsts.begin(), entry.firsts.end(), symbol,
                               [&](std::uint32_t place, const std::string& s) { return entry.symbols[place] < s; });
    return it != entry.firsts.end() && entry.symbols[*it] == symbol ? *it : kNone;
}

SideLookups::Entry& SideLookups::entry_for(const EngineState& state, const std::string& account_id) {
    if (auto it = slots_.find(account_id); it != slots_.end()) return entries_[it->second];
    const auto place = static_cast<std::uint32_t>(entries_.size());
    Entry& entry = entries_.emplace_back();
    entry.id = account_id;
    entry.stamp = ++last_stamp_;
    slots_.emplace(account_id, place);
    refresh(state, entry);
    return entry;
}

ResolvedSide SideLookups::Pass::resolve(const std::string& account_id, const std::string& symbol, SideHint& hint) {
    std::vector<Entry>& entries = owner_.entries_;
    Entry* entry = nullptr;
    // The stamp names one entry and one shape of its list: equal stamps mean the same account id
    // and the same symbols in the same places as when the hint was taken.
    if (hint.slot < entries.size() && entries[hint.slot].stamp == hint.stamp &&
        same_text(entries[hint.slot].id, account_id))
        entry = &entries[hint.slot];
    if (entry == nullptr || !same_text(hint.symbol, symbol)) {
        if (entry == nullptr) entry = &owner_.entry_for(state_, account_id);
        hint.slot = static_cast<std::uint32_t>(entry - entries.data());
        hint.stamp = entry->stamp;
        hint.symbol = symbol;
        hint.index = first_place(*entry, symbol);
    }
    entry->used = owner_.pass_;
    ResolvedSide side{entry->facts, nullptr};
    if (hint.index != kNone) side.position = &(*entry->positions)[hint.index];
    return side;
}

const TabState* LoopLookups::tab(const EngineState& state, TabHints& hints) {
    if (hints.slot < state.tabs.size() && state.tabs[hints.slot].id == hints.tab_id) return &state.tabs[hints.slot];
    const TabState* found = state.find_tab(hints.tab_id);
    hints.slot = found == nullptr ? SIZE_MAX : static_cast<std::size_t>(found - state.tabs.data());
    return found;
}

TabHints& LoopLookups::hints(std::size_t k, std::uint64_t tab_id) {
    if (k >= rows_.size()) rows_.resize(k + 1);
    TabHints& row = rows_[k];
    if (row.tab_id != tab_id) {
        row = TabHints{};
        row.tab_id = tab_id;
    }
    return row;
}

void LoopLookups::keep(std::size_t count) {
    if (rows_.size() > count) rows_.resize(count);
}

}  // namespace tolvek
